// The station window as an operator lives it: the real window over the real
// core, the real flow engine running the reference flow, devices of the
// simulator. Boxes, URL openings and program starts are recorded by the seam.
#include "window_fixture.h"

#include "cdefineprogressbar.h"
#include "devicedata.h"
#include "mainwindow.h"
#include "singleapplication.h"
#include "station_main.h"
#include "station_seam.h"
#include "stationcore.h"
#include "stationstate.h"
#include "windowinterfaces.h"
#include "ui_mainwindow.h"
#include "usbdevicedatacenter.h"

#include "tsr/dev_manage.h"
#include "tsr/platform.h"

#include <QAction>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QSettings>
#include <QStandardItemModel>
#include <QUrl>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace windowtest;

namespace {

const QString kEngine = QStringLiteral(TSR_RUN_DIR "/libtsr_usb_flow.so");
const char* const kGreen = "background-color:#00F080";
const char* const kBlue = "background-color:#00AAFF";
const char* const kRed = "background-color:#FF0000";
const QString kFreshTotals = QStringLiteral("Total:  Success:  Failed:  ");

// The window of one scenario with its own station files and seam.
struct Station {
    QTemporaryDir appDir;
    RecordingSeam seam;
    std::unique_ptr<MainWindow> window;

    explicit Station(const QStringList& args = {}, bool watchDevices = true)
    {
        writeStationFiles(appDir.path());
        open(args, watchDevices);
    }
    void open(const QStringList& args = {}, bool watchDevices = true)
    {
        StationOptions o;
        o.appDir = appDir.path();
        o.engineLibrary = kEngine;
        o.arguments = args;
        o.seam = &seam;
        o.watchDevices = watchDevices;
        window.reset(new MainWindow(o));
        window->show();
    }
    Ui::MainWindow* ui() const { return window->form(); }
    CDefineProgressBar* bar(const QString& id) const { return window->deviceBar(id); }
    QString message(const QString& id) const
    {
        CDefineProgressBar* b = bar(id);
        return b ? b->message() : QStringLiteral("<no bar>");
    }
    QString style(const QString& id) const
    {
        CDefineProgressBar* b = bar(id);
        return b ? b->styleSheet() : QString();
    }
    QString cell(const QString& id, int column) const
    {
        const int row = window->deviceRow(id);
        QTableWidgetItem* it = row < 0 ? nullptr : ui()->tableWidget->item(row, column);
        return it ? it->text() : QString();
    }
    CDeviceData* device(const QString& id) const { return window->core()->center()->device(id); }
    QString totals() const { return window->totalsLabel()->text(); }
    QStringList boxes(RecordingSeam::Kind kind) const
    {
        QStringList out;
        for (const RecordingSeam::Call& c : seam.calls(kind))
            out << c.title + QStringLiteral("|") + c.text;
        return out;
    }
};

// The share of an image's pixels that read as red.
double reddish(const QImage& image)
{
    int red = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() >= 200 && c.red() - std::max(c.green(), c.blue()) >= 40)
                ++red;
        }
    const int all = image.width() * image.height();
    return all ? double(red) / all : 0;
}

QStringList ids(const QStringList& ports)
{
    QStringList out;
    for (const QString& p : ports)
        out << QStringLiteral("Hub") + p;
    return out;
}

const QStringList kEightPorts = {"1-1", "1-2", "1-3", "1-4", "2-1", "2-2", "2-3", "2-4"};

// The nice value of one thread of this process (-100 when unreadable).
int threadNice(int tid)
{
    QFile f(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
    if (!f.open(QIODevice::ReadOnly))
        return -100;
    const QByteArray stat = f.readAll();
    // Fields after the command name; the nice value is the 19th field.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 16 ? fields.at(16).toInt() : -100;
}

int threadsWithNice(int nice)
{
    int n = 0;
    for (const QString& tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (threadNice(tid.toInt()) == nice)
            ++n;
    return n;
}

} // namespace

class StationWindowTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir work_;
    QString twoStage_;
    QString oneStage_;
    QString slow_;
    QString corrupt_;

private slots:
    void initTestCase()
    {
        QVERIFY(work_.isValid());
        twoStage_ = work_.filePath(QStringLiteral("two/two.img"));
        oneStage_ = work_.filePath(QStringLiteral("one/one.img"));
        slow_ = work_.filePath(QStringLiteral("slow/slow.img"));
        corrupt_ = work_.filePath(QStringLiteral("one/corrupt.img"));
        for (const char* d : {"two", "one", "slow"})
            QVERIFY(QDir(work_.path()).mkpath(QString::fromLatin1(d)));
        QVERIFY(makePackage(twoStage_, {{QStringLiteral("bootloader"), 64 * 1024 + 17},
                                        {QStringLiteral("boot"), 300 * 1024 + 5},
                                        {QStringLiteral("system"), 700 * 1024 + 3}}));
        QVERIFY(makePackage(oneStage_, {{QStringLiteral("boot"), 200 * 1024 + 1},
                                        {QStringLiteral("system"), 400 * 1024 + 9}}));
        // Big enough that a stop falls between the chunks of slow devices.
        QVERIFY(makePackage(slow_, {{QStringLiteral("boot"), 3 * 1024 * 1024 + 1},
                                    {QStringLiteral("system"), 9 * 1024 * 1024 + 7}}));
        // One spoilt byte in the last partition: the whole-file check fails,
        // the version and the flow stay readable.
        QFile::copy(oneStage_, corrupt_);
        QFile f(corrupt_);
        QVERIFY(f.open(QIODevice::ReadWrite));
        f.seek(f.size() - 10);
        char c = 0;
        f.getChar(&c);
        f.seek(f.size() - 10);
        f.putChar(char(c ^ 0x5A));
        f.close();
    }

    // Rows come from the first scan; plugging adds a row, unplugging shows
    // "disconnect", Refresh clears the bar of a device that left.
    void startupAndHotplug()
    {
        Sim sim({QStringLiteral("--devices"), QStringLiteral("3")});
        QVERIFY(sim.ready());
        QCOMPARE(TsrDevSetSimulator(sim.dir().toLocal8Bit().constData()), 0);
        Station st;
        QTRY_COMPARE_WITH_TIMEOUT(st.ui()->tableWidget->rowCount(), 3, 5000);
        for (const QString& id : ids({"1-1", "1-2", "1-3"})) {
            QCOMPARE(st.message(id), QStringLiteral("Connect"));
            QVERIFY(st.style(id).contains(kBlue));
            QCOMPARE(st.bar(id)->text(), QStringLiteral("Connect 0%"));
        }
        QVERIFY(!st.ui()->BTN_Start->isEnabled());
        QCOMPARE(st.totals(), kFreshTotals);

        QVERIFY(sim.ctl({QStringLiteral("plug"), QStringLiteral("2-1")}));
        QTRY_COMPARE_WITH_TIMEOUT(st.message(QStringLiteral("Hub2-1")), QStringLiteral("Connect"), 5000);
        QVERIFY(sim.ctl({QStringLiteral("unplug"), QStringLiteral("1-2")}));
        QTRY_COMPARE_WITH_TIMEOUT(st.message(QStringLiteral("Hub1-2")), QStringLiteral("disconnect"), 5000);
        QCOMPARE(st.device(QStringLiteral("Hub1-2"))->status(), int(DEV_STATUS_DISCONNECT));

        QTest::mouseClick(st.ui()->BTN_Refresh, Qt::LeftButton);
        QVERIFY(st.bar(QStringLiteral("Hub1-2")) == nullptr);
        QVERIFY(st.window->deviceRow(QStringLiteral("Hub1-2")) >= 0);
        QVERIFY(st.bar(QStringLiteral("Hub1-1")) != nullptr);
        TsrDevSetSimulator(nullptr);
    }

    // "-s" with an image: eight devices burn without a click, each in two
    // stages (the second stage comes back on its port and finishes).
    void burnEightFromCommandLine()
    {
        Sim sim({QStringLiteral("--devices"), QStringLiteral("8")});
        QVERIFY(sim.ready());
        QCOMPARE(TsrDevSetSimulator(sim.dir().toLocal8Bit().constData()), 0);
        Station st({twoStage_, QStringLiteral("-s")});
        QVERIFY(st.window->isBurning());
        QCOMPARE(st.ui()->BTN_Start->text(), QStringLiteral("Stop"));
        QVERIFY(!st.ui()->groupBox_Config->isEnabled());
        for (const QString& id : ids(kEightPorts))
            QTRY_COMPARE_WITH_TIMEOUT(st.message(id), QStringLiteral("Burn Success"), 60000);
        for (const QString& id : ids(kEightPorts)) {
            QVERIFY2(st.style(id).contains(kGreen), qPrintable(id + st.style(id)));
            QCOMPARE(st.cell(id, 3), QStringLiteral("0/1"));
            QCOMPARE(st.device(id)->runs(), 2);
        }
        QCOMPARE(st.totals(), QStringLiteral("Total:8  Success:8  Failed:0 "));
        const QStringList lines = deviceLogLines(st.appDir.path());
        for (const QString& id : ids(kEightPorts)) {
            const QString want = QStringLiteral("[%1] Burn success!").arg(id);
            QVERIFY2(!lines.filter(want).isEmpty(), qPrintable(want));
        }
        QVERIFY(st.boxes(RecordingSeam::Kind::Critical).isEmpty());
        st.window.reset();
        TsrDevSetSimulator(nullptr);
    }

    // One device fails: red bar, the catalogue's words after the bar text,
    // the statistic line with the code; the others succeed.
    void faultShowsCatalogueText()
    {
        Sim sim({QStringLiteral("--devices"), QStringLiteral("4")});
        QVERIFY(sim.ready());
        QVERIFY(sim.ctl({QStringLiteral("fault"), QStringLiteral("1-2"), QStringLiteral("stall"),
                         QStringLiteral("control")}));
        QCOMPARE(TsrDevSetSimulator(sim.dir().toLocal8Bit().constData()), 0);
        Station st({oneStage_});
        QVERIFY(st.ui()->BTN_Start->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(st.ui()->tableWidget->rowCount(), 4, 5000);
        QTest::mouseClick(st.ui()->BTN_Start, Qt::LeftButton);
        for (const QString& id : ids({"1-1", "1-3", "1-4"}))
            QTRY_COMPARE_WITH_TIMEOUT(st.message(id), QStringLiteral("Burn Success"), 60000);
        const QString bad = QStringLiteral("Hub1-2");
        QTRY_COMPARE_WITH_TIMEOUT(st.cell(bad, 3), QStringLiteral("1/1"), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(st.message(bad).endsWith(QLatin1Char(' ') + englishStallText()), 5000);
        QVERIFY2(!st.message(bad).contains(QLatin1Char('%')), qPrintable(st.message(bad)));
        QVERIFY(st.style(bad).contains(kRed));
        // It failed before any progress: the operator must still see red.
        QCOMPARE(st.bar(bad)->value(), 0);
        QVERIFY2(reddish(st.bar(bad)->grab().toImage()) > 0.5, "the failed bar does not show red");
        QVERIFY(reddish(st.bar(QStringLiteral("Hub1-1"))->grab().toImage()) < 0.05);
        QCOMPARE(st.totals(), QStringLiteral("Total:4  Success:3  Failed:1 "));
        const QStringList stats = statisticLines(st.appDir.path()).filter(QStringLiteral("[Hub1-2]"));
        QCOMPARE(stats.size(), 1);
        QVERIFY2(stats.first().contains(QStringLiteral("[0x01020109]") + englishStallText()), qPrintable(stats.first()));
        QVERIFY(st.boxes(RecordingSeam::Kind::Information).isEmpty());
        st.window.reset();
        TsrDevSetSimulator(nullptr);
    }

    // Stop while slow devices burn: every bar says "Device Stop", nothing is
    // counted, the controls come back.
    void stopDuringBurn()
    {
        Sim sim({QStringLiteral("--devices"), QStringLiteral("3")});
        QVERIFY(sim.ready());
        for (const char* p : {"1-1", "1-2", "1-3"})
            QVERIFY(sim.ctl({QStringLiteral("fault"), QString::fromLatin1(p), QStringLiteral("slow"), QStringLiteral("400")}));
        QCOMPARE(TsrDevSetSimulator(sim.dir().toLocal8Bit().constData()), 0);
        Station st({slow_});
        QTRY_COMPARE_WITH_TIMEOUT(st.ui()->tableWidget->rowCount(), 3, 5000);
        QTest::mouseClick(st.ui()->BTN_Start, Qt::LeftButton);
        for (const QString& id : ids({"1-1", "1-2", "1-3"}))
            QTRY_VERIFY_WITH_TIMEOUT(st.bar(id) && st.bar(id)->value() > 0, 30000);
        // The flows run below the window's priority, never the window itself.
        QCOMPARE(threadNice(getpid()), 0);
        QVERIFY2(threadsWithNice(CUSBDeviceDataCenter::kFlowThreadNice) >= 3, "device threads keep the window's priority");
        // The refresh tick counts the burn time of running devices.
        QTRY_VERIFY_WITH_TIMEOUT(!st.cell(QStringLiteral("Hub1-1"), 2).isEmpty(), 10000);
        QCOMPARE(st.device(QStringLiteral("Hub1-1"))->status(), int(DEV_STATUS_RUN));
        QTest::mouseClick(st.ui()->BTN_Start, Qt::LeftButton);
        QVERIFY(!st.window->isBurning());
        QCOMPARE(st.ui()->BTN_Start->text(), QStringLiteral("Start"));
        QVERIFY(st.ui()->groupBox_Config->isEnabled());
        for (const QString& id : ids({"1-1", "1-2", "1-3"})) {
            QTRY_COMPARE_WITH_TIMEOUT(st.message(id), QStringLiteral("Device Stop"), 30000);
            QVERIFY(st.style(id).contains(kBlue));
            QCOMPARE(st.cell(id, 3), QString());
        }
        QCOMPARE(st.totals(), kFreshTotals);
        st.window.reset();
        TsrDevSetSimulator(nullptr);
    }

    // A device plugged while burning starts by itself at the next refresh
    // tick; one unplugged after its burn shows "disconnect".
    void hotplugWhileBurning()
    {
        Sim sim({QStringLiteral("--devices"), QStringLiteral("1")});
        QVERIFY(sim.ready());
        QCOMPARE(TsrDevSetSimulator(sim.dir().toLocal8Bit().constData()), 0);
        Station st({oneStage_, QStringLiteral("-s")});
        QTRY_COMPARE_WITH_TIMEOUT(st.message(QStringLiteral("Hub1-1")), QStringLiteral("Burn Success"), 30000);
        QVERIFY(sim.ctl({QStringLiteral("plug"), QStringLiteral("3-2")}));
        QTRY_COMPARE_WITH_TIMEOUT(st.message(QStringLiteral("Hub3-2")), QStringLiteral("Burn Success"), 30000);
        QCOMPARE(st.totals(), QStringLiteral("Total:2  Success:2  Failed:0 "));
        QVERIFY(sim.ctl({QStringLiteral("unplug"), QStringLiteral("1-1")}));
        QTRY_COMPARE_WITH_TIMEOUT(st.message(QStringLiteral("Hub1-1")), QStringLiteral("disconnect"), 5000);
        // Plugged back while burning: burns again, the row counts two burns.
        QVERIFY(sim.ctl({QStringLiteral("plug"), QStringLiteral("1-1")}));
        QTRY_COMPARE_WITH_TIMEOUT(st.cell(QStringLiteral("Hub1-1"), 3), QStringLiteral("0/2"), 30000);
        QCOMPARE(st.totals(), QStringLiteral("Total:3  Success:3  Failed:0 "));
        st.window.reset();
        TsrDevSetSimulator(nullptr);
    }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<bool>("burning");
        QTest::addColumn<bool>("reset");
        QTest::addColumn<bool>("checkImage");
        QTest::addColumn<QString>("box");
        QTest::newRow("-s without an image starts nothing")
            << QStringList{"-s"} << false << false << false << true << QString();
        QTest::newRow("a spoilt package is refused by the check")
            << QStringList{"CORRUPT"} << false << false << false << true << QStringLiteral("error|Check Image failed!");
        QTest::newRow("-i skips the check, -r ticks reset")
            << QStringList{"-r", "-i", "CORRUPT"} << true << false << true << false << QString();
        QTest::newRow("-s after a failed load still starts")
            << QStringList{"CORRUPT", "-s"} << false << true << false << true << QStringLiteral("error|Check Image failed!");
    }

    void commandLine()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, loaded);
        QFETCH(bool, burning);
        QFETCH(bool, reset);
        QFETCH(bool, checkImage);
        QFETCH(QString, box);
        args.replaceInStrings(QStringLiteral("CORRUPT"), corrupt_);
        StationState::burnSettings().reboot = 0;
        Station st(args, false);
        QCOMPARE(st.ui()->BTN_Start->isEnabled(), loaded);
        QCOMPARE(st.window->isBurning(), burning);
        QCOMPARE(st.ui()->checkBox_Reset->isChecked(), reset);
        QCOMPARE(StationState::burnSettings().reboot.load(), reset ? 1 : 0);
        QCOMPARE(st.ui()->actionCheckImg->isChecked(), checkImage);
        const QStringList boxes = st.boxes(RecordingSeam::Kind::Critical);
        if (box.isEmpty())
            QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join(';')));
        else
            QCOMPARE(boxes, QStringList{box});
    }

    // The language menu writes "SWITCH"; the next catalogue lookup reads the
    // new language's file, and the next start shows its title.
    void languageSwitch()
    {
        Sim sim({QStringLiteral("--devices"), QStringLiteral("1")});
        QVERIFY(sim.ready());
        QCOMPARE(TsrDevSetSimulator(sim.dir().toLocal8Bit().constData()), 0);
        Station st;
        QCOMPARE(st.window->windowTitle(), QStringLiteral("Tsr_Pyreline V3.2.8"));
        QTRY_VERIFY_WITH_TIMEOUT(st.bar(QStringLiteral("Hub1-1")) != nullptr, 5000);
        QAction* chinese = nullptr;
        for (QAction* a : st.ui()->menuLanguage->actions())
            if (a->text() == QLatin1String("Chinese"))
                chinese = a;
        QVERIFY(chinese);
        chinese->trigger();
        QCOMPARE(st.boxes(RecordingSeam::Kind::Information),
                 QStringList{QStringLiteral("Info|Next time you open the tool the language will change")});
        QSettings ini(st.appDir.filePath(QStringLiteral("trans_settings.ini")), QSettings::IniFormat);
        QCOMPARE(ini.value(QStringLiteral("SWITCH")).toString(), QStringLiteral("Chinese"));
        // Texts on screen stay until the next start.
        QCOMPARE(st.ui()->BTN_Start->text(), QStringLiteral("Start"));

        st.window->HandleErrorCode(QStringLiteral("Hub1-1"), 0x01020109u);
        QVERIFY2(st.message(QStringLiteral("Hub1-1")).endsWith(chineseStallText()),
                 qPrintable(st.message(QStringLiteral("Hub1-1"))));
        QVERIFY(!deviceLogLines(st.appDir.path()).filter(QStringLiteral("ErrorMsg_Chinese.xml")).isEmpty());

        st.window.reset();
        st.open({}, false);
        QCOMPARE(st.window->windowTitle(), QString::fromUtf8("烧录工具 V3.2.8"));
        QCOMPARE(st.ui()->BTN_Start->text(), QString::fromUtf8("开始"));
        TsrDevSetSimulator(nullptr);
    }

    // A library's error box: a device thread waits for it, the GUI thread
    // shows it directly; both reach the seam.
    void libraryErrorBoxes()
    {
        Station st({}, false);
        std::atomic<bool> returned{false};
        std::thread worker([&] {
            tsr_error_box("Error", "keys file missing");
            returned = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(returned.load(), 5000);
        worker.join();
        tsr_error_box("Error", "from the GUI thread");
        QCOMPARE(st.boxes(RecordingSeam::Kind::Critical),
                 (QStringList{QStringLiteral("Error|keys file missing"), QStringLiteral("Error|from the GUI thread")}));
    }

    // The operator's controls are what the flows read (from their own
    // threads), and what a flow sets shows on the controls.
    void optionsBetweenWindowAndFlows()
    {
        Station st({}, false);
        // BurnCfgUI.ini without "/Reset/Show" and with "/Rpmb/Update" true.
        QFile cfg(st.appDir.filePath(QStringLiteral("BurnCfgUI.ini")));
        QVERIFY(cfg.open(QIODevice::WriteOnly | QIODevice::Truncate));
        cfg.write("[EraseBootLoader]\nShow=true\n[EraseFlash]\nShow=true\n[Reset]\nEnable=true\n"
                  "[EraseFastboot]\nShow=true\nEnable=false\nUpdate=false\n[Rpmb]\nShow=true\nEnable=false\nUpdate=true\n");
        cfg.close();
        st.window.reset();
        st.open({}, false);
        Ui::MainWindow* ui = st.ui();
        CWindowInterfaces* flows = st.window->core()->window();
        QVERIFY(!ui->checkBox_Reset->isEnabled());
        QVERIFY(ui->checkBox_Reset->isChecked());

        // What a flow thread reads.
        auto settings = [&] {
            int code = -1, key = -1, boot = -1, reboot = -1;
            std::thread t([&] { flows->UI_Get_Setting(code, key, boot, reboot); });
            t.join();
            return QList<int>{code, key, boot, reboot};
        };
        QCOMPARE(settings(), (QList<int>{0, 0, 0, 1}));
        ui->checkBox_Code->setChecked(true);
        QVERIFY(ui->comboBox_Erase->isEnabled());
        st.window->HandleEnableEraseKey();
        QCOMPARE(ui->comboBox_Erase->count(), 2);
        ui->comboBox_Erase->setCurrentIndex(1);
        QCOMPARE(settings(), (QList<int>{1, 1, 0, 1}));
        // Erase-all counts only while erase flash enables the combo.
        ui->checkBox_Code->setChecked(false);
        QVERIFY(!ui->comboBox_Erase->isEnabled());
        QCOMPARE(settings(), (QList<int>{0, 0, 0, 1}));
        // A second toggle falls back to one entry, normal erase.
        st.window->HandleEnableEraseKey();
        QCOMPARE(ui->comboBox_Erase->count(), 1);
        QCOMPARE(ui->comboBox_Erase->currentIndex(), 0);
        QVERIFY(!ui->actionEnableEraseKey->isChecked());

        // A flow ticks a box from its thread; the window shows it.
        std::thread([&] {
            int one = 1;
            flows->UI_set_option("erase_bootloader", 1, &one, 4);
        }).join();
        QTRY_VERIFY(ui->checkBox_bootloader->isChecked());
        QCOMPARE(StationState::burnSettings().eraseBootloader.load(), 1);

        // While burning the group box is disabled, but the controls' own
        // state is what the flows are told.
        st.window->setControlsIdle(false);
        bool enabled = false;
        std::thread([&] { flows->UI_get_Enable("erase_flash", enabled); }).join();
        QVERIFY(enabled);
        st.window->setControlsIdle(true);

        // The menu options: "Update" false leaves the file alone.
        const QByteArray before = readAll(cfg.fileName());
        st.window->HandleEraseDDR();
        QVERIFY(ui->actionEraseFastboot->isChecked());
        QVERIFY(flows->controlChecked(StationControl::EraseFastboot));
        QCOMPARE(readAll(cfg.fileName()), before);
        st.window->HandleRpmbInit();
        QVERIFY(ui->actionRPMBinit->isChecked());
        QSettings ini(cfg.fileName(), QSettings::IniFormat);
        QCOMPARE(ini.value(QStringLiteral("Rpmb/Enable")).toString(), QStringLiteral("true"));
    }

    // Key counts from flows fill the key table; the operator's overwrite tick
    // is what the flows read. Device messages go to the log view, and a
    // double click opens the device's hour log file.
    void keyTableAndLogView()
    {
        Sim sim({QStringLiteral("--devices"), QStringLiteral("1")});
        QVERIFY(sim.ready());
        QCOMPARE(TsrDevSetSimulator(sim.dir().toLocal8Bit().constData()), 0);
        Station st;
        Ui::MainWindow* ui = st.ui();
        CWindowInterfaces* flows = st.window->core()->window();
        std::thread([&] {
            flows->Key_Set_AvailNum("MAC", 100);
            flows->Key_Set_AvailNum("USID", 7);
            flows->Key_Set_AvailNum("MAC", 99);
        }).join();
        QTRY_COMPARE(ui->tableWidget_Key->rowCount(), 2);
        QTRY_COMPARE(ui->tableWidget_Key->item(0, 1)->text(), QStringLiteral("99"));
        QCOMPARE(ui->tableWidget_Key->item(0, 0)->text(), QStringLiteral("MAC"));
        QCOMPARE(ui->tableWidget_Key->item(1, 1)->text(), QStringLiteral("7"));
        bool overwrite = true;
        std::thread([&] { flows->Key_Get_KeyOverWrite("MAC", overwrite); }).join();
        QVERIFY(!overwrite);
        ui->tableWidget_Key->item(0, 0)->setCheckState(Qt::Checked);
        std::thread([&] { flows->Key_Get_KeyOverWrite("MAC", overwrite); }).join();
        QVERIFY(overwrite);
        std::thread([&] { flows->Key_Get_KeyOverWrite("USID", overwrite); }).join();
        QVERIFY(!overwrite);

        // Key values of a device land in its row, under the key's column.
        QTRY_VERIFY_WITH_TIMEOUT(st.window->deviceRow(QStringLiteral("Hub1-1")) >= 0, 5000);
        st.window->setKeyColumns({QStringLiteral("MAC")});
        st.window->Handle_Key_Set_KeyInfo(QStringLiteral("Hub1-1"), QStringLiteral("MAC"),
                                          QStringLiteral("001122334455EXTRA"), 12);
        QCOMPARE(st.cell(QStringLiteral("Hub1-1"), MainWindow::kFixedColumns), QStringLiteral("001122334455"));

        st.window->HandleDevWidgetMsg(QStringLiteral("Hub1-1"), QStringLiteral("Burn Failed, errcode 291"));
        QStandardItemModel* log = st.window->logModel();
        const int last = log->rowCount() - 1;
        QCOMPARE(log->item(last, 2)->text(), QStringLiteral("Burn Failed, errcode 0x00000123"));
        QCOMPARE(log->item(last, 0)->text(), QStringLiteral("Hub1-1"));
        st.window->ShowViewLog(log->index(last, 2));
        const QList<RecordingSeam::Call> opened = st.seam.calls(RecordingSeam::Kind::OpenUrl);
        QCOMPARE(opened.size(), 1);
        const QString file = QUrl(opened.first().text).toLocalFile();
        QVERIFY2(file.startsWith(st.appDir.path() + QStringLiteral("/Log/")), qPrintable(file));
        QVERIFY2(readAll(file).contains("[Hub1-1] Burn Failed, errcode 0x00000123"), qPrintable(file));
        // A global row opens nothing.
        int global = -1;
        for (int r = 0; r < log->rowCount(); ++r)
            if (log->item(r, 0)->text() == QLatin1String("Global"))
                global = r;
        if (global < 0) {
            std::thread([&] { flows->UI_set_msg("a global line"); }).join();
            QTRY_VERIFY(log->rowCount() > last + 1);
            global = log->rowCount() - 1;
        }
        st.window->ShowViewLog(log->index(global, 2));
        QCOMPARE(st.seam.count(RecordingSeam::Kind::OpenUrl), 1);
        TsrDevSetSimulator(nullptr);
    }

    // A device of the second generation raises the switch question while
    // idle, again after a No, never while burning.
    void secondGenerationDevice()
    {
        Sim sim({QStringLiteral("--device"), QStringLiteral("4-1:pinewick")});
        QVERIFY(sim.ready());
        QCOMPARE(TsrDevSetSimulator(sim.dir().toLocal8Bit().constData()), 0);
        Station st;
        auto asked = [&] { return st.seam.count(RecordingSeam::Kind::Question); };
        QTRY_COMPARE_WITH_TIMEOUT(asked(), 1, 5000);
        QVERIFY(st.seam.calls(RecordingSeam::Kind::Question).first().text.contains(QStringLiteral("V2")));
        // Answered No: the next scan asks again.
        QVERIFY(sim.ctl({QStringLiteral("plug"), QStringLiteral("1-1")}));
        QTRY_COMPARE_WITH_TIMEOUT(asked(), 2, 5000);
        st.window->HandleStartStop();
        QVERIFY(st.window->isBurning());
        QVERIFY(sim.ctl({QStringLiteral("plug"), QStringLiteral("1-2")}));
        QTRY_VERIFY_WITH_TIMEOUT(st.window->deviceRow(QStringLiteral("Hub1-2")) >= 0, 5000);
        QTest::qWait(300);
        QCOMPARE(asked(), 2);
        st.window->HandleStartStop();
        QVERIFY(sim.ctl({QStringLiteral("plug"), QStringLiteral("1-3")}));
        QTRY_COMPARE_WITH_TIMEOUT(asked(), 3, 5000);
        TsrDevSetSimulator(nullptr);
    }

    // A second start of the station ends at once with 0 and brings this
    // window back; this process took the name over from a crashed one.
    void secondInstance()
    {
        auto* app = qobject_cast<SingleApplication*>(QCoreApplication::instance());
        QVERIFY(app);
        QVERIFY(app->isListening());
        QWidget w;
        w.show();
        w.showMinimized();
        QTRY_VERIFY(w.isMinimized());
        app->setMainWindow(&w);
        QSignalSpy knocked(app, &SingleApplication::anotherInstanceStarted);
        QProcess second;
        second.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--station")});
        QVERIFY(second.waitForStarted(5000));
        // The first instance must keep serving its event loop meanwhile.
        QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 15000);
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QTRY_COMPARE(knocked.count(), 1);
        QVERIFY(!w.isMinimized());
        QVERIFY(w.isVisible());
        app->setMainWindow(nullptr);
    }

    // Without its engine the station cannot run: one box, exit code -1.
    void engineMissing()
    {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child-engine-missing")});
        QVERIFY(child.waitForFinished(30000));
        const QByteArray out = child.readAllStandardOutput();
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 255);
        QList<QByteArray> boxes;
        for (const QByteArray& line : out.split('\n'))
            if (line.startsWith("critical|"))
                boxes << line;
        QVERIFY2(boxes.size() == 1, out.constData());
        QVERIFY2(boxes.first().startsWith("critical|error|Load /nonexistent/libtsr_usb_flow.so failed! "), out.constData());
    }
};

// The child of engineMissing: a window whose engine is not there; boxes go to
// standard output.
class PrintingSeam : public RecordingSeam {
public:
    void critical(const QString& title, const QString& text) override
    {
        printf("critical|%s|%s\n", qPrintable(title), qPrintable(text));
        fflush(stdout);
    }
};

static int childEngineMissing(int argc, char** argv)
{
    QApplication app(argc, argv);
    QTemporaryDir dir;
    writeStationFiles(dir.path());
    PrintingSeam seam;
    StationOptions o;
    o.appDir = dir.path();
    o.engineLibrary = QStringLiteral("/nonexistent/libtsr_usb_flow.so");
    o.seam = &seam;
    o.watchDevices = false;
    MainWindow w(o);
    return 3; // not reached: the window ends the process
}

// Leaves the socket file of a station that crashed while listening.
static void leaveStaleServer(const QString& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.toLocal8Bit().constData(), sizeof addr.sun_path - 1);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        listen(fd, 1);
    close(fd);
}

int main(int argc, char** argv)
{
    if (argc >= 2 && strcmp(argv[1], "--child-engine-missing") == 0)
        return childEngineMissing(1, argv);
    if (argc >= 2 && strcmp(argv[1], "--station") == 0) {
        argv[1] = argv[0];
        return stationMain(argc - 1, argv + 1);
    }
    // Local socket names live in the temporary directory: a private one, so
    // that a station running on this machine is not disturbed.
    char tmpl[] = "/tmp/tsr_window_test.XXXXXX";
    if (!mkdtemp(tmpl))
        return 2;
    setenv("TMPDIR", tmpl, 1);
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return 2;
    exe[n] = 0;
    leaveStaleServer(QString::fromLatin1(tmpl) + QLatin1Char('/') + QFileInfo(QString::fromLocal8Bit(exe)).fileName());

    // The engine opens "./usb_flow/..." beside it, as in the run tree.
    if (chdir(TSR_RUN_DIR) != 0)
        return 2;
    tsr_lib_set_directory(TSR_RUN_DIR);

    SingleApplication app(argc, argv);
    StationWindowTest test;
    const int rc = QTest::qExec(&test, argc, argv);
    QDir(QString::fromLatin1(tmpl)).removeRecursively();
    return rc;
}

#include "test_station_window.moc"
