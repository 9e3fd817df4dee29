// The burn records: the line format and its rules, a mixed run through the
// real flow engine checked field by field, and a writer killed while it
// appends.
#include "qt_test_app.h"

#include "burnrecords.h"
#include "station_seam.h"
#include "stationcore.h"
#include "stationstate.h"

#include "tsr/log.h"
#include "tsr/platform.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Splits on '\n' and drops only the empty piece after a final line feed, so a torn last line
// without a line feed is still returned. A missing file gives an empty list.
QList<QByteArray> linesOf(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = f.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Returns empty bytes for an unreadable file, so a missing day or report file equals only another
// empty read.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(BurnRecordLine, KeyValuesAreKeptPlainUpTo64BytesElseAsTheirSha256)
{
    struct Case {
        QByteArray value;
        QString kept;
    };
    // Values of up to 64 bytes, with NUL bytes at the end cut, are kept as text. From 65 bytes on,
    // the value becomes "sha256:" plus the hex digest; the 64 and 65 cases pin that boundary.
    const Case cases[] = {
        {"02:a0:b1:00:30:01", QStringLiteral("02:a0:b1:00:30:01")},
        {QByteArray("SN-1\0\0\0", 7), QStringLiteral("SN-1")}, // terminator counted in the length
        {QByteArray(64, 'k'), QString(64, QLatin1Char('k'))},
        {QByteArray(65, 'k'), QStringLiteral("sha256:f39cdc2584758c99cf81c1f41d2572f54e17066afffc9d187aeafe5f7cbe2122")},
        {QByteArray(100, '\xab'),
         QStringLiteral("sha256:bfca652f5e96a3de2157627a800b350e7798ded367fb74a7eb52ef0aa35d9cfb")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.size());
        EXPECT_EQ(BurnRecord::keyValue(c.value), c.kept);
    }
}

TEST(BurnRecordLine, OneLineThatReadsBackWhatWasWritten)
{
    BurnRecord r;
    // Milliseconds and UTC are set so the round trip shows the line keeps both.
    r.started = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 890), Qt::UTC);
    r.ended = r.started.addSecs(42);
    r.host = QStringLiteral("line-3");
    r.programVersion = QStringLiteral("1.2.3");
    r.deviceId = QStringLiteral("Hub2-7");
    r.devicePath = QStringLiteral("sim:/x/2-7");
    // A size above 2^32 checks that the line does not cut the package size to 32 bits.
    r.package = {QStringLiteral("/pkgs/a b.img"), 123456789012LL, 2, 0xdeadbeef, true};
    r.partitions = QStringList{QStringLiteral("boot"), QStringLiteral("system")};
    // Texts a line must survive: a line feed, quotes, a backslash, 8-bit bytes.
    r.keys = {{QStringLiteral("mac"), QStringLiteral("02:a0:b1:00:30:07")},
              {QStringLiteral("odd"), QStringLiteral("a\nb\"c\\d\u00e9")}};
    r.outcome = BurnRecord::Stopped;
    r.result = -1;
    r.resultText = QStringLiteral("stopped/burn/stopped/stopped by the operator");
    r.runs = 2;

    const QByteArray line = r.toJsonLine();
    EXPECT_TRUE(line.endsWith('\n'));
    EXPECT_EQ(line.count('\n'), 1) << "a record is exactly one line";
    // Result -1 is written as the 32-bit hex "0xffffffff", and the checksum is also written as
    // hex.
    EXPECT_TRUE(line.contains("\"code\":\"0xffffffff\""));
    EXPECT_TRUE(line.contains("\"checksum\":\"0xdeadbeef\""));

    BurnRecord back;
    ASSERT_TRUE(BurnRecord::fromJsonLine(line, &back));
    EXPECT_EQ(back.started, r.started);
    EXPECT_EQ(back.ended, r.ended);
    EXPECT_EQ(back.host, r.host);
    EXPECT_EQ(back.programVersion, r.programVersion);
    EXPECT_EQ(back.deviceId, r.deviceId);
    EXPECT_EQ(back.devicePath, r.devicePath);
    EXPECT_EQ(back.package.path, r.package.path);
    EXPECT_EQ(back.package.size, r.package.size);
    EXPECT_EQ(back.package.version, r.package.version);
    EXPECT_EQ(back.package.checksum, r.package.checksum);
    EXPECT_EQ(back.partitions, r.partitions);
    EXPECT_EQ(back.keys, r.keys);
    EXPECT_EQ(back.outcome, r.outcome);
    EXPECT_EQ(back.result, r.result);
    EXPECT_EQ(back.resultText, r.resultText);
    EXPECT_EQ(back.runs, r.runs);

    // Rejected inputs: empty bytes, a cut-off object, a JSON array, and an object with an unknown
    // outcome word.
    for (const QByteArray& bad : {QByteArray(), QByteArray("{\"device\":\"Hub1-1\",\"res"), QByteArray("[1,2]"),
                                  QByteArray("{\"device\":\"Hub1-1\",\"result\":0,\"outcome\":\"maybe\"}")})
        EXPECT_FALSE(BurnRecord::fromJsonLine(bad, &back)) << bad.constData();
}

TEST(BurnRecordFiles, DayFileReportFileAndTheirFailures)
{
    ensureQtApp();
    QTemporaryDir dir;
    // The writer takes the application directory; day files go under Log/<day>/burns.jsonl inside
    // it.
    BurnRecords w(dir.path());
    w.setStation(QStringLiteral("h"), QStringLiteral("v"));
    const QString report = dir.filePath("out/report.jsonl");
    // The report sits in a subdirectory that does not exist yet, so append must create it.
    w.setReportFile(report);
    QSignalSpy recorded(&w, &BurnRecords::BurnRecorded);

    BurnRecord r;
    r.deviceId = QStringLiteral("Hub1-1");
    // The day file is picked from ended, in local time, as the dayFile check below shows.
    r.ended = QDateTime(QDate(2026, 7, 8), QTime(12, 0), Qt::LocalTime);
    r.outcome = BurnRecord::Success;
    ASSERT_TRUE(w.append(r));
    r.deviceId = QStringLiteral("Hub1-2");
    ASSERT_TRUE(w.append(r));
    const QString day = dir.filePath("Log/2026.07.08/burns.jsonl");
    EXPECT_EQ(BurnRecords::dayFile(dir.path(), r.ended), day);
    EXPECT_EQ(linesOf(day).size(), 2);
    // Report and day file are byte-identical, so each append writes the same line to both.
    EXPECT_EQ(fileBytes(report), fileBytes(day));
    BurnRecord back;
    ASSERT_TRUE(BurnRecord::fromJsonLine(linesOf(day).at(1), &back));
    // Host and version come from setStation; the record itself left them empty.
    EXPECT_EQ(back.host, QStringLiteral("h"));
    EXPECT_EQ(back.programVersion, QStringLiteral("v"));
    EXPECT_EQ(recorded.count(), 2);

    // A torn tail left by a writer killed in its write stays a line of its
    // own: the next record is whole.
    {
        QFile f(day);
        ASSERT_TRUE(f.open(QIODevice::Append));
        // Written without a line feed, like a write cut off in the middle of a record.
        f.write("{\"device\":\"Hub9-9\",\"ou");
    }
    r.deviceId = QStringLiteral("Hub1-3");
    ASSERT_TRUE(w.append(r));
    const QList<QByteArray> lines = linesOf(day);
    // Four lines: two records, the torn tail (which the writer ended before its own line), and
    // Hub1-3.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_FALSE(BurnRecord::fromJsonLine(lines.at(2), &back));
    ASSERT_TRUE(BurnRecord::fromJsonLine(lines.at(3), &back));
    EXPECT_EQ(back.deviceId, QStringLiteral("Hub1-3"));

    // The day directory cannot be made (a file is in the way): the report
    // still gets the record, and the failure is said.
    QFile blocker(dir.filePath("blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The application directory is now a plain file, so the Log directory under it cannot be made.
    w.setAppDir(blocker.fileName());
    r.deviceId = QStringLiteral("Hub1-4");
    // append reports failure and lastError says why, yet the report still receives the line, so
    // each target is written on its own.
    EXPECT_FALSE(w.append(r));
    EXPECT_TRUE(w.lastError().contains(QStringLiteral("cannot create")));
    // The report holds four lines: Hub1-1 to Hub1-4. The torn tail went only into the day file.
    EXPECT_EQ(linesOf(report).size(), 4);
    EXPECT_TRUE(linesOf(report).last().contains("Hub1-4"));
}

// A writer process SIGKILLed while it appends records as fast as it can:
// every line left in the file is a whole record.
TEST(BurnRecordFiles, KilledWriterLeavesOnlyWholeLines)
{
    ensureQtApp();
    QTemporaryDir dir;
    const QString path = dir.filePath("burns.jsonl");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The child appends in an endless loop until killed, so it never reaches the rest of the
        // test.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            BurnRecord r;
            r.outcome = BurnRecord::Failed;
            // Lines of several kilobytes cross page boundaries of the file.
            for (int k = 0; k < 40; ++k)
                r.keys.append({QStringLiteral("key%1").arg(k), QString(60, QLatin1Char('a' + k % 26))});
            for (int i = 0;; ++i) {
                r.deviceId = QStringLiteral("Hub%1-%2").arg(round).arg(i);
                r.runs = i;
                // appendLine is called directly, with no writer object and a null error output.
                BurnRecords::appendLine(path, r.toJsonLine(), nullptr);
            }
        }
        // Kill it once it is well into its writing.
        const int before = linesOf(path).size();
        for (int i = 0; i < 2000 && linesOf(path).size() < before + 20; ++i)
            usleep(1000);
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // WIFSIGNALED confirms the child died from the signal, not by exiting on its own.
        ASSERT_TRUE(WIFSIGNALED(status));
    }
    const QByteArray bytes = fileBytes(path);
    ASSERT_FALSE(bytes.isEmpty());
    EXPECT_TRUE(bytes.endsWith('\n'));
    const QList<QByteArray> lines = linesOf(path);
    // Three rounds of at least twenty new lines each give at least 60. Every line must parse, and
    // the file must end on a line feed.
    EXPECT_GE(lines.size(), 60);
    for (int i = 0; i < lines.size(); ++i) {
        BurnRecord r;
        EXPECT_TRUE(BurnRecord::fromJsonLine(lines.at(i), &r)) << "line " << i;
    }
}

// Forwards the tool's output to the test's own and waits up to 30 s; returns true only for a
// normal exit with code 0.
bool run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(program, args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

struct Port {
    int hub, port;
};

// A run of four devices through the real flow engine: a success with keys,
// a fault, a second stage, a stop.
class RecordsOfARun : public ::testing::Test
{
protected:
    // Packs the flow scripts, then an image holding the flow, a key list and two partitions, and
    // only then builds the core. chdir and tsr_lib_set_directory point at the run tree before
    // StationCore exists.
    void SetUp() override
    {
        ensureQtApp();
        ASSERT_TRUE(dir.isValid());
        const QString tools = QStringLiteral(TSR_TOOL_BIN_DIR);
        const QString flows = QStringLiteral(TSR_CORE_TEST_FLOW_DIR);
        const QString tsr = dir.filePath("flow.tsr");
        ASSERT_TRUE(run(tools + "/tsr-flowpack", {"-o", tsr, flows + "/usb_flow_image_load.lua",
                                                  QStringLiteral(TSR_RECORDS_FLOW_DIR "/usb_flow_dnl.lua")}));
        QFile keys(dir.filePath("keys.conf"));
        ASSERT_TRUE(keys.open(QIODevice::WriteOnly));
        keys.write("mac\r\ndevkey\r\nserial\r\n");
        keys.close();
        package = dir.filePath("run.img");
        // Both partitions reuse the keys file as their content; only the record fields matter
        // here.
        ASSERT_TRUE(run(tools + "/tsr-imgpack",
                        {"create", "-o", package, "--item", "tsr:usb_flow=" + tsr, "--item", "conf:keys=" + keys.fileName(),
                         "--item", "PARTITION:boot=" + keys.fileName(), "--item", "PARTITION:system=" + keys.fileName()}));
        ASSERT_EQ(chdir(TSR_RUN_DIR), 0);
        tsr_lib_set_directory(TSR_RUN_DIR);
        qputenv("TSR_RECORDS_TEST_DIR", dir.path().toLocal8Bit());
        // The stop flag is set through a static call, so a stop request left by an earlier test is
        // cleared first.
        StationState::setStopRequested(false);
        core = std::make_unique<StationCore>(&seam);
        // Records go to dir/station, and the tests find the day file from that directory.
        core->records()->setAppDir(dir.filePath("station"));
        core->records()->setStation(QStringLiteral("line-1"), QStringLiteral("9.8.7"));
        // The English catalogue turns result codes into the slash-separated texts checked later.
        core->records()->setCatalogue(QStringLiteral(TSR_SOURCE_DIR "/station/data/ErrorMsg_English.xml"));
        core->setReportFile(dir.filePath("report.jsonl"));
        // The engine must bind and the image must load before any test scans devices.
        ASSERT_EQ(core->bindEngine(), FlowEngine::Bound);
        ASSERT_EQ(core->image()->loadBlocking(package, false), ImageSession::Loaded);
    }
    void TearDown() override
    {
        // shutdown gets ten seconds; core is reset even if it fails, so no core is left for the
        // next test.
        if (core) {
            EXPECT_TRUE(core->shutdown(10000));
        }
        core.reset();
    }
    // Builds zeroed device entries for the given hub and port pairs, with paths "sim:/rec/H-P",
    // and hands them to the device centre as one scan. A port left out of a later scan counts as
    // gone.
    void scan(std::vector<Port> ports)
    {
        std::vector<UsbDeviceInfo> recs(ports.size());
        std::vector<UsbDeviceInfo*> ptrs;
        for (size_t i = 0; i < ports.size(); ++i) {
            memset(&recs[i], 0, sizeof recs[i]);
            recs[i].hub = ports[i].hub;
            recs[i].port = ports[i].port;
            snprintf(recs[i].devicePath, sizeof recs[i].devicePath, "sim:/rec/%d-%d", ports[i].hub, ports[i].port);
            ptrs.push_back(&recs[i]);
        }
        core->center()->UpdateDeviceData(ptrs.data(), static_cast<int>(ptrs.size()), 0);
    }
    CDeviceData* dev(const char* id) { return core->center()->device(QString::fromLatin1(id)); }
    // A burn is over once the device reached the given run count and is no longer busy; waits up
    // to waitUntil's default 5 s.
    bool ran(CDeviceData* d, int runs) { return waitUntil([&] { return d->runs() >= runs && !d->busy(); }); }

    QTemporaryDir dir;
    QString package;
    RecordingSeam seam;
    std::unique_ptr<StationCore> core;
};

TEST_F(RecordsOfARun, EveryFinishedBurnIsRecordedFieldByField)
{
    QSignalSpy recorded(core->records(), &BurnRecords::BurnRecorded);
    // Only the system partition is chosen, so every record's partitions must show just that.
    core->window()->setPartitionChoice(true, {QStringLiteral("system")});
    // One millisecond of slack on each side keeps millisecond rounding of stored times from
    // failing the bounds.
    const QDateTime begin = QDateTime::currentDateTimeUtc().addMSecs(-1);
    scan({{1, 1}, {1, 2}, {1, 3}, {1, 4}});
    ASSERT_EQ(core->startBurn().size(), 4);
    ASSERT_TRUE(ran(dev("Hub1-1"), 1));
    ASSERT_TRUE(ran(dev("Hub1-2"), 1));
    ASSERT_TRUE(ran(dev("Hub1-3"), 1));
    // Hub1-3 ends its first run in the second-stage status, with its burn not yet complete.
    ASSERT_EQ(dev("Hub1-3")->status(), DEV_STATUS_UBOOTRUN);
    // Away for its second stage, then back: the burn goes on.
    scan({{1, 1}, {1, 2}, {1, 4}});
    scan({{1, 1}, {1, 2}, {1, 3}, {1, 4}});
    const QDateTime beforeSecondRun = QDateTime::currentDateTimeUtc();
    QThread::msleep(5);
    // Only Hub1-3 is started again; the other devices are finished or still running.
    ASSERT_EQ(core->startConnected(), QStringList{QStringLiteral("Hub1-3")});
    ASSERT_TRUE(ran(dev("Hub1-3"), 2));
    ASSERT_EQ(dev("Hub1-4")->status(), DEV_STATUS_RUN);
    // The stop reaches Hub1-4 while it is still running, so its burn ends as stopped.
    core->stopBurn();
    ASSERT_TRUE(ran(dev("Hub1-4"), 1));
    const QDateTime end = QDateTime::currentDateTimeUtc().addMSecs(1);

    // The day file is found from the local current time, the same way records pick their day.
    const QString day = BurnRecords::dayFile(dir.filePath("station"), QDateTime::currentDateTime());
    const QList<QByteArray> lines = linesOf(day);
    ASSERT_EQ(lines.size(), 4) << fileBytes(day).constData();
    // Devices finish at once, so the two files may hold them in another order.
    QList<QByteArray> sortedDay = lines, sortedReport = linesOf(dir.filePath("report.jsonl"));
    std::sort(sortedDay.begin(), sortedDay.end());
    std::sort(sortedReport.begin(), sortedReport.end());
    EXPECT_EQ(sortedReport, sortedDay);
    EXPECT_EQ(recorded.count(), 4);

    QMap<QString, BurnRecord> by;
    for (const QByteArray& l : lines) {
        BurnRecord r;
        ASSERT_TRUE(BurnRecord::fromJsonLine(l, &r)) << l.constData();
        // Hub1-3 ran twice but must give only one record.
        EXPECT_FALSE(by.contains(r.deviceId)) << "one record per burn";
        by.insert(r.deviceId, r);
    }
    const BurnPackageInfo pkg = BurnRecords::readPackage(package);
    ASSERT_TRUE(pkg.readable);
    EXPECT_EQ(pkg.size, QFileInfo(package).size());
    for (const BurnRecord& r : by) {
        SCOPED_TRACE(r.deviceId.toStdString());
        EXPECT_EQ(r.host, QStringLiteral("line-1"));
        EXPECT_EQ(r.programVersion, QStringLiteral("9.8.7"));
        // mid(3) drops "Hub", so Hub1-3 gives "1-3" and the path "sim:/rec/1-3", matching what
        // scan built.
        EXPECT_EQ(r.devicePath, QStringLiteral("sim:/rec/") + r.deviceId.mid(3));
        EXPECT_EQ(r.package.path, package);
        EXPECT_EQ(r.package.size, pkg.size);
        EXPECT_EQ(r.package.version, 2u);
        EXPECT_EQ(r.package.checksum, pkg.checksum);
        EXPECT_EQ(r.partitions, QStringList{QStringLiteral("system")});
        EXPECT_LE(begin, r.started);
        EXPECT_LE(r.started, r.ended);
        EXPECT_LE(r.ended, end);
    }

    using Keys = QList<QPair<QString, QString>>;
    struct Expect {
        const char* id;
        BurnRecord::Outcome outcome;
        int result;
        const char* text;
        int runs;
        Keys keys;
    };
    // Hub1-1 succeeds, with mac kept plain and devkey hashed. Hub1-2 fails with a catalogue text.
    // Hub1-3 succeeds over two runs and carries keys from both stages. Hub1-4 is stopped, with -1
    // and no keys.
    const Expect expect[] = {
        {"Hub1-1", BurnRecord::Success, 0, "", 1,
         Keys{{"mac", "02:a0:b1:00:30:01"},
              {"devkey", "sha256:bfca652f5e96a3de2157627a800b350e7798ded367fb74a7eb52ef0aa35d9cfb"}}},
        {"Hub1-2", BurnRecord::Failed, 0x01040109, "first stage/write/USB transfer/stall", 1,
         Keys{{"mac", "02:a0:b1:00:30:02"}}},
        {"Hub1-3", BurnRecord::Success, 0, "", 2, Keys{{"serial", "SN-0003"}, {"mac", "02:a0:b1:00:30:03"}}},
        {"Hub1-4", BurnRecord::Stopped, -1, "", 1, Keys{}},
    };
    for (const Expect& e : expect) {
        SCOPED_TRACE(e.id);
        ASSERT_TRUE(by.contains(QString::fromLatin1(e.id)));
        const BurnRecord& r = by[QString::fromLatin1(e.id)];
        EXPECT_EQ(r.outcome, e.outcome);
        EXPECT_EQ(r.result, e.result);
        // For a stopped burn, only the code -1 is pinned, not its text.
        if (e.result != -1) {
            EXPECT_EQ(r.resultText, QString::fromLatin1(e.text));
        }
        EXPECT_EQ(r.runs, e.runs);
        EXPECT_EQ(r.keys, e.keys);
    }
    // One burn across both runs: it began with the first.
    EXPECT_LE(by["Hub1-3"].started, beforeSecondRun);
    // Ended after the second run began, so the record spans both runs.
    EXPECT_GT(by["Hub1-3"].ended, beforeSecondRun);
}

// A device gone for its second stage that never comes back: when the station
// stops, its burn is recorded as stopped, with the keys its first stage got.
TEST_F(RecordsOfARun, ABurnLeftWaitingForItsSecondStageIsRecordedAtShutDown)
{
    core->window()->setPartitionChoice(true, {QStringLiteral("system")});
    // Only Hub1-3 is scanned; the empty scan below takes it away after its first stage.
    scan({{1, 3}});
    ASSERT_EQ(core->startBurn().size(), 1);
    ASSERT_TRUE(ran(dev("Hub1-3"), 1));
    ASSERT_EQ(dev("Hub1-3")->status(), DEV_STATUS_UBOOTRUN);
    scan({});
    const QString day = BurnRecords::dayFile(dir.filePath("station"), QDateTime::currentDateTime());
    EXPECT_TRUE(linesOf(day).isEmpty()) << "the second stage may still come";

    // Shutdown writes the pending burn as stopped and keeps the serial its first stage got; the
    // report receives the same single line.
    ASSERT_TRUE(core->shutdown(10000));
    const QList<QByteArray> lines = linesOf(day);
    ASSERT_EQ(lines.size(), 1) << fileBytes(day).constData();
    BurnRecord r;
    ASSERT_TRUE(BurnRecord::fromJsonLine(lines[0], &r)) << lines[0].constData();
    EXPECT_EQ(r.deviceId, QStringLiteral("Hub1-3"));
    EXPECT_EQ(r.outcome, BurnRecord::Stopped);
    EXPECT_EQ(r.runs, 1);
    using Keys = QList<QPair<QString, QString>>;
    EXPECT_EQ(r.keys, (Keys{{"serial", "SN-0003"}}));
    EXPECT_EQ(linesOf(dir.filePath("report.jsonl")), lines);
}

} // namespace
