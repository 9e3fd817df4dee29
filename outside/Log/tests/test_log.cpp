// The log service through its exports, with the clock replaced where a test
// must cross an hour.
#include <tsr/log.h>

#include "log_service.h"

#include <tsr/platform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so a missing
// log reads as having no lines.
std::string readFile(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Splits on '\n'. A trailing newline adds no empty element, and empty text gives zero lines.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Local time given as fields, so the expected file names do not depend on
// the machine's zone.
timespec localTime(int y, int mo, int d, int h, int mi, int s, long ms)
{
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // -1 lets mktime decide whether daylight saving applies at that date, so the fields stay local
    // wall-clock time.
    t.tm_isdst = -1;
    timespec ts{};
    ts.tv_sec = mktime(&t);
    // Milliseconds become nanoseconds: 42 ms gives 42000000 ns, which the log stamp prints as
    // ".042".
    ts.tv_nsec = ms * 1000000;
    return ts;
}

class LogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so m_base takes the unique directory's name.
        char tmpl[] = "/tmp/tsr-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_base = tmpl;
        // The service writes under <base>/Log, which is what logDir() returns.
        TsrOpenLogini(("dir=" + m_base.string()).c_str());
    }
    void TearDown() override
    {
        // Closing comes first and the real clock is restored, so the next test neither inherits
        // this test's clock nor writes into a removed directory.
        TsrCloseLog();
        tsrlog::service().setClock(nullptr);
        fs::remove_all(m_base);
    }
    fs::path logDir() const { return m_base / "Log"; }

    fs::path m_base;
};

TEST_F(LogTest, ThirtyTwoThreadsAcrossAnHourLandInTheirHourFiles)
{
    // Every call advances the clock by one millisecond from 10:59:59.000, so
    // the run crosses 11:00 while all threads write.
    const timespec start = localTime(2026, 3, 14, 10, 59, 59, 0);
    std::atomic<long> tick{0};
    tsrlog::service().setClock([&] {
        // n becomes seconds and milliseconds: tick 999 is 10:59:59.999 and tick 1000 is
        // 11:00:00.000. With 32 × 111 calls, both the hour-10 and the hour-11 files get lines.
        const long n = tick++;
        timespec ts = start;
        ts.tv_sec += n / 1000;
        ts.tv_nsec = (n % 1000) * 1000000;
        return ts;
    });

    constexpr int kThreads = 32;
    constexpr int kLines = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Eight threads per hub: t=0 gives Hub1-1, t=7 gives Hub1-8, t=8 gives Hub2-1 and t=31
            // gives Hub4-8, so all 32 ids differ.
            const std::string id = "Hub" + std::to_string(t / 8 + 1) + "-" + std::to_string(t % 8 + 1);
            for (int i = 0; i < kLines; ++i) {
                const std::string text = "step " + std::to_string(i) + " of " + id + " " + std::string(40, 'x');
                // Level 2 is expected as ERROR and level 0 as INFO. Steps 0, 3, 6 and so on take
                // level 2.
                TsrDevOutputLog(id.c_str(), i % 3 == 0 ? 2 : 0, "%s", text.c_str());
                // Steps 0, 10, …, 90 give 10 global lines per thread, 320 in all, which is checked
                // below.
                if (i % 10 == 0)
                    TsrOutputLog(0, "global %d from %s", i, id.c_str());
            }
            TsrBurnStatistic(id.c_str(), "%s", "Burn Success");
        });
    }
    for (auto& th : threads)
        th.join();

    const fs::path day = logDir() / "2026.03.14";
    // The groups are 1 the stamp hour, 2 the level, 3 the device tag, 4 the step and 5 the id
    // inside the text. Two lines written into each other fail to match.
    const std::regex devLine(R"(^2026-03-14 (1[01]):\d\d:\d\d\.\d{3} \[(INFO|ERROR)\] \[(Hub\d-\d)\] step (\d+) of (Hub\d-\d) x{40}$)");
    std::map<std::string, std::set<int>> seen;
    int total = 0;
    for (const char* hour : {"10", "11"}) {
        const fs::path file = day / (std::string("03.14-") + hour + ".txt");
        ASSERT_TRUE(fs::exists(file)) << file;
        for (const std::string& l : lines(readFile(file))) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, devLine)) << "torn or foreign line: " << l;
            // A line's own stamp must agree with the hour file it landed in.
            EXPECT_EQ(m[1].str(), hour) << l;
            EXPECT_EQ(m[3].str(), m[5].str());
            const int step = std::stoi(m[4].str());
            EXPECT_EQ(m[2].str(), step % 3 == 0 ? "ERROR" : "INFO") << l;
            // insert returns false for a step already seen for that device.
            EXPECT_TRUE(seen[m[3].str()].insert(step).second) << "duplicate " << l;
            ++total;
        }
    }
    // 32 × 100 device lines, none lost across the two hour files.
    EXPECT_EQ(total, kThreads * kLines);
    EXPECT_EQ(seen.size(), size_t(kThreads));
    EXPECT_EQ(lines(readFile(day / "Global.txt")).size(), size_t(kThreads * kLines / 10));
    const auto stats = lines(readFile(logDir() / "Statistic" / "2026.03.14.txt"));
    // One Burn Success line per thread.
    ASSERT_EQ(stats.size(), size_t(kThreads));
    EXPECT_NE(stats[0].find("] Burn Success"), std::string::npos) << stats[0];
}

TEST_F(LogTest, TextsPassedAsArgumentAreWrittenLiterally)
{
    // A flow's text holding conversions must not be expanded.
    const char* flowText = "progress 100%n done %s %x %%";
    TsrDevOutputLog("Hub1-1", 0, "%s", flowText);
    TsrOutputLog(2, "%s", flowText);
    TsrBurnStatistic("Hub1-1", "%s", flowText);

    std::string devFiles;
    for (const auto& day : fs::directory_iterator(logDir()))
        if (day.path().filename() != "Statistic")
            for (const auto& f : fs::directory_iterator(day.path()))
                devFiles += readFile(f.path());
    EXPECT_NE(devFiles.find("[INFO] [Hub1-1] progress 100%n done %s %x %%\n"), std::string::npos) << devFiles;
    // Level 2 without a device id is written with the "-" tag.
    EXPECT_NE(devFiles.find("[ERROR] [-] progress 100%n done %s %x %%\n"), std::string::npos) << devFiles;
    std::string stats;
    for (const auto& f : fs::directory_iterator(logDir() / "Statistic"))
        stats += readFile(f.path());
    EXPECT_NE(stats.find("[Hub1-1] progress 100%n done %s %x %%\n"), std::string::npos) << stats;
}

TEST(LogExpand, FormatsWithAWritingConversionAreTakenLiterally)
{
    struct Case { const char* format; bool writes; };
    const Case cases[] = {
        {"plain", false},
        {"%d%%n", false},       // "%%" then a plain "n"
        {"%n", true},
        {"a %5n", true},
        {"%1$n", true},
        {"%lln tail", true},
        {"ends with %", false},
        {"%s and %hhn", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tsrlog::hasWritingConversion(c.format), c.writes) << c.format;
}

TEST_F(LogTest, StampLevelAndStrippedLineEnd)
{
    tsrlog::service().setClock([] { return localTime(2026, 12, 1, 7, 5, 9, 42); });
    // Level 7 has no name and prints as [L7]. The trailing "\r\n" is stripped, and 42 ms appears
    // as ".042".
    TsrDevOutputLog("Hub2-3", 7, "Burn failed %d\r\n", 5);
    TsrDevOutputLog(nullptr, 0, "no device");
    const auto got = lines(readFile(logDir() / "2026.12.01" / "12.01-07.txt"));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "2026-12-01 07:05:09.042 [L7] [Hub2-3] Burn failed 5");
    EXPECT_EQ(got[1], "2026-12-01 07:05:09.042 [INFO] [-] no device");
}

TEST_F(LogTest, ErrorCodeCountsSurviveAReopen)
{
    // Codes are written as eight uppercase hex digits in ascending order.
    TsrBurnErrStatistic(0xFFFFFFFFu);
    TsrBurnErrStatistic(0x01020304u);
    TsrBurnErrStatistic(0xFFFFFFFFu);
    TsrCloseLog();
    TsrOpenLogini(("dir=" + m_base.string()).c_str());
    // The count of 1 for this code is loaded back from the file after the reopen and becomes 2.
    TsrBurnErrStatistic(0x01020304u);
    EXPECT_EQ(readFile(logDir() / "Statistic" / "ErrorCodes.txt"), "0x01020304 2\n0xFFFFFFFF 2\n");
}

TEST_F(LogTest, UnwritableDirectoryIsReportedOnceAndLaterLinesStillTried)
{
    // A file where the Log directory should be.
    std::ofstream(m_base / "blocker").put('x');
    // SetUp already opened the service, so this open switches it to the blocked directory.
    TsrOpenLogini(("dir=" + (m_base / "blocker").string()).c_str());
    std::vector<std::string> debug;
    tsr_debug_set_sink([](const char* line, void* ctx) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(line);
    }, &debug);
    TsrOutputLog(0, "lost %d", 1);
    TsrOutputLog(0, "lost %d", 2);
    tsr_debug_set_sink(nullptr, nullptr);
    // Two failed writes to the same path produce a single debug line.
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_NE(debug[0].find("Log: cannot write " + (m_base / "blocker").string() + "/Log/"), std::string::npos) << debug[0];

    fs::remove(m_base / "blocker");
    // Once the obstacle is gone, the next line creates the directory and is kept.
    TsrOutputLog(0, "kept");
    bool found = false;
    for (const auto& day : fs::directory_iterator(m_base / "blocker" / "Log"))
        found = found || readFile(day.path() / "Global.txt").find("kept") != std::string::npos;
    EXPECT_TRUE(found);
}

TEST_F(LogTest, LinesAfterCloseReachTheSameDirectory)
{
    TsrCloseLog();
    // After a close, the line still goes to the directory of the last open.
    TsrOutputLog(0, "late %s", "line");
    bool found = false;
    for (const auto& day : fs::directory_iterator(logDir()))
        if (fs::exists(day.path() / "Global.txt"))
            found = found || readFile(day.path() / "Global.txt").find("late line") != std::string::npos;
    EXPECT_TRUE(found);
}

}
