// The libusb paths of libTsrDevManage and libtsrfastboot against emulated USB
// devices (umockdev): real libusb enumerates an emulated sysfs and sends its
// URBs to a usbfs model that runs the reference protocol's device model.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "proto_client.h"
#include "sim_harness.h"
#include "tsr/dev_manage.h"
#include "usbbed.h"

using fbtest::api;
using fbtest::Dev;
using tsr::usbemu::UsbBed;

namespace {

const TsrGuid kGuid{0xF72FE0D4, 0xCBCB, 0x407D, {0x88, 0x14, 0x9E, 0xD6, 0x73, 0xD0, 0xDD, 0x6B}};
const std::string kDnlId = simtest::hardwareId(simtest::kVendor, 0xC004);
const std::string kPinewickId = simtest::hardwareId(simtest::kVendor, 0xC003);
const char* kDnl = kDnlId.c_str();
const char* kPinewick = kPinewickId.c_str();
// The vendor ID given to every emulated burn device below.
constexpr uint16_t kVid = simtest::kVendor;

// Unlike the simulator test's Scan, this one does not prefill the records; lines() formats only
// the first count of them.
struct Scan {
    std::vector<UsbDeviceInfo> rec = std::vector<UsbDeviceInfo>(TSR_SCAN_MAX);
    UsbDeviceInfo* ptr[TSR_SCAN_MAX];
    int count = -1;
    explicit Scan(const char* filter) {
        for (int i = 0; i < TSR_SCAN_MAX; ++i)
            ptr[i] = &rec[i];
        ScanUSBDevice(filter, kGuid, ptr, &count);
    }
    std::string line(int i) const {
        return std::string(rec[i].devicePath) + " Hub" + std::to_string(rec[i].hub) + "-" +
               std::to_string(rec[i].port) + " " + rec[i].location;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> v;
        for (int i = 0; i < count; ++i)
            v.push_back(line(i));
        return v;
    }
};

/* Each test keeps its testbed (and whatever umockdev leaves behind) in a
 * directory of its own. */
struct PrivateTmp {
    simtest::TempDir dir;
    PrivateTmp() { setenv("TMPDIR", dir.path().c_str(), 1); }
};

class Usb : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bed.mocked()) << "run under umockdev's preload (LD_PRELOAD=libumockdev-preload.so.0)";
        // Passes no simulator directory, so scans in these tests go through libusb to the emulated
        // devices.
        TsrDevSetSimulator(nullptr);
        ASSERT_NE(api(), nullptr);
    }
    /* Two buses: on bus 1 a hub on port 1 with burn devices on its ports 1,
     * 3 (pinewick) and 4, a burn device straight on root port 2 and a device
     * of another vendor on root port 3; on bus 2 a hub on port 3 with a burn
     * device on its port 2. */
    void buildTopology() {
        // The arguments are bus, port chain and device number; an empty chain is the root hub.
        ASSERT_TRUE(bed.addHub(1, "", 1));
        ASSERT_TRUE(bed.addHub(1, "1", 2));
        ASSERT_TRUE(bed.addDevice(1, "1.1", 3, kVid, 0xC004, model("a")));
        ASSERT_TRUE(bed.addDevice(1, "1.3", 4, kVid, 0xC003, model("p", TSR_DP_TYPE_PINEWICK)));
        ASSERT_TRUE(bed.addDevice(1, "1.4", 5, kVid, 0xC004, model("b")));
        ASSERT_TRUE(bed.addDevice(1, "2", 6, kVid, 0xC004, model("c")));
        ASSERT_TRUE(bed.addDevice(1, "3", 7, simtest::kOtherVendor, 0xC004, model("foreign")));
        ASSERT_TRUE(bed.addHub(2, "", 1));
        ASSERT_TRUE(bed.addHub(2, "3", 2));
        ASSERT_TRUE(bed.addDevice(2, "3.2", 3, kVid, 0xC004, model("d")));
    }
    // Keeps each model by name, so a test can plug the same model back in after a removal or
    // inspect its state under its mutex.
    std::shared_ptr<tsr::usbemu::ModelBox> model(const std::string& name, uint8_t type = TSR_DP_TYPE_DNL) {
        auto m = bed.makeModel(type, name);
        models[name] = m;
        return m;
    }

    PrivateTmp tmp;
    UsbBed bed{tmp.dir.path() + "/store"};
    std::map<std::string, std::shared_ptr<tsr::usbemu::ModelBox>> models;
};

TEST_F(Usb, ScanNamesDevicesByHubAndPort) {
    buildTopology();
    // The dnl device on root port 2 of bus 1 sits on hub number 2, giving "Hub2-2".
    Scan s(kDnl);
    // Hubs numbered by their place on the buses: hub 1-1 first, then the
    // root hub of bus 1, then hub 2-3.
    EXPECT_EQ(s.lines(), (std::vector<std::string>{
                             "usb:1-1.1 Hub1-1 Port_#0001.Hub_#0001",
                             "usb:1-1.4 Hub1-4 Port_#0004.Hub_#0001",
                             "usb:1-2 Hub2-2 Port_#0002.Hub_#0002",
                             "usb:2-3.2 Hub3-2 Port_#0002.Hub_#0003",
                         }));
    Scan p(kPinewick);
    EXPECT_EQ(p.lines(), std::vector<std::string>{"usb:1-1.3 Hub1-3 Port_#0003.Hub_#0001"});
}

TEST_F(Usb, HubNumbersStayWhileDevicesComeAndGo) {
    buildTopology();
    ASSERT_EQ(Scan(kDnl).count, 4);
    // The hub 1-1 loses all its devices; a new hub appears on bus 2 first.
    bed.remove(1, "1.1");
    bed.remove(1, "1.4");
    // The new hub gets number 4 even though hub 1-1 is now empty; existing numbers are kept.
    ASSERT_TRUE(bed.addHub(2, "1", 4));
    ASSERT_TRUE(bed.addDevice(2, "1.3", 5, kVid, 0xC004, model("e")));
    // Removals and additions reach the scan asynchronously, so the test polls until the count
    // settles.
    ASSERT_TRUE(simtest::waitFor([] { return Scan(kDnl).count == 3; }, 5000));
    EXPECT_EQ(Scan(kDnl).lines(), (std::vector<std::string>{
                                      "usb:1-2 Hub2-2 Port_#0002.Hub_#0002",
                                      "usb:2-3.2 Hub3-2 Port_#0002.Hub_#0003",
                                      "usb:2-1.3 Hub4-3 Port_#0003.Hub_#0004",
                                  }));
    // Back on its port under a new device number: the same id.
    ASSERT_TRUE(bed.addDevice(1, "1.4", 9, kVid, 0xC004, models["b"]));
    ASSERT_TRUE(simtest::waitFor([] { return Scan(kDnl).count == 4; }, 5000));
    EXPECT_EQ(Scan(kDnl).line(0), "usb:1-1.4 Hub1-4 Port_#0004.Hub_#0001");
}

TEST_F(Usb, TransportSpeaksTheProtocolThroughUsbfs) {
    buildTopology();
    EXPECT_EQ(api()->init(nullptr), 0);
    EXPECT_EQ(api()->open("usb:1-1.2", nullptr), nullptr) << "empty port";
    EXPECT_EQ(api()->open("usb:3-1", nullptr), nullptr) << "no such bus";
    // Whatever else sits on a port is not claimed: another vendor's device,
    // and one of the build's vendor with a product that is not a burn mode.
    ASSERT_TRUE(bed.addDevice(2, "3.4", 4, kVid, 0x0001, model("keyboard")));
    EXPECT_EQ(api()->open("usb:1-3", nullptr), nullptr) << "another vendor";
    EXPECT_EQ(api()->open("usb:2-3.4", nullptr), nullptr) << "another product";
    void* h = api()->open("usb:1-1.4", nullptr);
    ASSERT_NE(h, nullptr);
    Dev d(h, 3000);
    TsrDpIdentify id{};
    ASSERT_EQ(d.identify(&id), 0);
    EXPECT_EQ(std::string(id.magic, 4), "TSRD");
    EXPECT_STREQ(id.serial, "UMDb");

    // An image of 262147 bytes.
    auto image = simtest::pattern((256 << 10) + 3, 21);
    EXPECT_EQ(d.writePartition("boot", image, 100000), TSR_DP_OK);
    auto key = simtest::pattern(20, 22);
    EXPECT_EQ(d.writeKey("mac", key), TSR_DP_OK);
    EXPECT_TRUE(simtest::fileHolds(bed.storeFile("b", "part", "boot"), image));
    EXPECT_TRUE(simtest::fileHolds(bed.storeFile("b", "key", "mac"), key));
    std::vector<uint8_t> back;
    EXPECT_EQ(d.read("boot", 0, 5, 70000, &back), TSR_DP_OK);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), image.begin() + 5));

    // Stalls come back as libusb's pipe error, and the device goes on.
    EXPECT_EQ(d.ctrlOut(0x7F, 0, nullptr, 0), -9);
    char buf[16];
    int got = -1;
    EXPECT_EQ(d.bulkIn(buf, sizeof buf, &got), -9);
    EXPECT_EQ(d.identify(&id), 0);

    // Bus 1 device number 5 is device "b" at 1-1.4, the one opened above; its URB counters show
    // the transfers went through usbfs.
    tsr::usbemu::NodeModel* node = bed.node(1, 5);
    ASSERT_NE(node, nullptr);
    EXPECT_GE(node->urbs(USBDEVFS_URB_TYPE_BULK), 6);
    EXPECT_GE(node->urbs(USBDEVFS_URB_TYPE_CONTROL), 10);
    EXPECT_EQ(api()->close(h), 0);
}

TEST_F(Usb, TwoDevicesInParallel) {
    buildTopology();
    auto a = simtest::pattern(200000, 31), b = simtest::pattern(150001, 32);
    // Starting at -100 makes a thread that never assigned its result show up as a failure.
    int ra = -100, rb = -100;
    std::thread ta([&] {
        void* h = api()->open("usb:1-1.1", nullptr);
        ra = h ? Dev(h).writePartition("sys", a, 65536) : -100;
        if (h)
            api()->close(h);
    });
    std::thread tb([&] {
        void* h = api()->open("usb:2-3.2", nullptr);
        rb = h ? Dev(h).writePartition("sys", b, 50000) : -100;
        if (h)
            api()->close(h);
    });
    ta.join();
    tb.join();
    EXPECT_EQ(ra, TSR_DP_OK);
    EXPECT_EQ(rb, TSR_DP_OK);
    EXPECT_TRUE(simtest::fileHolds(bed.storeFile("a", "part", "sys"), a));
    EXPECT_TRUE(simtest::fileHolds(bed.storeFile("d", "part", "sys"), b));
}

TEST_F(Usb, UnpluggedDeviceFailsWithNoDevice) {
    buildTopology();
    void* h = api()->open("usb:1-2", nullptr);
    ASSERT_NE(h, nullptr);
    Dev d(h, 2000);
    TsrDpIdentify id{};
    ASSERT_EQ(d.identify(&id), 0);
    bed.remove(1, "2");
    // After removal the open handle gets LIBUSB_ERROR_NO_DEVICE, and a new open of the port fails.
    EXPECT_EQ(d.identify(&id), -4);
    EXPECT_EQ(api()->close(h), 0);
    EXPECT_EQ(api()->open("usb:1-2", nullptr), nullptr);
}

// Unlike the simulator test's Events, this one keeps every event and waitFor searches without
// consuming, so count() is the total seen so far.
class Events {
public:
    static void callback(int event, const char* path, void* ctx) {
        auto* self = static_cast<Events*>(ctx);
        std::lock_guard<std::mutex> g(self->mu_);
        self->seen_.push_back({event, path});
        self->cv_.notify_all();
    }
    bool waitFor(int event, const std::string& path, int timeoutMs) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            for (auto& e : seen_)
                if (e.first == event && e.second == path)
                    return true;
            return false;
        });
    }
    size_t count() {
        std::lock_guard<std::mutex> g(mu_);
        return seen_.size();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<int, std::string>> seen_;
};

TEST_F(Usb, ArrivalAndRemovalAreNotified) {
    buildTopology();
    Events ev;
    int id = TsrDevRegisterNotify(&Events::callback, &ev);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(bed.addDevice(1, "1.2", 8, kVid, 0xC004, model("n")));
    EXPECT_TRUE(ev.waitFor(TSR_DEV_ARRIVAL, "usb:1-1.2", 5000));
    bed.remove(1, "1.4");
    EXPECT_TRUE(ev.waitFor(TSR_DEV_REMOVE_COMPLETE, "usb:1-1.4", 5000));
    // Another vendor's device raises nothing.
    size_t before = ev.count();
    // A device of another vendor with no model, plugged in while another vendor's device is
    // removed. Neither may add an event.
    ASSERT_TRUE(bed.addDevice(2, "4", 6, simtest::kOtherVendor, 0x0001, nullptr));
    bed.remove(1, "3");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(ev.count(), before);
    EXPECT_EQ(TsrDevUnregisterNotify(id), 0);
    // A scan from the notified thread sees the new device.
    Scan s(kDnl);
    // With 1-1.4 gone and 1-1.2 added, the order is 1-1.1, 1-1.2, 1-2, 2-3.2, so index 1 is the
    // new device.
    EXPECT_EQ(s.line(1), "usb:1-1.2 Hub1-2 Port_#0002.Hub_#0001");
}

TEST_F(Usb, SecondStageReturnsOnTheSamePort) {
    buildTopology();
    void* h = api()->open("usb:2-3.2", nullptr);
    ASSERT_NE(h, nullptr);
    Dev d(h, 2000);
    ASSERT_EQ(d.writePartition("uboot", simtest::pattern(1000, 41), 512), TSR_DP_OK);
    // The value 100 sent with the request is what the model records as leaveMs.
    ASSERT_EQ(d.ctrlOut(TSR_DP_SECOND_STAGE, 100, nullptr, 0), 0);
    {
        std::lock_guard<std::mutex> g(models["d"]->mu);
        EXPECT_EQ(models["d"]->leaveMs, 100);
    }
    // The harness plays the bus: the device leaves, and comes back on the same
    // port with a new device number.
    bed.remove(2, "3.2");
    EXPECT_EQ(d.ctrlIn(TSR_DP_IDENTIFY, nullptr, 0), -4);
    api()->close(h);
    ASSERT_TRUE(bed.addDevice(2, "3.2", 7, kVid, 0xC004, models["d"]));
    {
        std::lock_guard<std::mutex> g(models["d"]->mu);
        models["d"]->model.arrive(true);
    }
    // The device is back on 2-3.2 and stays last in the order, at index 3.
    ASSERT_TRUE(simtest::waitFor([] { return Scan(kDnl).count == 4; }, 5000));
    EXPECT_EQ(Scan(kDnl).line(3), "usb:2-3.2 Hub3-2 Port_#0002.Hub_#0003");
    void* again = api()->open("usb:2-3.2", nullptr);
    ASSERT_NE(again, nullptr);
    TsrDpIdentify id{};
    ASSERT_EQ(Dev(again).identify(&id), 0);
    EXPECT_EQ(id.stage, 2);
    EXPECT_EQ(id.bootCount, 1u);
    api()->close(again);
}

} // namespace

namespace {

/* Runs tsr-usbemu with a program; returns its exit status, -1 when it did not
 * end within timeoutMs (it is killed then). */
int runUsbEmu(std::vector<std::string> args, const std::string& tmpdir, int timeoutMs) {
    // Copies this process's environment without the umockdev preload, UMOCKDEV_DIR and TMPDIR, so
    // tsr-usbemu starts outside this test's emulation with its own TMPDIR.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if (v.rfind("LD_PRELOAD=", 0) == 0 || v.rfind("UMOCKDEV_DIR=", 0) == 0 || v.rfind("TMPDIR=", 0) == 0)
            continue;
        env.push_back(v);
    }
    env.push_back("TMPDIR=" + tmpdir);
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid;
    // posix_spawn runs argv[0] as a path without searching PATH; -2 means the spawn itself failed.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -2;
    int ws = 0;
    // Polls with WNOHANG until the child is reaped. On timeout it is killed and reaped before
    // returning -1.
    bool ended = simtest::waitFor([&] { return waitpid(pid, &ws, WNOHANG) == pid; }, timeoutMs);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &ws, 0);
        return -1;
    }
    // A child ended by a signal reports 128 plus the signal number.
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

// Selects only the disabled child test; the parent adds --gtest_also_run_disabled_tests so it
// runs.
const char* kChildFilter = "--gtest_filter=UsbEmuChild.DISABLED_BurnsEveryDevice";

TEST(UsbEmu, RunsAProgramAgainstEmulatedDevices) {
    simtest::TempDir tmp;
    std::string store = tmp.path() + "/store";
    // Two dnl devices at 1-1.1 and 1-1.2 and a pinewick at 2-3. The store then holds the patterns
    // the child wrote: 100000 and 100001 bytes for boot, and 6 bytes for mac.
    int status = runUsbEmu({TSR_TOOL_BIN_DIR "/tsr-usbemu", "--store", store, "--devices", "2", "--device",
                            "2-3:pinewick", "--", TSR_TEST_BIN_DIR "/test_usb_umockdev",
                            "--gtest_also_run_disabled_tests", kChildFilter},
                           tmp.path(), 40000);
    EXPECT_EQ(status, 0) << "the child test failed; run it by hand under tsr-usbemu to see why";
    for (int i = 0; i < 2; ++i) {
        std::string dev = "1-1." + std::to_string(i + 1);
        auto image = simtest::pattern(100000 + size_t(i), uint32_t(i + 1));
        auto key = simtest::pattern(6, uint32_t(i + 10));
        EXPECT_TRUE(simtest::fileHolds(store + "/" + dev + "/part/boot", image)) << dev;
        EXPECT_TRUE(simtest::fileHolds(store + "/" + dev + "/key/mac", key)) << dev;
    }
    // A malformed device spec must make tsr-usbemu fail.
    EXPECT_NE(runUsbEmu({TSR_TOOL_BIN_DIR "/tsr-usbemu", "--device", "1-x", "--", "/bin/true"}, tmp.path(), 10000), 0);
    EXPECT_EQ(runUsbEmu({TSR_TOOL_BIN_DIR "/tsr-usbemu", "--devices", "1", "--", "/bin/sh", "-c", "exit 7"},
                        tmp.path(), 10000), 7) << "the program's exit status is passed on";
}

/* Runs only inside tsr-usbemu (see above). */
TEST(UsbEmuChild, DISABLED_BurnsEveryDevice) {
    // Runs only when the device manager sees tsr-usbemu's emulated devices.
    Scan dnl(kDnl);
    ASSERT_EQ(dnl.lines(), (std::vector<std::string>{"usb:1-1.1 Hub1-1 Port_#0001.Hub_#0001",
                                                     "usb:1-1.2 Hub1-2 Port_#0002.Hub_#0001"}));
    Scan pw(kPinewick);
    ASSERT_EQ(pw.lines(), std::vector<std::string>{"usb:2-3 Hub2-3 Port_#0003.Hub_#0002"});
    for (int i = 0; i < 2; ++i) {
        void* h = api()->open(dnl.rec[i].devicePath, nullptr);
        ASSERT_NE(h, nullptr);
        Dev d(h, 3000);
        EXPECT_EQ(d.writePartition("boot", simtest::pattern(100000 + size_t(i), uint32_t(i + 1)), 32768), TSR_DP_OK);
        EXPECT_EQ(d.writeKey("mac", simtest::pattern(6, uint32_t(i + 10))), TSR_DP_OK);
        if (i == 1) {
            // Only the second device is sent to its second stage; the waits below watch it leave
            // and come back.
            ASSERT_EQ(d.ctrlOut(TSR_DP_SECOND_STAGE, 200, nullptr, 0), 0);
        }
        api()->close(h);
    }
    // The wait for U-Boot: gone, then back on the same port in stage 2.
    ASSERT_TRUE(simtest::waitFor([] { return Scan(kDnl).count == 1; }, 5000));
    ASSERT_TRUE(simtest::waitFor([] { return Scan(kDnl).count == 2; }, 5000));
    Scan back(kDnl);
    EXPECT_EQ(back.line(1), "usb:1-1.2 Hub1-2 Port_#0002.Hub_#0001");
    void* h = api()->open("usb:1-1.2", nullptr);
    ASSERT_NE(h, nullptr);
    TsrDpIdentify id{};
    EXPECT_EQ(Dev(h).identify(&id), 0);
    EXPECT_EQ(id.stage, 2);
    api()->close(h);
}

} // namespace

namespace {

// A device that leaves while transfers keep coming: every call ends (-4 once
// it is gone), none hangs, whatever the moment of the removal.
TEST_F(Usb, RemovalDuringTransfersNeverHangs) {
    buildTopology();
    for (int round = 0; round < 8; ++round) {
        // Alternates between device "b" at 1.4 and "a" at 1.1.
        std::string chain = round % 2 ? "1.1" : "1.4";
        void* h = api()->open(("usb:1-" + chain).c_str(), nullptr);
        ASSERT_NE(h, nullptr) << round;
        std::atomic<int> last{0};
        std::thread t([&] {
            Dev d(h, 200);
            TsrDpIdentify id{};
            // The bound stops the loop if -4 never arrives; otherwise it ends at the first
            // LIBUSB_ERROR_NO_DEVICE.
            for (int i = 0; i < 100000 && last.load() != -4; ++i)
                last = d.identify(&id);
        });
        // The delay grows 7 ms per round, so the removal lands at a different moment in the
        // transfer stream each time.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * round));
        bed.remove(1, chain);
        bool ended = simtest::waitFor([&] { return last.load() == -4; }, 5000);
        t.join();
        EXPECT_TRUE(ended) << "round " << round;
        EXPECT_EQ(api()->close(h), 0);
        // Re-adds the same model under a new device number, 20 + round, and waits for four devices
        // before the next round.
        ASSERT_TRUE(bed.addDevice(1, chain, 20 + round, kVid, 0xC004, models[round % 2 ? "a" : "b"]));
        ASSERT_TRUE(simtest::waitFor([&] { return Scan(kDnl).count == 4; }, 5000)) << round;
    }
}

} // namespace
