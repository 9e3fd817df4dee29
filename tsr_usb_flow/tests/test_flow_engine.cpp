// The four exports of libtsr_usb_flow.so, driven through test doubles of the
// station's interfaces, the test packer and test keys providers, with flow
// containers made by tsr-flowpack.
#include "engine_env.h"

#include <gtest/gtest.h>

#include <tsr/flow_container.h>


#include <filesystem>
#include <functional>

using namespace flowtest;

namespace {

// A second tool identifier; the init cases pair it with tool type 4.
const char* const kUidF0 = "B97A28CB-A108-4B36-9151-FE17455570F0";

// The image load entry reports its parameter table and returns the image
// configuration path.
const char* const kImageLoad = R"(
local p = ...
tsr_tool_interface.ui.tsr_ui_set_msg(p.hApiUi, string.format("load %s|%s|%d|%s|%s|%s",
    p.pkgPath, p.cLibPath, p.toolType, type(p.hApiImg), type(p.hApiKey), tostring(p.hApiUsb)))
return true, 0, CFG or "cfg/keys.ini"
)";

// A device entry: counts its runs in a global of the port's state and
// reports what it saw. The device path chooses the result:
// ".../ret=<bool>,<code>" or ".../raise".
std::string device_entry(const std::string& flowName)
{
    // runs is a global, so it counts per Lua state, that is per port. The path's tail picks the
    // result: "raise" throws, "ret=true,5" returns true, 5, and any other tail returns true, 0.
    return "local p = ...\n"
           "runs = (runs or 0) + 1\n"
           "local dev = tsr_tool_interface.device\n"
           "local path = dev.tsr_dev_get_path(p.hApiUsb)\n"
           "tsr_tool_interface.ui.tsr_ui_set_msg(p.hApiUi, string.format('" + flowName +
           " %s run %d %s %s %d', dev.tsr_dev_get_port(p.hApiUsb), runs, p.imgCfgPath, p.usbType, p.toolType))\n"
           "if path:find('raise') then error('raised') end\n"
           "local ok, code = path:match('ret=(%a+),(%-?%d+)')\n"
           "if ok then return ok == 'true', tonumber(code) end\n"
           "return true, 0\n";
}

Bytes flow(const std::string& name, const std::string& version, const std::string& extraLoad = "")
{
    // Three entries: the image load with extraLoad prepended, so a prelude can return early or set
    // CFG, then dnl and pinewick. The .lua.tsr file still registers as usb_flow_pinewick. An empty
    // version packs no version chunk.
    return flowpack({{"usb_flow_image_load.lua", extraLoad + kImageLoad},
                     {"usb_flow_dnl.lua", device_entry(name + " dnl")},
                     {"usb_flow_pinewick.lua.tsr", device_entry(name + " pinewick")}},
                    version);
}

DeviceDouble device(const std::string& port, const std::string& pathTail = "ok")
{
    DeviceDouble d;
    d.port = port;
    // The path's last component is what device_entry matches on.
    d.path = "/dev/bus/usb/" + pathTail;
    return d;
}

} // namespace

// ---- Tsr_flow_init ------------------------------------------------------------

TEST(FlowInit, ToolIdentifierAndType)
{
    // Tool types 1 and 3 expect TSR_TOOL_UID and type 4 expects kUidF0. Only the first 36
    // characters are compared, so a trailing tail passes and a 35-character prefix fails.
    const struct {
        int type;
        std::string uid;
        int rc;
    } cases[] = {
        {1, TSR_TOOL_UID, 0},
        {4, TSR_TOOL_UID, -1},
        {4, kUidF0, 0},
        {1, kUidF0, -1},
        {1, std::string(TSR_TOOL_UID) + "TAIL", 0}, // only the first 36 characters count
        {1, std::string(TSR_TOOL_UID).substr(0, 35), -1},
        {3, TSR_TOOL_UID, 0},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EngineEnv env;
        EXPECT_EQ(env.init(c.type, c.uid), c.rc) << c.type << " " << c.uid;
        // The version banner and the tool type are logged on every call, whether it passes or
        // fails.
        EXPECT_TRUE(log.contains("MSG[FLW]Tsr_flow_init version V2.3-trunk Jun 10 2022!"));
        EXPECT_TRUE(log.contains("MSG[FLW]Tooltype " + std::to_string(c.type)));
        EXPECT_EQ(log.contains("ERR[FLW]f(Tsr_flow_init)L"), c.rc != 0) << log.dump();
        if (c.rc == -1) {
            // The error line shows at most the first 39 characters of the identifier.
            EXPECT_TRUE(log.contains("Err guid " + c.uid.substr(0, 39))) << log.dump();
        }
    }
}

TEST(FlowInit, ToolTypeThreeLoadsNoKeysProvider)
{
    LogCapture log;
    EngineEnv env(Keys::Unloadable); // loading it would fail with -91
    EXPECT_EQ(env.init(3), 0) << log.dump();
    // Type 3 never tries to load the keys provider, so the provider's load failure cannot surface.
    EXPECT_FALSE(log.contains("load lib[")) << log.dump();
    EXPECT_TRUE(log.contains("MSG[FLW]OK leave Tsr_flow_init"));
}

TEST(FlowInit, KeysProviderFailures)
{
    {
        LogCapture log;
        EngineEnv env(Keys::Unloadable);
        // The three blocks cover an unloadable library (-91), a missing setKeyInfo export (-96)
        // and a working provider (0).
        EXPECT_EQ(env.init(), -91);
        EXPECT_TRUE(log.contains("Fail in load lib[libcofferkit.so]")) << log.dump();
    }
    {
        LogCapture log;
        EngineEnv env(Keys::LackingExport);
        EXPECT_EQ(env.init(), -96);
        EXPECT_TRUE(log.contains("ERR[FLW]f(get_keys_provider_dll_apis)L"));
        EXPECT_TRUE(log.contains("Fail get cofferAPIs.setKeyInfo from libcofferkit.so")) << log.dump();
        EXPECT_TRUE(log.contains("Fail in get apis from lib[libcofferkit.so]"));
    }
    {
        LogCapture log;
        EngineEnv env;
        EXPECT_EQ(env.init(), 0);
        EXPECT_TRUE(log.contains("MSG[FLW]ok load lib[libcofferkit.so]"));
    }
}

TEST(FlowInit, PackerInstanceIsChecked)
{
    const struct {
        const char* what;
        void (*breakIt)(TestPackerControl*);
        const char* line;
    } cases[] = {
        {"null instance", [](TestPackerControl* c) { c->newReturnsNull = true; },
         "Fail in request pack instance from dll(./usb_flow/libTsrImagePack.so)"},
        {"magic", [](TestPackerControl* c) { c->badMagic = true; }, "magic not match"},
        {"version", [](TestPackerControl* c) { c->badVersion = true; }, "version(2) not match(1)"},
        {"size", [](TestPackerControl* c) { c->badSize = true; }, "Struct sz(144) loader != (76) in dll"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EngineEnv env;
        // env.packer steers the test packer before init requests an instance. Every defect makes
        // init fail with -77 and logs the failed check, then the generic load failure.
        c.breakIt(env.packer);
        EXPECT_EQ(env.init(), -77) << c.what;
        EXPECT_TRUE(log.contains(c.line)) << c.what << "\n" << log.dump();
        EXPECT_TRUE(log.contains("Fail in load ./usb_flow/libTsrImagePack.so")) << c.what;
    }
}

// The process keeps a library loaded under every name it was opened by, so
// once a packer was loaded as ./usb_flow/libTsrImagePack.so that name keeps
// meaning it: these cases need a process in which no engine was initialised
// yet (ctest runs every test in a process of its own).
TEST(FlowInit, PackerLibraryWithoutTheExport)
{
    // initialised is a process-wide flag set once any engine has initialised, so these cases skip
    // rather than meet a library already opened under that name.
    if (EngineEnv::initialised)
        GTEST_SKIP() << "an engine was initialised in this process before";
    LogCapture log;
    EngineEnv env(Keys::Full, TESTKEYS_PATH); // the keys provider has no packer export
    EXPECT_EQ(env.init(), -77);
    EXPECT_TRUE(log.contains("connot find api[tsr_image_packer_new] in dll"));
}

TEST(FlowInit, PackerLibraryMissing)
{
    if (EngineEnv::initialised)
        GTEST_SKIP() << "an engine was initialised in this process before";
    LogCapture log;
    EngineEnv env;
    // Removing the packer library before init makes its load fail with -77.
    std::filesystem::remove(env.flowDir() + "/libTsrImagePack.so");
    EXPECT_EQ(env.init(), -77);
    EXPECT_TRUE(log.contains("Fail in load library ./usb_flow/libTsrImagePack.so"));
}

// ---- Tsr_Image_load ---------------------------------------------------------------

TEST(FlowImageLoad, RunsTheImageEntryWithItsParameterTable)
{
    LogCapture log;
    EngineEnv env;
    ASSERT_EQ(env.init(), 0);
    const std::string pkg = env.package(flow("img", "1.0.0"));
    ASSERT_EQ(env.load(pkg), 0) << log.dump();
    // The module path is the environment directory joined with the relative flow directory, with
    // "./usb_flow" kept as written.
    const std::string modPath = env.dir.path() + "/./usb_flow";
    // The image entry sees tool type 1, userdata handles for the image and key interfaces, and no
    // USB handle (nil) before any device exists.
    EXPECT_TRUE(env.ui.has("UI_set_msg(load " + pkg + "|" + modPath + "|1|userdata|userdata|nil)"))
        << log.dump();
    EXPECT_TRUE(log.contains("MSG[FLW]imgCfgPath cfg/keys.ini"));
    EXPECT_TRUE(log.contains("MSG[FLW]mod run time path " + modPath));
    // checks counts image verifications and stays 0 because load's verify flag defaults to false.
    // Every image and item opened is closed again.
    EXPECT_EQ(env.packer->checks, 0); // verify flag false
    EXPECT_EQ(env.packer->itemCloses.load(), env.packer->itemOpens.load());
    EXPECT_EQ(env.packer->closes.load(), env.packer->opens.load());
}

TEST(FlowImageLoad, EmptyPathFails)
{
    EngineEnv env;
    ASSERT_EQ(env.init(), 0);
    // An empty path is refused with -3 and the LoadImage Failed message.
    EXPECT_EQ(env.load(""), -3);
    EXPECT_TRUE(env.ui.has("UI_set_msg(LoadImage Failed!)"));
}

TEST(FlowImageLoad, SourceFailures)
{
    const Bytes item = flow("img", "1.0.0");
    // Each case breaks one source before load and names the expected code and log line. verify is
    // load's second argument, so a failing check fails the load (-81) only when it is asked for
    // and is ignored otherwise.
    const struct {
        const char* what;
        std::function<void(EngineEnv&)> prepare;
        bool verify;
        int rc;
        const char* line;
    } cases[] = {
        {"package not openable", [](EngineEnv& e) { e.packer->openFails = true; }, false, -74, "Fail in open img["},
        {"check fails", [](EngineEnv& e) { e.packer->checkRc = 3; }, true, -81, "Fail in check img"},
        {"check not asked", [](EngineEnv& e) { e.packer->checkRc = 3; }, false, 0, "open img ok"},
        {"item missing", [](EngineEnv& e) { e.packer->itemMissing = true; }, false, -89, "Fail in open flow item"},
        {"item too large", [](EngineEnv& e) { e.packer->itemSize = TSR_FLOW_MAX_ITEM_SIZE + 1; }, false, -94,
         "item sz 0x200001 too large"},
        {"item short read", [](EngineEnv& e) { e.packer->shortRead = true; }, false, -102, "Fail in read item"},
        {"key flow empty", [](EngineEnv& e) { write_text(e.flowDir() + "/key_flow.tsr", ""); }, false, -119,
         "Error while read ext key flow, err=0"},
        {"key flow as large as the item",
         [&](EngineEnv& e) { write_file(e.flowDir() + "/key_flow.tsr", item); }, false, -124,
         "too large ext key flow file"},
        {"main flow empty", [](EngineEnv& e) { write_text(e.flowDir() + "/usb_flow.tsr", ""); }, false, -141,
         "Exist extern Main flow"},
        {"main flow twice the item",
         [&](EngineEnv& e) {
             Bytes twice = item;
             twice.insert(twice.end(), item.begin(), item.end());
             write_file(e.flowDir() + "/usb_flow.tsr", twice);
         },
         false, -146, "too large ext main flow file"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EngineEnv env;
        ASSERT_EQ(env.init(), 0);
        const std::string pkg = env.package(item);
        c.prepare(env);
        EXPECT_EQ(env.load(pkg, c.verify), c.rc) << c.what << "\n" << log.dump();
        EXPECT_TRUE(log.contains(c.line)) << c.what << "\n" << log.dump();
        // Every failure is logged with its code and leaves no flow behind, so the next plug-in
        // gets -475.
        if (c.rc != 0) {
            EXPECT_TRUE(log.contains("Fail in read item from img, ret " + std::to_string(c.rc))) << c.what;
            // No flow is left: a plug-in is refused.
            DeviceDouble dev = device("Hub1-1");
            EXPECT_EQ(env.plugin(dev), -475) << c.what;
        }
        // Open and close counts must match on failing paths as well as passing ones.
        EXPECT_EQ(env.packer->closes.load(), env.packer->opens.load()) << c.what;
        EXPECT_EQ(env.packer->itemCloses.load(), env.packer->itemOpens.load()) << c.what;
    }
}

TEST(FlowImageLoad, CorruptedImageFlowFailsWithState332)
{
    Bytes item = flow("img", "1.0.0");
    // Flipping the stored CRC makes the container step fail. Its own code shows in the log as -73,
    // while load returns -332.
    item[0] ^= 1;
    LogCapture log;
    EngineEnv env;
    ASSERT_EQ(env.init(), 0);
    EXPECT_EQ(env.load(env.package(item)), -332);
    EXPECT_TRUE(log.contains("Fail in decrypt or load lua, ret -73")) << log.dump();
    EXPECT_TRUE(log.contains("Fail in creat lua state for flow"));
}

TEST(FlowImageLoad, ExternalMainFlowChoiceDecidesTheDeviceFlow)
{
    // 2.10.0 beats 2.9.9, while a tie and 3.1.1 against 03.1.2 keep the image flow. An image
    // without a version takes the external flow, and an external flow without one fails the load
    // with -332.
    const struct {
        const char* img;
        const char* ext;
        int rc;
        const char* dnlFlow;
    } cases[] = {
        {"2.9.9", "2.10.0", 0, "ext"},
        {"2.9.9", "2.9.9", 0, "img"},
        {"03.1.2", "3.1.1", 0, "img"},
        {"", "1.0.0", 0, "ext"},
        {"1.0.0", "", -332, nullptr},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EngineEnv env;
        ASSERT_EQ(env.init(), 0);
        const Bytes ext = flow("ext", c.ext);
        write_file(env.flowDir() + "/usb_flow.tsr", ext);
        EXPECT_EQ(env.load(env.package(flow("img", c.img))), c.rc) << c.img << " " << c.ext << "\n" << log.dump();
        if (!c.dnlFlow) {
            EXPECT_TRUE(log.contains("Need specify version in ext flow"));
            continue;
        }
        // The device states are built from the chosen flow.
        DeviceDouble dev = device("Hub1-2");
        EXPECT_EQ(env.plugin(dev), 0);
        // The message carries the flow name, port, run count 1, configuration path, USB type and
        // tool type.
        EXPECT_TRUE(env.ui.has(std::string("UI_set_msg(") + c.dnlFlow + " dnl Hub1-2 run 1 cfg/keys.ini dnl 1)"))
            << c.img << " " << c.ext << "\n" << log.dump();
        // extItemLen is logged only when the external flow was chosen.
        EXPECT_EQ(log.contains("extItemLen 0x" ), std::string(c.dnlFlow) == "ext");
    }
}

TEST(FlowImageLoad, ExternalKeyFlowJoinsTheFlow)
{
    LogCapture log;
    EngineEnv env;
    ASSERT_EQ(env.init(), 0);
    // The key flow's dnl entry replaces the main flow's one.
    write_file(env.flowDir() + "/key_flow.tsr",
               flowpack({{"usb_flow_dnl.lua", device_entry("key")}}, "", TSR_FLOW_KIND_KEY));
    write_file(env.flowDir() + "/usb_flow.tsr", flow("ext", "5.0.0"));
    ASSERT_EQ(env.load(env.package(flow("img", "1.0.0"))), 0) << log.dump();
    EXPECT_TRUE(log.contains("Exist extern key flow"));
    DeviceDouble dnl = device("Hub2-1");
    DeviceDouble pw = device("Hub2-2");
    // The device type picks the entry: pinewick runs usb_flow_pinewick, and the default dnl runs
    // usb_flow_dnl.
    pw.type = "pinewick";
    EXPECT_EQ(env.plugin(dnl), 0);
    EXPECT_EQ(env.plugin(pw), 0);
    EXPECT_TRUE(env.ui.has("UI_set_msg(key Hub2-1 run 1 cfg/keys.ini dnl 1)")) << log.dump();
    EXPECT_TRUE(env.ui.has("UI_set_msg(ext pinewick Hub2-2 run 1 cfg/keys.ini pinewick 1)"));
}

TEST(FlowImageLoad, ScriptResultsOfTheImageEntry)
{
    // The prelude runs before kImageLoad's body; do ... end lets it return mid-chunk, since a Lua
    // return must end its block. Missing or non-string configuration paths give -362. Paths over
    // 259 bytes or holding a NUL give -363. UI status 2 marks each failure.
    const struct {
        const char* what;
        std::string prelude;
        int rc;
        bool failedStatus;
    } cases[] = {
        {"false", "do return false, 0 end\n", 1, true},
        {"error code", "do return true, 7 end\n", 7, true},
        {"lua error", "error('bad')\n", -202, true},
        {"config path not a string", "do return true, 0, 12 end\n", -362, true},
        {"config path missing", "do return true, 0 end\n", -362, true},
        {"config path of 259 bytes", "CFG = string.rep('c', 259)\n", 0, false},
        {"config path of 260 bytes", "CFG = string.rep('c', 260)\n", -363, true},
        {"config path holding a NUL", "CFG = 'a\\0b'\n", -363, true},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EngineEnv env;
        ASSERT_EQ(env.init(), 0);
        EXPECT_EQ(env.load(env.package(flow("img", "1.0.0", c.prelude))), c.rc) << c.what << "\n" << log.dump();
        EXPECT_EQ(env.ui.has("UI_set_status(2)"), c.failedStatus) << c.what;
    }
}

TEST(FlowImageLoad, FailedLoadLeavesNoFlowBehind)
{
    // The stored CRC is flipped, so this item cannot load.
    Bytes corrupted = flow("b", "1.0.0");
    corrupted[0] ^= 1;
    const struct {
        const char* what;
        Bytes item;
        int rc;
    } cases[] = {
        {"error code", flow("b", "1.0.0", "do return true, 7 end\n"), 7},
        {"false", flow("b", "1.0.0", "do return false, 0 end\n"), 1},
        {"lua error", flow("b", "1.0.0", "error('bad')\n"), -202},
        {"config path not a string", flow("b", "1.0.0", "do return true, 0, 12 end\n"), -362},
        {"config path too long", flow("b", "1.0.0", "CFG = string.rep('c', 260)\n"), -363},
        {"flow not loadable", corrupted, -332},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EngineEnv env;
        ASSERT_EQ(env.init(), 0);
        // a is a good package and b carries the failing item; both live in the same environment
        // under different file names.
        const std::string a = env.package(flow("a", "1.0.0"), "a.img");
        const std::string b = env.package(c.item, "b.img");
        ASSERT_EQ(env.load(a), 0) << c.what;
        DeviceDouble dev = device("Hub1-1");
        ASSERT_EQ(env.plugin(dev), 0) << c.what;

        // The failed load of b discards a's flow as well. The UI log is cleared so that has() sees
        // only what follows.
        EXPECT_EQ(env.load(b), c.rc) << c.what << "\n" << log.dump();
        env.ui.clear();
        DeviceDouble next = device("Hub1-1");
        EXPECT_EQ(env.plugin(next), -475) << c.what << "\n" << log.dump();
        EXPECT_TRUE(env.ui.has("UI_set_msg(No image loaded!)")) << c.what;
        // None of b's dnl messages may appear.
        for (const std::string& call : env.ui.calls())
            EXPECT_EQ(call.find("UI_set_msg(b dnl"), std::string::npos) << c.what << ": the failed flow ran";

        // The next good load brings its own flow and configuration path back.
        ASSERT_EQ(env.load(a), 0) << c.what;
        EXPECT_EQ(env.plugin(next), 0) << c.what;
        EXPECT_TRUE(env.ui.has("UI_set_msg(a dnl Hub1-1 run 1 cfg/keys.ini dnl 1)")) << c.what << "\n"
                                                                                       << log.dump();
    }
}

// Version chunks run while the flow is chosen; the tables they leave behind
// are read by the engine outside any protected call.
TEST(FlowImageLoad, VersionChunksCannotEndTheProcess)
{
    // Lua source for a function that throws, spliced into __index metamethods below.
    const char* const raise = "function() error('poisoned') end";
    // Each version chunk sets a metatable that throws on a lookup the engine makes while reading
    // versions or joining the key flow. In the third case the image's 2.0.0 wins, and its state
    // has no package. Every case must end as -332 with its log line, not an unprotected error.
    const struct {
        const char* what;
        std::string extVersion; // the external flow's version chunk
        std::string imgVersion; // the image flow's version chunk
        const char* line;
    } cases[] = {
        {"_G raises for the missing version table",
         std::string("setmetatable(_G, { __index = ") + raise + " })\nreturn true, 0\n",
         "_Tsr_flow_ver = { ver = '1.0.0' } return true, 0", "Need specify version in ext flow"},
        {"version table raises for ver",
         std::string("_Tsr_flow_ver = setmetatable({}, { __index = ") + raise + " })\nreturn true, 0\n",
         "_Tsr_flow_ver = { ver = '1.0.0' } return true, 0", "no field ver in _Tsr_flow_ver"},
        // The image flow wins; the key flow then joins a state without package.
        {"_G raises for package before the key flow joins", "_Tsr_flow_ver = { ver = '1.0.0' } return true, 0",
         std::string("_Tsr_flow_ver = { ver = '2.0.0' }\npackage = nil\nsetmetatable(_G, { __index = ") + raise +
             " })\nreturn true, 0\n",
         "Fail in get table package.preload"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EngineEnv env;
        ASSERT_EQ(env.init(), 0);
        write_file(env.flowDir() + "/usb_flow.tsr",
                   flowpack({{"usb_flow_dnl.lua", device_entry("ext")}, {"tsr_flow_version.lua", c.extVersion}}));
        write_file(env.flowDir() + "/key_flow.tsr",
                   flowpack({{"usb_flow_dnl.lua", device_entry("key")}}, "", TSR_FLOW_KIND_KEY));
        const std::string pkg = env.package(flowpack({{"usb_flow_image_load.lua", kImageLoad},
                                                      {"usb_flow_dnl.lua", device_entry("img")},
                                                      {"tsr_flow_version.lua", c.imgVersion}}));
        EXPECT_EQ(env.load(pkg), -332) << c.what << "\n" << log.dump();
        EXPECT_TRUE(log.contains(c.line)) << c.what << "\n" << log.dump();
        DeviceDouble dev = device("Hub1-1");
        // The failed load leaves no flow, so plug-ins are refused.
        EXPECT_EQ(env.plugin(dev), -475) << c.what;
    }
}

// ---- Tsr_Device_plugin ---------------------------------------------------------------

TEST(FlowPlugin, RefusalsBeforeTheScript)
{
    LogCapture log;
    EngineEnv env;
    ASSERT_EQ(env.init(), 0);
    DeviceDouble dev = device("Hub1-1");
    // Plug-ins are refused with -475 before any image load.
    EXPECT_EQ(env.plugin(dev), -475); // no image loaded yet
    EXPECT_TRUE(env.ui.has("UI_set_msg(No image loaded!)"));
    ASSERT_EQ(env.load(env.package(flow("img", "1.0.0"))), 0);

    // A null UI or device handle is refused with -433.
    EXPECT_EQ(env.device_plugin(nullptr, &dev, &env.key), -433);
    EXPECT_EQ(env.device_plugin(&env.ui, nullptr, &env.key), -433);
    // An empty path gives -4. A type other than exactly pinewick or dnl gives -5, since case
    // counts. A missing parameter gives -7. Each case sets a message but not the failed status.
    const struct {
        const char* what;
        std::function<void(DeviceDouble&)> set;
        int rc;
        const char* msg;
    } cases[] = {
        {"empty path", [](DeviceDouble& d) { d.path = ""; }, -4, "GetDevicePath Failed!"},
        {"type case", [](DeviceDouble& d) { d.type = "Pinewick"; }, -5, "not pinewick or dnl!"},
        {"type unknown", [](DeviceDouble& d) { d.type = "dnl2"; }, -5, "not pinewick or dnl!"},
        {"no parameter", [](DeviceDouble& d) { d.para = nullptr; }, -7, "Device_Get_Para nullptr!"},
    };
    for (const auto& c : cases) {
        DeviceDouble d = device("Hub1-1");
        c.set(d);
        env.ui.clear();
        EXPECT_EQ(env.plugin(d), c.rc) << c.what;
        EXPECT_TRUE(env.ui.has(std::string("UI_set_msg(") + c.msg + ")")) << c.what;
        EXPECT_FALSE(env.ui.has("UI_set_status(2)")) << c.what;
    }
    EXPECT_FALSE(log.contains("CREATE state")) << "no state is built for a refused device";
}

TEST(FlowPlugin, ScriptResults)
{
    LogCapture log;
    EngineEnv env;
    ASSERT_EQ(env.init(), 0);
    ASSERT_EQ(env.load(env.package(flow("img", "1.0.0"))), 0);
    // -1 passes through without failure UI or device log. A positive code sets status 2, a Burn
    // Failed message with errcode and a device log line. false and a raise report ret 1 and ret
    // -202 instead.
    const struct {
        const char* tail;
        int rc;
        std::vector<std::string> ui;   // calls expected on the UI after the script's own message
        std::string devLog;             // expected Device_Out_Log, "" for none
    } cases[] = {
        {"ret=true,0", 0, {}, ""},
        {"ret=true,-1", -1, {}, ""},
        {"ret=true,5", 5, {"UI_set_status(2)", "UI_set_msg(Burn Failed, errcode 5)"},
         "Device_Out_Log(Fail plugin, errcode 5\n)"},
        {"ret=false,0", 1, {"UI_set_status(2)", "UI_set_msg(Burn Failed, ret 1)"},
         "Device_Out_Log(Fail call usb_flow_dnl.lua, ret 1\n)"},
        {"raise", -202, {"UI_set_status(2)", "UI_set_msg(Burn Failed, ret -202)"},
         "Device_Out_Log(Fail call usb_flow_dnl.lua, ret -202\n)"},
    };
    for (const auto& c : cases) {
        UiDouble ui;
        DeviceDouble dev = device("Hub3-1", c.tail);
        EXPECT_EQ(env.plugin(dev, &ui), c.rc) << c.tail;
        std::vector<std::string> after = ui.calls();
        // The first call is the script's own message, dropped before comparing.
        after.erase(after.begin()); // the script's own message
        EXPECT_EQ(after, c.ui) << c.tail;
        EXPECT_EQ(dev.count("Device_Out_Log"), c.devLog.empty() ? 0 : 1) << c.tail;
        if (!c.devLog.empty()) {
            EXPECT_TRUE(dev.has(c.devLog)) << c.tail;
        }
    }
    // -1 is never logged as a plug-in failure.
    EXPECT_FALSE(log.contains("Fail plugin, errcode -1"));
}

TEST(FlowPlugin, PortStatesAreReusedUntilTheNextImageLoad)
{
    LogCapture log;
    EngineEnv env;
    ASSERT_EQ(env.init(), 0);
    const std::string pkg = env.package(flow("img", "1.0.0"));
    ASSERT_EQ(env.load(pkg), 0);
    DeviceDouble a = device("Hub1-1"), b = device("Hub1-2"), a2 = device("Hub1-1");
    // a2 sits on a's port with the pinewick type, so both entries share one state.
    a2.type = "pinewick";
    EXPECT_EQ(env.plugin(a), 0);
    EXPECT_EQ(env.plugin(b), 0);
    EXPECT_EQ(env.plugin(a2), 0); // a second device on the same port: same state, its globals
    EXPECT_TRUE(env.ui.has("UI_set_msg(img dnl Hub1-1 run 1 cfg/keys.ini dnl 1)"));
    EXPECT_TRUE(env.ui.has("UI_set_msg(img dnl Hub1-2 run 1 cfg/keys.ini dnl 1)"));
    // run 2 shows the pinewick script saw the runs global left by the dnl script.
    EXPECT_TRUE(env.ui.has("UI_set_msg(img pinewick Hub1-1 run 2 cfg/keys.ini pinewick 1)"));
    EXPECT_EQ(log.count("CREATE state for[Hub1-1]"), 1);
    EXPECT_EQ(log.count("CREATE state for[Hub1-2]"), 1);

    // A new image load starts every port from a new state.
    ASSERT_EQ(env.load(pkg), 0);
    env.ui.clear();
    EXPECT_EQ(env.plugin(a), 0);
    EXPECT_TRUE(env.ui.has("UI_set_msg(img dnl Hub1-1 run 1 cfg/keys.ini dnl 1)"));
    // After the reload Hub1-1 gets a new state and runs starts again at 1. The old states are
    // released, with at least one release line per port.
    EXPECT_EQ(log.count("CREATE state for[Hub1-1]"), 2);
    EXPECT_GE(log.count("ERR[FLW]f(lua_res_release)L"), 2);
}

// A port's state lives on from device to device, and so does whatever the
// previous script left in it: tables whose lookups raise must cost the next
// device its burn, not the station its process.
TEST(FlowPlugin, TablesPoisonedByAnEarlierDeviceDoNotEndTheProcess)
{
    // Builds Lua that makes any lookup of a missing key in the given table throw.
    const auto raising = [](const std::string& table) {
        return "setmetatable(" + table + ", { __index = function() error('poisoned') end })\n";
    };
    // The first device's dnl removes a field and poisons the table that held it, so the second
    // device's lookup of package, preload or the entry throws. -180, -185 and -190 tell which
    // lookup failed.
    const struct {
        const char* what;
        std::string poison;
        int rc;
    } cases[] = {
        {"_G without package", "package = nil\n" + raising("_G"), -180},
        {"package without preload", "package.preload = nil\n" + raising("package"), -185},
        {"preload without the entry", "package.preload.usb_flow_dnl = nil\n" + raising("package.preload"), -190},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EngineEnv env;
        ASSERT_EQ(env.init(), 0);
        ASSERT_EQ(env.load(env.package(flowpack({{"usb_flow_image_load.lua", kImageLoad},
                                                  {"usb_flow_dnl.lua", c.poison + "return true, 0\n"}}))),
                  0);
        DeviceDouble first = device("Hub1-1");
        ASSERT_EQ(env.plugin(first), 0) << c.what << "\n" << log.dump();
        UiDouble ui;
        DeviceDouble second = device("Hub1-1");
        // Same port, so the second device runs in the first device's poisoned state.
        EXPECT_EQ(env.plugin(second, &ui), c.rc) << c.what << "\n" << log.dump();
        EXPECT_TRUE(ui.has("UI_set_msg(Burn Failed, ret " + std::to_string(c.rc) + ")")) << c.what;
        EXPECT_FALSE(log.contains("unprotected lua error")) << c.what;
        // Other ports have states of their own.
        DeviceDouble other = device("Hub1-2");
        EXPECT_EQ(env.plugin(other), 0) << c.what << "\n" << log.dump();
    }
}

// Finalizers run when the collector gets to them, which may be in the middle
// of the engine's own work on the state between two scripts.
TEST(FlowPlugin, FinalizersThatRaiseDoNotEndTheProcess)
{
    // The first run creates 2000 objects with throwing finalizers while the collector is stopped,
    // so none is collected during creation. From then on every 50th run allocates 2000 tables to
    // drive the collector on.
    const std::string dnl = R"(
runs = (runs or 0) + 1
if runs == 1 then
    collectgarbage('stop')
    for i = 1, 2000 do setmetatable({}, { __gc = function() error('poisoned') end }) end
    collectgarbage('restart')
elseif runs % 50 == 0 then
    local t = {}
    for i = 1, 2000 do t[i] = { i } end
end
return true, 0
)";
    LogCapture log;
    EngineEnv env;
    ASSERT_EQ(env.init(), 0);
    ASSERT_EQ(env.load(env.package(flowpack({{"usb_flow_image_load.lua", kImageLoad}, {"usb_flow_dnl.lua", dnl}}))),
              0);
    int raised = 0;
    // 300 runs. Each must return 0, or -202 when a finalizer throws inside the script's protected
    // call.
    for (int i = 0; i < 300; ++i) {
        UiDouble ui;
        DeviceDouble dev = device("Hub1-1");
        const int rc = env.plugin(dev, &ui);
        ASSERT_TRUE(rc == 0 || rc == -202) << rc;
        raised += rc == -202;
    }
    // The finalizers did run: inside the scripts' protected calls.
    EXPECT_GT(raised, 0);
    EXPECT_TRUE(log.contains("error in __gc metamethod")) << log.dump();
    EXPECT_FALSE(log.contains("unprotected lua error"));
}

TEST(FlowExit, AfterAFailedImageLoadAndTwice)
{
    LogCapture log;
    EngineEnv env;
    ASSERT_EQ(env.init(), 0);
    ASSERT_EQ(env.load(env.package(flow("img", "1.0.0"))), 0);
    DeviceDouble dev = device("Hub1-1");
    ASSERT_EQ(env.plugin(dev), 0);
    // The next load fails at item open with -89. Exit after that, called twice, returns 0 both
    // times and leaves no flow.
    env.packer->itemMissing = true;
    EXPECT_EQ(env.load(env.img.path), -89);
    EXPECT_EQ(env.flow_exit(), 0);
    EXPECT_EQ(env.flow_exit(), 0);
    EXPECT_TRUE(log.contains("MSG[FLW]Tsr_flow_exit called"));
    EXPECT_EQ(env.plugin(dev), -475);
}

TEST(FlowKeys, ScriptsReachTheKeysProviderUnlessToolTypeIsThree)
{
    // Calls the keys provider through tsr_tool_interface.key: init with two names, then the
    // version pair and the key count for mac.
    const std::string script = R"(
local p = ...
local k = tsr_tool_interface.key
local ok = k.tsr_key_dll_init({ 'mac', 'usid' })
local v, c = k.tsr_key_dll_get_version()
tsr_tool_interface.ui.tsr_ui_set_msg(p.hApiUi, string.format('keys %s %s %s %s', tostring(ok), tostring(v),
    tostring(c), tostring(k.tsr_key_dll_get_keycnt('mac'))))
return true, 0
)";
    for (int type : {1, 3}) {
        LogCapture log;
        EngineEnv env;
        ASSERT_EQ(env.init(type), 0);
        ASSERT_EQ(env.load(env.package(flowpack({{"usb_flow_image_load.lua", kImageLoad},
                                                  {"usb_flow_dnl.lua", script}}))),
                  0);
        DeviceDouble dev = device("Hub1-1");
        EXPECT_EQ(env.plugin(dev), 0);
        if (type == 1) {
            // The values come from the test keys provider. initCount 2 and initNames[1] == "usid"
            // show that the Lua list reached it in order.
            EXPECT_TRUE(env.ui.has("UI_set_msg(keys true V1.0.0.3 C2.0 5)")) << log.dump();
            EXPECT_EQ(env.keys->initCount, 2);
            EXPECT_STREQ(env.keys->initNames[1], "usid");
        } else {
            // With type 3 every key function returns nil and the provider sees no call.
            EXPECT_TRUE(env.ui.has("UI_set_msg(keys nil nil nil nil)")) << log.dump();
            EXPECT_EQ(env.keys->calls, 0);
        }
    }
}
