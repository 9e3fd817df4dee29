// Out of memory inside the engine's Lua states: image loads and plug-ins run
// with the Nth allocation of the run and every later one failing, for every
// N of an image load and a spread of N over a plug-in (each of which loads
// the image again first), with test flows that use the extension module and
// with the reference flow burning a simulated device. Each must end with a result code (no Lua
// panic, no crash), leave the engine usable, and (in the AddressSanitizer
// build) leak nothing.
#include "engine_env.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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

namespace {

// tsr-devsim with one device in a directory of its own, for the life of the
// object; the process is ended (and waited for) by the destructor.
class Simulator {
public:
    explicit Simulator(const std::string& dir) : dir_(dir)
    {
        const std::string log = dir + ".log";
        pid_ = fork();
        if (pid_ == 0) {
            freopen(log.c_str(), "w", stdout);
            freopen(log.c_str(), "a", stderr);
            execl(TSR_DEVSIM_PATH, "tsr-devsim", "--dir", dir.c_str(), "--devices", "1", nullptr);
            _exit(127);
        }
        for (int i = 0; i < 100 && !ready(log); ++i)
            usleep(100 * 1000);
    }
    ~Simulator()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready(const std::string& log) const
    {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("ready on") != std::string::npos;
    }
    std::string device(const std::string& name) const { return "sim:" + dir_ + "/" + name; }
    pid_t pid() const { return pid_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

} // namespace

// The reference flow, loaded from a real package by the shipped packer and
// burning a simulated device: each failing allocation ends the load or the
// burn with a failure code, and the device burns after it.
TEST(FlowOutOfMemory, ReferenceFlowOnASimulatedDevice)
{
    LogCapture log;
    EngineEnv env(Keys::Full, std::string(TSR_RUN_DIR) + "/usb_flow/libTsrImagePack.so", kFaultEngine);
    Faults faults(env);
    ASSERT_TRUE(faults.ok());
    add_module(env);
    env.key.names.clear(); // keys are another test's matter
    // No erase and no reset after the burn: the device stays on the bus for
    // the next run.
    const int settings[4] = {0, 0, 0, 0};
    std::copy(settings, settings + 4, env.ui.settings);
    ASSERT_EQ(env.init(), 0);

    write_file(env.dir / "part.bin", Bytes(100000, 0x5a));
    const std::string pkg = env.dir / "ref.img";
    const std::string cmd = std::string(TSR_TOOL_BIN_DIR) + "/tsr-imgpack create -o " + pkg +
        " --item tsr:usb_flow=" + TSR_REFERENCE_FLOW_PATH + " --item PARTITION:system=" + (env.dir / "part.bin") +
        " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    Simulator sim(env.dir / "sim");
    ASSERT_GT(sim.pid(), 0);
    DeviceDouble dev;
    dev.port = "Hub1-1";
    dev.path = sim.device("1-1");

    faults.arm(0);
    ASSERT_EQ(env.load(pkg), 0) << log.dump();
    const long long loadTotal = faults.disarm();
    faults.arm(0);
    ASSERT_EQ(env.plugin(dev), 0) << log.dump();
    const long long plugTotal = faults.disarm();
    ASSERT_GT(plugTotal, 100);

    for (long long n = 1; n <= loadTotal; n += std::max<long long>(1, loadTotal / 100)) {
        faults.arm(n);
        const int rc = env.load(pkg);
        faults.disarm();
        EXPECT_NE(rc, 0) << "load, allocation " << n << " of " << loadTotal;
    }
    ASSERT_EQ(env.load(pkg), 0);

    std::set<int> seen;
    for (long long n = 1; n <= plugTotal; n += std::max<long long>(1, plugTotal / 150)) {
        ASSERT_EQ(env.load(pkg), 0);
        UiDouble ui;
        std::copy(settings, settings + 4, ui.settings);
        faults.arm(n);
        const int rc = env.plugin(dev, &ui);
        faults.disarm();
        seen.insert(rc);
        EXPECT_NE(rc, 0) << "plug-in, allocation " << n << " of " << plugTotal;
        // A port without a state never started its burn; any other failure
        // is shown on the device's row.
        if (rc != -483)
            EXPECT_TRUE(ui.has("UI_set_status(2)")) << "plug-in, allocation " << n << ": not shown as failed";
    }
    // Failures in the state's making and in the burn itself were both met.
    EXPECT_TRUE(seen.count(-483));
    EXPECT_GT(seen.size(), 1u) << names(seen);
    ASSERT_EQ(env.load(pkg), 0);
    EXPECT_EQ(env.plugin(dev), 0) << "the device burns after the failures\n" << log.dump();
}
