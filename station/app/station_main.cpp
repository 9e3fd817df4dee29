#include "station_main.h"

#include "automation.h"
#include "mainwindow.h"
#include "singleapplication.h"
#include "station_seam.h"
#include "stationcore.h"
#include "ui_mainwindow.h"

#include "tsr/dev_manage.h"
#include "tsr/platform.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <cstdio>

namespace {

// Unattended: a box nobody can close would hang the jig, so boxes go to
// standard error (and the debug log) and questions answer no.
class ConsoleSeam : public DefaultSeam
{
public:
    void critical(const QString& title, const QString& text) override { say(title, text); DefaultSeam::critical(title, text); }
    void warning(const QString& title, const QString& text) override { say(title, text); DefaultSeam::warning(title, text); }
    void information(const QString& title, const QString& text) override
    {
        say(title, text);
        DefaultSeam::information(title, text);
    }
    bool question(const QString& title, const QString& text) override
    {
        say(title, text + QStringLiteral(" (answered no)"));
        return DefaultSeam::question(title, text);
    }

private:
    static void say(const QString& title, const QString& text)
    {
        fprintf(stderr, "Tsr_Pyreline: %s: %s\n", title.toLocal8Bit().constData(), text.toLocal8Bit().constData());
    }
};

} // namespace

int stationMain(int argc, char* argv[])
{
    // Options that need no window are answered before anything starts.
    QStringList raw;
    for (int i = 1; i < argc; ++i)
        raw << QString::fromLocal8Bit(argv[i]);
    const AutomationOptions automation = parseAutomationOptions(raw);
    if (!automation.error.isEmpty()) {
        fprintf(stderr, "Tsr_Pyreline: %s\n", automation.error.toLocal8Bit().constData());
        return 2;
    }
    if (automation.help) {
        fputs(automationHelp(QStringLiteral("Tsr_Pyreline")).toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (automation.version) {
        printf("%s\n", stationVersionLine().toLocal8Bit().constData());
        return 0;
    }
    const bool unattended = automation.exitWhenDone >= 0;
    const QString simDir = automation.simDir.isEmpty() ? QString() : QFileInfo(automation.simDir).absoluteFilePath();
    const QString instanceKey = simDir.isEmpty()
                                    ? QString()
                                    : QStringLiteral("sim-")
                                          + QString::fromLatin1(
                                              QCryptographicHash::hash(simDir.toUtf8(), QCryptographicHash::Sha1)
                                                  .toHex()
                                                  .left(12));

    SingleApplication app(argc, argv, instanceKey);
    QCoreApplication::setApplicationVersion(QStringLiteral(TSR_VERSION));
    // A crash leaves a dump named by the local time in the current directory.
    tsr_crash_handler_install(nullptr);
    if (app.isRunning()) {
        if (unattended) {
            // The other station has the devices: nothing was burned here.
            fprintf(stderr, "Tsr_Pyreline: another station is running; nothing burned\n");
            return 1;
        }
        return 0;
    }
    if (!simDir.isEmpty() && TsrDevSetSimulator(simDir.toLocal8Bit().constData()) != 0) {
        fprintf(stderr, "Tsr_Pyreline: cannot use the device simulator at %s\n", simDir.toLocal8Bit().constData());
        return 2;
    }

    StationOptions options;
    // The engine opens its packer as "./usb_flow/...": work from the
    // program's directory, whichever directory the station was started
    // from. Paths given relative to the starting directory are made
    // absolute first.
    for (const QString& arg : automation.rest) {
        const bool isSwitch = arg == QLatin1String("-s") || arg == QLatin1String("-i") || arg == QLatin1String("-r")
                              || arg == QLatin1String("-c");
        options.arguments << (isSwitch ? arg : QFileInfo(arg).absoluteFilePath());
    }
    if (!automation.reportFile.isEmpty())
        options.reportFile = QFileInfo(automation.reportFile).absoluteFilePath();
    const QString screenshot =
        automation.screenshot.isEmpty() ? QString() : QFileInfo(automation.screenshot).absoluteFilePath();
    ConsoleSeam consoleSeam;
    if (unattended)
        options.seam = &consoleSeam;
    QDir::setCurrent(QCoreApplication::applicationDirPath());

    MainWindow window(options);
    app.setMainWindow(&window);
    if (unattended) {
        // The window starts burning after "-s" even when the package did not
        // load (an operator sees the box); a jig must not burn every device
        // into a failure. The Start button is enabled only with a package.
        if (options.arguments.contains(QStringLiteral("-s"))
            && (!window.isBurning() || !window.form()->BTN_Start->isEnabled())) {
            window.core()->stopBurn();
            fprintf(stderr, "Tsr_Pyreline: burning did not start (the package did not load)\n");
            return 1;
        }
        new ExitWhenDone(&window, automation.exitWhenDone, screenshot, stdout, &window, automation.timeoutS);
    }
    window.show();
    return app.exec();
}
