// tsr-keys over a journal written in the provider's own format.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "journal.h"

namespace {

// Exit code and the combined standard output and error text of one run of the tool.
struct ToolRun {
    int rc;
    std::string out;
};

// Runs the built tool through the shell with standard error folded into standard output, so each
// expectation searches one text. rc stays -1 if popen fails or the child did not end with a normal
// exit.
ToolRun Tool(const std::string& args) {
    const std::string cmd = std::string(TSR_TOOL_BIN_DIR "/tsr-keys ") + args + " 2>&1";
    ToolRun r{-1, ""};
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
    int status = ::pclose(p);
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// All events share one time, pid and host, so tests differ only in key name, value, event kind and
// index.
cofferkit::JournalEvent Ev(const char* key, const char* value, const char* event, int index) {
    cofferkit::JournalEvent e;
    e.time = "2026-12-12T20:00:00.000Z";
    e.pid = 100;
    e.host = "bench1";
    e.key = key;
    e.value = value;
    e.event = event;
    e.index = index;
    return e;
}

// Each test gets a fresh temporary program directory holding license/keys-journal.jsonl, and
// TearDown removes it.
class TsrKeys : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/tsr-keys-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so tmpl then names the created directory.
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir = tmpl;
        ::mkdir((dir + "/license").c_str(), 0755);
        std::ofstream out(dir + "/license/keys-journal.jsonl", std::ios::binary);
        // mac ..:00 burned; ..:01 returned, taken again and never reported;
        // a binary key never reported; a torn last line.
        cofferkit::JournalEvent bin = Ev("fix", "", "taken", 7);
        // The binary key has no text value and is known by its sha256 and device, which is why the
        // listing must show "sha256:" and "device SN01".
        bin.value.clear();
        bin.sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
        bin.device = "SN01";
        // Order matters: ..:01 is taken, returned, then taken again, so its last event is a take
        // and it counts as unreported, while ..:00 ends burned.
        for (const cofferkit::JournalEvent& e :
             {Ev("mac", "02:00:00:00:00:00", "taken", 0), Ev("mac", "02:00:00:00:00:01", "taken", 1),
              Ev("mac", "02:00:00:00:00:00", "burned", 0), Ev("mac", "02:00:00:00:00:01", "returned", 1),
              Ev("mac", "02:00:00:00:00:01", "taken", 1), bin})
            out << cofferkit::FormatJournalLine(e);
        // A last line with no closing brace or newline, which must be counted as one bad line
        // while the scan still goes on.
        out << "{\"time\":\"2026-12-12T20:00:01";
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
};

}  // namespace

// All three forms of the path must reach the same journal. Exit 1 means unreported keys exist.
TEST_F(TsrKeys, ListsUnreportedKeys) {
    // The program directory, the key source directory and the file all work.
    for (const std::string& where : {dir, dir + "/license", dir + "/license/keys-journal.jsonl"}) {
        ToolRun r = Tool("unreported " + where);
        EXPECT_EQ(1, r.rc) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("taken     mac  index 1  02:00:00:00:00:01")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("fix  index 7  sha256:0123456789abcdef")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("device SN01")) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("02:00:00:00:00:00")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("2 keys taken and never reported")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("1 lines of")) << "the torn line is reported";
    }
}

TEST_F(TsrKeys, HistoryAndSummary) {
    // Expected counts: the mac name has 5 events, 3 of them for ..:01. The sha256 prefix of 16
    // characters names the binary key, but "0123" is under the 8-character minimum. The mac
    // summary row reads taken 3, burned 1, returned 1, unreported 1.
    struct Case {
        std::string args;
        int rc;
        std::vector<std::string> has;
    } cases[] = {
        {"history " + dir + " mac 02:00:00:00:00:01", 0, {"taken     mac  index 1", "returned  mac", "3 events"}},
        {"history " + dir + " mac", 0, {"5 events"}},
        {"history " + dir + " fix 0123456789abcdef", 0, {"1 events"}},
        {"history " + dir + " fix 0123", 0, {"0 events"}},  // too short a prefix to name a key
        {"summary " + dir, 0, {"mac                               3          1          1          1"}},
        {"history " + dir, 2, {"usage:"}},
        {"unreported " + dir + "/nothing.jsonl", 3, {"cannot read"}},
    };
    // Each case runs once; a failure shows the arguments and the full output.
    for (const Case& c : cases) {
        ToolRun r = Tool(c.args);
        EXPECT_EQ(c.rc, r.rc) << c.args << "\n" << r.out;
        for (const std::string& h : c.has) EXPECT_NE(std::string::npos, r.out.find(h)) << c.args << "\n" << r.out;
    }
}
