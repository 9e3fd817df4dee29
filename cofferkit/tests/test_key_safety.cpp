// Configurations a careless or hostile line engineer can write, each of which
// would otherwise hand one key to two devices or destroy key data: shared
// key sources, records that are key files, out-of-range MACs, serial-ID
// groups that truncate or repeat, device MACs given to other devices.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "key_fixture.h"
#include "tsr/cofferkit_custom.h"
#include "tsr_crypto.h"

namespace {

// Plain substring test, used to look for a message fragment inside a message box text.
bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace

// One key source served under two key names hands every key out twice.
TEST_F(KeysTest, OneKeySourceUnderTwoNamesIsRefused) {
    // Config-file managers refuse with -4, while names under [Customization] refuse with -1; both
    // show one message box naming both keys.
    struct Case {
        const char* what;
        std::string cfg;
        std::vector<const char*> names;
        int rc;
    } cases[] = {
        {"two key directories", "[KeyDirManager]\na = boxes\nb = boxes\n", {"a", "b"}, -4},
        {"through a symbolic link", "[KeyDirManager]\na = boxes\nb = boxlink\n", {"a", "b"}, -4},
        {"customer usid on the same directory",
         "[CustomlicensePath]\nPath = " + lic + "\n[Customization]\nusid = boxes\n[KeyDirManager]\na = boxes\n",
         {"a", "usid"}, -1},
        {"customer attestation on the same directory",
         "[CustomlicensePath]\nPath = " + lic +
             "\n[Customization]\nKEY_PROVISION_ATTEST_DEV_ID_BOX = boxes\n[KeyDirManager]\na = boxes\n",
         {"a", "KEY_PROVISION_ATTEST_DEV_ID_BOX"}, -1},
        {"two fixed-length keys on one file", "[FixLengthBinManager]\na = k.bin;0,4\nb = k.bin;0,4\n", {"a", "b"}, -4},
    };
    keytest::MakeDir(lic + "boxes");
    keytest::WriteFile(lic + "boxes/K1", "key1");
    keytest::WriteFile(lic + "boxes/K2", "key2");
    // boxlink reaches the same directory as boxes by another path, so the check has to compare the
    // real targets rather than the configured text.
    ASSERT_EQ(0, ::symlink((lic + "boxes").c_str(), (lic + "boxlink").c_str()));
    Lic("k.bin", "AAAABBBBCCCCDDDD");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Key_UnInit();
        // Removes the usage records left by the previous case, so each case starts from fresh
        // sources.
        for (const char* f : {"a.ini", "b.ini", "boxes.ini", "k.ini"}) ::unlink((lic + f).c_str());
        Cfg(c.cfg);
        const std::size_t before = Boxes().size();
        EXPECT_EQ(c.rc, Init(c.names));
        // Exactly one message box per refusal, so one failure is not reported twice or hidden.
        ASSERT_EQ(before + 1, Boxes().size());
        const std::string box = Boxes().back();
        // The message names the keys in the order they were passed to Init.
        EXPECT_TRUE(Contains(box, "Key " + std::string(c.names[0]) + " and key " + c.names[1] + " both use "))
            << box;
        // Whatever was built before the refusal hands out a key no other
        // manager serves.
        std::set<std::string> seen;
        // Any manager built before the refusal may still serve keys, so each key it hands out is
        // burned and checked against the keys the other name handed out.
        for (const char* n : c.names) {
            Got g = Take(n);
            if (g.rc == 0) {
                EXPECT_TRUE(seen.insert(g.key).second) << g.key << " handed out under two names";
                Report(n, g, true);
            }
        }
    }
}

// A usage record that is also a key file: the first save would overwrite keys.
TEST_F(KeysTest, RecordThatIsAKeyFileIsNeverWritten) {
    // An HDCP 2 file of 40 header bytes plus two 862-byte bodies, 1764 bytes in all, matching the
    // layout the HDCP 2 manager accepts.
    std::string hdcp(40, 'h');
    hdcp += std::string(862, '1') + std::string(862, '2');
    // A valid MAC source, used as the victim when a key directory's record name (boxes.ini) points
    // at it.
    const std::string mac = "[r]\nstart = 02:00:00:00:00:00\nend = 02:00:00:00:00:0f\n";
    struct Case {
        const char* what;
        const char* cfg;
        std::vector<const char*> names;
        const char* victim;
        std::string content;
    } cases[] = {
        {"fixed-length source named like its record", "[FixLengthBinManager]\nk = keys.ini;0,4\n", {"k"}, "keys.ini",
         "AAAABBBBCCCC"},
        {"record of one key is the HDCP 2 source of another",
         "[FixLengthBinManager]\nfix = keys.bin;0,4\n[Hdcp2Manager]\nhd = keys.ini\n", {"fix", "hd"}, "keys.ini", hdcp},
        {"the same, HDCP 2 first", "[FixLengthBinManager]\nfix = keys.bin;0,4\n[Hdcp2Manager]\nhd = keys.ini\n",
         {"hd", "fix"}, "keys.ini", hdcp},
        {"an HDCP 2 file where a record belongs", "[FixLengthBinManager]\nfix = keys.bin;0,4\n", {"fix"}, "keys.ini",
         hdcp},
        {"key directory record that is a MAC source", "[KeyDirManager]\nboxes = boxes\n[MacManager]\nmac = boxes.ini\n",
         {"boxes", "mac"}, "boxes.ini", mac},
        {"a MAC source where a key directory record belongs", "[KeyDirManager]\nboxes = boxes\n", {"boxes"},
         "boxes.ini", mac},
    };
    keytest::MakeDir(lic + "boxes");
    keytest::WriteFile(lic + "boxes/K1", "key1");
    Lic("keys.bin", "0000111122223333");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Key_UnInit();
        Cfg(c.cfg);
        // Writes the victim last, after Cfg, so it holds key data at the path the manager would
        // use for its record.
        Lic(c.victim, c.content);
        const std::size_t before = Boxes().size();
        EXPECT_NE(0, Init(c.names));
        EXPECT_LT(before, Boxes().size());
        for (const char* n : c.names) {
            Got g = Take(n);
            // Returns every key that was handed out, so a record save would be attempted if the
            // manager had been built.
            if (g.rc == 0) Report(n, g, false);
        }
        Key_UnInit();
        // Key_UnInit may save records, so the victim is compared byte for byte only after it.
        EXPECT_EQ(c.content, keytest::ReadFile(lic + c.victim)) << "key data overwritten";
    }
}

TEST_F(KeysTest, MacRangesMustBeSixHexPairsInOrderWithoutOverlap) {
    struct Case {
        const char* what;
        const char* file;
        int line;  // 0: the file is accepted
        const char* first;  // first MAC handed out when accepted
    } cases[] = {
        {"seven pairs", "[r]\nstart = 02:00:00:00:00:00:00\nend = 02:00:00:00:00:00:03\n", 2, nullptr},
        {"crosses the last address", "[r]\nstart = ff:ff:ff:ff:ff:fe\nend = 01:00:00:00:00:00:01\n", 3, nullptr},
        {"five pairs", "[r]\nstart = 02:a0:b1:00:50\nend = 02:a0:b1:00:50:ff\n", 2, nullptr},
        {"not hex", "[r]\nstart = 02:a0:b1:00:50:0g\nend = 02:a0:b1:00:50:ff\n", 2, nullptr},
        {"other separator", "# ranges\n[r]\nstart = 02.a0.b1.00.50.00\nend = 02.a0.b1.00.50.ff\n", 3, nullptr},
        {"ends before it starts", "[r]\nstart = 02:00:00:00:00:10\nend = 02:00:00:00:00:0f\n", 3, nullptr},
        {"overlapping ranges",
         "[a]\nstart = 02:00:00:00:00:01\nend = 02:00:00:00:00:03\n"
         "[b]\nstart = 02:00:00:00:00:02\nend = 02:00:00:00:00:04\n",
         5, nullptr},
        {"used is not a count", "[r]\nstart = 02:00:00:00:00:00\nend = 02:00:00:00:00:0f\nused = x1\n", 4, nullptr},
        {"dashes", "[r]\nstart = 02-A0-B1-00-50-00\nend = 02-A0-B1-00-50-FF\n", 0, "02:a0:b1:00:50:00"},
        {"adjacent ranges", "[a]\nstart = 02:00:00:00:00:01\nend = 02:00:00:00:00:01\n"
                            "[b]\nstart = 02:00:00:00:00:02\nend = 02:00:00:00:00:02\n", 0, "02:00:00:00:00:01"},
    };
    Cfg("[MacManager]\nmac = mac.ini\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Key_UnInit();
        Lic("mac.ini", c.file);
        const std::size_t before = Boxes().size();
        // Accepted files must still parse, and the dash-separated uppercase form is handed out as
        // lowercase hex pairs joined by colons.
        if (c.line == 0) {
            ASSERT_EQ(0, Init({"mac"}));
            EXPECT_EQ(c.first, TakeOk("mac"));
            continue;
        }
        EXPECT_EQ(-4, Init({"mac"}));
        ASSERT_EQ(before + 1, Boxes().size());
        // The box names the file and the line, so an engineer can find the fault.
        EXPECT_TRUE(Contains(Boxes().back(), lic + "mac.ini line " + std::to_string(c.line) + ":")) << Boxes().back();
        Key_UnInit();
        // A refused source is never rewritten, not even at UnInit.
        EXPECT_EQ(c.file, keytest::ReadFile(lic + "mac.ini"));
    }
}

// Serial-ID groups whose keys repeat because the text is cut: by Size, by
// the parameter buffer, or by parameters whose width changes.
TEST_F(KeysTest, UsidGroupsThatCanRepeatAreRefused) {
    struct Case {
        const char* what;
        int line;  // of the template or parameter key at fault
        const char* file;
    } cases[] = {
        {"distinguishing characters past Size", 4,
         "[Size]\nSize = 4\n[GroupA]\nsn = AB<1>-<2>\nparam_1_format = %02X\nparam_1_start = 0x00\n"
         "param_1_end = 0x02\nparam_1_used = 0x0\nparam_2_format = %d\nparam_2_start = 1\nparam_2_end = 2\n"
         "param_2_used = 0\n"},
        {"output passes the parameter buffer", 5,
         "[Size]\nSize = 19\n[GroupA]\nsn = <1>\nparam_1_format = %020d\nparam_1_start = 1\nparam_1_end = 9\n"
         "param_1_used = 0\n"},
        {"width changes inside the range", 5,
         "[Size]\nSize = 4\n[GroupA]\nsn = <1><2>Z\nparam_1_format = %d\nparam_1_start = 1\nparam_1_end = 12\n"
         "param_1_used = 0\nparam_2_format = %d\nparam_2_start = 1\nparam_2_end = 12\nparam_2_used = 0\n"},
        {"random parameter asked for more values than its range", 9,
         "[Size]\nSize = 3\n[Group1]\nid = R<1>\nparam_1_format = %02XR\nparam_1_start = 0x10\nparam_1_end = 0x12\n"
         "param_1_used = 0\nparam_1_total = 4\n"},
    };
    Cfg("[UsidManager]\nusid = usid.ini\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Key_UnInit();
        Lic("usid.ini", c.file);
        const std::size_t before = Boxes().size();
        EXPECT_EQ(-4, Init({"usid"}));
        ASSERT_EQ(before + 1, Boxes().size());
        EXPECT_TRUE(Contains(Boxes().back(), lic + "usid.ini line " + std::to_string(c.line) + ": [Group"))
            << Boxes().back();
        // Even after the refusal, at most eight takes are tried, and any key that does come out
        // must be new.
        std::set<std::string> seen;
        for (int i = 0; i < 8; ++i) {
            Got g = Take("usid");
            if (g.rc != 0) break;
            EXPECT_TRUE(seen.insert(g.key).second) << g.key;
            Report("usid", g, true);
        }
    }
}

TEST_F(KeysTest, RandomSerialIdsNeverRepeatAlsoAcrossRestarts) {
    Cfg("[UsidManager]\nusid = usid.ini\n");
    // The first parameter has 20 values (0 to 19) and the second has 2, so the group yields 40
    // keys, as Key_GetKeyCount confirms.
    Lic("usid.ini",
        "[Size]\nSize = 4\n[Group1]\nid = R<1><2>\nparam_1_format = %02dR\nparam_1_start = 0\nparam_1_end = 19\n"
        "param_1_used = 0\nparam_1_total = 20\nparam_2_format = %d\nparam_2_start = 1\nparam_2_end = 2\n"
        "param_2_used = 0\n");
    ASSERT_EQ(0, Init({"usid"}));
    EXPECT_EQ(40, Key_GetKeyCount("usid"));
    std::set<std::string> seen, firstDigits;
    for (int i = 0; i < 40; ++i) {
        // A restart partway through checks that the random order is carried across runs and that
        // no key from before the restart comes back.
        if (i == 13) {
            ASSERT_EQ(0, Restart({"usid"}));
        }
        Got g = Take("usid");
        ASSERT_EQ(0, g.rc) << i;
        EXPECT_TRUE(seen.insert(g.key).second) << g.key << " handed out twice";
        // Characters 1 and 2 of each key hold the first parameter as two decimal digits.
        const int value = std::atoi(g.key.substr(1, 2).c_str());
        EXPECT_TRUE(value >= 0 && value <= 19) << g.key;
        // In the first 20 takes each of the 20 values of the first parameter appears once.
        if (i < 20) firstDigits.insert(g.key.substr(1, 2));
        EXPECT_EQ(0, Report("usid", g, true));
    }
    EXPECT_EQ(20u, firstDigits.size()) << "the 20 values of the first round are all different";
    // All 40 keys are burned, so a 41st take fails.
    EXPECT_EQ(-1, Take("usid").rc);
}

// A MAC read from a device is that device's own: never given to another.
TEST_F(KeysTest, DeviceMacIsNeverGivenToAnotherDevice) {
    Cfg("[Customization]\nmac = unused\n");
    // The record allows 2 MACs, and none are used yet, so the count starts at 2.
    keytest::WriteFile(custom + "mac.ini", "[mac]\ntotal = 2\nused = 0\n");
    ASSERT_EQ(0, Init({"mac"}));
    struct Step {
        const char* device;  // the MAC the device supplies
        bool burned;
        long long countAfter;
    } steps[] = {
        {"aa:bb:cc:dd:ee:01", false, 2},  // device A fails
        {"aa:bb:cc:dd:ee:02", true, 1},   // device B burns its own
        {"aa:bb:cc:dd:ee:01", true, 0},   // device A retries with its own
    };
    for (const Step& s : steps) {
        char buf[32] = {};
        std::strcpy(buf, s.device);
        KeyRecord* h = nullptr;
        ASSERT_EQ(0, Key_GetKeyValue("mac", &h, buf, sizeof(buf)));
        // Only the first 17 characters, one colon-separated MAC, are compared.
        EXPECT_EQ(std::string(s.device), std::string(buf, 17)) << "the caller's buffer is left as it was";
        EXPECT_EQ(std::string(s.device), std::string(static_cast<char*>(h->data), 17));
        EXPECT_EQ(0, Key_UpdateState("mac", &h, s.burned));
        EXPECT_EQ(s.countAfter, Key_GetKeyCount("mac"));
    }
    EXPECT_EQ("2", Ini(custom + "mac.ini", "mac", "used"));
    // A record written before keeps its returned allowance, never its MACs.
    Key_UnInit();
    // Total 3 and used 2 leave 1, and the returned fragment entry adds one more, giving the count
    // of 2 checked below; the fragment's MAC 09 is not what is handed out.
    keytest::WriteFile(custom + "mac.ini", "[mac]\ntotal = 3\nused = 2\n[fragment]\nfragment = aa:bb:cc:dd:ee:09,\n");
    ASSERT_EQ(0, Init({"mac"}));
    EXPECT_EQ(2, Key_GetKeyCount("mac"));
    char buf[32] = "aa:bb:cc:dd:ee:05";
    KeyRecord* h = nullptr;
    ASSERT_EQ(0, Key_GetKeyValue("mac", &h, buf, sizeof(buf)));
    // The MAC handed out is the device's own, 05, not the MAC 09 stored in the fragment.
    EXPECT_EQ("aa:bb:cc:dd:ee:05", std::string(static_cast<char*>(h->data), 17));
    EXPECT_EQ(0, Key_UpdateState("mac", &h, true));
}

// Returned serial IDs read back byte for byte, blanks at either end included.
TEST_F(KeysTest, ReturnedSerialIdsKeepTheirBlanksAcrossRestart) {
    struct Case {
        const char* format;
        const char* first;
    } cases[] = {{"%3d", "  1"}, {"%-3d", "1  "}};
    Cfg("[UsidManager]\nusid = usid.ini\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        Key_UnInit();
        Lic("usid.ini", std::string("[Size]\nSize = 3\n[Group1]\nid = <1>\nparam_1_format = ") + c.format +
                            "\nparam_1_start = 1\nparam_1_end = 9\nparam_1_used = 0\n");
        ASSERT_EQ(0, Init({"usid"}));
        Got a = Take("usid"), b = Take("usid");
        ASSERT_EQ(0, a.rc);
        EXPECT_EQ(c.first, a.key);
        // b is returned before a, yet after the restart a comes back first and b second, each with
        // its blanks intact.
        EXPECT_EQ(0, Report("usid", b, false));
        EXPECT_EQ(0, Report("usid", a, false));
        ASSERT_EQ(0, Restart({"usid"}));
        EXPECT_EQ(a.key, TakeOk("usid"));
        EXPECT_EQ(b.key, TakeOk("usid"));
    }
}

TEST_F(KeysTest, SourcesTheHandleCannotAddressAreRefused) {
    // Appends v as four bytes, least significant first.
    auto put32 = [](std::string* s, uint32_t v) {
        for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
    };
    // An encrypted file of three empty bodies: every key would be the head.
    std::string enc = "CRC_TSRLIC01";
    // Three keys, a 4-byte head and a 0-byte body; the file still fails with the size message
    // checked below.
    put32(&enc, 3);
    put32(&enc, 4);
    put32(&enc, 0);
    enc.resize(128, '\0');
    enc += "HEAD";
    // The CRC covers every byte after the first four and is then written, least significant byte
    // first, over those four bytes.
    uint32_t crc = tsr_jamcrc(enc.data() + 4, enc.size() - 4);
    for (int i = 0; i < 4; ++i) enc[static_cast<std::size_t>(i)] = static_cast<char>(crc >> (8 * i));
    Lic("enc.bin", enc);
    // A length-prefixed file that claims 2^31 records.
    std::string ssl;
    // 0x80000000 is 2^31, one more record than the 2147483647 named in the message.
    put32(&ssl, 0x80000000u);
    ssl += std::string("\x02\x00" "ab", 4);
    Lic("ssl.bin", ssl);
    // 2^31 + 1 one-byte keys, as a sparse file.
    Lic("big.bin", "");
    // truncate extends the empty file without writing data; at one byte per key it holds 2^31 + 1
    // keys.
    ASSERT_EQ(0, ::truncate((lic + "big.bin").c_str(), (1LL << 31) + 1));
    struct Case {
        const char* cfg;
        const char* name;
        std::string box;
    } cases[] = {
        {"[EncryptFixLengthManager]\nenc = enc.bin\n", "enc", "Cale FileSize not equal file " + lic + "enc.bin size!"},
        {"[SpecialManager]\nssl = ssl.bin\n", "ssl", lic + "ssl.bin holds more than 2147483647 keys!"},
        {"[FixLengthBinManager]\nbig = big.bin;0,1\n", "big", lic + "big.bin holds more than 2147483647 keys!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Key_UnInit();
        Cfg(c.cfg);
        EXPECT_EQ(-4, Init({c.name}));
        ASSERT_FALSE(Boxes().empty());
        EXPECT_EQ(c.box, Boxes().back());
    }
    ::unlink((lic + "big.bin").c_str());
}

// An engineer editing a record while the station runs: the edit is kept,
// the station refuses to write over it until it is restarted.
TEST_F(KeysTest, RecordChangedOutsideTheStationIsNotOverwritten) {
    struct Case {
        const char* what;
        const char* cfg;
        const char* source;
        std::string content;
        const char* record;
        std::string edited;  // the record as the engineer leaves it
        bool failsAtHandOut;  // and at the report
    } cases[] = {
        {"a MAC range appended", "[MacManager]\nmac = mac.ini\n", "mac.ini",
         "[r]\nstart = 02:00:00:00:00:00\nend = 02:00:00:00:00:01\n", "mac.ini",
         "[r]\nstart = 02:00:00:00:00:00\nend = 02:00:00:00:00:01\nused = 1\n"
         "[s]\nstart = 02:00:00:00:01:00\nend = 02:00:00:00:01:0f\n",
         true},
        {"a fixed-length record reset", "[FixLengthBinManager]\nk = keys.bin;0,4\n", "keys.bin", "AAAABBBBCCCC",
         "keys.ini", "[general]\ncurrent = 0\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Key_UnInit();
        ::unlink((lic + c.record).c_str());
        Cfg(c.cfg);
        Lic(c.source, c.content);
        // The config text starts "[M" only for the MAC case; the other case is the fixed-length
        // key "k".
        const char* name = c.cfg[1] == 'M' ? "mac" : "k";
        ASSERT_EQ(0, Init({name}));
        Got first = Take(name);
        ASSERT_EQ(0, first.rc);
        // For the MAC source the record is mac.ini itself, so the edit adds "used = 1" and a
        // second range [s] to the same file.
        keytest::WriteFile(lic + c.record, c.edited);
        const std::size_t before = Boxes().size();
        // The MAC manager fails on the next hand-out as well as on the report; the fixed-length
        // manager fails only on the report.
        if (c.failsAtHandOut) {
            EXPECT_EQ(-1, Take(name).rc);
        }
        EXPECT_EQ(-1, Report(name, first, false));
        ASSERT_LT(before, Boxes().size());
        EXPECT_EQ(lic + c.record + " changed outside the station: not overwritten, restart the station to use it!",
                  Boxes().back());
        // The engineer's text stays on disk, both now and after UnInit.
        EXPECT_EQ(c.edited, keytest::ReadFile(lic + c.record));
        Key_UnInit();
        EXPECT_EQ(c.edited, keytest::ReadFile(lic + c.record)) << "nor at the end of the run";
    }
    // After a restart the edit is in use.
    Cfg("[MacManager]\nmac = mac.ini\n");
    ASSERT_EQ(0, Restart({"mac"}));
    // After the restart, "used = 1" skips 00, so 01 comes first, then the first MAC of range [s].
    EXPECT_EQ("02:00:00:00:00:01", TakeOk("mac"));
    EXPECT_EQ("02:00:00:00:01:00", TakeOk("mac"));
}
