// Out of memory inside the engine's Lua states: image loads and plug-ins run
// with the Nth allocation of the run and every later one failing, for every
// N of an image load and a spread of N over a plug-in (each of which loads
// the image again first). Each must end with a result code (no Lua
// panic, no crash), leave the engine usable, and (in the AddressSanitizer
// build) leak nothing.
#include "engine_env.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <set>
#include <vector>

using namespace flowtest;
namespace fs = std::filesystem;

namespace {

const std::string kFaultEngine = TSR_FAULT_ENGINE_PATH;
const std::string kRunFlowDir = std::string(TSR_RUN_DIR) + "/usb_flow";

// Loads the extension module the way flows do and works a little through it
// and through the script API, so that failures land in the module's tables
// and block functions too.
const char* const kUseModule = R"(
local p = ...
myGlgTable = { clibSearchPath = p.cLibPath }
package.cpath = p.cLibPath .. "/?.so;" .. package.cpath
local cvx = require "libcorvext"
local b = cvx.util.tsr_mem_alloc(256)
cvx.util.tsr_lstr_to_mem(string.rep("ab", 64), b)
local s = cvx.util.tsr_mem_to_lstr(b, 128)
cvx.util.tsr_mem_free(b)
local words = {}
for i = 1, 40 do words[#words + 1] = s:sub(1, i) .. i end
tsr_tool_interface.ui.tsr_ui_set_msg(p.hApiUi, table.concat(words, ","):sub(1, 32))
)";

Bytes module_flow()
{
    return flowpack({{"usb_flow_image_load.lua", std::string(kUseModule) + "return true, 0, 'cfg.ini'\n"},
                     {"usb_flow_dnl.lua", std::string(kUseModule) + "return true, 0\n"}},
                    "1.0.0");
}

struct Faults {
    void (*arm)(long long) = nullptr;
    long long (*disarm)() = nullptr;
    explicit Faults(const EngineEnv& env)
    {
        arm = reinterpret_cast<void (*)(long long)>(dlsym(env.lib, "tsr_flow_test_alloc_faults"));
        disarm = reinterpret_cast<long long (*)()>(dlsym(env.lib, "tsr_flow_test_alloc_disarm"));
    }
    bool ok() const { return arm && disarm; }
};

// Every N up to 150 (set-up of a state), then about 250 more spread evenly
// up to the total, and the total itself.
std::vector<long long> sample(long long total)
{
    std::vector<long long> ns;
    for (long long n = 1; n <= total && n <= 150; ++n)
        ns.push_back(n);
    const long long step = std::max<long long>(1, total / 250);
    for (long long n = 151; n < total; n += step)
        ns.push_back(n);
    ns.push_back(total);
    return ns;
}

// An engine directory whose usb_flow/ also holds the extension module and
// the shipped USB library beside the packer.
void add_module(EngineEnv& env)
{
    fs::create_symlink(kRunFlowDir + "/libcorvext.so", env.flowDir() + "/libcorvext.so");
    fs::create_symlink(kRunFlowDir + "/libtsrfastboot.so", env.flowDir() + "/libtsrfastboot.so");
}

std::string names(const std::set<int>& codes)
{
    std::string s;
    for (int c : codes)
        s += std::to_string(c) + " ";
    return s;
}

} // namespace

TEST(FlowOutOfMemory, ImageLoadEndsWithACodeAtEveryFailingAllocation)
{
    LogCapture log;
    EngineEnv env(Keys::Full, TESTPACKER_PATH, kFaultEngine);
    Faults faults(env);
    ASSERT_TRUE(faults.ok());
    add_module(env);
    ASSERT_EQ(env.init(), 0);
    const std::string pkg = env.package(module_flow());

    faults.arm(0);
    ASSERT_EQ(env.load(pkg), 0) << log.dump();
    const long long total = faults.disarm();
    ASSERT_GT(total, 100);

    std::set<int> seen;
    for (long long n = 1; n <= total; ++n) {
        log.clear();
        faults.arm(n);
        const int rc = env.load(pkg);
        faults.disarm();
        seen.insert(rc);
        // State creation (-332) or the entry's protected call (-202).
        EXPECT_TRUE(rc == -332 || rc == -202) << "allocation " << n << " of " << total << ": " << rc;
        // Nothing of the failed load is left: a device is refused.
        DeviceDouble dev;
        EXPECT_EQ(env.plugin(dev), -475) << "allocation " << n;
    }
    EXPECT_EQ(seen, (std::set<int>{-332, -202})) << names(seen);
    EXPECT_EQ(env.load(pkg), 0) << "the engine recovers";
}

TEST(FlowOutOfMemory, PluginEndsWithACodeAtEveryFailingAllocation)
{
    LogCapture log;
    EngineEnv env(Keys::Full, TESTPACKER_PATH, kFaultEngine);
    Faults faults(env);
    ASSERT_TRUE(faults.ok());
    add_module(env);
    ASSERT_EQ(env.init(), 0);
    const std::string pkg = env.package(module_flow());
    ASSERT_EQ(env.load(pkg), 0) << log.dump();

    DeviceDouble dev;
    dev.port = "Hub1-1";
    faults.arm(0);
    ASSERT_EQ(env.plugin(dev), 0) << log.dump();
    const long long total = faults.disarm();
    ASSERT_GT(total, 100);

    std::set<int> seen;
    for (long long n : sample(total)) {
        // A new load drops the port's state: each plug-in builds it again.
        ASSERT_EQ(env.load(pkg), 0);
        UiDouble ui;
        faults.arm(n);
        const int rc = env.plugin(dev, &ui);
        faults.disarm();
        seen.insert(rc);
        EXPECT_TRUE(rc == -483 || rc == -202) << "allocation " << n << " of " << total << ": " << rc;
        // A failed burn is shown as one.
        if (rc == -202)
            EXPECT_TRUE(ui.has("UI_set_status(2)")) << "allocation " << n;
        EXPECT_EQ(env.plugin(dev), 0) << "allocation " << n << ": the port works again";
    }
    EXPECT_EQ(seen, (std::set<int>{-483, -202})) << names(seen);
}
