// ScanUSBDevice and the arrival/removal notifications over tsr-devsim.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "sim_harness.h"
#include "tsr/dev_manage.h"

using simtest::SimProcess;

namespace {

// The same GUID is passed to every ScanUSBDevice call in this file.
const TsrGuid kGuid{0xF72FE0D4, 0xCBCB, 0x407D, {0x88, 0x14, 0x9E, 0xD6, 0x73, 0xD0, 0xDD, 0x6B}};
const std::string kDnlId = simtest::hardwareId(simtest::kVendor, 0xC004);
const std::string kPinewickId = simtest::hardwareId(simtest::kVendor, 0xC003);
// These pointers stay valid for the whole run because they point into the namespace-scope strings
// defined just above.
const char* kDnl = kDnlId.c_str();
const char* kPinewick = kPinewickId.c_str();

struct Scan {
    // TSR_SCAN_MAX records, with ptr holding one slot per record as ScanUSBDevice expects.
    std::vector<UsbDeviceInfo> rec = std::vector<UsbDeviceInfo>(TSR_SCAN_MAX);
    UsbDeviceInfo* ptr[TSR_SCAN_MAX];
    // Starts at -1, so a call that never writes the count is distinguishable from one that found
    // nothing.
    int count = -1;
    int result = 0;
    explicit Scan(const char* filter) {
        for (int i = 0; i < TSR_SCAN_MAX; ++i) {
            // Prefilling with 0xEE lets the test check both that reserved bytes were written as 0
            // and that records past the count stayed untouched.
            memset(&rec[i], 0xEE, sizeof rec[i]); // anything not written stays visible
            ptr[i] = &rec[i];
        }
        result = ScanUSBDevice(filter, kGuid, ptr, &count);
    }
    // Builds a "Hub<hub>-<port>" string from the record; for example, hub 2 and port 2 give
    // "Hub2-2".
    std::string id(int i) const { return "Hub" + std::to_string(rec[i].hub) + "-" + std::to_string(rec[i].port); }
};

TEST(ScanSim, FillsRecordsOfTheMatchingProduct) {
    // Three of the four devices are dnl, and the records come back in the order 1-1, 1-4, 3-1. The
    // pinewick device on 2-2 is left out.
    SimProcess sim({"--device", "1-1:dnl", "--device", "1-4:dnl", "--device", "2-2:pinewick", "--device", "3-1:dnl"});
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(TsrDevSetSimulator(sim.dir().c_str()), 0);
    Scan s(kDnl);
    EXPECT_EQ(s.result, 0);
    ASSERT_EQ(s.count, 3);
    struct { const char* dev; int hub, port; } want[] = {{"1-1", 1, 1}, {"1-4", 1, 4}, {"3-1", 3, 1}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(s.rec[i].devicePath, sim.path(want[i].dev).c_str());
        EXPECT_EQ(s.rec[i].hub, want[i].hub);
        EXPECT_EQ(s.rec[i].port, want[i].port);
        char loc[64];
        // For example, port 4 on hub 1 gives "Port_#0004.Hub_#0001".
        snprintf(loc, sizeof loc, "Port_#%04d.Hub_#%04d", want[i].port, want[i].hub);
        EXPECT_STREQ(s.rec[i].location, loc);
        for (uint8_t b : s.rec[i].reserved0)
            ASSERT_EQ(b, 0);
    }
    EXPECT_EQ(uint8_t(s.rec[3].hub), 0xEE) << "no record past the count is touched";

    Scan p(kPinewick);
    ASSERT_EQ(p.count, 1);
    EXPECT_EQ(p.id(0), "Hub2-2");
    // Lower-case hex in the filter; another vendor finds nothing.
    Scan lower(simtest::hardwareId(simtest::kVendor, 0xC004, true).c_str());
    EXPECT_EQ(lower.count, 3);
    Scan other(simtest::hardwareId(simtest::kOtherVendor, 0xC004).c_str());
    EXPECT_EQ(other.count, 0);
}

TEST(ScanSim, RefusesBadFiltersAndArguments) {
    SimProcess sim({"--devices", "2"});
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(TsrDevSetSimulator(sim.dir().c_str()), 0);
    // Malformed filters: empty, no PID, a 3-digit PID, a non-hex VID digit, a 5-digit PID, a
    // forward slash, and an HID prefix. Each must fail and leave the count at 0.
    for (const char* f : {"", "USB\\VID_1209", "USB\\VID_1209&PID_C00", "USB\\VID_12G9&PID_C004",
                          "USB\\VID_1209&PID_C0041", "USB/VID_1209&PID_C004", "HID\\VID_1209&PID_C004"}) {
        Scan s(f);
        EXPECT_LT(s.result, 0) << f;
        EXPECT_EQ(s.count, 0) << f;
    }
    // Every slot is null, so the scan stores nothing. It still succeeds with a count of 0, while a
    // null count pointer is refused.
    UsbDeviceInfo* none[TSR_SCAN_MAX] = {};
    int count = 5;
    EXPECT_LT(ScanUSBDevice(nullptr, kGuid, none, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_LT(ScanUSBDevice(kDnl, kGuid, none, nullptr), 0);
    EXPECT_EQ(ScanUSBDevice(kDnl, kGuid, none, &count), 0);
    EXPECT_EQ(count, 0) << "a null record slot ends the list";
}

TEST(ScanSim, NeverMoreThanThirtyTwo) {
    SimProcess sim({"--devices", "40"});
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(TsrDevSetSimulator(sim.dir().c_str()), 0);
    Scan s(kDnl);
    EXPECT_EQ(s.count, 32);
    // Of the 40 simulated devices only 32 records are filled, and index 31 is port 4 of hub 8.
    EXPECT_EQ(s.id(31), "Hub8-4");
}

TEST(ScanSim, NoSimulatorMeansNoDevices) {
    simtest::TempDir tmp;
    // A simulator directory that does not exist is accepted and yields an empty scan rather than
    // an error.
    ASSERT_EQ(TsrDevSetSimulator((tmp.path() + "/absent").c_str()), 0);
    Scan s(kDnl);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.count, 0);
}

TEST(ScanSim, ADeviceBackOnItsPortKeepsItsId) {
    SimProcess sim({"--devices", "3"});
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(TsrDevSetSimulator(sim.dir().c_str()), 0);
    // Unplugging 1-2 moves 1-3 down to index 1. Plugging it back puts 1-2 at index 1 again with
    // the same id and path.
    ASSERT_EQ(Scan(kDnl).count, 3);
    ASSERT_EQ(sim.ctl("unplug 1-2"), "OK");
    Scan gone(kDnl);
    ASSERT_EQ(gone.count, 2);
    EXPECT_EQ(gone.id(0), "Hub1-1");
    EXPECT_EQ(gone.id(1), "Hub1-3");
    ASSERT_EQ(sim.ctl("plug 1-2"), "OK");
    Scan back(kDnl);
    ASSERT_EQ(back.count, 3);
    EXPECT_EQ(back.id(1), "Hub1-2");
    EXPECT_STREQ(back.rec[1].devicePath, sim.path("1-2").c_str());
}

class Events {
public:
    // Runs on the notification thread; it queues the event under the mutex and wakes any waiter.
    static void callback(int event, const char* path, void* ctx) {
        auto* self = static_cast<Events*>(ctx);
        std::lock_guard<std::mutex> g(self->mu_);
        self->seen_.push_back({event, path});
        self->cv_.notify_all();
    }
    /* Waits (bounded) for the event on the path; earlier events are consumed. */
    bool waitFor(int event, const std::string& path, int timeoutMs) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            while (!seen_.empty()) {
                auto e = seen_.front();
                seen_.pop_front();
                if (e.first == event && e.second == path)
                    return true;
            }
            return false;
        });
    }
    size_t pending() {
        std::lock_guard<std::mutex> g(mu_);
        return seen_.size();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<int, std::string>> seen_;
};

TEST(NotifySim, ReportsArrivalsAndRemovalsUntilUnregistered) {
    SimProcess sim({"--devices", "2"});
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(TsrDevSetSimulator(sim.dir().c_str()), 0);
    Events ev;
    int id = TsrDevRegisterNotify(&Events::callback, &ev);
    ASSERT_GT(id, 0);
    // The watch starts with the devices already there.
    EXPECT_TRUE(ev.waitFor(TSR_DEV_ARRIVAL, sim.path("1-2"), 3000));
    ASSERT_EQ(sim.ctl("unplug 1-1"), "OK");
    EXPECT_TRUE(ev.waitFor(TSR_DEV_REMOVE_COMPLETE, sim.path("1-1"), 3000));
    ASSERT_EQ(sim.ctl("plug 4-2 pinewick"), "OK");
    EXPECT_TRUE(ev.waitFor(TSR_DEV_ARRIVAL, sim.path("4-2"), 3000));

    EXPECT_EQ(TsrDevUnregisterNotify(id), 0);
    EXPECT_EQ(TsrDevUnregisterNotify(id), -1);
    ASSERT_EQ(sim.ctl("plug 1-1"), "OK");
    // The half-second pause gives a late call time to land before pending must show nothing
    // queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(ev.pending(), 0u) << "no call after unregistering";
    EXPECT_LT(TsrDevRegisterNotify(nullptr, nullptr), 0);
}

TEST(NotifySim, ASimulatorThatEndsTakesItsDevicesAlong) {
    auto sim = std::make_unique<SimProcess>(std::vector<std::string>{"--devices", "2"});
    ASSERT_TRUE(sim->ready());
    std::string dir = sim->dir(), a = sim->path("1-1"), b = sim->path("1-2");
    ASSERT_EQ(TsrDevSetSimulator(dir.c_str()), 0);
    Events ev;
    int id = TsrDevRegisterNotify(&Events::callback, &ev);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(ev.waitFor(TSR_DEV_ARRIVAL, b, 3000));
    ASSERT_EQ(sim->ctl("unplug 1-1"), "OK");
    ASSERT_TRUE(ev.waitFor(TSR_DEV_REMOVE_COMPLETE, a, 3000));
    // Destroying the SimProcess ends the simulator, and the device still present, 1-2, is then
    // reported removed.
    sim.reset();
    EXPECT_TRUE(ev.waitFor(TSR_DEV_REMOVE_COMPLETE, b, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ev.pending(), 0u) << "a device already gone is not removed twice";
    EXPECT_EQ(TsrDevUnregisterNotify(id), 0);
}

TEST(NotifySim, SecondStageIsARemovalThenAnArrivalOfTheSamePath) {
    SimProcess sim({"--devices", "1"});
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(TsrDevSetSimulator(sim.dir().c_str()), 0);
    Events ev;
    int id = TsrDevRegisterNotify(&Events::callback, &ev);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(ev.waitFor(TSR_DEV_ARRIVAL, sim.path("1-1"), 3000));
    // The device leaves through a session, as a flow makes it leave.
    auto s = tsr::sim::Session::open(sim.dir(), "1-1");
    ASSERT_TRUE(s);
    uint32_t n = 0;
    // A vendor control request sent through the session, after which the path is expected to be
    // reported removed and then arriving again.
    ASSERT_EQ(s->control(0x40, 0x21, 200, 0, nullptr, 0, 2000, &n), 0);
    EXPECT_TRUE(ev.waitFor(TSR_DEV_REMOVE_COMPLETE, sim.path("1-1"), 3000));
    EXPECT_TRUE(ev.waitFor(TSR_DEV_ARRIVAL, sim.path("1-1"), 3000));
    Scan after(kDnl);
    ASSERT_EQ(after.count, 1);
    EXPECT_EQ(after.id(0), "Hub1-1");
    EXPECT_EQ(TsrDevUnregisterNotify(id), 0);
}

} // namespace
