// The station core against the real flow engine: a test flow whose ports
// each end a burn in one way (flow/usb_flow_dnl.lua), devices merged from
// scan records, started and stopped as the window does.
#include "qt_test_app.h"

#include "station_seam.h"
#include "stationcore.h"
#include "stationstate.h"

#include "tsr/dev_manage.h"
#include "tsr/log.h"
#include "tsr/platform.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

struct Port {
    int hub, port;
};

bool run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(program, args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

class CoreWithEngine : public ::testing::Test
{
protected:
    // Builds the test package once. A failure here fails every test in
    // SetUp (GoogleTest would otherwise only skip them).
    static void SetUpTestSuite()
    {
        ensureQtApp();
        s_dir = new QTemporaryDir;
        s_setupError = prepare();
    }
    static QString prepare()
    {
        if (!s_dir->isValid())
            return QStringLiteral("no temporary directory");
        const QString tools = QStringLiteral(TSR_TOOL_BIN_DIR);
        const QString flows = QStringLiteral(TSR_CORE_TEST_FLOW_DIR);
        const QString tsr = s_dir->filePath("flow.tsr");
        if (!run(tools + "/tsr-flowpack", {"-o", tsr, flows + "/usb_flow_image_load.lua", flows + "/usb_flow_dnl.lua"}))
            return QStringLiteral("tsr-flowpack failed");
        QFile keys(s_dir->filePath("keys.conf"));
        if (!keys.open(QIODevice::WriteOnly))
            return QStringLiteral("cannot write keys.conf");
        keys.write("mac\r\ndevkey\r\n");
        keys.close();
        s_package = s_dir->filePath("test.img");
        if (!run(tools + "/tsr-imgpack", {"create", "-o", s_package, "--item", "tsr:usb_flow=" + tsr, "--item",
                                          "conf:keys=" + keys.fileName(), "--item", "PARTITION:dummy=" + keys.fileName()}))
            return QStringLiteral("tsr-imgpack failed");
        // The engine opens its packer as "./usb_flow/...", relative to the
        // current directory, like the station started in its own directory.
        if (chdir(TSR_RUN_DIR) != 0)
            return QStringLiteral("cannot enter " TSR_RUN_DIR);
        tsr_lib_set_directory(TSR_RUN_DIR);
        TsrOpenLogini(("dir=" + s_dir->path()).toLocal8Bit().constData());
        return QString();
    }
    static void TearDownTestSuite()
    {
        TsrCloseLog();
        delete s_dir;
        s_dir = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_setupError.isEmpty()) << s_setupError.toStdString();
        StationState::setStopRequested(false);
        core = std::make_unique<StationCore>(&seam);
        core->records()->setAppDir(s_dir->path()); // burn records out of the build tree
        ASSERT_EQ(core->bindEngine(), FlowEngine::Bound);
        ASSERT_EQ(core->image()->loadBlocking(s_package, false), ImageSession::Loaded);
    }
    void TearDown() override
    {
        if (core) {
            EXPECT_TRUE(core->shutdown(10000));
        }
        core.reset();
    }

    // One scan that found exactly these ports.
    void scan(std::vector<Port> ports, quint64 epoch = 0)
    {
        std::vector<UsbDeviceInfo> recs(ports.size());
        std::vector<UsbDeviceInfo*> ptrs;
        for (size_t i = 0; i < ports.size(); ++i) {
            memset(&recs[i], 0, sizeof recs[i]);
            recs[i].hub = ports[i].hub;
            recs[i].port = ports[i].port;
            snprintf(recs[i].devicePath, sizeof recs[i].devicePath, "sim:/none/%d-%d", ports[i].hub, ports[i].port);
            ptrs.push_back(&recs[i]);
        }
        CUSBDeviceDataCenter* c = core->center();
        if (epoch)
            c->UpdateDeviceData(ptrs.data(), static_cast<int>(ptrs.size()), 0, epoch);
        else
            c->UpdateDeviceData(ptrs.data(), static_cast<int>(ptrs.size()), 0);
    }
    CDeviceData* dev(const char* id) { return core->center()->device(QString::fromLatin1(id)); }
    bool ran(CDeviceData* d, int runs) { return waitUntil([&] { return d->runs() >= runs && !d->busy(); }); }

    static QTemporaryDir* s_dir;
    static QString s_package;
    static QString s_setupError;
    RecordingSeam seam;
    std::unique_ptr<StationCore> core;
};

QTemporaryDir* CoreWithEngine::s_dir = nullptr;
QString CoreWithEngine::s_package;
QString CoreWithEngine::s_setupError;

TEST_F(CoreWithEngine, MergeCreatesDisconnectsAndReusesDevices)
{
    QSignalSpy added(core->center(), &CUSBDeviceDataCenter::DeviceAdded);
    struct Step {
        std::vector<Port> found;
        int hub11, hub12; // expected status of Hub1-1 and Hub1-2
    };
    const Step steps[] = {
        {{{1, 1}, {1, 2}}, DEV_STATUS_CONNECT, DEV_STATUS_CONNECT},
        {{{1, 2}}, DEV_STATUS_DISCONNECT, DEV_STATUS_CONNECT},
        {{{1, 2}, {1, 1}}, DEV_STATUS_CONNECT, DEV_STATUS_CONNECT},
        {{}, DEV_STATUS_DISCONNECT, DEV_STATUS_DISCONNECT},
    };
    CDeviceData* first = nullptr;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        SCOPED_TRACE(i);
        scan(steps[i].found);
        ASSERT_EQ(core->center()->deviceCount(), 2);
        if (!first)
            first = dev("Hub1-1");
        EXPECT_EQ(dev("Hub1-1"), first) << "a device back on its port reuses its object";
        EXPECT_EQ(dev("Hub1-1")->status(), steps[i].hub11);
        EXPECT_EQ(dev("Hub1-2")->status(), steps[i].hub12);
    }
    EXPECT_EQ(added.count(), 2);
    EXPECT_EQ(dev("Hub1-1")->lastStatus(), DEV_STATUS_CONNECT);
    EXPECT_EQ(dev("Hub1-2")->path(), QStringLiteral("sim:/none/1-2"));
    EXPECT_EQ(dev("Hub3-3"), nullptr);
}

TEST_F(CoreWithEngine, SuccessAndFailureStayUntilReplugged)
{
    QSignalSpy success(core->center(), &CUSBDeviceDataCenter::BurnSuccess);
    QSignalSpy fail(core->center(), &CUSBDeviceDataCenter::BurnFail);
    QSignalSpy codes(core->center(), &CUSBDeviceDataCenter::CenterSetUIErrorCode);
    scan({{1, 2}, {1, 4}});
    CDeviceData* ok = dev("Hub1-2");
    CDeviceData* bad = dev("Hub1-4");
    EXPECT_EQ(core->startBurn().size(), 2);
    ASSERT_TRUE(ran(ok, 1));
    ASSERT_TRUE(ran(bad, 1));
    QThread* okThread = ok->thread();
    EXPECT_NE(okThread, core->thread());
    EXPECT_EQ(ok->status(), DEV_STATUS_SUCCESS);
    EXPECT_EQ(bad->status(), DEV_STATUS_FAILED);
    ASSERT_TRUE(waitUntil([&] { return success.count() == 1 && fail.count() == 1 && codes.count() == 1; }));
    EXPECT_EQ(success.at(0).at(0).toString(), QStringLiteral("Hub1-2"));
    EXPECT_EQ(codes.at(0).at(0).toString(), QStringLiteral("Hub1-4"));
    EXPECT_EQ(codes.at(0).at(1).toUInt(), 5u);

    // Still plugged: the refresh tick does not burn them again.
    scan({{1, 2}, {1, 4}});
    EXPECT_TRUE(core->startConnected().isEmpty());
    EXPECT_EQ(ok->status(), DEV_STATUS_SUCCESS);
    EXPECT_EQ(bad->status(), DEV_STATUS_FAILED);
    // Unplugged and plugged again: burned again, on the same thread.
    scan({});
    EXPECT_EQ(ok->status(), DEV_STATUS_DISCONNECT);
    EXPECT_EQ(bad->status(), DEV_STATUS_DISCONNECT);
    scan({{1, 2}, {1, 4}});
    EXPECT_EQ(core->startConnected().size(), 2);
    ASSERT_TRUE(ran(ok, 2));
    ASSERT_TRUE(ran(bad, 2));
    EXPECT_EQ(ok->thread(), okThread);
    EXPECT_EQ(ok->status(), DEV_STATUS_SUCCESS);
    EXPECT_EQ(ok->outcome(), DEV_STATUS_SUCCESS);
    EXPECT_EQ(bad->outcome(), DEV_STATUS_FAILED);
    EXPECT_EQ(bad->lastResult(), 5);
}

TEST_F(CoreWithEngine, SecondStageWaitIsEndedOnlyByALaterScan)
{
    scan({{1, 3}});
    CDeviceData* d = dev("Hub1-3");
    // A scan that began before the device started to wait (it may have seen
    // the device still on the bus) must not take it back.
    const quint64 earlier = core->center()->beginScan();
    core->startBurn();
    ASSERT_TRUE(ran(d, 1));
    ASSERT_EQ(d->status(), DEV_STATUS_UBOOTRUN);
    scan({{1, 3}}, earlier);
    EXPECT_EQ(d->status(), DEV_STATUS_UBOOTRUN);
    scan({});
    EXPECT_EQ(d->status(), DEV_STATUS_UBOOTRUN) << "waiting devices are expected to be away";
    EXPECT_TRUE(core->startConnected().isEmpty());
    scan({{1, 3}});
    EXPECT_EQ(d->status(), DEV_STATUS_CONNECT);
    EXPECT_EQ(d->lastStatus(), DEV_STATUS_UBOOTRUN);
    // While burning, the refresh tick runs the flow again on the device.
    EXPECT_EQ(core->startConnected(), QStringList{QStringLiteral("Hub1-3")});
    ASSERT_TRUE(ran(d, 2));
    core->stopBurn();
}

TEST_F(CoreWithEngine, FlowReturningMinusOneIsStoppedWithItsCode)
{
    QSignalSpy stops(core->center(), &CUSBDeviceDataCenter::BurnStop);
    QSignalSpy codes(core->center(), &CUSBDeviceDataCenter::CenterSetUIErrorCode);
    scan({{1, 1}});
    CDeviceData* d = dev("Hub1-1");
    core->startBurn();
    ASSERT_TRUE(ran(d, 1));
    core->stopBurn(); // else the refresh tick would start it again
    ASSERT_TRUE(waitUntil([&] { return stops.count() == 1 && codes.count() == 1; }));
    EXPECT_EQ(codes.at(0).at(1).toUInt(), 0xFFFFFFFFu);
    EXPECT_EQ(d->status(), DEV_STATUS_CONNECT);
    EXPECT_EQ(d->outcome(), DEV_STATUS_CONNECT);
    EXPECT_EQ(d->lastResult(), -1);
}

TEST_F(CoreWithEngine, DeviceWhoseFlowStillRunsIsNeverStartedAgain)
{
    scan({{2, 1}});
    CDeviceData* d = dev("Hub2-1");
    core->startBurn();
    ASSERT_TRUE(waitUntil([&] { return d->status() == DEV_STATUS_RUN; }));
    // Unplugged during the run, then back while the flow still runs.
    scan({});
    EXPECT_EQ(d->status(), DEV_STATUS_DISCONNECT);
    scan({{2, 1}});
    EXPECT_EQ(d->status(), DEV_STATUS_CONNECT);
    EXPECT_TRUE(d->busy());
    EXPECT_TRUE(core->startConnected().isEmpty());
    core->center()->HandleDevStart(QStringLiteral("Hub2-1")); // a direct start is refused too
    QThread::msleep(50);
    EXPECT_EQ(d->runs(), 0);
    // Stop: the flow sees the request and ends as stopped; one run only.
    core->stopBurn();
    ASSERT_TRUE(ran(d, 1));
    waitUntil([] { return false; }, 100); // queued starts, if any, would run now
    EXPECT_EQ(d->runs(), 1);
    EXPECT_EQ(d->lastResult(), -1);
    EXPECT_EQ(d->outcome(), DEV_STATUS_CONNECT);
}

TEST_F(CoreWithEngine, BurnTimeCountsAcrossATickWrap)
{
    // Put the tick counter half a second before its wrap: the burn of one
    // and a half seconds crosses it.
    tsr_tick_set_bias(0);
    tsr_tick_set_bias(0xFFFFFFFFu - 500u - tsr_tick_count());
    scan({{2, 2}});
    CDeviceData* d = dev("Hub2-2");
    core->startBurn();
    ASSERT_TRUE(waitUntil([&] { return d->status() == DEV_STATUS_RUN; }));
    ASSERT_TRUE(ran(d, 1));
    tsr_tick_set_bias(0);
    EXPECT_EQ(d->status(), DEV_STATUS_SUCCESS);
    EXPECT_GE(d->elapsedSeconds(), 1);
    EXPECT_LE(d->elapsedSeconds(), 10);
}

TEST_F(CoreWithEngine, ShutdownNeverTearsTheEngineDownUnderARunningFlow)
{
    scan({{2, 3}});
    CDeviceData* d = dev("Hub2-3");
    core->startBurn();
    ASSERT_TRUE(waitUntil([&] { return d->status() == DEV_STATUS_RUN; }));
    // The flow ignores the stop request for 1.5 s: a short wait gives up and
    // leaves the engine alone, so the flow still ends normally.
    EXPECT_FALSE(core->shutdown(200));
    EXPECT_TRUE(StationState::stopRequested());
    EXPECT_TRUE(core->shutdown(10000));
    EXPECT_EQ(d->runs(), 1);
    EXPECT_EQ(d->outcome(), DEV_STATUS_SUCCESS);
}

TEST_F(CoreWithEngine, ImageSessionStepsAndTheirBoxes)
{
    // Loaded by SetUp: the key configuration and the path reach the window's
    // interfaces, the partitions are listed.
    CWindowInterfaces* w = core->window();
    int n = -1;
    w->Key_Get_AllKeysNum(n);
    EXPECT_EQ(n, 2);
    char name[TSR_KEY_NAME_BUFFER_SIZE] = {0};
    w->Key_Get_KeyName(name, 1);
    EXPECT_STREQ(name, "devkey");
    char path[TSR_IMG_PATH_BUFFER_SIZE] = {0};
    int type = 0;
    bool check = true;
    w->Tool_Get_ImgPath(path, type, check);
    EXPECT_EQ(QString::fromLocal8Bit(path), s_package);
    EXPECT_FALSE(check);
    EXPECT_EQ(core->image()->partitionNames(), QStringList{QStringLiteral("dummy")});

    // A damaged copy: the version still reads, the whole-file check fails.
    const QString bad = s_dir->filePath("bad.img");
    QFile::remove(bad);
    ASSERT_TRUE(QFile::copy(s_package, bad));
    QFile f(bad);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.seek(f.size() - 1);
    char last;
    f.getChar(&last);
    f.seek(f.size() - 1);
    f.putChar(static_cast<char>(last ^ 0x5A));
    f.close();

    struct Case {
        QString path;
        bool check;
        ImageSession::Outcome outcome;
        const char* box;
    };
    const Case cases[] = {
        {s_dir->filePath("missing.img"), false, ImageSession::VersionFailed, "Get Image version failed!"},
        {bad, true, ImageSession::CheckFailed, "Check Image failed!"},
        {s_package, true, ImageSession::Loaded, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        seam.clear();
        EXPECT_EQ(core->image()->loadBlocking(c.path, c.check), c.outcome);
        if (c.box) {
            ASSERT_EQ(seam.count(RecordingSeam::Kind::Critical), 1);
            EXPECT_EQ(seam.calls().at(0).title, QStringLiteral("error"));
            EXPECT_EQ(seam.calls().at(0).text, QString::fromLatin1(c.box));
            EXPECT_TRUE(core->image()->partitionNames().isEmpty());
        } else {
            EXPECT_TRUE(seam.calls().isEmpty());
        }
    }

    // The engine closes every flow state at a load: refused while a flow runs.
    scan({{2, 1}});
    core->startBurn();
    ASSERT_TRUE(waitUntil([&] { return dev("Hub2-1")->status() == DEV_STATUS_RUN; }));
    seam.clear();
    EXPECT_EQ(core->image()->loadBlocking(s_package, false), ImageSession::LoadFailed);
    EXPECT_EQ(core->image()->lastEngineResult(), -1);
    EXPECT_EQ(seam.count(RecordingSeam::Kind::Critical), 1);
    EXPECT_EQ(dev("Hub2-1")->status(), DEV_STATUS_RUN);
    core->stopBurn();
    ASSERT_TRUE(ran(dev("Hub2-1"), 1));
}

// Scans of the real device enumeration against the simulator: "dnl" devices
// merged, a "pinewick" device raising the second-generation question once,
// and again only after a No, never while burning.
TEST_F(CoreWithEngine, ScansMergeDnlDevicesAndAskAboutPinewickOnes)
{
    QTemporaryDir simDir;
    QProcess sim;
    sim.setProcessChannelMode(QProcess::MergedChannels);
    sim.start(QStringLiteral(TSR_TOOL_BIN_DIR "/tsr-devsim"),
              {"--dir", simDir.path(), "--device", "1-1", "--device", "1-2", "--device", "3-1:pinewick", "--no-store",
               "--exit-with-stdin"});
    ASSERT_TRUE(sim.waitForStarted(5000));
    QByteArray out;
    ASSERT_TRUE(waitUntil([&] {
        sim.waitForReadyRead(10);
        out += sim.readAll();
        return out.contains("ready on");
    }, 10000)) << out.constData();
    ASSERT_EQ(TsrDevSetSimulator(simDir.path().toLocal8Bit().constData()), 0);
    auto ctl = [&](const QString& cmd, const QString& port) {
        return run(QStringLiteral(TSR_TOOL_BIN_DIR "/tsr-devsim"), {"ctl", "--dir", simDir.path(), cmd, port});
    };

    QSignalSpy asked(core.get(), &StationCore::SecondGenerationDevice);
    QSignalSpy scanned(core.get(), &StationCore::DevicesScanned);
    StationCore::ScanResult r = core->ScanDevices();
    EXPECT_EQ(r.dnl, 2);
    EXPECT_EQ(r.pinewick, 1);
    ASSERT_NE(dev("Hub1-1"), nullptr);
    EXPECT_EQ(dev("Hub1-1")->path().left(4), QStringLiteral("sim:"));
    EXPECT_EQ(dev("Hub3-1"), nullptr) << "pinewick devices are not merged";
    EXPECT_EQ(asked.count(), 1);
    core->ScanDevices();
    EXPECT_EQ(asked.count(), 1) << "asked once until answered No";
    core->resetSecondGenerationAsked();
    core->ScanDevices();
    EXPECT_EQ(asked.count(), 2);

    // While burning no question; the first scan after Stop asks.
    core->resetSecondGenerationAsked();
    core->startBurn();
    core->ScanDevices();
    EXPECT_EQ(asked.count(), 2);
    core->stopBurn();
    core->ScanDevices();
    EXPECT_EQ(asked.count(), 3);
    EXPECT_EQ(scanned.count(), 5);

    // Unplugging the last devices: a scan that finds none disconnects them.
    ASSERT_TRUE(waitUntil([&] { return core->center()->busyCount() == 0; }));
    ASSERT_TRUE(ctl("unplug", "1-1"));
    ASSERT_TRUE(ctl("unplug", "1-2"));
    r = core->ScanDevices();
    EXPECT_EQ(r.dnl, 0);
    EXPECT_EQ(dev("Hub1-1")->status(), DEV_STATUS_DISCONNECT);
    EXPECT_EQ(dev("Hub1-2")->status(), DEV_STATUS_DISCONNECT);
    ASSERT_TRUE(ctl("plug", "1-2"));
    core->ScanDevices();
    EXPECT_EQ(dev("Hub1-2")->status(), DEV_STATUS_CONNECT);

    TsrDevSetSimulator(nullptr);
    sim.closeWriteChannel();
    if (!sim.waitForFinished(5000))
        sim.kill();
}

TEST_F(CoreWithEngine, TallyKeepsStoppedDevicesApart)
{
    // Port 1 returns -1 (stopped), port 2 succeeds, port 4 fails.
    scan({{1, 1}, {1, 2}, {1, 4}});
    core->startBurn();
    for (const char* id : {"Hub1-1", "Hub1-2", "Hub1-4"})
        ASSERT_TRUE(ran(dev(id), 1)) << id;
    core->stopBurn();
    StationCore::Tally t = core->tally();
    EXPECT_EQ(t.succeeded, 1);
    EXPECT_EQ(t.failed, 1);
    EXPECT_EQ(t.stopped, 1);
    // Only runs after the given counts count: a round that burned nothing.
    QMap<QString, int> before;
    for (CDeviceData* d : core->center()->devices())
        before[d->id()] = d->runs();
    t = core->tally(before);
    EXPECT_EQ(t.succeeded + t.failed + t.stopped, 0);
}

TEST_F(CoreWithEngine, PinewickDevicesAreMergedAndBurnedWhenAsked)
{
    QTemporaryDir simDir;
    QProcess sim;
    sim.setProcessChannelMode(QProcess::MergedChannels);
    sim.start(QStringLiteral(TSR_TOOL_BIN_DIR "/tsr-devsim"),
              {"--dir", simDir.path(), "--device", "1-2", "--device", "3-1:pinewick", "--no-store",
               "--exit-with-stdin"});
    ASSERT_TRUE(sim.waitForStarted(5000));
    QByteArray out;
    ASSERT_TRUE(waitUntil([&] {
        sim.waitForReadyRead(10);
        out += sim.readAll();
        return out.contains("ready on");
    }, 10000)) << out.constData();
    ASSERT_EQ(TsrDevSetSimulator(simDir.path().toLocal8Bit().constData()), 0);
    auto ctl = [&](const QString& cmd, const QString& port) {
        return run(QStringLiteral(TSR_TOOL_BIN_DIR "/tsr-devsim"), {"ctl", "--dir", simDir.path(), cmd, port});
    };

    QSignalSpy asked(core.get(), &StationCore::SecondGenerationDevice);
    core->setBurnPinewick(true);
    core->ScanDevices();
    EXPECT_EQ(asked.count(), 0) << "no question when pinewick devices are burned";
    CDeviceData* dnl = dev("Hub1-2");
    CDeviceData* pw = dev("Hub3-1");
    ASSERT_NE(dnl, nullptr);
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(dnl->type(), TSR_DEV_TYPE_DNL);
    EXPECT_EQ(pw->type(), TSR_DEV_TYPE_PINEWICK);
    // Both kinds are listed in one merge: neither takes the other as gone.
    core->ScanDevices();
    EXPECT_EQ(dnl->status(), DEV_STATUS_CONNECT);
    EXPECT_EQ(pw->status(), DEV_STATUS_CONNECT);

    EXPECT_EQ(core->startBurn().size(), 2);
    ASSERT_TRUE(ran(pw, 1));
    ASSERT_TRUE(ran(dnl, 1));
    core->stopBurn();
    // The test flow has no pinewick entry: the engine looked for it.
    EXPECT_EQ(pw->lastResult(), -190);
    EXPECT_EQ(dnl->lastResult(), 0);

    // Back on the bus after a replug, it is a pinewick device again.
    ASSERT_TRUE(ctl("unplug", "3-1"));
    core->ScanDevices();
    EXPECT_EQ(pw->status(), DEV_STATUS_DISCONNECT);
    EXPECT_EQ(dnl->status(), DEV_STATUS_SUCCESS);
    ASSERT_TRUE(ctl("plug", "3-1"));
    core->ScanDevices();
    EXPECT_EQ(pw->status(), DEV_STATUS_CONNECT);
    EXPECT_EQ(pw->type(), TSR_DEV_TYPE_PINEWICK);

    TsrDevSetSimulator(nullptr);
    sim.closeWriteChannel();
    if (!sim.waitForFinished(5000))
        sim.kill();
}

} // namespace
