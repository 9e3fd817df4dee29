#include "station_main.h"

#include "mainwindow.h"
#include "singleapplication.h"

#include "tsr/platform.h"

#include <QDir>
#include <QFileInfo>

int stationMain(int argc, char* argv[])
{
    SingleApplication app(argc, argv);
    // A crash leaves a dump named by the local time in the current directory.
    tsr_crash_handler_install(nullptr);
    if (app.isRunning())
        return 0;

    StationOptions options;
    // The engine opens its packer as "./usb_flow/...": work from the
    // program's directory, whichever directory the station was started
    // from. An image path given relative to the starting directory is made
    // absolute first.
    for (const QString& arg : app.arguments().mid(1)) {
        const bool isSwitch = arg == QLatin1String("-s") || arg == QLatin1String("-i") || arg == QLatin1String("-r")
                              || arg == QLatin1String("-c");
        options.arguments << (isSwitch ? arg : QFileInfo(arg).absoluteFilePath());
    }
    QDir::setCurrent(QCoreApplication::applicationDirPath());

    MainWindow window(options);
    app.setMainWindow(&window);
    window.show();
    return app.exec();
}
