// Whole-file keys through the Key_* exports: one-key files, key directories,
// attestation key boxes, input keys and PlayReady key boxes.
#include <cstring>

#include "key_fixture.h"

// The one-key file serves its same three bytes at index 0 to every request, and the count stays 1
// whether the burn is reported good (i = 0, 2) or failed (i = 1).
TEST_F(KeysTest, OneKeyFilesServeEveryDevice) {
    Cfg("[OnlyOneManager]\none = one.bin\n[SpecialManager]\nhdcp2lc = lc.txt\n");
    Lic("one.bin", std::string("\x01\x00\x02", 3));
    Lic("lc.txt", "0a1B");
    ASSERT_EQ(0, Init({"one", "hdcp2lc"}));
    for (int i = 0; i < 3; ++i) {
        Got g = Take("one");
        EXPECT_EQ(std::string("\x01\x00\x02", 3), g.key);
        EXPECT_EQ(0, g.index);
        EXPECT_EQ(0, Report("one", g, i % 2 == 0));
        EXPECT_EQ(1, Key_GetKeyCount("one"));
    }
    // The text "0a1B" is read as hex regardless of case, so the key is the two bytes 0x0a 0x1b and
    // Key_GetKeySize reports 2.
    EXPECT_EQ(std::string("\x0a\x1b", 2), TakeOk("hdcp2lc"));
    int size = 0;
    EXPECT_EQ(0, Key_GetKeySize("hdcp2lc", nullptr, &size));
    EXPECT_EQ(2, size);

    // A missing source file fails Init with -3, and the box names its full path; the two managers
    // word that box differently.
    Cfg("[OnlyOneManager]\none = none.bin\n[SpecialManager]\nhdcp2lc = none.txt\n");
    EXPECT_EQ(-3, Init({"one"}));
    EXPECT_EQ("Open key " + lic + "none.bin failed!", Boxes().back());
    EXPECT_EQ(-3, Init({"hdcp2lc"}));
    EXPECT_EQ("Open " + lic + "none.txt failed!", Boxes().back());
}

// Files come out in name order k1, k2, k3; a failed report puts the name into the list under
// [fragment], and that list survives a restart, so k1 comes back before k2.
TEST_F(KeysTest, KeyDirectoryHandsOutFilesAndReturnsFirst) {
    Cfg("[KeyDirManager]\nkd = dir\n");
    keytest::MakeDir(lic + "dir");
    for (const char* n : {"k1", "k2", "k3"}) keytest::WriteFile(lic + "dir/" + n, std::string("key-") + n);
    ASSERT_EQ(0, Init({"kd"}));
    EXPECT_EQ(3, Key_GetKeyCount("kd"));
    Got a = Take("kd");
    EXPECT_EQ("key-k1", a.key);
    EXPECT_EQ(0, a.index);
    EXPECT_EQ(0, Report("kd", a, false));
    EXPECT_EQ("k1;", Ini(lic + "kd.ini", "fragment", "fragment"));
    ASSERT_EQ(0, Restart({"kd"}));
    EXPECT_EQ("key-k1", TakeOk("kd"));
    EXPECT_EQ("key-k2", TakeOk("kd"));
    // Three files, with k1 returned and taken again and k2 taken, leave a count of 1; the taken k2
    // is marked 1 under [KeyDir] in kd.ini.
    EXPECT_EQ(1, Key_GetKeyCount("kd"));
    EXPECT_EQ("1", Ini(lic + "kd.ini", "KeyDir", "k2"));

    // All files of a key directory must have one size: b has 3 bytes beside a's 4, so Init fails
    // with -4 and the box names b.
    Cfg("[KeyDirManager]\nodd = odd\n");
    keytest::MakeDir(lic + "odd");
    keytest::WriteFile(lic + "odd/a", "1234");
    keytest::WriteFile(lic + "odd/b", "123");
    EXPECT_EQ(-4, Init({"odd"}));
    EXPECT_EQ("Key file: " + lic + "odd/b is not 4 size!", Boxes().back());
}

TEST_F(KeysTest, AttestationKeyBoxes) {
    Cfg("[SpecialManager]\nattestationkeybox = boxes\n");
    keytest::MakeDir(lic + "boxes");
    keytest::WriteFile(lic + "boxes/readme.txt", "not a key box at all");
    // A directory with no .keybox file at all is refused with -4, even though it holds another
    // file.
    EXPECT_EQ(-4, Init({"attestationkeybox"}));
    EXPECT_EQ(lic + "boxes/ not have any keybox key", Boxes().back());

    keytest::WriteFile(lic + "boxes/a.keybox", "BOXA");
    keytest::WriteFile(lic + "boxes/b.keybox", "BOXB");
    ASSERT_EQ(0, Init({"attestationkeybox"}));
    EXPECT_EQ(2, Key_GetKeyCount("attestationkeybox"));
    EXPECT_EQ("BOXA", TakeOk("attestationkeybox"));
    // The attestation record lives inside the box directory, not beside it as kd.ini does.
    EXPECT_EQ("1", Ini(lic + "boxes/attestationkeybox.ini", "KeyDir", "a.keybox"));
    EXPECT_EQ("BOXB", TakeOk("attestationkeybox"));
    // Once both boxes are taken, a restart finds nothing left and fails with -4 rather than
    // starting with an empty pool.
    EXPECT_EQ(-4, Restart({"attestationkeybox"}));
    EXPECT_EQ(lic + "boxes/attestationkeybox.ini not have any key", Boxes().back());
}

// Key_SetKeyInfo's last argument names the file the next Take hands out; it returns 0 even for a
// name that does not exist.
TEST_F(KeysTest, InputKeysSelectedBySuppliedName) {
    Cfg("[InputKeyManger]\nin = input\n");
    keytest::MakeDir(lic + "input");
    keytest::WriteFile(lic + "input/dev1", std::string(1024, '1') + "tail");
    keytest::WriteFile(lic + "input/dev2", std::string(1024, '2'));
    keytest::WriteFile(lic + "input/short", std::string(1000, 's'));
    ASSERT_EQ(0, Init({"in"}));
    EXPECT_EQ(3, Key_GetKeyCount("in"));
    char dev1[] = "dev1", shortName[] = "short", missing[] = "dev9";
    EXPECT_EQ(0, Key_SetKeyInfo("in", nullptr, "ignored", missing));
    // An unknown name and a file shorter than 1024 bytes are both accepted by Key_SetKeyInfo, but
    // the Take after each fails with -1.
    EXPECT_EQ(-1, Take("in").rc);
    EXPECT_EQ(0, Key_SetKeyInfo("in", nullptr, "ignored", shortName));
    EXPECT_EQ(-1, Take("in").rc);
    EXPECT_EQ(0, Key_SetKeyInfo("in", nullptr, "ignored", dev1));
    // Only the first 1024 bytes are handed out, so dev1's trailing "tail" is dropped.
    Got a = Take("in");
    ASSERT_EQ(0, a.rc);
    EXPECT_EQ(std::string(1024, '1'), a.key);
    EXPECT_EQ("1", Ini(lic + "input.ini", "KeyDir", "dev1"));
    EXPECT_EQ("1", Ini(lic + "input.ini", "Key", "used"));
    // A marked file is refused until a failed report clears its mark to 0; after it is taken again
    // the count is 2, from the 3 files.
    EXPECT_EQ(-1, Take("in").rc) << "a handed-out file is not handed out again";
    EXPECT_EQ(0, Report("in", a, false));
    EXPECT_EQ("0", Ini(lic + "input.ini", "KeyDir", "dev1"));
    EXPECT_EQ(std::string(1024, '1'), TakeOk("in"));
    EXPECT_EQ(2, Key_GetKeyCount("in"));
}

namespace {
// A fresh file (new inode) under the generator's name, so that the loader
// never mistakes it for a variant loaded before.
void InstallGenerator(const std::string& prog, const char* variant, const char* as) {
    ::unlink((prog + as).c_str());
    // Unlinking before the copy gives the name a new inode; with no variant the name is simply
    // left absent, so loading the generator fails.
    if (variant) keytest::CopyFile(std::string(STANDIN_DIR) + "/libstandin_" + variant + ".so", prog + as, 0755);
}
}  // namespace

// Each missing piece fails Init with -3 and its own box, in order: the two data files, the
// library, its entry point, and then a generator that produces nothing.
TEST_F(KeysTest, PlayReadyGeneratesFreshBoxPerDevice) {
    Cfg("[SpecialManager]\nplayreadykeybox = x\n");
    InstallGenerator(prog, nullptr, "libgenDevCert.so");
    EXPECT_EQ(-3, Init({"playreadykeybox"}));
    EXPECT_EQ("key " + lic + "bgroupcert.dat or " + lic + "zgpriv.dat not exist!", Boxes().back());
    Lic("bgroupcert.dat", "g");
    Lic("zgpriv.dat", "z");
    EXPECT_EQ(-3, Init({"playreadykeybox"}));
    EXPECT_EQ("Load libgenDevCert.so failed!", Boxes().back());
    InstallGenerator(prog, "prgen_noentry", "libgenDevCert.so");
    EXPECT_EQ(-3, Init({"playreadykeybox"}));
    EXPECT_EQ("Get libgenDevCert.so _PR_GeneratePlayReaykeybox failed!", Boxes().back());
    InstallGenerator(prog, "prgen_silent", "libgenDevCert.so");
    EXPECT_EQ(-3, Init({"playreadykeybox"}));
    EXPECT_EQ("Gernerate gendevcert Key failed!", Boxes().back());

    // Init itself consumes box 0001, so the first two takes get 0002 and 0003, while the count
    // stays 1.
    InstallGenerator(prog, "prgen", "libgenDevCert.so");
    ASSERT_EQ(0, Init({"playreadykeybox"}));
    std::string a = TakeOk("playreadykeybox"), b = TakeOk("playreadykeybox");
    EXPECT_EQ("BOX-PlayReadykeybox.bin-0002", a) << "Init generates one box, every request another";
    EXPECT_EQ("BOX-PlayReadykeybox.bin-0003", b);
    EXPECT_EQ(1, Key_GetKeyCount("playreadykeybox"));
    Key_UnInit();
    // The generator is removed only after Key_UnInit, so later tests start without it.
    InstallGenerator(prog, nullptr, "libgenDevCert.so");
}

// This variant needs four data files, zgpriv_protected.dat among them, and generates only once at
// Init, so every take returns the same 30-byte box 0001.
TEST_F(KeysTest, PlayReady25GeneratesOnceAtInit) {
    Cfg("[SpecialManager]\nplayreadykeybox25 = x\n");
    for (const char* f : {"bgroupcert.dat", "devcerttemplate.dat", "zgpriv.dat"}) Lic(f, "x");
    EXPECT_EQ(-3, Init({"playreadykeybox25"}));
    EXPECT_EQ("key " + lic + "bgroupcert.dat or " + lic + "devcerttemplate.dat or " + lic + "zgpriv.dat or " + lic +
                  "zgpriv_protected.dat not exist!",
              Boxes().back());
    Lic("zgpriv_protected.dat", "x");
    InstallGenerator(prog, nullptr, "libgendevcert25.so");
    EXPECT_EQ(-3, Init({"playreadykeybox25"}));
    EXPECT_EQ("Load libgendevcert25.so failed!", Boxes().back());
    InstallGenerator(prog, "prgen25", "libgendevcert25.so");
    ASSERT_EQ(0, Init({"playreadykeybox25"}));
    int size = 0;
    EXPECT_EQ(0, Key_GetKeySize("playreadykeybox25", nullptr, &size));
    EXPECT_EQ(30, size);
    EXPECT_EQ("BOX-PlayReadykeybox25.bin-0001", TakeOk("playreadykeybox25"));
    EXPECT_EQ("BOX-PlayReadykeybox25.bin-0001", TakeOk("playreadykeybox25"));
    Key_UnInit();
    InstallGenerator(prog, nullptr, "libgendevcert25.so");
}

// The record compares names without regard to case, trims them and reads
// '=', ';' and '#' its own way: a directory with a name it cannot hold as
// written would share or lose a mark, and a used file would be handed out
// again after a restart. Such a directory is refused, whichever manager
// reads it, also when a record already exists.
TEST_F(KeysTest, KeyFileNamesTheRecordCannotHoldAreRefused) {
    // Each case lists the files to write into a directory and names the one the refusal box must
    // cite.
    struct Case {
        std::vector<std::string> files;
        const char* bad;
    } cases[] = {
        {{"A.bin", "a.bin"}, "a.bin"}, {{"k1", " lead"}, " lead"}, {{"k1", "trail "}, "trail "},
        {{"k1", "a=b"}, "a=b"},        {{"k1", ";c"}, ";c"},       {{"k1", "#c"}, "#c"},
        {{"k1", "x\ny"}, "x\ny"},
    };
    Cfg("[KeyDirManager]\nkd = dir\n[InputKeyManger]\nin = input\n");
    // Both directories and their records are rebuilt for each case, so each Restart starts with no
    // record; after a refusal no record file may exist.
    for (const Case& c : cases) {
        for (const char* d : {"dir", "input"}) {
            keytest::RemoveTree(lic + d);
            ::unlink((lic + d + ".ini").c_str());
            keytest::MakeDir(lic + d);
            for (const std::string& f : c.files) keytest::WriteFile(lic + d + "/" + f, std::string(1024, 'k'));
        }
        ::unlink((lic + "kd.ini").c_str());
        EXPECT_EQ(-4, Restart({"kd"})) << c.bad;
        EXPECT_EQ("Key file name " + lic + "dir/" + c.bad + " can not be recorded!", Boxes().back());
        EXPECT_EQ(-4, Restart({"in"})) << c.bad;
        EXPECT_EQ("Key file name " + lic + "input/" + c.bad + " can not be recorded!", Boxes().back());
        EXPECT_FALSE(keytest::Exists(lic + "kd.ini"));
        EXPECT_FALSE(keytest::Exists(lic + "input.ini"));
    }
    // Returned key-directory names are kept in a list separated by ';'.
    keytest::RemoveTree(lic + "dir");
    // "k1;k2" holds the ';' that separates returned names, so it is refused like the names above.
    keytest::MakeDir(lic + "dir");
    keytest::WriteFile(lic + "dir/k1", "1111");
    keytest::WriteFile(lic + "dir/k1;k2", "2222");
    EXPECT_EQ(-4, Restart({"kd"}));
    EXPECT_EQ("Key file name " + lic + "dir/k1;k2 can not be recorded!", Boxes().back());

    // A record written before the check (one mark for two files) is not
    // trusted either: the second file appeared beside an existing record.
    keytest::RemoveTree(lic + "dir");
    // "Key" alone is accepted and taken, which leaves a record; adding "key" beside that record is
    // still refused.
    keytest::MakeDir(lic + "dir");
    keytest::WriteFile(lic + "dir/Key", "1111");
    ASSERT_EQ(0, Restart({"kd"}));
    EXPECT_EQ("1111", TakeOk("kd"));
    keytest::WriteFile(lic + "dir/key", "2222");
    EXPECT_EQ(-4, Restart({"kd"}));
    EXPECT_EQ("Key file name " + lic + "dir/key can not be recorded!", Boxes().back());

    // Names that differ in more than case, and blanks inside a name, are fine.
    ::unlink((lic + "dir/key").c_str());
    ::unlink((lic + "kd.ini").c_str());
    // With "key" gone and kd.ini deleted, "Key" is unmarked and comes out first again, then "my
    // key", whose inner blank is kept in its mark.
    keytest::WriteFile(lic + "dir/my key", "2222");
    ASSERT_EQ(0, Restart({"kd"}));
    EXPECT_EQ("1111", TakeOk("kd"));
    EXPECT_EQ("2222", TakeOk("kd"));
    EXPECT_EQ("1", Ini(lic + "kd.ini", "KeyDir", "my key"));
}
