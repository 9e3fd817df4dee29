/*
 * Helpers the dialog tests share: a process-wide QApplication created on first need, file writing,
 * a modal run bounded by a timer, and the engine library's exports bound as function pointers,
 * whose presence FakeEngine::ok() reports.
 */
#include "dialogs_fixture.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QPointer>
#include <QTimer>

#include <tsr/platform.h>

void ensureQtApp()
{
    if (!QCoreApplication::instance()) {
        // QApplication keeps references to argc and argv, so they are static and outlive this
        // call; the application object is never deleted and lasts the whole run.
        static int argc = 1;
        static char name[] = "test_station_dialogs";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }
}

QByteArray tinyGif()
{
    static const unsigned char gif[] = {
        'G', 'I', 'F', '8', '9', 'a', 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00,
        0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00,
        0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
        0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
    return QByteArray(reinterpret_cast<const char*>(gif), sizeof gif);
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

int execBounded(QDialog* dialog, int ms)
{
    // The guard turns null if the dialog is destroyed before the timer fires, so the timeout never
    // touches a deleted dialog; the timer itself dies when exec() returns.
    QPointer<QDialog> guard(dialog);
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [guard] {
        if (guard && guard->isVisible())
            guard->done(-99);
    });
    timer.start(ms);
    return dialog->exec();
}

FakeEngine::FakeEngine()
{
    lib = tsr_lib_load(TSR_FAKE_ENGINE);
    // Without the library every pointer stays null and ok() is false.
    if (!lib)
        return;
    reset = reinterpret_cast<void (*)(int, bool)>(tsr_lib_symbol(lib, "fake_engine_reset"));
    release = reinterpret_cast<void (*)()>(tsr_lib_symbol(lib, "fake_engine_release"));
    calls = reinterpret_cast<int (*)()>(tsr_lib_symbol(lib, "fake_engine_calls"));
    last = reinterpret_cast<void (*)(void**, std::thread::id*)>(tsr_lib_symbol(lib, "fake_engine_last"));
    setProbe = reinterpret_cast<void (*)(bool)>(tsr_lib_symbol(lib, "fake_engine_set_probe"));
    saw = reinterpret_cast<bool (*)(char*, int)>(tsr_lib_symbol(lib, "fake_engine_saw"));
}

QString FakeEngine::sawParts(bool* partial) const
{
    char buf[1024];
    const bool p = saw(buf, sizeof buf);
    if (partial)
        *partial = p;
    return QString::fromLatin1(buf);
}
