// The list of the last image packages loaded, kept in the user's settings so
// that it survives restarts: three places, File1..File3.
#ifndef TSR_STATION_DIALOGS_RECENT_IMAGES_H
#define TSR_STATION_DIALOGS_RECENT_IMAGES_H

#include <QString>
#include <QStringList>

class QMenu;

class RecentImages {
public:
    // The settings place of the station's user (on Linux a file under the
    // user's configuration directory).
    static constexpr const char* kOrganisation = "Tessaro Inc.";
    static constexpr const char* kApplication = "Tsr_Pyreline";
    static constexpr const char* kGroup = "Recent File List";

    // The non-empty entries in the order File1..File3.
    static QStringList entries();
    // The three values as stored, empty ones included.
    static QStringList values();
    // File1, else File2 when File1 is taken, else File3 while it is empty;
    // once all three are taken every new path replaces File1. Duplicates are
    // kept: the menu shows what was loaded.
    static void add(const QString& path);
    // Fills the menu with one action per entry (the action's text is the path).
    static void fillMenu(QMenu* menu);
};

#endif
