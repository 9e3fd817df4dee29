// The key journal: what a line holds, the unreported keys of an earlier run
// at Key_Init, and no key leaving when its line cannot be written.
#include <openssl/sha.h>
#include <unistd.h>

#include <cstring>

#include "journal.h"
#include "key_fixture.h"

using cofferkit::JournalEvent;

namespace {

// Hashes the bytes with SHA-256 and writes each of the 32 digest bytes as two lowercase hex
// digits, giving a 64-character string; hex holds the two digits plus the terminating NUL that
// snprintf writes.
std::string Sha256Hex(const std::string& bytes) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    std::string out;
    char hex[3];
    for (unsigned char c : md) {
        std::snprintf(hex, sizeof(hex), "%02x", c);
        out += hex;
    }
    return out;
}

}  // namespace

TEST_F(KeysTest, JournalRecordsEveryEventAndListsUnreportedKeysAtInit) {
    Cfg("[MacManager]\nmac = mac.ini\n[FixLengthBinManager]\nfix = keys.bin;0,4\n");
    Lic("mac.ini", "[r]\nstart = 02:a0:b1:00:30:00\nend = 02:a0:b1:00:30:0f\n");
    Lic("keys.bin", std::string("K\0\"1K\n\\2K3\x01\x02", 12));
    ASSERT_EQ(0, Init({"mac", "fix"}));
    EXPECT_TRUE(HasLine("MSG[KEY]0 keys taken by an earlier run were never reported (" + lic +
                        "keys-journal.jsonl)"));
    // Sets device text for "mac" only, with embedded quotes, so every "mac" event must carry it
    // back intact and every "fix" event must carry an empty device.
    EXPECT_EQ(0, Key_SetKeyInfo("mac", nullptr, "SN \"01\"", nullptr));
    Got a = Take("mac");
    Got b = Take("mac");
    ASSERT_EQ(0, a.rc);
    EXPECT_EQ(0, Report("mac", a, true));
    EXPECT_EQ(0, Report("mac", b, false));
    // The fixed-length key source reads 4-byte keys from offset 0, so this takes the first four
    // bytes of keys.bin, including the NUL and the quote.
    Got f = Take("fix");  // never reported: the station "dies" here
    ASSERT_EQ(0, f.rc);

    const std::string text = keytest::ReadFile(lic + "keys-journal.jsonl");
    // Five events are expected: two "taken" for the MACs, then "burned" for index 0 and "returned"
    // for index 1 from the two reports, then the unreported "fix" take.
    cofferkit::JournalScan scan = cofferkit::ScanJournal(text, true);
    EXPECT_EQ(0u, scan.bad);
    ASSERT_EQ(5u, scan.events.size()) << text;
    struct Want {
        const char* key;
        const char* event;
        std::string value, sha256;
        int index;
    } want[] = {
        {"mac", "taken", "02:a0:b1:00:30:00", "", 0},
        {"mac", "taken", "02:a0:b1:00:30:01", "", 1},
        {"mac", "burned", "02:a0:b1:00:30:00", "", 0},
        {"mac", "returned", "02:a0:b1:00:30:01", "", 1},
        {"fix", "taken", "", Sha256Hex(std::string("K\0\"1", 4)), 0},
    };
    for (std::size_t i = 0; i < 5; ++i) {
        const JournalEvent& e = scan.events[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(want[i].key, e.key);
        EXPECT_EQ(want[i].event, e.event);
        EXPECT_EQ(want[i].value, e.value);
        EXPECT_EQ(want[i].sha256, e.sha256);
        EXPECT_EQ(want[i].index, e.index);
        EXPECT_EQ(::getpid(), e.pid);
        // An ISO time with milliseconds and a trailing Z, such as the one used in the round-trip
        // test below, is 24 characters long.
        EXPECT_EQ(24u, e.time.size()) << e.time;
        EXPECT_EQ(std::string(e.key) == "mac" ? "SN \"01\"" : "", e.device);
    }
    // Only "fix" remains unreported, because each MAC "taken" is matched by its later "burned" or
    // "returned" line.
    ASSERT_EQ(1u, scan.unreported.size());
    EXPECT_EQ("fix", scan.unreported[0].key);

    // The next run names it and counts it; a report made later settles it.
    ASSERT_EQ(0, Restart({"mac", "fix"}));
    EXPECT_TRUE(HasLine("MSG[KEY]1 keys taken by an earlier run were never reported (" + lic + "keys-journal.jsonl)"));
    bool listed = false;
    for (const std::string& l : Lines())
        listed = listed || l.find("ERR[KEY]unreported key(fix) index 0 sha256:" + Sha256Hex(std::string("K\0\"1", 4))) == 0;
    EXPECT_TRUE(listed);
    // The returned MAC is taken again: its first "taken" was reported.
    EXPECT_EQ("02:a0:b1:00:30:01", TakeOk("mac"));
    ASSERT_EQ(0, Restart({"mac", "fix"}));
    EXPECT_TRUE(HasLine("MSG[KEY]1 keys taken by an earlier run were never reported (" + lic + "keys-journal.jsonl)"));
}

TEST_F(KeysTest, NoKeyLeavesWithoutItsJournalLine) {
    Cfg("[MacManager]\nmac = mac.ini\n");
    Lic("mac.ini", "[r]\nstart = 02:00:00:00:00:00\nend = 02:00:00:00:00:0f\n");
    // Every write to /dev/full fails for want of space.
    ASSERT_EQ(0, ::symlink("/dev/full", (lic + "keys-journal.jsonl").c_str()));
    ASSERT_EQ(0, Init({"mac"}));
    Got g = Take("mac");
    // The take fails because its journal line cannot be written to /dev/full.
    EXPECT_EQ(-1, g.rc);
    // The range 00 to 0f holds 16 MACs, and all 16 are still counted, so the refused take consumed
    // none.
    EXPECT_EQ(16, Key_GetKeyCount("mac"));
    EXPECT_EQ("0", Ini(lic + "mac.ini", "r", "used")) << "the refused key is free again on disk";
    ::unlink((lic + "keys-journal.jsonl").c_str());
    // A journal that cannot be opened stops Key_Init.
    keytest::MakeDir(lic + "keys-journal.jsonl");
    // A directory at the journal path cannot be opened for writing, so Init fails with -4 and
    // shows the message box checked below.
    EXPECT_EQ(-4, Restart({"mac"}));
    EXPECT_EQ("Create " + lic + "keys-journal.jsonl failed!", Boxes().back());
}

TEST(Journal, LinesReadBackAsWritten) {
    JournalEvent e;
    e.time = "2026-12-12T20:55:01.123Z";
    e.pid = 4711;
    e.host = "line\t3";
    e.key = "usid";
    e.index = -1;
    e.value = std::string("  A\"B\\C\x01\xff", 10);
    e.device = "SN,01";
    e.event = "returned";
    const std::string line = cofferkit::FormatJournalLine(e);
    // Escaping keeps the tab, quote, backslash, control and high bytes out of the raw text, so the
    // only newline is the one that ends the line.
    EXPECT_EQ(line.size() - 1, line.find('\n')) << "one line: " << line;
    JournalEvent back;
    ASSERT_TRUE(cofferkit::ParseJournalLine(line, &back)) << line;
    EXPECT_EQ(e.value, back.value);
    EXPECT_EQ(e.host, back.host);
    EXPECT_EQ(e.device, back.device);
    EXPECT_EQ(-1, back.index);
    EXPECT_EQ(4711, back.pid);
    // A torn line (power loss while writing) is no event.
    EXPECT_FALSE(cofferkit::ParseJournalLine(line.substr(0, line.size() / 2), &back));
    // A line carrying only key, value and an event name not used by the station is rejected as
    // well.
    EXPECT_FALSE(cofferkit::ParseJournalLine("{\"key\":\"mac\",\"value\":\"x\",\"event\":\"lost\"}", &back));
}
