// Unattended use of the station on a test jig: long options only (never
// mistaken for an image path), a quit once the burns are done with an exit
// code a script can test, the records of the run in a file of its own, and a
// picture of the finished window.
#ifndef TSR_STATION_APP_AUTOMATION_H
#define TSR_STATION_APP_AUTOMATION_H

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdio>

#include "burnrecords.h"

class MainWindow;

struct AutomationOptions {
    bool help = false;
    bool version = false;
    // -1: stay open; 0: quit once every device on the bus has finished its
    // burn (none runs, waits for its second stage or waits to be started);
    // N: once N burns have finished.
    int exitWhenDone = -1;
    // With exitWhenDone: seconds after which every running flow is asked to
    // stop and the station quits with 1 (0: no limit). A jig then never
    // waits for ever, e.g. for a device that left for its second stage and
    // does not come back.
    int timeoutS = 0;
    QString reportFile;
    QString simDir;
    QString screenshot;
    // Everything else, for the window's own command line ("-s", the image).
    QStringList rest;
    // Not empty: the command line is wrong (said on standard error, exit 2).
    QString error;
};

// args: the command line after the program name. Options take their value as
// "--opt VALUE" or "--opt=VALUE"; relative paths are left as given.
AutomationOptions parseAutomationOptions(const QStringList& args);

// The text of --help.
QString automationHelp(const QString& program);
// The line of --version.
QString stationVersionLine();

// Watches the burns of one window and quits the application once enough
// have finished: exit code 0 when every one succeeded, 1 otherwise; a line
// per device and the totals on `out`. A screenshot of the window is saved
// first when a path was given.
class ExitWhenDone : public QObject
{
    Q_OBJECT
public:
    ExitWhenDone(MainWindow* window, int count, const QString& screenshot, FILE* out, QObject* parent = nullptr,
                 int timeoutS = 0);

    int target() const { return m_target; }
    int finished() const { return m_burns.size(); }
    // The code the application quits with (valid once done).
    int exitCode() const;

signals:
    // Everything was written; the application quits next.
    void done(int exitCode);

private slots:
    void burnRecorded(BurnRecord record);
    void devicesScanned(int dnl, int pinewick);

private:
    void check();
    bool allBurned() const;
    void finish();
    void timedOut();

    struct Burn {
        QString id;
        int outcome = 0;
        int result = 0;
        qint64 ms = 0;
    };
    QPointer<MainWindow> m_window;
    int m_target;
    bool m_fixed;
    QString m_screenshot;
    FILE* m_out;
    QList<Burn> m_burns; // in the order they finished
    QElapsedTimer m_clock;
    bool m_finishing = false;
    bool m_scanning = false;
    bool m_timedOut = false;
    int m_timeoutS = 0;
};

#endif
