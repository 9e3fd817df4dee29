// Tsr_Pyreline: the burn station. One instance per user session; a second
// start brings the running window to the front and ends.
#include "mainwindow.h"
#include "singleapplication.h"

#include "tsr/platform.h"

int main(int argc, char* argv[])
{
    SingleApplication app(argc, argv);
    // A crash leaves a dump named by the local time in the current directory.
    tsr_crash_handler_install(nullptr);
    if (app.isRunning())
        return 0;

    StationOptions options;
    options.arguments = app.arguments().mid(1);
    MainWindow window(options);
    app.setMainWindow(&window);
    window.show();
    return app.exec();
}
