// The updater without its window: the check for new files and the update,
// driven by the window's buttons (or directly by tests).
#ifndef TSR_UPDATER_UPDATER_CORE_H
#define TSR_UPDATER_UPDATER_CORE_H

#include "download_manager.h"
#include "file_installer.h"
#include "update_data.h"
#include "update_prompter.h"

#include <QObject>
#include <QString>
#include <QStringList>

struct UpdaterOptions {
    QString updaterDir;           // absolute directory of the program
    bool silent = false;          // started with an argument (the station's "hide")
    int startupWaitMs = 10000;    // limit of the start-up check's wait for the version list
    int closeDelayMs = 100;       // start-up check found nothing: close this much later
};

class UpdaterCore : public QObject {
    Q_OBJECT
public:
    enum class CheckResult { NothingNew, NeedUpdate };
    enum class UpdateResult {
        NoType,           // "update_type" is neither "files" nor "install"
        Cancelled,        // the warning was not answered with OK
        StationRunning,   // "files" refused while the station runs
        Succeeded,
        Failed,
        InstallerStarted,
        InstallerFailed,  // installation, or the start of the installer, failed
    };

    UpdaterCore(const UpdaterOptions& options, UpdatePrompter* prompter, ErrorOutput err,
                QObject* parent = nullptr);

    CheckResult check(bool atStartup);
    UpdateResult update();
    // Ends every running download, so that a wait ends (window closed, Stop).
    void cancel();

    QStringList progressTexts() const { return m_downloads.progressTexts(); }
    const UpdateSettings& settings() const { return m_settings; }
    QString statusText() const { return m_status; }
    bool checkNewEnabled() const { return m_checkNewEnabled; }
    bool updateEnabled() const { return m_updateEnabled; }

    QString downloadDir() const;
    QString stationDir() const;
    QString localVersionList() const;
    QString tempIni() const;

signals:
    void statusChanged(const QString& text);
    void checkNewEnabledChanged(bool enabled);
    void updateEnabledChanged(bool enabled);
    void closeRequested(int delayMs);

private:
    bool waitForDownloads(int limitMs);
    bool stationIsRunning();
    UpdateResult updateFiles();
    UpdateResult updateInstall();
    void setStatus(const QString& text);
    void setCheckNewEnabled(bool on);
    void setUpdateEnabled(bool on);

    UpdaterOptions m_options;
    UpdatePrompter* m_prompter;
    ErrorOutput m_err;
    UpdateSettings m_settings;
    DownloadManager m_downloads;
    QStringList m_expected;  // server paths found new by the last check
    QString m_status;
    bool m_checkNewEnabled = false;
    bool m_updateEnabled = false;
};

#endif
