#include "qt_test_app.h"

#include "tsr/log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

void ensureQtApp()
{
    static int argc = 1;
    static char name[] = "station_core_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
    static bool logOpened = false;
    if (!logOpened) {
        logOpened = true;
        useTestLogDir();
    }
}

void useTestLogDir()
{
    // The core logs through libLog.so; its lines stay out of the build tree.
    static QTemporaryDir dir;
    TsrOpenLogini(("dir=" + dir.path()).toLocal8Bit().constData());
}

bool waitUntil(const std::function<bool()>& pred, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs)
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

// Under ThreadSanitizer: Qt's libraries are not instrumented, so the
// hand-over inside them (event queues, QThread start and wait) is invisible
// and reported as races. Our own code stays checked.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt5Core.so.5\n"
           "race:libQt5Core.so.5\n"
           "called_from_lib:libglib-2.0.so.0\n"
           "race:libglib-2.0.so.0\n";
}
