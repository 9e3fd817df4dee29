// A partial burn with the reference flow, from end to end and without a
// window: the station core in partition-burn mode with one of three
// partitions chosen loads a package of the reference flow into the real flow
// engine, and burns simulated devices; only the chosen partition may arrive.
#include "devsim_process.h"
#include "qt_test_app.h"

#include "station_seam.h"
#include "stationcore.h"
#include "stationstate.h"

#include "tsr/dev_manage.h"
#include "tsr/log.h"
#include "tsr/platform.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

namespace {

const QString kTools = QStringLiteral(TSR_TOOL_BIN_DIR);

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}


TEST(ReferenceFlowPartitionBurn, OnlyTheChosenPartitionReachesTheDevices)
{
    ensureQtApp();
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());

    // Three partitions; "system" spans chunks, with a short last one.
    const QStringList names{"boot", "system", "data"};
    const int sizes[] = {64 * 1024 + 3, 2 * 1024 * 1024 + 4097, 100 * 1024 + 1};
    QStringList pack{"create", "-o", tmp.filePath("p.img"), "--item",
                     QStringLiteral("tsr:usb_flow=" TSR_REFERENCE_FLOW)};
    for (int i = 0; i < 3; ++i) {
        const QString part = tmp.filePath(names[i] + ".bin");
        ASSERT_TRUE(writeFile(part, randomBytes(sizes[i])));
        pack << "--item" << QString("PARTITION:%1=%2").arg(names[i], part);
    }
    ASSERT_TRUE(runTool(kTools + "/tsr-imgpack", pack, 30000));

    DevSimProcess sim(tmp.filePath("sim"), 2);
    ASSERT_TRUE(sim.ready()) << "tsr-devsim did not start: " << sim.error().toStdString();
    ASSERT_EQ(TsrDevSetSimulator(tmp.filePath("sim").toLocal8Bit().constData()), 0);

    // The engine opens its helpers as "./usb_flow/...", like the station
    // started in its own directory.
    const QString oldCwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(QStringLiteral(TSR_RUN_DIR)));
    tsr_lib_set_directory(TSR_RUN_DIR);
    StationState::setStopRequested(false);
    {
        RecordingSeam seam;
        StationCore core(&seam);
        ASSERT_EQ(core.bindEngine(), FlowEngine::Bound);
        ASSERT_EQ(core.image()->loadBlocking(tmp.filePath("p.img"), false), ImageSession::Loaded);
        // The operator's choice: the station switches partition-burn mode on
        // and hands the package to the engine again.
        CWindowInterfaces* w = core.window();
        w->setPartitionChoice(true, {QStringLiteral("system")});
        Tsr_Image_load_fn load = core.engine().imageLoad();
        ASSERT_NE(load, nullptr);
        ASSERT_EQ(load(w, w, w), 0);

        ASSERT_EQ(core.ScanDevices().dnl, 2);
        const QStringList ids{"Hub1-1", "Hub1-2"};
        EXPECT_EQ(core.startBurn().size(), 2);
        for (const QString& id : ids) {
            CDeviceData* d = core.center()->device(id);
            ASSERT_NE(d, nullptr) << id.toStdString();
            EXPECT_TRUE(waitUntil([&] { return d->runs() >= 1 && !d->busy(); }, 30000)) << id.toStdString();
            EXPECT_EQ(d->status(), int(DEV_STATUS_SUCCESS)) << id.toStdString() << " result " << d->lastResult();
        }
        core.stopBurn();
        EXPECT_TRUE(core.shutdown(10000));
        EXPECT_TRUE(seam.calls(RecordingSeam::Kind::Critical).isEmpty())
            << seam.calls(RecordingSeam::Kind::Critical).value(0).text.toStdString();
    }
    TsrDevSetSimulator(nullptr);
    QDir::setCurrent(oldCwd);

    for (const QString port : {"1-1", "1-2"}) {
        SCOPED_TRACE(port.toStdString());
        EXPECT_EQ(readFileBytes(sim.stored(port, "system")), readFileBytes(tmp.filePath("system.bin")));
        EXPECT_FALSE(QFileInfo::exists(sim.stored(port, "boot")));
        EXPECT_FALSE(QFileInfo::exists(sim.stored(port, "data")));
    }
}

}  // namespace
