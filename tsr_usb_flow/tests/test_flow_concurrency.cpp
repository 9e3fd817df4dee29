// Many device threads in the engine at once: 32 threads plug in on 32 ports
// at the same moment, then again on the same ports. Run under ThreadSanitizer
// by the "tsan" label.
#include "engine_env.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

using namespace flowtest;

namespace {

// runs is a global of the Lua state, so reading run 2 in the second round shows that each port
// reused its state. helper is loaded with require from the same package, and sum(100) is 5050.
const char* const kDnl = R"(
local p = ...
runs = (runs or 0) + 1
local dev, ui = tsr_tool_interface.device, tsr_tool_interface.ui
local port = dev.tsr_dev_get_port(p.hApiUsb)
local helper = require('helper')
for i = 1, 10 do ui.tsr_ui_set_progress(p.hApiUi, i * 10) end
ui.tsr_ui_set_msg(p.hApiUi, string.format('%s run %d sum %d', port, runs, helper.sum(100)))
tsr_tool_interface.ui.tsr_ui_dmsg(p.hApiUi, port .. ' done')
return true, 0
)";

const char* const kHelper = "return { sum = function(n) local s = 0 for i = 1, n do s = s + i end return s end }";

// Starts all threads at once.
class StartGate {
public:
    // The predicate covers spurious wakeups and threads that arrive after the gate is open.
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_);
        // Threads block here until open() sets the flag, so all ports enter the engine together.
        cv_.wait(lock, [&] { return open_; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

} // namespace

TEST(FlowConcurrency, ThirtyTwoPortsPlugInAtOnceTwice)
{
    constexpr int kPorts = 32;
    LogCapture log;
    EngineEnv env;
    ASSERT_EQ(env.init(), 0);
    ASSERT_EQ(env.load(env.package(flowpack({{"usb_flow_image_load.lua", "return true, 0, 'cfg'"},
                                              {"usb_flow_dnl.lua", kDnl},
                                              {"helper.lua", kHelper}},
                                             "1.0.0"))),
              0)
        << log.dump();

    std::vector<UiDouble> uis(kPorts);
    std::vector<DeviceDouble> devs(kPorts);
    std::vector<KeyDouble> keys(kPorts);
    for (int i = 0; i < kPorts; ++i)
        devs[i].port = "Hub" + std::to_string(i / 8 + 1) + "-" + std::to_string(i % 8 + 1);

    for (int round = 1; round <= 2; ++round) {
        StartGate gate;
        // 99 marks a thread that never stored a result.
        std::vector<int> results(kPorts, 99);
        std::vector<std::thread> threads;
        for (int i = 0; i < kPorts; ++i) {
            // i is captured by value; the rest is captured by reference and outlives the joins
            // below.
            threads.emplace_back([&, i] {
                gate.wait();
                // Each thread writes only its own slot, so results needs no lock.
                results[i] = env.plugin(devs[i], &uis[i], &keys[i]);
            });
        }
        gate.open();
        for (auto& t : threads)
            t.join();
        for (int i = 0; i < kPorts; ++i) {
            EXPECT_EQ(results[i], 0) << devs[i].port;
            EXPECT_TRUE(uis[i].has("UI_set_msg(" + devs[i].port + " run " + std::to_string(round) + " sum 5050)"))
                << devs[i].port << " round " << round;
            // The doubles are never cleared, so progress calls add up: 10 after round 1 and 20
            // after round 2.
            EXPECT_EQ(uis[i].count("UI_set_prorgess"), 10 * round);
        }
    }
    // One state per port, built in the first round and reused in the second.
    for (int i = 0; i < kPorts; ++i)
        EXPECT_EQ(log.count("CREATE state for[" + devs[i].port + "]"), 1) << devs[i].port;
    EXPECT_EQ(log.count("CREATE state for["), kPorts);
}
