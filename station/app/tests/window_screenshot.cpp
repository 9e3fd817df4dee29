// A picture of the window in the middle of a burn of eight simulated devices,
// rendered by a real X server (run under xvfb-run): six still burning, one
// finished, one failed. Saved to the path given as the first argument.
#include "window_fixture.h"

#include "cdefineprogressbar.h"
#include "mainwindow.h"
#include "station_seam.h"
#include "ui_mainwindow.h"

#include "tsr/dev_manage.h"
#include "tsr/platform.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QSettings>
#include <QtTest>

#include <unistd.h>

using namespace windowtest;

class WindowScreenshot : public QObject {
    Q_OBJECT
public:
    explicit WindowScreenshot(QString out) : out_(std::move(out)) {}

private slots:
    void midBurnEightDevices()
    {
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QString package = work.filePath(QStringLiteral("demo.img"));
        QVERIFY(makePackage(package, {{QStringLiteral("boot"), 3 * 1024 * 1024 + 1},
                                      {QStringLiteral("system"), 9 * 1024 * 1024 + 7}}));
        Sim sim({QStringLiteral("--devices"), QStringLiteral("8")});
        QVERIFY(sim.ready());
        const QStringList slow = {"1-1", "1-2", "1-4", "2-1", "2-2", "2-3"};
        for (const QString& p : slow)
            QVERIFY(sim.ctl({QStringLiteral("fault"), p, QStringLiteral("slow"), QStringLiteral("250")}));
        QVERIFY(sim.ctl({QStringLiteral("fault"), QStringLiteral("1-3"), QStringLiteral("stall"), QStringLiteral("control")}));
        QCOMPARE(TsrDevSetSimulator(sim.dir().toLocal8Bit().constData()), 0);

        QTemporaryDir appDir;
        writeStationFiles(appDir.path());
        // The station's shipped texts and catalogues, as an operator sees them.
        for (const char* name : {"trans_settings.ini", "ErrorMsg_English.xml", "ErrorMsg_Chinese.xml", "BurnCfgUI.ini"}) {
            const QString shipped = QStringLiteral(TSR_RUN_DIR "/") + QLatin1String(name);
            const QString here = appDir.filePath(QLatin1String(name));
            if (QFile::exists(shipped)) {
                QFile::remove(here);
                QVERIFY(QFile::copy(shipped, here));
            }
        }
        // A device reset after its burn leaves the bus and its row turns to
        // "disconnect" at the next scan, which on a busy machine can come
        // before the picture is taken: the finished device stays plugged.
        {
            QSettings cfg(appDir.filePath(QStringLiteral("BurnCfgUI.ini")), QSettings::IniFormat);
            cfg.setValue(QStringLiteral("Reset/Enable"), false);
        }
        RecordingSeam seam;
        StationOptions o;
        o.appDir = appDir.path();
        o.engineLibrary = QStringLiteral(TSR_RUN_DIR "/libtsr_usb_flow.so");
        o.arguments = QStringList{package, QStringLiteral("-s")};
        o.seam = &seam;
        MainWindow window(o);
        window.resize(1280, 720);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        auto bar = [&](const char* port) { return window.deviceBar(QStringLiteral("Hub") + QLatin1String(port)); };
        QTRY_VERIFY_WITH_TIMEOUT(bar("1-3") && bar("1-3")->styleSheet().contains(QLatin1String("#FF0000")), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(bar("2-4") && bar("2-4")->message() == QLatin1String("Burn Success"), 30000);
        for (const QString& p : slow) {
            const QString id = QStringLiteral("Hub") + p;
            QTRY_VERIFY_WITH_TIMEOUT(window.deviceBar(id) && window.deviceBar(id)->value() >= 30, 60000);
            QVERIFY2(window.deviceBar(id)->value() < 100, qPrintable(id));
        }
        // Let the last signals paint.
        QTest::qWait(200);
        const QPixmap shot = window.grab();
        QVERIFY(!shot.isNull());
        QVERIFY(QDir().mkpath(QFileInfo(out_).absolutePath()));
        QVERIFY(shot.save(out_, "PNG"));
        const QImage saved(out_);
        QCOMPARE(saved.size(), shot.size());
        TsrDevSetSimulator(nullptr);
    }

private:
    QString out_;
};

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s OUT.png [QtTest options]\n", argv[0]);
        return 2;
    }
    const QString out = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    if (chdir(TSR_RUN_DIR) != 0)
        return 2;
    tsr_lib_set_directory(TSR_RUN_DIR);
    QApplication app(argc, argv);
    WindowScreenshot test(out);
    argv[1] = argv[0];
    return QTest::qExec(&test, argc - 1, argv + 1);
}

#include "window_screenshot.moc"
