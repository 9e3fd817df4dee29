// Counter-based sources through the Key_* exports: MAC ranges, serial-ID
// groups and hardware IDs, their records on disk, returns and exhaustion.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "key_fixture.h"

namespace {

const char* kMacCfg = "[MacManager]\nmac = mac.ini\n";

// 00:11:22:33:44:ff is the last address of the first range; a range with a
// zero bound is empty and skipped.
const char* kMacRanges =
    "[range1]\nstart = 00:11:22:33:44:00\nend = 00:11:22:33:44:ff\nused = 255\n"
    "[zero]\nstart = 00:00:00:00:00:00\nend = 00:11:22:33:66:ff\n"
    "[range2]\nstart = 00:11:22:33:55:00\nend = 00:11:22:33:55:01\n";

}  // namespace

TEST_F(KeysTest, MacRangeBoundaryMovesToNextRangeAndExhausts) {
    Cfg(kMacCfg);
    Lic("mac.ini", kMacRanges);
    ASSERT_EQ(0, Init({"mac"}));
    EXPECT_EQ(3, Key_GetKeyCount("mac"));
    int size = 0;
    EXPECT_EQ(0, Key_GetKeySize("mac", nullptr, &size));
    EXPECT_EQ(17, size);

    Got a = Take("mac");
    ASSERT_EQ(0, a.rc);
    EXPECT_EQ("00:11:22:33:44:ff", a.key);
    EXPECT_EQ(255, a.index);
    EXPECT_EQ(0, Report("mac", a, true));
    EXPECT_EQ("00:11:22:33:55:00", TakeOk("mac"));
    EXPECT_EQ("00:11:22:33:55:01", TakeOk("mac"));

    Got none = Take("mac");
    EXPECT_EQ(-1, none.rc);
    EXPECT_EQ(0, Key_GetKeyCount("mac"));
    EXPECT_TRUE(Boxes().empty()) << "exhaustion during a run shows no box";

    EXPECT_EQ("256", Ini(lic + "mac.ini", "range1", "used"));
    EXPECT_EQ("2", Ini(lic + "mac.ini", "range2", "used"));
    EXPECT_EQ("<none>", Ini(lic + "mac.ini", "zero", "used"));

    // The next start finds nothing left and says so.
    EXPECT_EQ(-4, Restart({"mac"}));
    ASSERT_EQ(1u, Boxes().size());
    EXPECT_EQ("[MacManager] " + lic + "mac.ini Keys use up!", Boxes()[0]);
    EXPECT_TRUE(HasLine("ERR[KEY]key(mac) init error!"));
}

TEST_F(KeysTest, MacReturnsServedLastInFirstOutAlsoAfterRestart) {
    Cfg(kMacCfg);
    Lic("mac.ini", "[r]\nstart = 00:00:00:00:00:10\nend = 00:00:00:00:00:1f\n");
    ASSERT_EQ(0, Init({"mac"}));
    Got a = Take("mac"), b = Take("mac"), c = Take("mac");
    EXPECT_EQ("00:00:00:00:00:10", a.key);
    EXPECT_EQ(16, Key_GetKeyCount("mac") + 3);
    EXPECT_EQ(0, Report("mac", a, false));
    EXPECT_EQ(0, Report("mac", b, false));
    EXPECT_EQ(0, Report("mac", c, true));
    // A failed burn gives its key back: one more than after a success.
    EXPECT_EQ(15, Key_GetKeyCount("mac"));
    EXPECT_EQ("00:00:00:00:00:10,00:00:00:00:00:11,", Ini(lic + "mac.ini", "fragment", "fragment"));

    ASSERT_EQ(0, Restart({"mac"}));
    EXPECT_EQ(15, Key_GetKeyCount("mac"));
    EXPECT_EQ("00:00:00:00:00:11", TakeOk("mac"));
    EXPECT_EQ("00:00:00:00:00:10", TakeOk("mac"));
    EXPECT_EQ("00:00:00:00:00:13", TakeOk("mac"));
    EXPECT_EQ("", Ini(lic + "mac.ini", "fragment", "fragment"));
}

TEST_F(KeysTest, HandOutIsOnDiskBeforeTheKeyLeaves) {
    Cfg(kMacCfg);
    Lic("mac.ini", "[r]\nstart = 00:00:00:00:00:10\nend = 00:00:00:00:00:1f\n");
    ASSERT_EQ(0, Init({"mac"}));
    Got a = Take("mac");
    ASSERT_EQ(0, a.rc);
    // Not reported, not closed: the record already shows the key as used,
    // so a crash now cannot hand it out again.
    EXPECT_EQ("1", Ini(lic + "mac.ini", "r", "used"));
    EXPECT_FALSE(keytest::Exists(lic + "mac.ini.tmp"));
    EXPECT_EQ(0, Report("mac", a, true));
}

TEST_F(KeysTest, FailedRecordWriteRefusesTheHandOutAndKeepsTheKey) {
    Cfg(kMacCfg);
    Lic("mac.ini", "[r]\nstart = 00:00:00:00:00:10\nend = 00:00:00:00:00:1f\n");
    ASSERT_EQ(0, Init({"mac"}));
    EXPECT_EQ("00:00:00:00:00:10", TakeOk("mac"));
    const std::string before = keytest::ReadFile(lic + "mac.ini");
    // A directory where the temporary record goes makes every write fail,
    // also for root.
    keytest::MakeDir(lic + "mac.ini.tmp");
    Got g = Take("mac");
    EXPECT_EQ(-1, g.rc);
    EXPECT_EQ(nullptr, g.h);
    EXPECT_EQ(15, Key_GetKeyCount("mac"));
    EXPECT_EQ(before, keytest::ReadFile(lic + "mac.ini"));
    keytest::RemoveTree(lic + "mac.ini.tmp");
    EXPECT_EQ("00:00:00:00:00:11", TakeOk("mac"));
}

TEST_F(KeysTest, HandlesAreIndependentAndReportedOnce) {
    Cfg(kMacCfg);
    Lic("mac.ini", "[r]\nstart = 00:00:00:00:00:10\nend = 00:00:00:00:00:1f\n");
    ASSERT_EQ(0, Init({"mac"}));
    Got a = Take("mac"), b = Take("mac");
    ASSERT_NE(a.h, b.h);
    KeyRecord* stale = a.h;
    EXPECT_EQ(0, Report("mac", b, false));
    EXPECT_EQ(nullptr, b.h) << "a reported handle is released";
    EXPECT_EQ("00:00:00:00:00:10", std::string(static_cast<char*>(a.h->data), 17));
    EXPECT_EQ(0, Report("mac", a, false));
    EXPECT_EQ(16, Key_GetKeyCount("mac"));
    // Reporting the same handle again must not return its key a second time.
    EXPECT_EQ(-1, Key_UpdateState("mac", &stale, false));
    EXPECT_EQ(16, Key_GetKeyCount("mac"));
    KeyRecord* none = nullptr;
    EXPECT_EQ(-1, Key_UpdateState("mac", &none, true));

    // A buffer smaller than the key takes nothing.
    Got small = Take("mac", 8);
    EXPECT_EQ(-1, small.rc);
    EXPECT_EQ(16, Key_GetKeyCount("mac"));
    EXPECT_EQ("00:00:00:00:00:10", TakeOk("mac"));
}

namespace {
const char* kUsidCfg = "[UsidManager]\nusid = usid.ini\n";
const char* kUsidGroup =
    "[Size]\nSize = 6\n"
    "[GroupA]\nsn = AB<1>-<2>\n"
    "param_1_format = %02X\nparam_1_start = 0x00\nparam_1_end = 0x02\nparam_1_used = 0x0\n"
    "param_2_format = %d\nparam_2_start = 1\nparam_2_end = 2\nparam_2_used = 0\n";
}  // namespace

TEST_F(KeysTest, UsidTemplateCountsLikeAnOdometer) {
    Cfg(kUsidCfg);
    Lic("usid.ini", kUsidGroup);
    ASSERT_EQ(0, Init({"usid"}));
    EXPECT_TRUE(HasLine("MSG[KEY]usid init " + lic + "usid.ini"));
    EXPECT_EQ(6, Key_GetKeyCount("usid"));
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) got.push_back(TakeOk("usid"));
    EXPECT_EQ((std::vector<std::string>{"AB00-1", "AB01-1", "AB02-1", "AB00-2"}), got);
    EXPECT_EQ("0x1", Ini(lic + "usid.ini", "GroupA", "param_1_used"));
    EXPECT_EQ("1", Ini(lic + "usid.ini", "GroupA", "param_2_used"));

    ASSERT_EQ(0, Restart({"usid"}));
    EXPECT_EQ(2, Key_GetKeyCount("usid"));
    Got g = Take("usid");
    EXPECT_EQ("AB01-2", g.key);
    EXPECT_EQ(0, Report("usid", g, false));
    EXPECT_EQ("AB01-2,", Ini(lic + "usid.ini", "fragment", "fragment"));
    EXPECT_EQ("AB01-2", TakeOk("usid"));
    EXPECT_EQ("AB02-2", TakeOk("usid"));
    EXPECT_EQ(-1, Take("usid").rc);
    // Used up: the last parameter stays at its count, so a restart can
    // never start the group over.
    EXPECT_EQ(-4, Restart({"usid"}));
    EXPECT_EQ("[UsidManager] " + lic + "usid.ini Keys use up!", Boxes().back());
}

TEST_F(KeysTest, UsidGroupsAndSize) {
    Cfg(kUsidCfg);
    Lic("usid.ini",
        "[Size]\nSize = 4\n"
        "[GroupNoTemplate]\nparam_1_format = %d\n"
        "[GroupMissingKey]\nid = X<1>\nparam_1_format = %d\nparam_1_start = 1\nparam_1_end = 9\n"
        "[GroupUnsafe]\nid = Y<1>\nparam_1_format = %s\nparam_1_start = 1\nparam_1_end = 9\nparam_1_used = 0\n"
        "[Other]\nid = nothing\n"
        "[GroupFixed]\nid = FIXEDTEXT\n"
        "[GroupTail]\nid = T<7>xx\nparam_7_format = %03d\nparam_7_start = 5\nparam_7_end = 6\nparam_7_used = 0\n");
    ASSERT_EQ(0, Init({"usid"}));
    EXPECT_EQ(3, Key_GetKeyCount("usid"));
    // The key is the first Size bytes of the text.
    EXPECT_EQ("FIXE", TakeOk("usid"));
    EXPECT_EQ("T005", TakeOk("usid"));
    EXPECT_EQ("T006", TakeOk("usid"));
    EXPECT_EQ(-1, Take("usid").rc);
}

TEST_F(KeysTest, UsidRandomParameterStaysInRangeAndCounts) {
    Cfg(kUsidCfg);
    Lic("usid.ini",
        "[Size]\nSize = 3\n"
        "[Group1]\nid = R<1>\nparam_1_format = %02XR\nparam_1_start = 0x10\nparam_1_end = 0x12\n"
        "param_1_used = 0\nparam_1_total = 3\n");
    ASSERT_EQ(0, Init({"usid"}));
    EXPECT_EQ(3, Key_GetKeyCount("usid"));
    std::set<std::string> got;
    for (int i = 0; i < 3; ++i) got.insert(TakeOk("usid"));
    EXPECT_EQ((std::set<std::string>{"R10", "R11", "R12"}), got);
    EXPECT_EQ(-1, Take("usid").rc);
    EXPECT_EQ("0x3", Ini(lic + "usid.ini", "Group1", "param_1_used"));
}

TEST_F(KeysTest, HardwareIdBytesAndReturns) {
    Cfg("[SpecialManager]\nhwid = hwid.ini\n");
    Lic("hwid.ini", "ODM = 3\nRSV = 90\nSeqNum = 1\n");
    ASSERT_EQ(0, Init({"hwid"}));
    EXPECT_EQ(0x0FFFFFFF - 1, Key_GetKeyCount("hwid"));
    Got a = Take("hwid");
    ASSERT_EQ(0, a.rc);
    EXPECT_EQ(std::string("\x00\x53\x1A\x00\x00\x00", 6), a.key);
    EXPECT_EQ(1, a.index);
    EXPECT_EQ("2", Ini(lic + "hwid.ini", "", "SeqNum"));
    Got b = Take("hwid");
    EXPECT_EQ(std::string("\x00\x53\x2A\x00\x00\x00", 6), b.key);
    EXPECT_EQ(0, Report("hwid", b, false));
    EXPECT_EQ(0, Report("hwid", a, true));
    EXPECT_EQ("2,", Ini(lic + "hwid.ini", "fragment", "fragment"));

    ASSERT_EQ(0, Restart({"hwid"}));
    Got c = Take("hwid");
    EXPECT_EQ(b.key, c.key);
    EXPECT_EQ(0, c.index) << "a returned hardware ID carries index 0";
    EXPECT_EQ(0, Report("hwid", c, true));
    EXPECT_EQ(std::string("\x00\x53\x3A\x00\x00\x00", 6), TakeOk("hwid"));
}

TEST_F(KeysTest, HardwareIdFileChecks) {
    struct Case {
        const char* file;
        const char* box;  // after the path
    } cases[] = {
        {"ODM = 16\nSeqNum = 1\n", " ODM>0xF"},
        {"RSV = 256\nSeqNum = 1\n", " RSV>0xFF"},
        {"SeqNum = 268435455\n", " SeqNum>=0x0FFFFFFF"},
        {"SeqNum = 0\n", " SeqNum<=0"},
        {nullptr, " SeqNum<=0"},  // a missing file takes the defaults
    };
    Cfg("[SpecialManager]\nhwid = hwid.ini\n");
    for (const Case& c : cases) {
        ::unlink((lic + "hwid.ini").c_str());
        if (c.file) Lic("hwid.ini", c.file);
        EXPECT_EQ(-4, Init({"hwid"})) << (c.file ? c.file : "missing");
        ASSERT_FALSE(Boxes().empty());
        EXPECT_EQ(lic + "hwid.ini" + c.box, Boxes().back());
    }
    // The last number below the limit is still handed out.
    Lic("hwid.ini", "SeqNum = 268435454\n");
    ASSERT_EQ(0, Init({"hwid"}));
    EXPECT_EQ(1, Key_GetKeyCount("hwid"));
    TakeOk("hwid");
    EXPECT_EQ(-1, Take("hwid").rc);
}

// Returned serial IDs are saved separated by ','; a template or format that
// can put one into an ID would have it come back as two other keys. Such a
// group is not usable, like any other malformed group.
TEST_F(KeysTest, UsidGroupThatCanProduceACommaIsNotUsable) {
    Cfg(kUsidCfg);
    Lic("usid.ini",
        "[Size]\nSize = 4\n"
        "[GroupA]\nid = A,<1>\nparam_1_format = %d\nparam_1_start = 1\nparam_1_end = 9\nparam_1_used = 0\n"
        "[GroupB]\nid = B<1>\nparam_1_format = ,%02d\nparam_1_start = 1\nparam_1_end = 9\nparam_1_used = 0\n"
        "[GroupC]\nid = C<1>\nparam_1_format = %03d\nparam_1_start = 1\nparam_1_end = 2\nparam_1_used = 0\n");
    ASSERT_EQ(0, Init({"usid"}));
    EXPECT_EQ(2, Key_GetKeyCount("usid"));
    Got g = Take("usid");
    EXPECT_EQ("C001", g.key);
    EXPECT_EQ(0, Report("usid", g, false));
    ASSERT_EQ(0, Restart({"usid"}));
    EXPECT_EQ("C001", TakeOk("usid"));
    EXPECT_EQ("C002", TakeOk("usid"));
    EXPECT_EQ(-1, Take("usid").rc);

    Lic("usid.ini", "[Size]\nSize = 3\n[GroupA]\nid = A,<1>\nparam_1_format = %d\nparam_1_start = 1\n"
                    "param_1_end = 9\nparam_1_used = 0\n");
    EXPECT_EQ(-4, Restart({"usid"}));
    EXPECT_EQ("[UsidManager] " + lic + "usid.ini Keys use up!", Boxes().back());
}
