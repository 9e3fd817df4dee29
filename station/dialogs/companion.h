// The programs and documents the station starts beside itself: the updater,
// the second-generation tool, the help documents and the release note, and
// the check for a conflicting program at start-up. Every start, opening and
// box goes through the station's seam.
#ifndef TSR_STATION_DIALOGS_COMPANION_H
#define TSR_STATION_DIALOGS_COMPANION_H

#include <QString>
#include <QStringList>

class LanguageTexts;
class StationSeam;

class CompanionPrograms {
public:
    // appDir: the station's directory, which every relative path below is
    // taken from (not the current directory, so a station started from
    // elsewhere still finds its companions).
    CompanionPrograms(StationSeam* seam, const QString& appDir);

    // ---- second-generation tool ----
    // "InstallPath" under the system-wide settings key
    // Software/Microsoft/Windows/CurrentVersion/Tessaro/V2_Pyreline, else
    // "../V2/Pyreline" beside the station.
    QString secondGenerationPath() const;
    // "-nocrc" and the image path when an image is given; paths keep "/".
    static QStringList secondGenerationArgs(const QString& imagePath);
    // Starts the tool detached; true when it runs (the window then closes).
    // A failure shows "startDetached V2 Pyreline failed! ..." (title "error").
    bool startSecondGeneration(const QString& imagePath);
    // Asks "Find v2 Device, is need switch to V2 Pyreline?" first.
    enum class SwitchAnswer { Declined, Started, Failed };
    SwitchAnswer askAndStartSecondGeneration(const LanguageTexts& texts, const QString& imagePath);

    // ---- conflicting program ----
    static constexpr const char* kConflictingProgram = "Tsr_Developer_Tool.exe";
    // The first running process of that name (without ".exe" on this system):
    // asks whether to end it and ends it on Yes. Returns the ended process id,
    // 0 when none was found or the operator said No.
    int checkConflictingProgram(const LanguageTexts& texts);

    // ---- updater ----
    QString updaterPath() const;
    // hidden: the start-up check, which shows a window only when there is
    // something new. Failure is only logged.
    bool startUpdater(bool hidden);

    // ---- documents in "help" and the release note ----
    static QString keyHelpFile(const QString& language);
    static QString guideTitle(const QString& language);
    // The first file of "help" whose name contains the guide title of the
    // language; empty when none.
    QString guideFile(const QString& language) const;
    bool openKeyHelp(const QString& language);
    bool openGuide(const QString& language);
    bool openReleaseNote();

private:
    bool openLocal(const QString& path);

    StationSeam* m_seam;
    QString m_appDir;
};

// "X.exe" names "X" here; other names stay as they are.
QString programNameHere(const QString& windowsName);

#endif
