// Key_Init: configuration rules, every failure code with its message, the
// per-name calls without a manager, versions.
#include <cstdlib>
#include <cstring>

#include <set>
#include <string>

#include "key_errors.h"
#include "key_fixture.h"
#include "tsr/cofferkit_custom.h"

namespace {
const char* kRange = "[r]\nstart = 00:00:00:00:00:10\nend = 00:00:00:00:00:1f\n";
}

TEST_F(KeysTest, Versions) {
    char buf[16];
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(0, Key_GetVersion(buf));
    EXPECT_EQ(0, std::memcmp(buf, "V1.0.0.3\0\0\0\0", 12));
    EXPECT_EQ('x', buf[12]);
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(0, Key_GetCustomVersion(buf));
    EXPECT_EQ(0, std::memcmp(buf, "V2.0.1.1\0", 9));
    EXPECT_EQ('x', buf[9]) << "exactly nine bytes";
}

TEST_F(KeysTest, NamesWithoutManager) {
    Cfg(std::string("[MacManager]\nmac = mac.ini\n"));
    Lic("mac.ini", kRange);
    // Before Init and for names that were not requested.
    for (int round = 0; round < 2; ++round) {
        KeyRecord* h = nullptr;
        char buf[32];
        int size = 0, type = 0, len = 0;
        bool need = false;
        EXPECT_EQ(-1, Key_GetKeyCount("nope"));
        EXPECT_EQ(-2, Key_GetKeyValue("nope", &h, buf, sizeof(buf)));
        EXPECT_EQ(-1, Key_GetKeySize("nope", nullptr, &size));
        EXPECT_EQ(-2, Key_UpdateState("nope", &h, true));
        EXPECT_EQ(-1, Key_need_device_info("nope", &need));
        EXPECT_EQ(-1, Key_get_device_depend_value("nope", &type, buf, &len));
        EXPECT_EQ(-1, Key_SetKeyInfo("nope", nullptr, "x", nullptr));
        ASSERT_EQ(0, Init({"mac"}));
    }
    EXPECT_TRUE(HasLine("MSG[KEY]Key_GetKeyCount get nope: -1"));
    bool need = true;
    EXPECT_EQ(0, Key_need_device_info("mac", &need));
    EXPECT_FALSE(need);
    EXPECT_TRUE(HasLine("MSG[KEY]Key_need_device_info get mac: 0"));
    EXPECT_TRUE(HasLine("MSG[KEY]Need key(mac)"));
}

// The codes scripts already compare keep their values; each code chosen
// here differs from every other one, so a log that names a code names one
// fault. Both libraries name codes alike.
TEST(KeyResults, FixedValuesChosenCodesDistinctAndNamed) {
    EXPECT_EQ(-1, KEY_ERROR_FAILED);
    EXPECT_EQ(-2, KEY_ERROR_NAME);
    EXPECT_EQ(-3, KEY_ERROR_SOURCE);
    EXPECT_EQ(-4, KEY_ERROR_FORMAT);
    std::set<int> values;
    std::set<std::string> names;
    for (int code : cofferkit::kAllCodes) {
        EXPECT_TRUE(values.insert(code).second) << "value used twice: " << code;
        const std::string name = cofferkit_error_name(code);
        EXPECT_TRUE(names.insert(name).second) << "name used twice: " << name;
        EXPECT_NE("KEY_ERROR_UNKNOWN", name) << code;
        EXPECT_EQ(name, cofferkit_custom_error_name(code));
    }
    for (int code : cofferkit::kChosenCodes) EXPECT_TRUE(values.count(code)) << code << " missing from the list";
    EXPECT_STREQ("KEY_ERROR_UNKNOWN", cofferkit_error_name(-5));
    EXPECT_STREQ("KEY_ERROR_UNKNOWN", cofferkit_custom_error_name(1));
}

// Null parameters are the caller's mistake, not a missing key: they get a
// code of their own, while the name lookups keep theirs.
TEST_F(KeysTest, NullParametersAreInvalidArguments) {
    Cfg(std::string("[MacManager]\nmac = mac.ini\n"));
    Lic("mac.ini", kRange);
    EXPECT_EQ(KEY_ERROR_INVALID_ARGUMENT, Key_Init(nullptr));
    const char* names[] = {"mac"};
    KeyInitParam negative{nullptr, nullptr, -1, names};
    EXPECT_EQ(KEY_ERROR_INVALID_ARGUMENT, Key_Init(&negative));
    KeyInitParam noNames{nullptr, nullptr, 1, nullptr};
    EXPECT_EQ(KEY_ERROR_INVALID_ARGUMENT, Key_Init(&noNames));
    EXPECT_EQ(KEY_ERROR_INVALID_ARGUMENT, Key_GetVersion(nullptr));
    EXPECT_EQ(KEY_ERROR_INVALID_ARGUMENT, GetVersionCustom(nullptr));
    EXPECT_EQ(KEY_ERROR_INVALID_ARGUMENT, Key_GetCustomVersion(nullptr));

    ASSERT_EQ(0, Init({"mac"}));
    EXPECT_EQ(KEY_ERROR_INVALID_ARGUMENT, Key_GetKeySize("mac", nullptr, nullptr));
    EXPECT_EQ(KEY_ERROR_INVALID_ARGUMENT, Key_need_device_info("mac", nullptr));
    // A name without a manager is reported as such even with null pointers.
    EXPECT_EQ(KEY_ERROR_FAILED, Key_GetKeySize("nope", nullptr, nullptr));
    EXPECT_EQ(KEY_ERROR_FAILED, Key_need_device_info("nope", nullptr));
    // A hand-out without a buffer keeps the failed hand-out's code.
    KeyRecord* h = nullptr;
    EXPECT_EQ(KEY_ERROR_FAILED, Key_GetKeyValue("mac", &h, nullptr, 32));
    EXPECT_EQ(16, Key_GetKeyCount("mac")) << "no key was consumed by the refused calls";
}

TEST_F(KeysTest, InitFailuresAndTheirMessages) {
    struct Case {
        const char* what;
        const char* cfg;  // null: no configuration file
        const char* name;
        int rc;
        std::string box;  // "" = no box; "$L" stands for the license directory, "$P" for the program directory
    } cases[] = {
        {"no configuration", nullptr, "mac", -1, "Load $PCofferkitCfg.ini failed!"},
        {"unknown name", "[MacManager]\nmac = mac.ini\n", "other", -2,
         "key(other) not find in CofferkitCfg.ini key name list!"},
        {"licensePath is no key name", "[licensePath]\nPath = /tmp\n", "Path", -2,
         "key(Path) not find in CofferkitCfg.ini key name list!"},
        {"CustomlicensePath is no key name", "[CustomlicensePath]\nPath = /tmp\n", "Path", -2,
         "key(Path) not find in CofferkitCfg.ini key name list!"},
        {"MAC file missing", "[MacManager]\nmac = missing.ini\n", "mac", -3, "Can not load $Lmissing.ini!"},
        {"USID file missing", "[UsidManager]\nusid = missing.ini\n", "usid", -3, "Load $Lmissing.ini failed!"},
        {"USID without Size", "[UsidManager]\nusid = nosize.ini\n", "usid", -4,
         "Can not get \"Size\" in $Lnosize.ini"},
        {"customer name without manager", "[Customization]\nfoo = x\n", "foo", -1, ""},
        {"fixed-length file missing", "[FixLengthBinManager]\nk = missing.bin;0,4\n", "k", -4,
         "Open $Lmissing.bin failed!"},
        {"fixed-length file too short", "[FixLengthBinManger]\nk = short.bin;0,4\n", "k", -4,
         "Read $Lshort.bin Head 8+4 byte failed!"},
        {"fixed-length value without ';'", "[FixLengthBinManager]\nk = keys.bin\n", "k", -1, "keys.bin not find ','"},
        {"fixed-length value without ','", "[FixLengthBinManager]\nk = keys.bin;16\n", "k", -1,
         "keys.bin;16 not find ','"},
        {"fixed-length size", "[FixLengthBinManager]\nk = keys.bin;0,5\n", "k", -4,
         "$Lkeys.bin size not equal (keynum*keyLength +head)!"},
        {"encrypted without magic", "[EncryptFixLengthManager]\nk = keys.bin\n", "k", -4,
         "$Lkeys.bin is not EncryptFixLengthManager format!"},
    };
    Lic("nosize.ini", "[Group1]\nid = A\n");
    Lic("short.bin", "0123456789");
    Lic("keys.bin", "0123456789abcdef");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((prog + "CofferkitCfg.ini").c_str());
        if (c.cfg) Cfg(c.cfg);
        size_t before = Boxes().size();
        EXPECT_EQ(c.rc, Init({c.name}));
        std::string box = c.box;
        for (auto [tag, with] : {std::pair<const char*, std::string>{"$L", lic}, {"$P", prog}}) {
            std::size_t at = box.find(tag);
            if (at != std::string::npos) box.replace(at, 2, with);
        }
        auto boxes = Boxes();
        if (box.empty()) {
            EXPECT_EQ(before, boxes.size());
        } else {
            ASSERT_EQ(before + 1, boxes.size());
            EXPECT_EQ(box, boxes.back());
        }
    }
    EXPECT_TRUE(HasLine("ERR[KEY]key(other)not find in CofferkitCfg.ini key name list!"));
}

TEST_F(KeysTest, ConfigurationSyntax) {
    // Comments, blank lines, blanks around key names, a section line with
    // trailing blanks, key lines before the first section.
    Cfg("stray = 1\r\n# [MacManager]\r\n\r\n[MacManager]   \r\n  mac\t=  mac.ini\r\n#hwid = x\r\n"
        "junk line\r\n[SpecialManager]\r\nhwid= hwid.ini\r\n");
    Lic("mac.ini", kRange);
    Lic("hwid.ini", "SeqNum = 5\n");
    ASSERT_EQ(0, Init({"mac", "hwid"}));
    EXPECT_EQ("00:00:00:00:00:10", TakeOk("mac"));
    EXPECT_EQ(5, Take("hwid").index);
    EXPECT_EQ(-2, Init({"stray"}));
}

TEST_F(KeysTest, LicensePathSelectsTheKeySourceDirectory) {
    const std::string other = prog + "other_keys";
    keytest::RemoveTree(other);
    keytest::MakeDir(other);
    keytest::WriteFile(other + "/mac.ini", "[r]\nstart = 00:00:00:00:00:20\nend = 00:00:00:00:00:2f\n");
    Lic("mac.ini", kRange);
    Cfg("[licensePath]\nPath =   " + other + "\n[MacManager]\nmac = mac.ini\n");
    ASSERT_EQ(0, Init({"mac"}));
    EXPECT_EQ("00:00:00:00:00:20", TakeOk("mac"));
    // A directory that is not there keeps the default one.
    Cfg("[licensePath]\nPath = " + prog + "not_there\n[MacManager]\nmac = mac.ini\n");
    ASSERT_EQ(0, Restart({"mac"}));
    EXPECT_EQ("00:00:00:00:00:10", TakeOk("mac"));
    keytest::RemoveTree(other);
}

TEST_F(KeysTest, CustomizationBeatsStandardSection) {
    // The standard section names a file that does not exist: creating its
    // manager would fail Init.
    Cfg("[FixLengthBinManager]\nhdcp = missing.bin;0,4\n[Customization]\nhdcp = hdcp.bin;4,8\n");
    keytest::WriteFile(custom + "hdcp.bin", "HEAD1234567887654321");
    ASSERT_EQ(0, Init({"hdcp"}));
    Got a = Take("hdcp");
    ASSERT_EQ(0, a.rc);
    EXPECT_EQ("12345678", a.key);
    EXPECT_EQ(0, a.index);
    EXPECT_EQ(0, Report("hdcp", a, false));
    Got b = Take("hdcp");
    EXPECT_EQ("12345678", b.key) << "a failed burn hands the same bytes out again";
    EXPECT_EQ(0, b.index);
    EXPECT_EQ(0, Report("hdcp", b, true));
    EXPECT_EQ("87654321", TakeOk("hdcp"));
    EXPECT_EQ(-1, Take("hdcp").rc);
    EXPECT_EQ("2", Ini(custom + "hdcp.ini", "general", "current"));
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(KeysTest, NameInTwoStandardSectionsFirstServes) {
    Cfg("[MacManager]\nk = mac.ini\n[UsidManager]\nk = usid.ini\n");
    Lic("mac.ini", kRange);
    Lic("usid.ini", "[Size]\nSize = 2\n[Group1]\nid = U<1>\nparam_1_format = %d\nparam_1_start = 1\n"
                    "param_1_end = 9\nparam_1_used = 0\n");
    ASSERT_EQ(0, Init({"k"}));
    EXPECT_TRUE(HasLine("MSG[KEY]usid init " + lic + "usid.ini")) << "the second manager is created too";
    int size = 0;
    EXPECT_EQ(0, Key_GetKeySize("k", nullptr, &size));
    EXPECT_EQ(17, size);
    EXPECT_EQ("00:00:00:00:00:10", TakeOk("k"));
}

TEST_F(KeysTest, InitStopsAtFirstFailureKeepingEarlierManagers) {
    Cfg("[MacManager]\nmac = mac.ini\nbad = missing.ini\n");
    Lic("mac.ini", kRange);
    EXPECT_EQ(-3, Init({"mac", "bad"}));
    EXPECT_EQ(16, Key_GetKeyCount("mac"));
    EXPECT_EQ(-1, Key_GetKeyCount("bad"));
}

TEST_F(KeysTest, FixedLengthFileHoldsExactlyItsKeys) {
    Cfg("[FixLengthBinManager]\nk = keys.bin;16,32\n");
    std::string file(16, 'H');
    for (char c : {'a', 'b', 'c'}) file += std::string(32, c);
    Lic("keys.bin", file);
    ASSERT_EQ(0, Init({"k"}));
    EXPECT_EQ(3, Key_GetKeyCount("k"));
    EXPECT_EQ(std::string(32, 'a'), TakeOk("k"));
    Lic("keys.bin", file + "x");
    EXPECT_EQ(-4, Restart({"k"}));
    EXPECT_EQ(lic + "keys.bin size not equal (keynum*keyLength +head)!", Boxes().back());
}

TEST_F(KeysTest, NameRequestedTwiceGetsOneManager) {
    Cfg("[UsidManager]\nusid = usid.ini\n");
    Lic("usid.ini", "[Size]\nSize = 2\n[Group1]\nid = U<1>\nparam_1_format = %d\nparam_1_start = 1\n"
                    "param_1_end = 9\nparam_1_used = 0\n");
    ASSERT_EQ(0, Init({"usid", "usid"}));
    auto lines = Lines();
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "MSG[KEY]usid init " + lic + "usid.ini"));
    EXPECT_EQ("U1", TakeOk("usid"));
    EXPECT_EQ(8, Key_GetKeyCount("usid"));
}

namespace {
std::string Real(const std::string& path) {
    char* r = ::realpath(path.c_str(), nullptr);
    std::string out = r ? r : path;
    std::free(r);
    return out;
}
}  // namespace

// Two managers counting into one usage record overwrite each other's counts,
// and the last save wins: the second one is refused while the first is open,
// also when the two sit in the two libraries.
TEST_F(KeysTest, OneUsageRecordServesOneManager) {
    struct Case {
        const char* cfg;
        std::vector<const char*> names;
        const char* record;  // in license/
    } cases[] = {
        {"[FixLengthBinManager]\na = keys.bin;0,4\nb = keys.dat;0,4\n", {"a", "b"}, "keys.ini"},
        {"[MacManager]\na = mac.ini\nb = ./mac.ini\n", {"a", "b"}, "mac.ini"},
        {"[MacManager]\na = mac.ini\n[UsidManager]\nb = link.ini\n", {"a", "b"}, "mac.ini"},
        {"[KeyDirManager]\na = dir\n[FixLengthBinManager]\nb = a.bin;0,4\n", {"a", "b"}, "a.ini"},
        {"[SpecialManager]\nacs = acs.txt\n[KeyDirManager]\nacs.txt = dir\n", {"acs", "acs.txt"}, "acs.txt.ini"},
        {"[CustomlicensePath]\nPath = LIC\n[Customization]\nmac = x\n[MacManager]\nb = mac.ini\n", {"mac", "b"},
         "mac.ini"},
    };
    for (const Case& c : cases) {
        keytest::RemoveTree(lic);
        keytest::MakeDir(lic);
        std::string cfg = c.cfg;
        std::size_t at = cfg.find("LIC");
        if (at != std::string::npos) cfg.replace(at, 3, lic.substr(0, lic.size() - 1));
        Cfg(cfg);
        Lic("keys.bin", "aaaabbbbccccdddd");
        Lic("keys.dat", "eeeeffffgggghhhh");
        Lic("a.bin", "iiiijjjjkkkk");
        // Readable by the MAC, device-MAC and serial-ID managers alike.
        Lic("mac.ini", "[mac]\ntotal = 4\n[r]\nstart = 00:00:00:00:00:10\nend = 00:00:00:00:00:1f\n[Size]\nSize = 2\n"
                       "[Group1]\nid = U<1>\nparam_1_format = %d\nparam_1_start = 1\nparam_1_end = 9\nparam_1_used = 0\n");
        ASSERT_EQ(0, ::symlink((lic + "mac.ini").c_str(), (lic + "link.ini").c_str()));
        Lic("acs.txt", "0123456789ABCDEF\n");
        keytest::MakeDir(lic + "dir");
        Lic("dir/k1", "1111");
        EXPECT_EQ(-4, Restart(c.names)) << c.cfg;
        ASSERT_FALSE(Boxes().empty());
        EXPECT_EQ("Key " + std::string(c.names[0]) + " and key " + c.names[1] + " both use " + Real(lic + c.record) + "!",
                  Boxes().back())
            << c.cfg;
        // The first manager still serves; once it is closed, the record is
        // free for the other (a record the first one wrote in its own
        // scheme is no record of the other's: it starts a new one).
        EXPECT_EQ(0, Key_UnInit());
        if (c.record != std::string("mac.ini")) ::unlink((lic + c.record).c_str());
        ASSERT_EQ(0, Init({c.names[1]})) << c.cfg;
    }
}

TEST_F(KeysTest, SharedAndUnreachableManagersReleaseTheirRecords) {
    // One source under both names of the shared manager, re-initialised in
    // place: it is still the one manager of that record.
    Cfg("[SpecialManager]\nssl = s.bin\nusidonly = s.bin\n[MacManager]\nk = mac.ini\n[UsidManager]\nk = usid.ini\n");
    Lic("s.bin", std::string("\x02\x00\x00\x00\x02\x00s1\x02\x00s2", 12));
    Lic("mac.ini", kRange);
    Lic("usid.ini", "[Size]\nSize = 2\n[Group1]\nid = U<1>\nparam_1_format = %d\nparam_1_start = 1\n"
                    "param_1_end = 9\nparam_1_used = 0\n");
    ASSERT_EQ(0, Init({"ssl", "usidonly", "k"}));
    EXPECT_EQ("s1", TakeOk("usidonly"));
    ASSERT_EQ(0, Restart({"ssl", "usidonly", "k"}));
    EXPECT_EQ("s2", TakeOk("ssl"));
    EXPECT_EQ(0, Key_GetKeyCount("usidonly"));
    // The serial-ID manager made for the name "k" serves nobody (the MAC
    // manager came first): it let its record go, so a name of its own gets it.
    Cfg("[UsidManager]\nu = usid.ini\n");
    ASSERT_EQ(0, Init({"u"}));
    EXPECT_EQ("U1", TakeOk("u"));
}
