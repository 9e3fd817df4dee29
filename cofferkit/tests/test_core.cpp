// The framework pieces on their own: configuration parser, record paths,
// serial-ID formats, durable writes and the general record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cfg_file.h"
#include "counter_managers.h"
#include "durable.h"
#include "progdir.h"
#include "records.h"

using namespace cofferkit;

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
    EXPECT_EQ(" v1 ", s[0].entries[0].value);
    EXPECT_EQ("k3", s[0].entries[1].key);
    EXPECT_EQ("a=b", s[0].entries[1].value);
    EXPECT_EQ("S1", s[1].name) << "sections of the same name stay apart";
    EXPECT_EQ("s1", s[2].name) << "names are case-sensitive";
    EXPECT_EQ(nullptr, s[2].Find("k1"));
    EXPECT_FALSE(cfg.Load(path + ".missing"));
    EXPECT_TRUE(cfg.Sections().empty());
}

TEST(Records, PathDerivation) {
    EXPECT_EQ("/d/keys.ini", RecordPathReplacingExtension("/d/keys.bin"));
    EXPECT_EQ("/d/a.b.ini", RecordPathReplacingExtension("/d/a.b.c"));
    EXPECT_EQ("/d/.hidden.ini", RecordPathReplacingExtension("/d/.hidden"));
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
    ASSERT_EQ(0, rec.Open(path));
    EXPECT_TRUE(keytest::Exists(path));
    EXPECT_EQ(0, rec.current);
    keytest::WriteFile(path, "[general]\ncurrent = 5\n[fragment]\nfragment = 3 17 3 x 4 -1 \n");
    ASSERT_EQ(0, rec.Open(path));
    EXPECT_EQ(5, rec.current);
    rec.CleanReturned(5);
    // 17 was never handed out, 3 is listed twice, x and -1 are no positions.
    EXPECT_EQ((std::vector<int64_t>{3, 4}), rec.returned);
    rec.returned.push_back(0);
    std::string error;
    ASSERT_EQ(0, rec.Save(&error));
    IniDoc doc;
    ASSERT_EQ(SI_OK, doc.Load(path));
    EXPECT_EQ("5", doc.Get("general", "current"));
    EXPECT_NE(std::string::npos, keytest::ReadFile(path).find("fragment = 3 4 0 \n"));
}
