// A partial burn from end to end, in the real window: a package with three
// partitions, the operator chooses one in the partition dialog, the engine
// takes the package again on the GUI thread (which must not block), and
// simulated devices burned with a flow that honours the choice receive only
// that partition.
//
// The flow is packed here with the project's tool from tests/partition_flow/
// and the reference flow's protocol module.
#include "devsim_process.h"
#include "dialogs_fixture.h"
#include "dlg_parttion.h"
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <devicedata.h>
#include <station_seam.h>
#include <stationcore.h>
#include <usbdevicedatacenter.h>
#include <tsr/dev_manage.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace {

const QString kTools = QStringLiteral(TSR_TOOL_BIN_DIR);
const QString kFlowDir = QStringLiteral(TSR_SOURCE_DIR "/station/dialogs/tests/partition_flow");
const QString kProto = QStringLiteral(TSR_SOURCE_DIR "/flows/reference/tsr_ref_proto.lua");


QString g_chosenImage;

TEST(PartialBurn, OnlyTheChosenPartitionArrives)
{
    ensureQtApp();
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, tmp.filePath("config"));

    // The flow and a package of three partitions.
    const QString flow = tmp.filePath("flow.tsr");
    ASSERT_TRUE(runTool(kTools + "/tsr-flowpack", {"--version", "1.0.0", "-o", flow, kFlowDir + "/usb_flow_image_load.lua",
                     kFlowDir + "/usb_flow_dnl.lua", kFlowDir + "/usb_flow_pinewick.lua", kProto}, 60000));
    const QStringList names{"boot", "system", "data"};
    const int sizes[] = {64 * 1024 + 3, 200 * 1024 + 7, 100 * 1024 + 1};
    QStringList packArgs{"create", "-o", tmp.filePath("p.img"), "--item", "tsr:usb_flow=" + flow};
    for (int i = 0; i < 3; ++i) {
        const QString part = tmp.filePath(names[i] + ".bin");
        ASSERT_TRUE(writeFile(part, randomBytes(sizes[i])));
        packArgs << "--item" << QString("PARTITION:%1=%2").arg(names[i], part);
    }
    ASSERT_TRUE(runTool(kTools + "/tsr-imgpack", packArgs, 60000));

    DevSimProcess sim(tmp.filePath("sim"), 2);
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(TsrDevSetSimulator(tmp.filePath("sim").toLocal8Bit().constData()), 0);

    ASSERT_TRUE(QDir(tmp.path()).mkpath("station"));
    for (const char* f : {"trans_settings.ini", "ErrorMsg_English.xml", "ErrorMsg_Chinese.xml"})
        QFile::copy(QStringLiteral(TSR_SOURCE_DIR "/station/data/") + f, tmp.filePath("station/") + f);
    // The engine finds its helpers under ./usb_flow, as beside the program.
    const QString oldCwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(QStringLiteral(TSR_RUN_DIR)));
    RecordingSeam seam;
    StationOptions o;
    o.appDir = tmp.filePath("station");
    o.engineLibrary = QStringLiteral(TSR_RUN_DIR "/libtsr_usb_flow.so");
    o.seam = &seam;
    o.watchDevices = false;
    {
        MainWindow w(o);
        w.show();
        Ui::MainWindow* ui = w.form();

        // Loaded from the file dialog like an operator does.
        g_chosenImage = tmp.filePath("p.img");
        w.imageFileChooser = [](QWidget*, bool) { return g_chosenImage; };
        w.HandleImg();
        ASSERT_TRUE(ui->actionPartitionBurn->isEnabled()) << "load failed";
        EXPECT_TRUE(ui->BTN_Start->isEnabled());
        ui->checkBox_Code->setEnabled(true);
        ui->checkBox_Code->setChecked(true);

        // The operator keeps only "system".
        bool dialogSeen = false;
        QTimer::singleShot(200, [&] {
            auto* dlg = qobject_cast<DlgParttion*>(QApplication::activeModalWidget());
            if (!dlg)
                return;
            dialogSeen = true;
            dlg->rowBox(0)->setChecked(false);
            dlg->rowBox(2)->setChecked(false);
            dlg->findChild<QPushButton*>("pushButton")->click();
        });
        {
            // The engine is entered on the GUI thread and calls the window's
            // interfaces there: a wait on this thread would never end.
            std::atomic<bool> back{false};
            std::thread watchdog([&] {
                for (int i = 0; i < 300 && !back; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (!back) {
                    std::fprintf(stderr, "HandlePartitionBurn did not return: deadlock\n");
                    _exit(3);
                }
            });
            ui->actionPartitionBurn->trigger();
            back = true;
            watchdog.join();
        }
        ASSERT_TRUE(dialogSeen);
        EXPECT_TRUE(seam.calls(RecordingSeam::Kind::Critical).isEmpty())
            << seam.calls(RecordingSeam::Kind::Critical).value(0).text.toStdString();
        EXPECT_TRUE(w.core()->window()->partialBurn());
        EXPECT_EQ(w.core()->window()->partitionList(), QStringList{"system"});
        EXPECT_FALSE(ui->checkBox_Code->isChecked()) << "erasing would wipe boot and data";

        // Burn the simulated devices.
        w.ScanDevices();
        QTRY_COMPARE_WITH_TIMEOUT(ui->tableWidget->rowCount(), 2, 5000);
        w.HandleStartStop();
        const QStringList ids{"Hub1-1", "Hub1-2"};
        for (const QString& id : ids)
            QTRY_COMPARE_WITH_TIMEOUT(w.core()->center()->device(id)->status(),
                                      int(DEV_STATUS_SUCCESS), 30000);
        w.HandleStartStop();
    }
    TsrDevSetSimulator(nullptr);
    QDir::setCurrent(oldCwd);

    for (const QString& port : {QStringLiteral("1-1"), QStringLiteral("1-2")}) {
        SCOPED_TRACE(port.toStdString());
        EXPECT_EQ(readFileBytes(sim.stored(port, "system")), readFileBytes(tmp.filePath("system.bin")));
        EXPECT_FALSE(QFileInfo::exists(sim.stored(port, "boot")));
        EXPECT_FALSE(QFileInfo::exists(sim.stored(port, "data")));
    }
}

}  // namespace
