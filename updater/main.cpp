// Tsr_tool_updater: brings the station's files up to date from the update
// server. Any argument (the station passes "hide") starts it silently.
#include "main_window.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);

    UpdaterOptions options;
    options.updaterDir = QCoreApplication::applicationDirPath();
    options.silent = argc > 1;

    MainWindow window(options);
    QObject::connect(&window, &MainWindow::closed, &app, &QCoreApplication::quit);
    // Closed while the start-up check ran: the event loop would never end.
    if (window.isClosed())
        return 0;
    if (options.silent)
        window.show();
    return app.exec();
}
