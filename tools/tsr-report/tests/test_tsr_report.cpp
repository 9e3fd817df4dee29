// tsr-report over a small day of two stations: the counts, yields, failure
// table, devices per hour, damaged lines and the CSV, through the program.
#include "report.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Builds one record whose start and end are minutes after a fixed 10:00 UTC base, so startMin 40
// and endMin 60 give 10:40 and 11:00. Every record shares the package, keys and version, and the
// package path holds a comma so that the CSV has to quote it.
BurnRecord rec(const char* host, const char* dev, BurnRecord::Outcome o, int result, const char* text, int startMin,
               int endMin)
{
    BurnRecord r;
    const QDateTime base(QDate(2026, 5, 6), QTime(10, 0), Qt::UTC);
    r.started = base.addSecs(startMin * 60);
    r.ended = base.addSecs(endMin * 60);
    r.host = QString::fromLatin1(host);
    r.programVersion = QStringLiteral("0.1.0");
    r.deviceId = QString::fromLatin1(dev);
    r.devicePath = QStringLiteral("sim:/x");
    r.package = {QStringLiteral("/pk/a,b.img"), 100, 2, 0x1234abcd, true};
    r.keys = {{QStringLiteral("mac"), QStringLiteral("02:a0:b1:00:30:01")}};
    r.outcome = o;
    r.result = result;
    r.resultText = QString::fromLatin1(text);
    r.runs = 1;
    return r;
}

const char kUsb[] = "second stage/write/USB transfer/the device left the bus";
const char kKey[] = "first stage/key/keys provider/no key for this device";

struct ToolRun {
    int code;
    QByteArray out, err;
};

// Runs the built tsr-report from TSR_TOOL_BIN_DIR and waits up to 20 seconds. An abnormal exit
// such as a crash is reported as code -1, so no test takes it for a real exit code.
ToolRun tool(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral(TSR_TOOL_BIN_DIR "/tsr-report"), args);
    p.waitForFinished(20000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            p.readAllStandardError()};
}

class Report : public ::testing::Test
{
protected:
    // Station a gets six records: three successes, two failures with one code and one stop, so its
    // yield is 3 of 5 = 60.0%. Station b gets one success and one failure with another code, which
    // gives 1 of 2 = 50.0%.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Station "a" in a day directory, station "b" in a --report file.
        const QList<BurnRecord> a = {
            rec("a", "Hub1-1", BurnRecord::Success, 0, "", 0, 2),
            rec("a", "Hub1-2", BurnRecord::Failed, 0x02040104, kUsb, 0, 3),
            rec("a", "Hub1-3", BurnRecord::Success, 0, "", 5, 7),
            rec("a", "Hub1-4", BurnRecord::Stopped, -1, "", 5, 6),
            rec("a", "Hub1-2", BurnRecord::Failed, 0x02040104, kUsb, 10, 12),
            rec("a", "Hub1-1", BurnRecord::Success, 0, "", 20, 22),
        };
        const QList<BurnRecord> b = {
            rec("b", "Hub2-1", BurnRecord::Success, 0, "", 30, 33),
            rec("b", "Hub2-2", BurnRecord::Failed, 0x01050303, kKey, 40, 60),
        };
        // The tool is given only the "Log" directory and has to find burns.jsonl below it by
        // itself.
        QDir().mkpath(dir.filePath("Log/2026.05.06"));
        // The tail has no closing brace but ends with a line feed, so it spoils only one line and
        // the records after it still start on lines of their own.
        write(dir.filePath("Log/2026.05.06/burns.jsonl"), a, "{\"device\":\"Hub1-9\",\"ou\n");
        write(dir.filePath("b.jsonl"), b, "");
    }
    void write(const QString& path, const QList<BurnRecord>& rs, const QByteArray& tail)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        for (int i = 0; i < rs.size(); ++i) {
            f.write(rs[i].toJsonLine());
            if (i == 2)
                f.write(tail); // a torn line left by a crash, then more records
        }
    }
    QTemporaryDir dir;
};

TEST_F(Report, SummaryOfTwoStationsWithADamagedLine)
{
    const ToolRun r = tool({dir.filePath("Log"), dir.filePath("b.jsonl")});
    // Both files are otherwise read, so the summary below still counts all eight records.
    EXPECT_EQ(r.code, 1) << "a damaged line is said with the exit code";
    EXPECT_TRUE(r.err.contains("1 damaged line(s) skipped, first at " + dir.filePath("Log/2026.05.06/burns.jsonl").toLocal8Bit() + ":4"))
        << r.err.constData();
    const QString out = QString::fromLocal8Bit(r.out);
    // There are 8 burns: 4 successes, 3 failures and 1 stop. The yield leaves out the stop, giving
    // 4 of 7 = 57.1%. The span runs from the first start at 10:00 to the last end at 11:00 (the
    // failure of Hub2-2), one hour, so 4.0 devices per hour. The failure table is expected with
    // the code seen twice listed before the code seen once.
    const QStringList expected = {
        QStringLiteral("burns: 8  success: 4  failed: 3  stopped: 1"),
        QStringLiteral("yield: 57.1% "),
        // 4 successes between 10:00 and 11:00
        QStringLiteral("devices per hour: 4.0\n"),
        QStringLiteral("failures by code:\n  0x02040104     2  ") + QString::fromLatin1(kUsb)
            + QStringLiteral("\n  0x01050303     1  ") + QString::fromLatin1(kKey) + QStringLiteral("\n"),
        QStringLiteral("  a  burns: 6  success: 3  failed: 2  stopped: 1  yield: 60.0%\n"),
        QStringLiteral("  b  burns: 2  success: 1  failed: 1  stopped: 0  yield: 50.0%\n"),
    };
    for (const QString& e : expected)
        EXPECT_TRUE(out.contains(e)) << "missing: " << e.toStdString() << "\nin:\n" << out.toStdString();
}

TEST_F(Report, CsvHasALinePerRecordWithQuotedFields)
{
    const QString csv = dir.filePath("out.csv");
    // Only file b is read, so the CSV holds its two records.
    const ToolRun r = tool({QStringLiteral("--csv"), csv, dir.filePath("b.jsonl")});
    EXPECT_EQ(r.code, 0) << r.err.constData();
    EXPECT_TRUE(r.out.contains("csv: " + csv.toLocal8Bit() + " (2 records)"));
    QFile f(csv);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    ASSERT_EQ(lines.size(), 4); // header, 2 records, the empty rest after the last line feed
    EXPECT_TRUE(lines[0].startsWith("started,ended,host,"));
    // This is the Hub2-2 line. The package path with its comma is quoted, the result text has no
    // comma and stays bare, and the last field is the run count.
    EXPECT_EQ(lines[2],
              "2026-05-06T10:40:00.000Z,2026-05-06T11:00:00.000Z,b,0.1.0,Hub2-2,sim:/x,\"/pk/a,b.img\",100,2,0x1234abcd,,"
              "mac=02:a0:b1:00:30:01,failed,0x01050303," + QByteArray(kKey) + ",1");
}

TEST_F(Report, WrongCommandLinesAndMissingFiles)
{
    // Exit code 2 means a wrong command line: either no files at all or an unknown option.
    EXPECT_EQ(tool({}).code, 2);
    EXPECT_EQ(tool({QStringLiteral("--bogus"), dir.filePath("b.jsonl")}).code, 2);
    // A file that cannot be read still yields an all-zero summary on stdout, with exit code 1 and
    // the reason on stderr.
    const ToolRun missing = tool({dir.filePath("none.jsonl")});
    EXPECT_EQ(missing.code, 1);
    EXPECT_TRUE(missing.err.contains("cannot read")) << missing.err.constData();
    EXPECT_TRUE(missing.out.contains("burns: 0  success: 0  failed: 0  stopped: 0"));
}

} // namespace
