#include "dialogs_fixture.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QPointer>
#include <QTimer>

void ensureQtApp()
{
    if (!QCoreApplication::instance()) {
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
