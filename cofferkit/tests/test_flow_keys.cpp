// The keys provider under the flow engine: a flow takes keys through the
// engine's tsr_key_dll_* functions for 8 devices burning in parallel, half of
// them report failure, and the keys they give back go to the next devices.
// Uses the run tree's engine, packer, extension module and keys provider.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "key_fixture.h"
#include "tsr/flow_engine.h"
#include "tsr/tool_interfaces.h"

namespace {

// Reports the TSR_TOOL_* constants from tool_interfaces.h unchanged.
struct Tool : IToolInterface {
    int Get_ToolVersion() override { return TSR_TOOL_VERSION; }
    void Tool_Get_ToolInfo(int& type) override { type = TSR_TOOL_TYPE; }
    void Tool_Get_uid(char* uid) override { std::strcpy(uid, TSR_TOOL_UID); }
    void Tool_Get_OS(int& os) override { os = TSR_TOOL_OS; }
};

// Points the engine at the packed keys.img as type 0, with check off. There is no partial upgrade,
// and the image has zero parts: Img_Get_AllPartsNum returns the 0 it stores.
struct Image : IImageInterface {
    std::string path;
    int Get_ImageVersion() override { return TSR_IMAGE_IF_VERSION; }
    void Tool_Get_ImgPath(char* p, int& type, bool& check) override {
        std::snprintf(p, 256, "%s", path.c_str());
        type = 0;
        check = false;
    }
    void Img_need_partial_upgrade(bool& set) override { set = false; }
    int Img_Get_AllPartsNum(int& n) override { return n = 0; }
    int Img_Get_PartName(char*, int) override { return -1; }
};

// Collects every message from UI_set_msg and Device_Set_Msg, with null taken as empty, so a
// failing device's flow can be printed. Options are refused with -1. UI_get_Enable stores false
// and returns 0.
struct Ui : IUIInterface {
    std::vector<std::string> msgs;
    int Get_UIVersion() override { return TSR_UI_IF_VERSION; }
    void UI_set_prorgess(int) override {}
    void UI_set_msg(const char* m) override { msgs.emplace_back(m ? m : ""); }
    void UI_set_status(int) override {}
    void Device_Set_Msg(const char* m) override { msgs.emplace_back(m ? m : ""); }
    void UI_Get_Setting(int& a, int& b, int& c, int& d) override { a = b = c = d = 0; }
    void UI_Out_Log(const char*) override {}
    int UI_get_option(const char*, int&, void**, int&) override { return -1; }
    int UI_set_option(const char*, int, void*, int) override { return -1; }
    int UI_get_Enable(const char*, bool& e) override { return e = false; }
    int UI_set_Enable(const char*, bool) override { return 0; }
};

// Records the keys the flow shows for its device.
struct Keys : IKeyInterface {
    // Maps each key name to exactly len bytes of the displayed value, so binary keys and embedded
    // zero bytes are kept.
    std::map<std::string, std::string> shown;
    void Key_Set_KeyInfo(const char* name, const char* info, int len) override {
        shown[name] = std::string(info, static_cast<std::size_t>(len));
    }
    // Stubs in the style of `return x = v`: each stores v and returns it as an int. Key_Need_Burn
    // therefore stores true and returns 1, while the others return 0.
    int Key_Set_AvailNum(const char*, long long) override { return 0; }
    int Key_Get_AllKeysNum(int& n) override { return n = 0; }
    int Key_Get_KeyName(char*, int) override { return -1; }
    int Key_Get_KeyType(const char*, int& t) override { return t = 0; }
    int Key_Get_KeyOverWrite(const char*, bool& o) override { return o = false; }
    int Key_Input_Get_KeySize(const char*, int& l) override { return l = 0; }
    int Key_Input_Get_KeyValue(const char*, char*, int) override { return -1; }
    int Key_Burn_Status(const char*, bool) override { return 0; }
    int Key_Config_Read(const char*, bool& r) override { return r = false; }
    int Get_KeyVersion() override { return TSR_KEY_IF_VERSION; }
    int Key_Need_Burn(const char*, bool& b) override { return b = true; }
};

// Only the port matters: the dnl script reads the trailing number of the port to decide whether
// the first burn fails. Device_Get_Port writes at most 128 bytes.
struct Device : IDeviceInterface {
    std::string port;
    int para = 0;  // the flow here never uses it
    void Device_Get_Path(char* p) override { std::strcpy(p, "sim"); }
    void Device_Get_Type(char* t) override { std::strcpy(t, "dnl"); }
    void Device_Get_Para(char*, void** out) override { *out = &para; }
    void Device_Get_Stop(bool& s) override { s = false; }
    void Device_Get_Port(char* p) override { std::snprintf(p, 128, "%s", port.c_str()); }
    void Device_Out_Log(const char*) override {}
};

// Devices on even ports fail their first burn.
const char* kDnl = R"(
local p = ...
round = (round or 0) + 1
local api = tsr_tool_interface
if not cvx then
  myGlgTable = { clibSearchPath = p.cLibPath }
  package.cpath = p.cLibPath .. "/?.so;" .. package.cpath
  cvx = require "libcorvext"
end
local port = api.device.tsr_dev_get_port(p.hApiUsb)
local n = tonumber(port:match("%-(%d+)$"))
local ok = not (round == 1 and n % 2 == 0)
for _, name in ipairs({"mac", "fix"}) do
  local size = api.key.tsr_key_dll_get_keysz(name, nil)
  if not size then return true, 11 end
  local blk = cvx.util.tsr_mem_alloc(size)
  local hdl = api.key.tsr_key_dll_get_keyval(name, nil, size, blk)
  if not hdl then cvx.util.tsr_mem_free(blk) return true, 12 end
  api.key.tsr_key_display(p.hApiKey, name, blk, size)
  api.key.tsr_key_dll_set_result(name, hdl, ok)
  cvx.util.tsr_mem_free(blk)
end
return true, 0
)";

// Uninits first so that each image load starts the provider afresh with mac and fix. A failed init
// ends the load with code 21.
const char* kImageLoad = R"(
local p = ...
local key = tsr_tool_interface.key
key.tsr_key_dll_uninit()
if not key.tsr_key_dll_init({"mac", "fix"}) then return true, 21, '' end
return true, 0, 'cfg'
)";

// Returns the raw std::system status; 0 means the command ran and exited with 0.
int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

// The mac range 02:00:00:00:00:00 to 02:00:00:00:00:0f holds 16 addresses. fix.bin;0,8 holds 16
// records of 8 bytes from offset 0, FIX-0000 to FIX-0015. Both are enough for the 12 successful
// burns plus the keys handed out again.
TEST_F(KeysTest, FlowEngineDevicesReturnFailedKeysToNextDevices) {
    Cfg("[MacManager]\nmac = mac.ini\n[FixLengthBinManager]\nfix = fix.bin;0,8\n");
    Lic("mac.ini", "[r]\nstart = 02:00:00:00:00:00\nend = 02:00:00:00:00:0f\n");
    std::string fix;
    char text[16];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(text, sizeof(text), "FIX-%04d", i);
        fix += text;
    }
    Lic("fix.bin", fix);

    // flow.tsr packs the two scripts. keys.img carries it as the tsr:usb_flow item, next to a
    // 4096-byte boot partition.
    const std::string work = prog + "pkg/";
    keytest::MakeDir(work);
    keytest::WriteFile(work + "usb_flow_image_load.lua", kImageLoad);
    keytest::WriteFile(work + "usb_flow_dnl.lua", kDnl);
    keytest::WriteFile(work + "boot.bin", std::string(4096, 'b'));
    const std::string bin = TSR_TOOL_BIN_DIR;
    ASSERT_EQ(0, Shell(bin + "/tsr-flowpack --version 1.0.0 -o " + work + "flow.tsr " + work +
                     "usb_flow_image_load.lua " + work + "usb_flow_dnl.lua"));
    ASSERT_EQ(0, Shell(bin + "/tsr-imgpack create -o " + work + "keys.img --item tsr:usb_flow=" + work +
                     "flow.tsr --item PARTITION:boot=" + work + "boot.bin > /dev/null"));

    // The engine finds its packer under ./usb_flow and the keys provider in
    // the search directory, as in the run tree.
    char oldCwd[4096];
    ASSERT_NE(nullptr, ::getcwd(oldCwd, sizeof(oldCwd)));
    ASSERT_EQ(0, ::chdir(TSR_RUN_DIR));
    tsr_lib_set_directory(TSR_RUN_DIR);
    // The four entry points are resolved by name from the engine library; RTLD_LOCAL keeps its
    // symbols out of the global namespace.
    void* lib = ::dlopen(TSR_RUN_DIR "/libtsr_usb_flow.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib) << ::dlerror();
    auto init = reinterpret_cast<Tsr_flow_init_fn>(::dlsym(lib, "Tsr_flow_init"));
    auto load = reinterpret_cast<Tsr_Image_load_fn>(::dlsym(lib, "Tsr_Image_load"));
    auto plugin = reinterpret_cast<Tsr_Device_plugin_fn>(::dlsym(lib, "Tsr_Device_plugin"));
    auto exitFlow = reinterpret_cast<Tsr_flow_exit_fn>(::dlsym(lib, "Tsr_flow_exit"));
    ASSERT_TRUE(init && load && plugin && exitFlow);

    Tool tool;
    Image img;
    img.path = work + "keys.img";
    Ui loadUi;
    Keys loadKeys;
    ASSERT_EQ(0, init(&tool));
    // Runs kImageLoad, which starts the keys provider. Every device below takes its keys through
    // that one provider.
    ASSERT_EQ(0, load(&img, &loadUi, &loadKeys));

    // The ports are Hub1-1 to Hub1-8. In the first round the script fails Hub1-2, -4, -6 and -8,
    // that is, devices with i odd.
    constexpr int kDevices = 8;
    std::vector<Device> devs(kDevices);
    for (int i = 0; i < kDevices; ++i) devs[i].port = "Hub1-" + std::to_string(i + 1);
    // shown[round][i] holds the keys device i displayed in that round.
    std::vector<std::map<std::string, std::string>> shown[2];
    for (int round = 0; round < 2; ++round) {
        std::vector<Ui> uis(kDevices);
        std::vector<Keys> keys(kDevices);
        // 99 marks a thread that never stored its plugin result.
        std::vector<int> rc(kDevices, 99);
        std::vector<std::thread> threads;
        for (int i = 0; i < kDevices; ++i)
            threads.emplace_back([&, i] { rc[i] = plugin(&uis[i], &devs[i], &keys[i]); });
        for (auto& t : threads) t.join();
        for (int i = 0; i < kDevices; ++i) {
            std::string said;
            for (const auto& m : uis[i].msgs) said += m + " | ";
            EXPECT_EQ(0, rc[i]) << devs[i].port << " round " << round << ": " << said;
            shown[round].push_back(keys[i].shown);
        }
    }
    // Any log line tagged [LUA], or starting with ERR[KEY], counts as a failure even when every rc
    // is 0.
    for (const std::string& l : Lines())
        if (l.find("[LUA]") != std::string::npos || l.compare(0, 8, "ERR[KEY]") == 0) ADD_FAILURE() << l;
    exitFlow();
    ::dlclose(lib);
    tsr_lib_set_directory(nullptr);
    ASSERT_EQ(0, ::chdir(oldCwd));

    // Worked count: in round 0, four keys fail and four burn. In round 1 all eight burn, giving 4
    // + 8 = 12 burns. All 12 burned keys must be distinct, and each failed key must show up among
    // them.
    for (const char* name : {"mac", "fix"}) {
        SCOPED_TRACE(name);
        std::set<std::string> failed, burned;
        int burns = 0;
        for (int i = 0; i < kDevices; ++i) {
            const std::string k1 = shown[0][i][name], k2 = shown[1][i][name];
            ASSERT_FALSE(k1.empty() || k2.empty());
            if ((i + 1) % 2 == 0) {
                failed.insert(k1);
            } else {
                burned.insert(k1);
                ++burns;
            }
            burned.insert(k2);
            ++burns;
        }
        // A key given back early in round one may already fail again on
        // another device of that round.
        EXPECT_FALSE(failed.empty());
        EXPECT_EQ(12, burns);
        EXPECT_EQ(static_cast<std::size_t>(burns), burned.size()) << "a key went into two devices";
        for (const std::string& k : failed) EXPECT_TRUE(burned.count(k)) << "returned key not reused: " << k;
    }
    // 12 successful burns, every returned key reused: exactly 12 keys taken
    // from each source and none left on the returned list.
    EXPECT_EQ("12", Ini(lic + "mac.ini", "r", "used"));
    EXPECT_EQ("12", Ini(lic + "fix.ini", "general", "current"));
    EXPECT_EQ("", Ini(lic + "fix.ini", "fragment", "fragment"));
}
