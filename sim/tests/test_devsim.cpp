// The simulator and libtsrfastboot's "sim:" transport, end to end: a real
// tsr-devsim process per test, driven through the library's entry table.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <sys/eventfd.h>
#include <unistd.h>

#include "devmodel.h"
#include "proto_client.h"
#include "sim_harness.h"
#include "tsr_simwire.h"

using fbtest::api;
using fbtest::Dev;
using simtest::SimProcess;

namespace {

// Closes the library handle on scope exit. h is nullptr when open refused the path, so tests
// assert on it before use.
struct Handle {
    explicit Handle(const std::string& path) : h(api()->open(path.c_str(), nullptr)) {}
    ~Handle() {
        if (h)
            api()->close(h);
    }
    void* h;
};

// The guid is compared as exactly 32 characters, without relying on a terminator. init must accept
// a zeroed parameter and nullptr, and must reject a first field of 9.
TEST(FastbootTable, IdentifiesItselfAndInitialises) {
    const FbusbApis* t = api();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t->guid, 32), "C6BA26E702CD430B96D5A5AD0B33A005");
    EXPECT_EQ(t->align, 64);
    EXPECT_GE(t->apiVersion, 1);
    UsbInitParam p{0, 0};
    EXPECT_EQ(t->init(&p), 0);
    EXPECT_EQ(t->init(nullptr), 0);
    UsbInitParam bad{9, 0};
    EXPECT_LT(t->init(&bad), 0);
}

TEST(FastbootTable, RefusesBadPathsAndHandles) {
    SimProcess sim({"--devices", "1"});
    ASSERT_TRUE(sim.ready());
    // Each path is malformed or names nothing on the bus: a missing scheme, a missing or odd hub
    // or port, trailing text, a directory without a simulator, or a device that is not plugged.
    std::vector<std::string> bad = {"", "1-1", "usb:", "usb:0-1", "usb:1-", "usb:1-1..2", "sim:",
                                    "sim:/nowhere/1-1", "sim:1-1", "sim:" + sim.dir() + "/9-9",
                                    "sim:" + sim.dir() + "/x", "sim:" + sim.dir() + "/1-1x"};
    for (const auto& p : bad)
        EXPECT_EQ(api()->open(p.c_str(), nullptr), nullptr) << p;
    EXPECT_EQ(api()->open(nullptr, nullptr), nullptr);
    int dummy = 0, n = 7;
    char buf[8];
    // n starts at 7 to show that a refused call still resets *transferred to 0. -2 is libusb's
    // invalid-parameter number.
    EXPECT_EQ(api()->control(&dummy, 0xC0, 1, 0, 0, buf, 8, 100, &n), -2); // not a handle
    EXPECT_EQ(n, 0);
    EXPECT_EQ(api()->close(&dummy), -2);

    void* h = api()->open(sim.path("1-1").c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(api()->control(h, 0xC0, 1, 0, 0, nullptr, 8, 100, &n), -2);  // no buffer
    EXPECT_EQ(api()->control(h, 0xC0, 1, 0, 0, buf, 70000, 100, &n), -2); // longer than a control transfer
    EXPECT_EQ(api()->bulkOut(h, buf, -1, 100, &n), -2);
    EXPECT_EQ(api()->close(h), 0);
    // Once closed, a handle is no longer recognised, so a second close and any later transfer get
    // -2.
    EXPECT_EQ(api()->close(h), -2); // closed twice
    EXPECT_EQ(api()->control(h, 0xC0, 1, 0, 0, buf, 8, 100, &n), -2);
}

/* The checksum as the protocol states it, one byte at a time: little-endian
 * 32-bit words, then the 1 to 3 trailing bytes as one little-endian value. */
uint32_t referenceSum(const uint8_t* p, size_t n) {
    // Byte i lands at bit 8*(i%4). For example, bytes 01 02 03 04 05 sum to 0x04030201 + 0x05.
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += uint32_t(p[i]) << (8 * (i % 4));
    return sum;
}

TEST(AddSum, PiecesSumAsTheWhole) {
    auto data = simtest::pattern(150, 3);
    const uint32_t whole = referenceSum(data.data(), data.size());
    // Every first split a is paired with a second split at a, a+1, a+5 or a+67 (skipped past 150).
    // Pieces of 0, 1, 5 and 67 bytes thus start at every alignment, and the three-piece feed must
    // match the one-pass reference.
    for (size_t a = 0; a <= data.size(); ++a)
        for (size_t b : {a, a + 1, a + 5, a + 67}) {
            if (b > data.size())
                continue;
            tsr::sim::AddSum s;
            s.feed(data.data(), a);
            s.feed(data.data() + a, b - a);
            s.feed(data.data() + b, data.size() - b);
            ASSERT_EQ(s.value(), whole) << "split at " << a << " and " << b;
        }
}

TEST(SimDevice, IdentifiesTypeStageAndSerial) {
    SimProcess sim({"--device", "1-1:dnl", "--device", "2-3:pinewick"});
    ASSERT_TRUE(sim.ready());
    // The serial is "SIM" followed by the hub and port as two digits each, so 2-3 gives SIM0203.
    struct { const char* dev; uint8_t type; const char* serial; } cases[] = {
        {"1-1", TSR_DP_TYPE_DNL, "SIM0101"}, {"2-3", TSR_DP_TYPE_PINEWICK, "SIM0203"}};
    for (auto& c : cases) {
        Handle h(sim.path(c.dev));
        ASSERT_NE(h.h, nullptr) << c.dev;
        Dev d(h.h);
        TsrDpIdentify id{};
        int got = 0;
        // The IDENTIFY record must fill exactly 64 bytes.
        ASSERT_EQ(d.ctrlIn(TSR_DP_IDENTIFY, &id, sizeof id, &got), 0);
        EXPECT_EQ(got, 64);
        EXPECT_EQ(std::string(id.magic, 4), "TSRD");
        EXPECT_EQ(id.version, TSR_DP_VERSION);
        EXPECT_EQ(id.type, c.type);
        EXPECT_EQ(id.stage, 1);
        EXPECT_STREQ(id.serial, c.serial);
        EXPECT_EQ(id.bootCount, 0u);
        EXPECT_EQ(id.maxChunk, TSR_DP_MAX_CHUNK);
        EXPECT_EQ(d.status(), TSR_DP_OK);
    }
}

TEST(SimDevice, StoresPartitionsAndKeysAndReadsThemBack) {
    SimProcess sim({"--devices", "1"});
    ASSERT_TRUE(sim.ready());
    Handle h(sim.path("1-1"));
    ASSERT_NE(h.h, nullptr);
    Dev d(h.h);
    // Odd size and chunk: words of the sum straddle chunk borders.
    auto boot = simtest::pattern((3 << 20) + 5, 1);
    // The image is 3145733 bytes sent in chunks of 1048579. That makes two full chunks and a last
    // one of 1048575 bytes; the second starts at an offset that is not a multiple of 4.
    EXPECT_EQ(d.writePartition("boot", boot, (1 << 20) + 3), TSR_DP_OK);
    auto empty = std::vector<uint8_t>();
    // An empty partition is written as begin and end with no chunk. The file must exist and be
    // empty, not "<missing>".
    EXPECT_EQ(d.writePartition("misc", empty, 4096), TSR_DP_OK);
    auto key = simtest::pattern(37, 2);
    EXPECT_EQ(d.writeKey("mac", key), TSR_DP_OK);

    EXPECT_TRUE(simtest::fileHolds(sim.storeFile("1-1", "part", "boot"), boot));
    EXPECT_EQ(simtest::readFile(sim.storeFile("1-1", "part", "misc")), "");
    EXPECT_TRUE(simtest::fileHolds(sim.storeFile("1-1", "key", "mac"), key));

    std::vector<uint8_t> back;
    // 70001 bytes is more than one control transfer can carry (at most 65535), so the data has to
    // come back over bulk in pieces.
    EXPECT_EQ(d.read("boot", 0, 1000, 70001, &back), TSR_DP_OK);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), boot.begin() + 1000));
    EXPECT_EQ(d.read("mac", 1, 0, uint32_t(key.size()), &back), TSR_DP_OK);
    EXPECT_EQ(back, key);
    // A rewrite replaces the partition as a whole.
    auto shorter = simtest::pattern(10, 3);
    // Chunks of 4, 4 and 2 bytes. Afterwards the file holds only these 10 bytes, with nothing left
    // of the longer image.
    EXPECT_EQ(d.writePartition("boot", shorter, 4), TSR_DP_OK);
    EXPECT_TRUE(simtest::fileHolds(sim.storeFile("1-1", "part", "boot"), shorter));
}

TEST(SimDevice, RejectsMisuseWithTheDocumentedCodes) {
    SimProcess sim({"--devices", "1"});
    ASSERT_TRUE(sim.ready());
    Handle h(sim.path("1-1"));
    ASSERT_NE(h.h, nullptr);
    Dev d(h.h);
    auto data = simtest::pattern(128, 4); // partition "sys" takes the first 64
    TsrDpStatus st{};

    // Without WRITE_BEGIN the chunk record is refused and its bulk data stalls (-9, libusb's pipe
    // error). The status fetched next tells why.
    EXPECT_EQ(d.chunk(0, data.data(), 64), -9) << "bulk data nobody asked for stalls";
    EXPECT_EQ(d.status(), TSR_DP_BAD_STATE) << "chunk without WRITE_BEGIN";
    EXPECT_EQ(d.end(), TSR_DP_BAD_STATE);
    EXPECT_EQ(d.begin("bad/name", 64), TSR_DP_BAD_REQUEST);
    EXPECT_EQ(d.begin("", 64), TSR_DP_BAD_REQUEST);
    EXPECT_EQ(d.begin("..", 64), TSR_DP_BAD_REQUEST);
    EXPECT_EQ(d.begin("sys", 64), TSR_DP_OK);
    // The host sum is one too high. The status still reports the device's own sum over the 32
    // bytes.
    EXPECT_EQ(d.chunk(0, data.data(), 32, &st, 1), TSR_DP_BAD_CHECKSUM) << "host and device sums differ";
    EXPECT_EQ(st.sum, tsr::sim::addSum(data.data(), 32));
    // The chunk refused for its checksum did not advance the write position, which is still 0.
    // Offset 16 is therefore out of range.
    EXPECT_EQ(d.chunk(16, data.data(), 16), -9) << "refused chunk: its data stalls";
    EXPECT_EQ(d.status(), TSR_DP_OUT_OF_RANGE) << "not at the next offset";
    EXPECT_EQ(d.chunk(0, data.data(), 32), TSR_DP_OK) << "a refused chunk can be sent again";
    // count reports the bytes accepted so far: 32 of the 64 declared. END answers INCOMPLETE and
    // leaves the write open, so the chunk at 32 is still taken afterwards.
    EXPECT_EQ(d.end(&st), TSR_DP_INCOMPLETE);
    EXPECT_EQ(st.count, 32u);
    // 32 + 40 = 72 bytes would pass the declared 64.
    EXPECT_EQ(d.chunk(32, data.data() + 32, 40), -9);
    EXPECT_EQ(d.status(), TSR_DP_OUT_OF_RANGE) << "past the declared size";
    EXPECT_EQ(d.chunk(32, data.data() + 32, 32), TSR_DP_OK);
    EXPECT_EQ(d.end(), TSR_DP_OK);

    std::vector<uint8_t> back;
    EXPECT_EQ(d.read("nothing", 0, 0, 4, &back), TSR_DP_NOT_FOUND);
    // 60 + 8 = 68 bytes runs past the end of the 64-byte partition.
    EXPECT_EQ(d.read("sys", 0, 60, 8, &back), TSR_DP_OUT_OF_RANGE);
    EXPECT_EQ(d.read("mac", 1, 0, 4, &back), TSR_DP_NOT_FOUND);
    // A key with a wrong sum is refused and no key file is created.
    EXPECT_EQ(d.writeKey("mac", data, 5), TSR_DP_BAD_CHECKSUM);
    EXPECT_EQ(simtest::readFile(sim.storeFile("1-1", "key", "mac")), "<missing>");

    char buf[64];
    int got = 0;
    // Each misuse below stalls with -9, and the final identify shows the device still answers
    // afterwards.
    EXPECT_EQ(d.bulkIn(buf, sizeof buf, &got), -9) << "no read pending";
    EXPECT_EQ(d.ctrlOut(0x7F, 0, nullptr, 0), -9) << "unknown request";
    EXPECT_EQ(d.ctrlOut(TSR_DP_WRITE_BEGIN, 0, buf, 12), -9) << "wrong record length";
    EXPECT_EQ(d.ctrlIn(TSR_DP_IDENTIFY, buf, 10), -9) << "IN buffer shorter than the record";
    EXPECT_EQ(d.identify(reinterpret_cast<TsrDpIdentify*>(buf)), 0) << "the device goes on after stalls";
}

TEST(SimDevice, ErasesOnePartitionOrAll) {
    SimProcess sim({"--devices", "1"});
    ASSERT_TRUE(sim.ready());
    Handle h(sim.path("1-1"));
    ASSERT_NE(h.h, nullptr);
    Dev d(h.h);
    auto data = simtest::pattern(100, 5);
    for (const char* p : {"a", "b", "c"})
        ASSERT_EQ(d.writePartition(p, data, 64), TSR_DP_OK);
    ASSERT_EQ(d.writeKey("k", data), TSR_DP_OK);
    TsrDpName n{};
    strcpy(n.name, "b");
    // The TsrDpName record names the single partition to erase.
    EXPECT_EQ(d.command(TSR_DP_ERASE, 0, &n, sizeof n), TSR_DP_OK);
    EXPECT_EQ(simtest::readFile(sim.storeFile("1-1", "part", "b")), "<missing>");
    EXPECT_NE(simtest::readFile(sim.storeFile("1-1", "part", "a")), "<missing>");
    // Value 1 with no record erases every partition; keys are kept.
    EXPECT_EQ(d.command(TSR_DP_ERASE, 1, nullptr, 0), TSR_DP_OK);
    EXPECT_EQ(simtest::readFile(sim.storeFile("1-1", "part", "a")), "<missing>");
    EXPECT_EQ(simtest::readFile(sim.storeFile("1-1", "part", "c")), "<missing>");
    EXPECT_NE(simtest::readFile(sim.storeFile("1-1", "key", "k")), "<missing>") << "keys survive a flash erase";
}

TEST(SimDevice, EightDevicesBurnInParallel) {
    SimProcess sim({"--devices", "8"});
    ASSERT_TRUE(sim.ready());
    // Eight devices are expected on hubs 1 and 2, ports 1 to 4 each.
    const char* names[8] = {"1-1", "1-2", "1-3", "1-4", "2-1", "2-2", "2-3", "2-4"};
    std::vector<std::vector<uint8_t>> images(8);
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // Sizes differ by 4099 bytes per device and seeds differ, so data crossing between devices
        // would show up in the file contents.
        images[i] = simtest::pattern((2 << 20) + size_t(i) * 4099, uint32_t(10 + i));
        // Each thread opens its own handle. Sessions are independent, so no lock is shared. A
        // failed open or write just leaves the thread out of ok.
        threads.emplace_back([&, i] {
            Handle h(sim.path(names[i]));
            if (!h.h)
                return;
            Dev d(h.h);
            bool good = d.writePartition("system", images[i], 256 << 10) == TSR_DP_OK &&
                        d.writeKey("serial", std::vector<uint8_t>(images[i].begin(), images[i].begin() + 16)) == TSR_DP_OK;
            if (good)
                ++ok;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok.load(), 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(simtest::fileHolds(sim.storeFile(names[i], "part", "system"), images[i])) << names[i];
        EXPECT_EQ(simtest::readFile(sim.storeFile(names[i], "key", "serial")),
                  std::string(images[i].begin(), images[i].begin() + 16)) << names[i];
    }
}

TEST(SimFaults, DropMidTransferFailsThatDeviceOnly) {
    SimProcess sim({"--devices", "2"});
    ASSERT_TRUE(sim.ready());
    Handle a(sim.path("1-1")), b(sim.path("1-2"));
    ASSERT_NE(a.h, nullptr);
    ASSERT_NE(b.h, nullptr);
    Dev da(a.h), db(b.h);
    // Arms a drop fault on 1-1 only, with argument 100000. The 1 MiB bulk that follows must end
    // with -4, libusb's no-device number.
    ASSERT_EQ(sim.ctl("fault 1-1 drop 100000"), "OK");
    auto data = simtest::pattern(1 << 20, 6);
    ASSERT_EQ(da.begin("system", data.size()), TSR_DP_OK);
    // The chunk record is sent by hand so that the bulk transfer's own result can be checked
    // before any status.
    TsrDpChunk ch{0, uint32_t(data.size()), tsr::sim::addSum(data.data(), data.size())};
    ASSERT_EQ(da.ctrlOut(TSR_DP_WRITE_CHUNK, 0, &ch, sizeof ch), 0);
    int sent = 0;
    EXPECT_EQ(da.bulkOut(data.data(), data.size(), &sent), -4);
    // Once the device has left, every call on the old handle gets -4. The partition never appears
    // because WRITE_END was never reached.
    EXPECT_EQ(da.status(), -4) << "a handle of a device that left stays dead";
    EXPECT_FALSE(sim.present("1-1"));
    EXPECT_EQ(simtest::readFile(sim.storeFile("1-1", "part", "system")), "<missing>");
    EXPECT_EQ(db.writePartition("system", data, 1 << 18), TSR_DP_OK) << "the other device goes on";

    ASSERT_EQ(sim.ctl("plug 1-1"), "OK");
    Handle again(sim.path("1-1"));
    ASSERT_NE(again.h, nullptr);
    Dev dr(again.h);
    TsrDpIdentify id{};
    ASSERT_EQ(dr.identify(&id), 0);
    // The replugged device counts one boot. The full write that follows succeeds, showing the drop
    // fault was used up.
    EXPECT_EQ(id.bootCount, 1u);
    EXPECT_EQ(dr.writePartition("system", data, 1 << 18), TSR_DP_OK) << "a drop fires once";
}

TEST(SimFaults, StallTimeoutBadChecksumAndSlowReplies) {
    SimProcess sim({"--devices", "1"});
    ASSERT_TRUE(sim.ready());
    Handle h(sim.path("1-1"));
    ASSERT_NE(h.h, nullptr);
    // Each transfer through this Dev is limited to 300 ms.
    Dev d(h.h, 300);
    TsrDpIdentify id{};

    ASSERT_EQ(sim.ctl("fault 1-1 stall control"), "OK");
    // The armed stall fails the next control transfer once, with -9.
    EXPECT_EQ(d.identify(&id), -9);
    EXPECT_EQ(d.identify(&id), 0) << "a stall fires once";

    ASSERT_EQ(sim.ctl("fault 1-1 timeout bulk-out"), "OK");
    auto data = simtest::pattern(4096, 7);
    ASSERT_EQ(d.begin("p", data.size()), TSR_DP_OK);
    auto t0 = std::chrono::steady_clock::now();
    TsrDpStatus st{};
    // With the bulk-out muted, the call ends by its own 300 ms timeout with -7 (libusb's timeout
    // number). It must take at least about 250 ms and well under 3 s.
    EXPECT_EQ(d.chunk(0, data.data(), 4096, &st), -7);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 3000);
    // The handle recovers; the muted chunk never reached the device.
    EXPECT_EQ(d.status(&st), TSR_DP_BUSY);
    EXPECT_EQ(st.count, 0u);
    EXPECT_EQ(d.chunk(0, data.data(), 4096), TSR_DP_OK);

    ASSERT_EQ(d.begin("q", data.size()), TSR_DP_OK);
    ASSERT_EQ(sim.ctl("fault 1-1 badsum"), "OK");
    // The badsum fault spoils one chunk's checksum; resending the same chunk succeeds.
    EXPECT_EQ(d.chunk(0, data.data(), 4096), TSR_DP_BAD_CHECKSUM);
    EXPECT_EQ(d.chunk(0, data.data(), 4096), TSR_DP_OK);
    EXPECT_EQ(d.end(), TSR_DP_OK);

    ASSERT_EQ(sim.ctl("fault 1-1 slow 600"), "OK");
    EXPECT_EQ(d.identify(&id), -7) << "reply later than the 300 ms timeout";
    ASSERT_EQ(sim.ctl("fault 1-1 clear"), "OK");
    // Identify is retried for up to 3 s rather than expected to succeed on the first try after the
    // clear.
    EXPECT_TRUE(simtest::waitFor([&] { return d.identify(&id) == 0; }, 3000));

    // An unknown fault, an absent device, a non-numeric argument and an unknown endpoint must each
    // be answered with ERR.
    for (const char* bad : {"fault 1-1 explode", "fault 9-9 stall", "fault 1-1 drop x", "fault 1-1 stall sideways"})
        EXPECT_EQ(sim.ctl(bad).compare(0, 3, "ERR"), 0) << bad;
}

// A connection keeps the timeout it last armed while calls follow with about
// the same one; a call with another timeout is still bounded by its own.
TEST(SimFaults, EachCallKeepsItsOwnTimeout) {
    SimProcess sim({"--devices", "1"});
    ASSERT_TRUE(sim.ready());
    Handle h(sim.path("1-1"));
    ASSERT_NE(h.h, nullptr);
    // Two Dev objects share one handle, so one Session, with different timeouts. This checks that
    // the Session's cached socket timeouts (armedSend_, armedRecv_) never impose one call's limit
    // on another.
    Dev patient(h.h, 20000), hasty(h.h, 300);
    TsrDpIdentify id{};
    ASSERT_EQ(patient.identify(&id), 0);

    // Short after long: the reply that never comes ends the call in time.
    ASSERT_EQ(sim.ctl("fault 1-1 slow 2500"), "OK");
    auto t0 = std::chrono::steady_clock::now();
    // This 300 ms call follows one made with 20 s, so it must re-arm a shorter timeout.
    EXPECT_EQ(hasty.identify(&id), -7);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 2000) << "the 300 ms call waited for the 20 s one's timeout";
    ASSERT_EQ(sim.ctl("fault 1-1 clear"), "OK");
    // 6 s leaves room for replies still held by the 2500 ms delay.
    EXPECT_TRUE(simtest::waitFor([&] { return hasty.identify(&id) == 0; }, 6000));

    // Long after short: a reply later than the short timeout still arrives.
    ASSERT_EQ(sim.ctl("fault 1-1 slow 800"), "OK");
    // 800 ms is longer than hasty's 300 ms but well inside patient's 20 s.
    EXPECT_EQ(patient.identify(&id), 0) << "the 20 s call gave up at the 300 ms one's timeout";
}

TEST(SimBus, PlugAndUnplugWhileRunning) {
    SimProcess sim({"--devices", "2"});
    ASSERT_TRUE(sim.ready());
    Handle h(sim.path("1-2"));
    ASSERT_NE(h.h, nullptr);
    Dev d(h.h);
    ASSERT_EQ(sim.ctl("unplug 1-2"), "OK");
    TsrDpIdentify id{};
    // After an unplug, the open handle gets -4 and the device drops off the list while 1-1 stays.
    EXPECT_EQ(d.identify(&id), -4);
    EXPECT_FALSE(sim.present("1-2"));
    EXPECT_TRUE(sim.present("1-1"));
    // Opening an absent device is refused, and unplugging it again is an error.
    EXPECT_EQ(api()->open(sim.path("1-2").c_str(), nullptr), nullptr);
    EXPECT_EQ(sim.ctl("unplug 1-2").compare(0, 3, "ERR"), 0);

    ASSERT_EQ(sim.ctl("plug 3-7 pinewick"), "OK");
    ASSERT_EQ(sim.ctl("plug 1-2"), "OK");
    EXPECT_EQ(sim.ctl("plug 1-2").compare(0, 3, "ERR"), 0) << "already present";
    // Plugging a present port fails whatever type is given.
    EXPECT_EQ(sim.ctl("plug 1-2 pinewick").compare(0, 3, "ERR"), 0);
    EXPECT_EQ(sim.ctl("plug x"), "ERR bad device name");
    std::vector<std::string> lines;
    ASSERT_EQ(sim.ctl("list", &lines), "OK");
    ASSERT_EQ(lines.size(), 3u);
    char vid[8];
    snprintf(vid, sizeof vid, "%04x", simtest::kVendor);
    // Lines are expected in hub then port order. Ports plugged without a type are dnl with pid
    // c004, pinewick has c003, and all start in stage 1.
    EXPECT_EQ(lines[0], "1-1 dnl " + std::string(vid) + ":c004 1 SIM0101");
    EXPECT_EQ(lines[1], "1-2 dnl " + std::string(vid) + ":c004 1 SIM0102");
    EXPECT_EQ(lines[2], "3-7 pinewick " + std::string(vid) + ":c003 1 SIM0307");
    Handle again(sim.path("1-2"));
    ASSERT_NE(again.h, nullptr);
    EXPECT_EQ(Dev(again.h).identify(&id), 0);
    // The old Session was marked gone, so it stays dead even though 1-2 is back.
    EXPECT_EQ(d.identify(&id), -4) << "the old handle does not reach the new arrival";
}

/* A watcher that stops must not sit out the rest of its wait: the wake
 * descriptor ends even a wait without a limit, and stays set. */
TEST(SimWatch, AWakeEndsTheWaitAndStaysSet) {
    SimProcess sim({"--devices", "1"});
    ASSERT_TRUE(sim.ready());
    // The watch first reports each present device as an add line.
    auto watch = tsr::sim::Watch::open(sim.dir());
    ASSERT_NE(watch, nullptr);
    std::string line;
    ASSERT_EQ(watch->readLine(&line, 3000), 1);
    EXPECT_EQ(line, "add 1-1 dnl");

    // After one write the eventfd stays readable, since readLine only polls it and never reads.
    int wake = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    auto waiting = std::async(std::launch::async, [&] {
        std::string l;
        return watch->readLine(&l, -1, wake);
    });
    uint64_t one = 1;
    ASSERT_EQ(write(wake, &one, sizeof one), ssize_t(sizeof one));
    // If the wait hangs, quitting the simulator ends the connection so get() cannot block forever.
    if (waiting.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        sim.ctl("quit"); // ends the connection, so that the wait returns
        ADD_FAILURE() << "the wake did not end the wait";
    }
    EXPECT_EQ(waiting.get(), 0);
    // A second wait that also ends at once shows the first did not consume the wake.
    auto again = std::async(std::launch::async, [&] {
        std::string l;
        return watch->readLine(&l, -1, wake);
    });
    if (again.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        sim.ctl("quit");
        ADD_FAILURE() << "the wake was consumed";
    }
    EXPECT_EQ(again.get(), 0);

    // Events still arrive to a reader that does not pass the wake.
    ASSERT_EQ(sim.ctl("plug 2-1"), "OK");
    // Without a wake descriptor, the next line is the new arrival.
    ASSERT_EQ(watch->readLine(&line, 3000), 1);
    EXPECT_EQ(line, "add 2-1 dnl");
    close(wake);
}

TEST(SimBus, SecondStageLeavesAndReturnsOnTheSamePort) {
    SimProcess sim({"--devices", "1"});
    ASSERT_TRUE(sim.ready());
    Handle h(sim.path("1-1"));
    ASSERT_NE(h.h, nullptr);
    Dev d(h.h);
    auto data = simtest::pattern(5000, 8);
    ASSERT_EQ(d.writePartition("uboot", data, 4096), TSR_DP_OK);
    auto t0 = std::chrono::steady_clock::now();
    // Value 400 is passed with SECOND_STAGE. The device must leave at once and be back no sooner
    // than about 350 ms later.
    ASSERT_EQ(d.ctrlOut(TSR_DP_SECOND_STAGE, 400, nullptr, 0), 0);
    TsrDpIdentify id{};
    EXPECT_EQ(d.identify(&id), -4);
    EXPECT_FALSE(sim.present("1-1"));
    ASSERT_TRUE(simtest::waitFor([&] { return sim.present("1-1"); }, 5000));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 350);

    Handle back(sim.path("1-1"));
    ASSERT_NE(back.h, nullptr);
    Dev d2(back.h);
    ASSERT_EQ(d2.identify(&id), 0);
    // The device returns in stage 2 with one boot, the same serial and the partition written in
    // stage 1.
    EXPECT_EQ(id.stage, 2);
    EXPECT_EQ(id.bootCount, 1u);
    EXPECT_STREQ(id.serial, "SIM0101");
    std::vector<uint8_t> stored;
    EXPECT_EQ(d2.read("uboot", 0, 0, uint32_t(data.size()), &stored), TSR_DP_OK);
    EXPECT_EQ(stored, data);
    EXPECT_EQ(d.identify(&id), -4);

    // RESET leaves for good; a replug starts again in the first stage.
    ASSERT_EQ(d2.ctrlOut(TSR_DP_RESET, 0, nullptr, 0), 0);
    ASSERT_TRUE(simtest::waitFor([&] { return !sim.present("1-1"); }, 2000));
    EXPECT_FALSE(simtest::waitFor([&] { return sim.present("1-1"); }, 700)) << "a reset device stays away";
    ASSERT_EQ(sim.ctl("plug 1-1"), "OK");
    Handle third(sim.path("1-1"));
    ASSERT_NE(third.h, nullptr);
    ASSERT_EQ(Dev(third.h).identify(&id), 0);
    EXPECT_EQ(id.stage, 1);
    EXPECT_EQ(id.bootCount, 2u);
}

TEST(SimBus, UnplugDuringSecondStageKeepsTheDeviceAway) {
    SimProcess sim({"--devices", "1"});
    ASSERT_TRUE(sim.ready());
    Handle h(sim.path("1-1"));
    ASSERT_NE(h.h, nullptr);
    // Value 300 is passed with SECOND_STAGE. The device is then plugged and unplugged by hand
    // while away, and it must not reappear within the 800 ms that follow.
    ASSERT_EQ(Dev(h.h).ctrlOut(TSR_DP_SECOND_STAGE, 300, nullptr, 0), 0);
    ASSERT_TRUE(simtest::waitFor([&] { return !sim.present("1-1"); }, 2000));
    ASSERT_EQ(sim.ctl("plug 1-1"), "OK");
    ASSERT_EQ(sim.ctl("unplug 1-1"), "OK");
    EXPECT_FALSE(simtest::waitFor([&] { return sim.present("1-1"); }, 800)) << "a stale return timer must not replug";
}

} // namespace
