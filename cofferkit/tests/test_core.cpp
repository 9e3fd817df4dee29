// The framework pieces on their own: configuration parser, record paths,
// serial-ID formats, durable writes and the general record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "cfg_file.h"
#include "counter_managers.h"
#include "durable.h"
#include "manager_base.h"
#include "progdir.h"
#include "records.h"

using namespace cofferkit;

// Key lines before the first section are dropped, a '#' line is skipped, and "=novalue" and
// "plain" add no entry, so only k1 and k3 remain in the first S1.
TEST(CfgFile, SectionsKeysAndComments) {
    const std::string path = keytest::ProgramDir() + "cfg.ini";
    keytest::WriteFile(path,
                       "a = before any section\n[S1]  \t\n k1 = v1 \n#k2 = hidden\nk3=a=b\n=novalue\nplain\n"
                       "[S1]\nk1 = again\n[ bad\n[s1]\nK1 = x\n");
    CfgFile cfg;
    ASSERT_TRUE(cfg.Load(path));
    const auto& s = cfg.Sections();
    ASSERT_EQ(3u, s.size());
    EXPECT_EQ("S1", s[0].name);
    ASSERT_EQ(2u, s[0].entries.size());
    EXPECT_EQ("k1", s[0].entries[0].key);
    // Keys are trimmed, but values keep their surrounding blanks.
    EXPECT_EQ(" v1 ", s[0].entries[0].value);
    EXPECT_EQ("k3", s[0].entries[1].key);
    // The line splits at its first '=', so the rest, "a=b", is the value.
    EXPECT_EQ("a=b", s[0].entries[1].value);
    EXPECT_EQ("S1", s[1].name) << "sections of the same name stay apart";
    EXPECT_EQ("s1", s[2].name) << "names are case-sensitive";
    // The section holds K1, and lookups are case-sensitive, so "k1" is not found.
    EXPECT_EQ(nullptr, s[2].Find("k1"));
    EXPECT_FALSE(cfg.Load(path + ".missing"));
    // A failed Load leaves no sections from the earlier load.
    EXPECT_TRUE(cfg.Sections().empty());
}

TEST(Records, PathDerivation) {
    EXPECT_EQ("/d/keys.ini", RecordPathReplacingExtension("/d/keys.bin"));
    // Only the last dot of the file name is replaced.
    EXPECT_EQ("/d/a.b.ini", RecordPathReplacingExtension("/d/a.b.c"));
    // A dot at the start of the name is not an extension, so ".ini" is appended.
    EXPECT_EQ("/d/.hidden.ini", RecordPathReplacingExtension("/d/.hidden"));
    // A dot in a directory name is ignored.
    EXPECT_EQ("/d.x/keys.ini", RecordPathReplacingExtension("/d.x/keys"));
    EXPECT_EQ("/d/keys.bin.ini", RecordPathAppendingIni("/d/keys.bin"));
}

TEST(Records, SerialIdFormats) {
    struct Case {
        const char* in;
        bool ok;
        const char* out;
        bool hex;
    } cases[] = {
        {"%02X", true, "%02llX", true},     {"%d", true, "%lld", false},   {"%D", true, "%lld", false},
        {"id%04x-", true, "id%04llx-", true}, {"%ld", true, "%lld", false}, {"%%%u", true, "%%%llu", false},
        {"%s", false, "", false},           {"%n", false, "", false},      {"%d%d", false, "", false},
        {"text", false, "", false},         {"%0", false, "", false},
    };
    for (const Case& c : cases) {
        std::string out;
        bool hex = false;
        EXPECT_EQ(c.ok, SanitizeIntFormat(c.in, &out, &hex)) << c.in;
        if (c.ok) {
            EXPECT_EQ(c.out, out) << c.in;
            EXPECT_EQ(c.hex, hex) << c.in;
        }
    }
}

TEST(Durable, ReplacesWholeFileOrNothing) {
    const std::string path = keytest::ProgramDir() + "rec.ini";
    keytest::WriteFile(path, "old content\n");
    std::string error;
    ASSERT_EQ(0, WriteFileDurable(path, "new", &error)) << error;
    EXPECT_EQ("new", keytest::ReadFile(path));
    // The new content goes through path + ".tmp", which is gone after success.
    EXPECT_FALSE(keytest::Exists(path + ".tmp"));
    ::chmod(path.c_str(), 0600);
    ASSERT_EQ(0, WriteFileDurable(path, "new", &error));
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777) << "the replaced file's permissions are kept";
    // A stale temporary file from a crash is simply overwritten.
    keytest::WriteFile(path + ".tmp", "garbage from a crash");
    ASSERT_EQ(0, WriteFileDurable(path, "newer", &error));
    EXPECT_EQ("newer", keytest::ReadFile(path));
    // A directory at the temporary path makes the write fail; the error names that path and the
    // old file stays intact.
    keytest::MakeDir(path + ".tmp");
    EXPECT_EQ(-1, WriteFileDurable(path, "lost", &error));
    EXPECT_NE(std::string::npos, error.find(path + ".tmp"));
    EXPECT_EQ("newer", keytest::ReadFile(path));
    keytest::RemoveTree(path + ".tmp");
    EXPECT_EQ(-1, WriteFileDurable(keytest::ProgramDir() + "no/such/dir/rec.ini", "x", &error));
}

TEST(Records, GeneralRecordCreatesAndCleans) {
    const std::string path = keytest::ProgramDir() + "general.ini";
    ::unlink(path.c_str());
    GeneralRecord rec;
    // Opening a missing record creates the file with current 0.
    ASSERT_EQ(0, rec.Open(path));
    EXPECT_TRUE(keytest::Exists(path));
    EXPECT_EQ(0, rec.current);
    keytest::WriteFile(path, "[general]\ncurrent = 5\n[fragment]\nfragment = 3 17 3 x 4 -1 \n");
    ASSERT_EQ(0, rec.Open(path));
    EXPECT_EQ(5, rec.current);
    // Positions 5 and above, duplicates and non-numbers are dropped: "3 17 3 x 4 -1" leaves {3,
    // 4}.
    rec.CleanReturned(5);
    // 17 was never handed out, 3 is listed twice, x and -1 are no positions.
    EXPECT_EQ((std::vector<int64_t>{3, 4}), rec.returned);
    rec.returned.push_back(0);
    std::string error;
    ASSERT_EQ(0, rec.Save(&error));
    IniDoc doc;
    ASSERT_EQ(SI_OK, doc.Load(path));
    EXPECT_EQ("5", doc.Get("general", "current"));
    // Returned positions are saved space-separated, each followed by a blank.
    EXPECT_NE(std::string::npos, keytest::ReadFile(path).find("fragment = 3 4 0 \n"));
}

TEST(CfgFile, FixedLengthValueSplit) {
    struct Case {
        const char* value;
        bool ok;
        const char* file;
        int head, len;
    } cases[] = {
        {"keys.bin;16,32", true, "keys.bin", 16, 32},
        {"keys.bin; 8 , 4", true, "keys.bin", 8, 4},
        {"a,b.bin;0,7", true, "a,b.bin", 0, 7},
        {"keys.bin;16", false, "keys.bin", 0, 0},
        {"keys.bin", false, "keys.bin", 0, 0},
        {"keys,bin", false, "keys,bin", 0, 0},
    };
    for (const Case& c : cases) {
        std::string file;
        int head = 0, len = 0;
        EXPECT_EQ(c.ok, SplitFixedLength(c.value, &file, &head, &len)) << c.value;
        EXPECT_EQ(c.file, file) << c.value;
        EXPECT_EQ(c.head, head) << c.value;
        EXPECT_EQ(c.len, len) << c.value;
    }
}

namespace {

// Keys "k<n>" counted in memory; returned keys are counted too.
class CountingManager : public KeyManagerBase {
public:
    CountingManager() : KeyManagerBase("CountingManager") {}
    int returned = 0;

protected:
    int OnInit(const std::string&) override { return 0; }
    // A constant count of 1 lets Take run without limit; next_ numbers the keys k0, k1, and so on.
    long long Count() override { return 1; }
    int KeySize(int* size) override {
        *size = 16;
        return 0;
    }
    void Checkpoint() override {}
    int Take(const KeyRecord&, TakenKey* out) override {
        out->bytes = "k" + std::to_string(next_);
        out->index = next_++;
        return 0;
    }
    void Rollback() override {}
    // Counts each key given back, so the test can show that stale reports return nothing.
    void GiveBack(const KeyRecord&, const std::string&) override { ++returned; }
    int Save(std::string*) override { return 0; }

private:
    int next_ = 0;
};

}  // namespace

// A handle reported twice, however late, is refused: its address must never
// stand for a handle issued after it, which would give back the key another
// device is burning.
TEST(Handles, ReleasedHandleNeverMatchesALiveOne) {
    CountingManager m;
    ASSERT_EQ(0, m.Init("x"));
    char buf[16];
    auto take = [&]() {
        KeyRecord req{0, buf, sizeof(buf)};
        KeyRecord* h = nullptr;
        EXPECT_EQ(0, m.GetKeyValue(&h, &req));
        return h;
    };
    // Every handle ever issued; a new one must never be one of them.
    std::set<KeyRecord*> issued;
    std::vector<KeyRecord*> early;
    int reused = 0;
    // 5008 take-and-burn cycles; each new handle address is checked against every earlier one.
    for (int i = 0; i < 5008; ++i) {
        KeyRecord* h = take();
        reused += static_cast<int>(issued.count(h));
        issued.insert(h);
        if (i < 8) early.push_back(h);
        EXPECT_EQ(0, m.UpdateState(&h, true));
    }
    EXPECT_EQ(0, reused) << "handles issued at addresses of earlier ones";
    std::vector<KeyRecord*> live;
    for (int i = 0; i < 64; ++i) {
        live.push_back(take());
        EXPECT_EQ(0u, issued.count(live.back()));
    }
    for (KeyRecord* stale : early) {
        KeyRecord* copy = stale;
        // Reports on the first eight handles, already released, are refused with -1 and leave the
        // pointer unchanged.
        EXPECT_EQ(-1, m.UpdateState(&copy, false));
        EXPECT_EQ(stale, copy) << "a refused handle is left as it was";
    }
    EXPECT_EQ(0, m.returned) << "no key given back by a stale report";
    EXPECT_EQ(64u, m.OutstandingHandles());
    for (std::size_t i = 0; i < live.size(); ++i) {
        // Every take advanced next_, so after 5008 cycles the live keys are k5008 to k5071.
        EXPECT_EQ("k" + std::to_string(5008 + i), std::string(static_cast<char*>(live[i]->data)));
        EXPECT_EQ(0, m.UpdateState(&live[i], false));
    }
    EXPECT_EQ(64, m.returned);
    EXPECT_EQ(0, m.UnInit());
}

// Random serial-ID parameters take the value at their step of this
// permutation: every n must be covered exactly once, whatever the seed.
TEST(Permutation, EveryIndexOnceForAnyRangeAndSeed) {
    // (1 << 16) + 3 is 65539.
    for (uint64_t n : {uint64_t(1), uint64_t(2), uint64_t(3), uint64_t(20), uint64_t(1000), (uint64_t(1) << 16) + 3}) {
        for (uint64_t seed : {uint64_t(0), uint64_t(0x0123456789abcdefull)}) {
            std::vector<bool> hit(n, false);
            uint64_t moved = 0;
            for (uint64_t i = 0; i < n; ++i) {
                const uint64_t v = cofferkit::PermuteIndex(i, n, seed);
                ASSERT_LT(v, n) << "n " << n;
                ASSERT_FALSE(hit[v]) << "n " << n << " value " << v << " twice";
                hit[v] = true;
                moved += v != i;
            }
            if (n >= 20) {
                // For n of 20 and above, more than half the indices must move, so an identity
                // mapping fails.
                EXPECT_GT(moved, n / 2) << "n " << n << ": hardly permuted";
            }
        }
    }
    // n 0 stands for 2^64: still a permutation, not a constant.
    EXPECT_NE(cofferkit::PermuteIndex(1, 0, 7), cofferkit::PermuteIndex(2, 0, 7));
}
