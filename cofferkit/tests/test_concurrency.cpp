// 32 device threads take keys from one manager and report half of them
// failed, until the manager is used up. Run it under ThreadSanitizer too.
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "journal.h"
#include "key_fixture.h"

namespace {

struct Outcome {
    std::vector<std::string> burned;  // reported as success
    std::vector<std::string> failed;  // reported as failure
};

// Each thread fails every other key it gets; a key it failed goes back to
// the pool and must reach some device again.
std::vector<Outcome> Burn(const char* name, int threads) {
    // One Outcome slot per thread, sized before any thread starts so the vector never reallocates;
    // each thread writes only out[t], so the slots need no lock.
    std::vector<Outcome> out(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    // Atomic because every thread may increment it; it is read only after all threads are joined.
    std::atomic<int> errors{0};
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop variable changes; everything else is captured by
        // reference, which holds because all threads are joined below before out, errors and pool
        // go out of scope.
        pool.emplace_back([&, t] {
            Outcome& o = out[static_cast<std::size_t>(t)];
            for (int i = 0;; ++i) {
                char buf[64];
                KeyRecord* h = nullptr;
                // The 64-byte buffer holds any key used below: the 17-character MAC text, the
                // 5-character serial IDs and the 4-byte fixed-length keys.
                int rc = Key_GetKeyValue(name, &h, buf, sizeof(buf));
                if (rc != 0) {
                    // Nothing left that is not held by another device; keys
                    // those devices give back are picked up by them.
                    if (Key_GetKeyCount(name) == 0) break;
                    // Keys are still held by other threads and may come back, so this thread gives
                    // up its time slice and retries rather than stopping.
                    std::this_thread::yield();
                    continue;
                }
                // The key is copied out before Key_UpdateState, which receives &h; h is not read
                // after that call.
                std::string key(static_cast<char*>(h->data), static_cast<std::size_t>(h->length));
                // Alternates per thread and per round: thread 0 burns its 1st key and fails its
                // 2nd, while thread 1 fails its 1st, so both outcomes occur from the first round
                // on.
                bool ok = (t + i) % 2 == 0;
                (ok ? o.burned : o.failed).push_back(key);
                // Failures are only counted here and checked by EXPECT_EQ after the join.
                if (Key_UpdateState(name, &h, ok) != 0) ++errors;
            }
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(0, errors.load());
    return out;
}

void CheckOutcome(const std::vector<Outcome>& out, const std::set<std::string>& all) {
    // A multiset keeps duplicates, so a key burned twice makes it larger than the distinct set:
    // {A, A, B} has size 3 against 2.
    std::multiset<std::string> burned;
    std::set<std::string> failed;
    for (const Outcome& o : out) {
        burned.insert(o.burned.begin(), o.burned.end());
        failed.insert(o.failed.begin(), o.failed.end());
    }
    std::set<std::string> distinct(burned.begin(), burned.end());
    EXPECT_EQ(burned.size(), distinct.size()) << "a key was burned into two devices";
    EXPECT_EQ(all, distinct) << "every key is burned exactly once";
    EXPECT_FALSE(failed.empty());
    // A failed key went back to the pool, so it must also appear among the burned keys.
    for (const std::string& k : failed) EXPECT_TRUE(distinct.count(k)) << "failed key never came back: " << k;
}

}  // namespace

TEST_F(KeysTest, ThirtyTwoThreadsOnOneMacManager) {
    Cfg("[MacManager]\nmac = mac.ini\n");
    // r1 spans last byte 0x00..0x3f (64 addresses) and r2 spans 0x00..0x1f under 01 (32
    // addresses), 96 in all; the two loops below build the same 96 strings.
    Lic("mac.ini", "[r1]\nstart = 02:00:00:00:00:00\nend = 02:00:00:00:00:3f\n"
                   "[r2]\nstart = 02:00:00:00:01:00\nend = 02:00:00:00:01:1f\n");
    ASSERT_EQ(0, Init({"mac"}));
    std::set<std::string> all;
    char text[32];
    for (int i = 0; i < 0x40; ++i) {
        std::snprintf(text, sizeof(text), "02:00:00:00:00:%02x", i);
        all.insert(text);
    }
    for (int i = 0; i < 0x20; ++i) {
        std::snprintf(text, sizeof(text), "02:00:00:00:01:%02x", i);
        all.insert(text);
    }
    const std::vector<Outcome> out = Burn("mac", 32);
    CheckOutcome(out, all);
    EXPECT_EQ(0, Key_GetKeyCount("mac"));
    // An empty fragment means no returned key is left waiting to be handed out.
    EXPECT_EQ("", Ini(lic + "mac.ini", "fragment", "fragment"));
    // 32 threads appending at once: every event whole, each on its own line.
    std::size_t burned = 0, failed = 0;
    for (const Outcome& o : out) {
        burned += o.burned.size();
        failed += o.failed.size();
    }
    cofferkit::JournalScan scan = cofferkit::ScanJournal(keytest::ReadFile(lic + "keys-journal.jsonl"), true);
    EXPECT_EQ(0u, scan.bad);
    EXPECT_TRUE(scan.unreported.empty());
    std::map<std::string, std::size_t> events;
    for (const cofferkit::JournalEvent& e : scan.events) ++events[e.event];
    // Every hand-out writes one "taken" event, and each report writes exactly one "burned" or
    // "returned" event.
    EXPECT_EQ(burned + failed, events["taken"]);
    EXPECT_EQ(burned, events["burned"]);
    EXPECT_EQ(failed, events["returned"]);
    // The used counts equal the range sizes, 64 and 32, so both ranges were fully consumed.
    EXPECT_EQ("64", Ini(lic + "mac.ini", "r1", "used"));
    EXPECT_EQ("32", Ini(lic + "mac.ini", "r2", "used"));
}

TEST_F(KeysTest, ThirtyTwoThreadsOnOneUsidManager) {
    Cfg("[UsidManager]\nusid = usid.ini\n");
    // Parameter 1 gives 32 two-digit hex values and parameter 2 gives 1..3, so there are 96 IDs
    // such as "SN1f3", each exactly Size = 5 characters.
    Lic("usid.ini", "[Size]\nSize = 5\n[Group1]\nsn = SN<1><2>\nparam_1_format = %02x\nparam_1_start = 0\n"
                    "param_1_end = 0x1f\nparam_1_used = 0\nparam_2_format = %d\nparam_2_start = 1\n"
                    "param_2_end = 3\nparam_2_used = 0\n");
    ASSERT_EQ(0, Init({"usid"}));
    std::set<std::string> all;
    char text[32];
    for (int hi = 1; hi <= 3; ++hi)
        for (int lo = 0; lo < 0x20; ++lo) {
            std::snprintf(text, sizeof(text), "SN%02x%d", lo, hi);
            all.insert(text);
        }
    CheckOutcome(Burn("usid", 32), all);
    EXPECT_EQ(0, Key_GetKeyCount("usid"));
}

TEST_F(KeysTest, ThirtyTwoThreadsOnOneFixedLengthFile) {
    // "8,4" means an 8-byte head followed by 4-byte keys; the head is "HEADHEAD" and the keys are
    // "0000".."0095".
    Cfg("[FixLengthBinManager]\nk = keys.bin;8,4\n");
    std::string file = "HEADHEAD";
    std::set<std::string> all;
    char text[8];
    for (int i = 0; i < 96; ++i) {
        std::snprintf(text, sizeof(text), "%04d", i);
        file += text;
        all.insert(text);
    }
    Lic("keys.bin", file);
    ASSERT_EQ(0, Init({"k"}));
    CheckOutcome(Burn("k", 32), all);
    // current reaches 96, the number of keys in the file, with nothing left in fragment.
    EXPECT_EQ("96", Ini(lic + "keys.ini", "general", "current"));
    EXPECT_EQ("", Ini(lic + "keys.ini", "fragment", "fragment"));
}
