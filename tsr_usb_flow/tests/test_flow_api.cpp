// The script API as flow scripts use it: snippets of Lua run in a state made
// by the engine, against test doubles of the station's interfaces and a
// recording keys provider.
#include "doubles.h"
#include "flow_engine_state.h"
#include "flow_state.h"
#include "script_api.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace flowtest;
using namespace tsrflow;

namespace {

// ---- a recording keys provider behind the engine's table ----------------------

struct Provider {
    // Each provider entry appends its name here, so tests can check which entries ran and in what
    // order.
    std::vector<std::string> calls;
    // Returned by most entries. getCustomVersion always returns 0, uninit always returns -1, and
    // getKeyCount returns count instead.
    int rc = 0;
    int keySize = 8;
    int devType = 0;
    std::string devName = "emmc_cid";
    // -2 reports devName's length. Any other value is reported as given, which lets a case
    // disagree with the name.
    int devNameSize = -2; // -2: the name's length
    // Above 32 bits: the high part is 1 and the low 32 bits are 3, which the keycount test reads
    // as 3.
    long long count = 0x100000003ll;
    // Handed out as the key handle by getKeyValue and setKeyInfo; updateState records the handle
    // it gets back.
    KeyRecord record{1, nullptr, 8};
    std::vector<std::string> initNames;
    void* lastExtra = nullptr;
    void* lastHandle = nullptr;
    bool lastOk = false;
} g_prov;

int p_getVersion(char* b) { g_prov.calls.push_back("getVersion"); strcpy(b, "V1.0.0.3"); return g_prov.rc; }
int p_getCustomVersion(char* b) { g_prov.calls.push_back("getCustomVersion"); strcpy(b, "C9"); return 0; }
int p_init(const KeyInitParam* p)
{
    g_prov.calls.push_back("init");
    // Keeps every name passed in, so the 64-name limit can be checked down to the last entry.
    g_prov.initNames.assign(p->keyNames, p->keyNames + p->keyCount);
    return g_prov.rc;
}
int p_uninit() { g_prov.calls.push_back("uninit"); return -1; }
long long p_getKeyCount(const char*) { g_prov.calls.push_back("getKeyCount"); return g_prov.count; }
int p_getKeySize(const char*, void*, int* s) { g_prov.calls.push_back("getKeySize"); *s = g_prov.keySize; return g_prov.rc; }
int p_getKeyValue(const char*, KeyRecord** h, void* buf, int size)
{
    g_prov.calls.push_back("getKeyValue(" + std::to_string(size) + ")");
    // Fills exactly size bytes with 'k', which shows how many bytes the engine let the provider
    // write.
    memset(buf, 'k', size_t(size));
    *h = &g_prov.record;
    return g_prov.rc;
}
int p_updateState(const char*, KeyRecord** h, bool ok)
{
    g_prov.calls.push_back("updateState");
    g_prov.lastHandle = *h;
    g_prov.lastOk = ok;
    return g_prov.rc;
}
int p_need(const char*, bool* n) { g_prov.calls.push_back("need_device_info"); *n = true; return g_prov.rc; }
int p_devValue(const char*, int* type, char* name, int* size)
{
    g_prov.calls.push_back("get_device_depend_value");
    *type = g_prov.devType;
    // Copies at most 96 bytes including the terminator, so a 96-character name arrives without
    // one.
    memcpy(name, g_prov.devName.c_str(), std::min<size_t>(g_prov.devName.size() + 1, 96));
    *size = g_prov.devNameSize == -2 ? int(g_prov.devName.size()) : g_prov.devNameSize;
    return g_prov.rc;
}
int p_setKeyInfo(const char*, void** h, const char*, void* extra)
{
    g_prov.calls.push_back("setKeyInfo");
    g_prov.lastExtra = extra;
    *h = &g_prov.record;
    return g_prov.rc;
}

// Fixture: a Lua state from the engine with the four doubles registered as the expected call
// handles. The same pointers are also published as globals so scripts can pass both right and
// wrong handles. block is 64 bytes of memory passed as light userdata, and null is a NULL light
// userdata.
class ScriptApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(tsr_lua_state_init(&L), 0);
        // Registers the pointers the API functions accept. The globals below are only values that
        // scripts can pass in.
        set_call_handles(L, &img, &dev, &ui, &key);
        lua_pushlightuserdata(L, &img);
        lua_setglobal(L, "img");
        lua_pushlightuserdata(L, &dev);
        lua_setglobal(L, "dev");
        lua_pushlightuserdata(L, &ui);
        lua_setglobal(L, "ui");
        lua_pushlightuserdata(L, &key);
        lua_setglobal(L, "key");
        lua_pushlightuserdata(L, block);
        lua_setglobal(L, "block");
        lua_pushlightuserdata(L, nullptr);
        lua_setglobal(L, "null");
        ASSERT_EQ(luaL_dostring(L, "T = tsr_tool_interface D, I, U, K = T.device, T.image, T.ui, T.key"), LUA_OK);

        // g_prov is global, so each test starts from a fresh recording.
        g_prov = Provider();
        EngineState& e = engine();
        // The members are positional and must follow CofferApis' declaration order.
        e.cofferAPIs = CofferApis{p_getVersion, p_init, p_uninit, p_getKeyCount, p_getCustomVersion,
                                  p_getKeySize, p_getKeyValue, p_need, p_devValue, p_setKeyInfo, p_updateState};
        // The key-provider functions reach the table only while keysReady is true; TearDown clears
        // it again for later tests.
        e.keysReady = true;
        e.toolType = 1;
    }
    void TearDown() override
    {
        lua_close(L);
        engine().keysReady = false;
    }

    // Runs a chunk and returns its results joined by "|" (tostring of each).
    std::string run(const std::string& chunk)
    {
        lua_settop(L, 0);
        if (luaL_loadstring(L, chunk.c_str()) != LUA_OK || lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK)
            return std::string("ERROR: ") + lua_tostring(L, -1);
        std::string out;
        for (int i = 1; i <= lua_gettop(L); ++i) {
            if (i > 1)
                out += "|";
            // luaL_tolstring pushes its string, so the next line pops it to keep the indices of
            // the results valid; nil becomes "nil" and booleans become "true" or "false".
            out += luaL_tolstring(L, i, nullptr);
            lua_pop(L, 1);
        }
        return out;
    }
    size_t station_calls() const
    {
        // Counts only station-double calls, not keys-provider calls, for the checks that nothing
        // reached the station.
        return img.calls().size() + dev.calls().size() + ui.calls().size() + key.calls().size();
    }

    lua_State* L = nullptr;
    ImageDouble img;
    DeviceDouble dev;
    UiDouble ui;
    KeyDouble key;
    char block[64] = {};
};

} // namespace

TEST_F(ScriptApi, SubTablesHoldTheirFunctions)
{
    // Counts the entries of each sub-table and sorts the results, so the result does not depend on
    // pairs order.
    EXPECT_EQ(run("local n = {} for name, t in pairs(T) do local c = 0 for _ in pairs(t) do c = c + 1 end "
                  "n[#n + 1] = name .. '=' .. c end table.sort(n) return table.concat(n, ',')"),
              "device=7,image=4,key=20,ui=10");
    EXPECT_EQ(run("return type(K.tsr_key_get_skip_burn), type(U.tsr_ui_option_enable), type(I.tsr_img_get_part_list), "
                  "type(D.tsr_dev_dmsg)"),
              "function|function|function|function");
}

TEST_F(ScriptApi, EveryHandleIsValidatedBeforeAnyStationCall)
{
    // Each function with the arguments that follow its handle.
    const char* const calls[] = {
        "D.tsr_dev_get_api_version(%s)", "D.tsr_dev_get_path(%s)", "D.tsr_dev_get_type(%s)",
        "D.tsr_dev_get_para(%s)", "D.tsr_dev_get_stop(%s)", "D.tsr_dev_get_port(%s)", "D.tsr_dev_dmsg(%s, 'x')",
        "I.tsr_img_get_path(%s)", "I.tsr_img_get_api_version(%s)", "I.tsr_img_need_partial_upgrade(%s)",
        "I.tsr_img_get_part_list(%s)", "U.tsr_ui_set_progress(%s, 1)", "U.tsr_ui_set_msg(%s, 'x')",
        "U.tsr_ui_set_msg_dev(%s, 'x')", "U.tsr_ui_set_status(%s, 1)", "U.tsr_ui_get_burncfg(%s)",
        "U.tsr_ui_dmsg(%s, 'x')", "U.tsr_ui_can_set_option(%s)", "U.tsr_ui_get_usr_option(%s, 'o')",
        "U.tsr_ui_set_usr_option(%s, 'o', 1, 1)", "U.tsr_ui_option_enable(%s, 'o')",
        "K.tsr_key_get_name_list(%s)", "K.tsr_key_get_type(%s, 'k')", "K.tsr_key_get_read(%s, 'k')",
        "K.tsr_key_display(%s, 'k', 'v', 1)", "K.tsr_key_get_overwrite(%s, 'k')",
        "K.tsr_key_get_input_value(%s, 'k')", "K.tsr_input_key_result(%s, 'k', 1)",
        "K.tsr_key_set_left_count(%s, 'k', 1)", "K.tsr_key_ui_api_version(%s)", "K.tsr_key_get_skip_burn(%s, 'k')",
    };
    // nil, a null light userdata, a string, a full userdata, a number, and
    // the handle of another interface (the wrong kind for every function).
    const char* const bad[] = {"nil", "null", "'x'", "io.stdout", "42", "WRONG"};
    for (const char* call : calls) {
        const std::string fn(call);
        // ui is the wrong handle for device, image and key functions, and dev is the wrong handle
        // for ui functions, so WRONG is always another interface's handle.
        const std::string wrong = fn[0] == 'U' ? "dev" : "ui";
        for (const char* b : bad) {
            std::string arg = std::string(b) == "WRONG" ? wrong : b;
            char chunk[256];
            // Substitutes the bad argument into the call pattern; 256 bytes fit the longest
            // pattern.
            snprintf(chunk, sizeof chunk, ("return " + fn).c_str(), arg.c_str());
            LogCapture log;
            // Every bad handle must give nil, reach no double, and log an error from an
            // l_-prefixed function.
            EXPECT_EQ(run(chunk), "nil") << chunk;
            EXPECT_EQ(station_calls(), 0u) << chunk;
            EXPECT_TRUE(log.contains("ERR[FLW]f(l_")) << chunk;
        }
    }
}

TEST_F(ScriptApi, ArgumentCountAndOperationNames)
{
    // The logged names are the engine's own function names, which can differ from the Lua names,
    // for example tsr_ui_set_msg_dev logs as l_tsr_ui_set_msg_device.
    const struct {
        const char* chunk;
        const char* line;
    } cases[] = {
        {"return D.tsr_dev_get_api_version()", "f(l_tsr_dev_get_api_version)L1:argc(0) from lua is < least 1"},
        {"return D.tsr_dev_dmsg(dev)", "f(l_tsr_dev_dmsg)L1:argc(1) from lua is < least 2"},
        {"return U.tsr_ui_set_msg_dev(ui)", "f(l_tsr_ui_set_msg_device)L1:argc(1) from lua is < least 2"},
        {"return U.tsr_ui_can_set_option()", "f(l_tsr_ui_support_change_options)L1:argc(0)"},
        {"return U.tsr_ui_set_usr_option(ui, 'a', 1)", "f(l_tsr_ui_set_usr_option)L1:argc(3) from lua is < least 4"},
        {"return K.tsr_key_dll_need_devinf()", "f(l_tsr_key_dll_need_dev_inf)L1:argc(0)"},
        {"return K.tsr_key_dll_get_devinf()", "f(l_tsr_key_dll_get_dev_inf)L1:argc(0)"},
        {"return K.tsr_key_dll_get_keyhdl('a', 'b')", "f(l_tsr_key_dll_get_hdle)L1:argc(2) from lua is < least 3"},
        {"return K.tsr_input_key_result(key, 'a')", "f(l_tsr_key_set_input_result)L1:argc(2)"},
        {"return K.tsr_key_get_skip_burn(key)", "f(l_tsr_key_need_skip)L1:argc(1)"},
        {"return K.tsr_key_dll_get_keyval('a', nil, 4)", "f(l_tsr_key_dll_get_keyval)L1:argc(3) from lua is < least 4"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(run(c.chunk), "nil") << c.chunk;
        EXPECT_TRUE(log.contains(std::string("ERR[FLW]") + c.line)) << c.chunk << "\n" << log.dump();
    }
    EXPECT_EQ(station_calls(), 0u);
    // A rejected argument count stops before the keys provider as well as before the station.
    EXPECT_TRUE(g_prov.calls.empty());
}

TEST_F(ScriptApi, WrongArgumentTypesRaiseLuaErrors)
{
    for (const char* chunk : {"D.tsr_dev_dmsg(dev, {})", "U.tsr_ui_set_progress(ui, 'x')",
                              "U.tsr_ui_set_msg(ui, nil)", "K.tsr_key_get_type(key, {})",
                              "K.tsr_key_dll_init('mac')", "K.tsr_key_dll_init({'a', {}})",
                              "K.tsr_key_dll_get_keycnt({})", "K.tsr_input_key_result(key, 'k', 'x')"}) {
        // Unlike a bad handle, these wrong argument types raise Lua errors; rfind at position 0
        // tests for the prefix.
        EXPECT_EQ(run(chunk).rfind("ERROR: ", 0), 0u) << chunk;
    }
}

TEST_F(ScriptApi, DeviceFunctions)
{
    dev.stop = true;
    // The API version comes back without any call to the device double.
    EXPECT_EQ(run("return D.tsr_dev_get_api_version(dev)"), "1");
    EXPECT_EQ(dev.calls().size(), 0u);
    EXPECT_EQ(run("return D.tsr_dev_get_path(dev), D.tsr_dev_get_type(dev), D.tsr_dev_get_port(dev), "
                  "D.tsr_dev_get_stop(dev)"),
              "/dev/bus/usb/001/007|dnl|Hub1-1|true");
    // The parameter block comes back as a userdata that is not the block global.
    EXPECT_EQ(run("return D.tsr_dev_get_para(dev) == block, type(D.tsr_dev_get_para(dev))"), "false|userdata");
    EXPECT_TRUE(dev.has("Device_Get_Para(/dev/bus/usb/001/007)"));
    dev.para = nullptr;
    EXPECT_EQ(run("return D.tsr_dev_get_para(dev) == null"), "true");
    // The '%' is passed through literally; the message is not used as a format.
    EXPECT_EQ(run("return D.tsr_dev_dmsg(dev, '50% done')"), "nil");
    EXPECT_TRUE(dev.has("Device_Out_Log(50% done)"));
}

TEST_F(ScriptApi, ImageFunctions)
{
    img.path = "/img/a.img";
    // Three results: the path, 1 and the verify flag.
    EXPECT_EQ(run("return I.tsr_img_get_path(img)"), "/img/a.img|1|false");
    img.verify = true;
    EXPECT_EQ(run("return select(3, I.tsr_img_get_path(img))"), "true");
    EXPECT_EQ(run("return I.tsr_img_get_api_version(img)"), "2");
    img.partial = true;
    EXPECT_EQ(run("return I.tsr_img_need_partial_upgrade(img)"), "true");
    EXPECT_EQ(run("return #I.tsr_img_get_part_list(img)"), "0");
    img.parts = {"boot", "system"};
    EXPECT_EQ(run("return table.concat(I.tsr_img_get_part_list(img), ',')"), "boot,system");
    // A failure at index 1 makes the whole list nil, not a partial list.
    img.failPartAt = 1;
    LogCapture log;
    EXPECT_EQ(run("return I.tsr_img_get_part_list(img)"), "nil");
    EXPECT_TRUE(log.contains("index 1, ret -1"));
    img.partsRc = 4;
    EXPECT_EQ(run("return I.tsr_img_get_part_list(img)"), "nil");
    EXPECT_TRUE(log.contains("Fail in get part list num, ret 4"));
    // With image interface version 1, partial upgrade and the part list return nil without any
    // Img_ call; clearing the double first makes the zero count prove that.
    img.version = 1;
    img.clear();
    EXPECT_EQ(run("return I.tsr_img_need_partial_upgrade(img), I.tsr_img_get_part_list(img)"), "nil|nil");
    EXPECT_EQ(img.count("Img_"), 0);
}

TEST_F(ScriptApi, UiReportsAndSettings)
{
    // 4294967301 is 2^32 + 5, and the double receives 5, so the progress value is cut to 32 bits.
    EXPECT_EQ(run("return U.tsr_ui_set_progress(ui, 4294967301), U.tsr_ui_set_status(ui, 2), "
                  "U.tsr_ui_set_msg(ui, 'm'), U.tsr_ui_set_msg_dev(ui, 'd')"),
              "true|true|true|true");
    EXPECT_EQ(ui.calls(), (std::vector<std::string>{"UI_set_prorgess(5)", "UI_set_status(2)", "UI_set_msg(m)",
                                                    "Device_Set_Msg(d)"}));
    EXPECT_EQ(run("return U.tsr_ui_get_burncfg(ui)"), "1|0|1|1");
    LogCapture log;
    EXPECT_EQ(run("return U.tsr_ui_get_burncfg(null)"), "nil");
    EXPECT_TRUE(log.contains("f(l_tsr_ui_get_burncfg)") && log.contains("Fail get IUIInterface"));
}

TEST_F(ScriptApi, UiDebugMessageFollowsTheVersion)
{
    ui.version = 1;
    LogCapture log;
    // At version 1 the line goes to the debug channel with the [FLW] tag, format characters
    // untouched, and not to the station.
    EXPECT_EQ(run("return U.tsr_ui_dmsg(ui, '100% %s %d')"), "true");
    EXPECT_TRUE(log.contains("[FLW]100% %s %d")) << log.dump();
    EXPECT_EQ(ui.count("UI_Out_Log"), 0);
    // A line is at most 575 characters, tag included.
    log.clear();
    EXPECT_EQ(run("return U.tsr_ui_dmsg(ui, string.rep('z', 1000))"), "true");
    ASSERT_EQ(log.lines().size(), 1u);
    // The 5-character tag plus 570 characters makes the 575 limit.
    EXPECT_EQ(log.lines()[0], "[FLW]" + std::string(570, 'z'));
    ui.version = 2;
    // From version 2 the message goes to the station's log instead.
    EXPECT_EQ(run("return U.tsr_ui_dmsg(ui, 'to station')"), "true");
    EXPECT_TRUE(ui.has("UI_Out_Log(to station)"));
}

// The expected handles are out of the scripts' reach: rewriting every light
// userdata of the registry to another interface's handle changes nothing.
TEST_F(ScriptApi, HandlesCannotBeSwappedThroughTheRegistry)
{
    // After the script points every matching registry entry at dev, passing dev still fails and
    // passing ui still works, so the handles the engine checks against are not the ones the script
    // changed.
    EXPECT_EQ(run(R"lua(
      for k, v in pairs(debug.getregistry()) do
        if type(v) == "userdata" and (v == ui or v == img or v == key) then
          debug.getregistry()[k] = dev
        end
      end
      return U.tsr_ui_set_msg(dev, 'x'), I.tsr_img_get_path(dev), K.tsr_key_get_name_list(dev)
    )lua"),
              "nil|nil|nil");
    EXPECT_EQ(station_calls(), 0u);
    EXPECT_EQ(run("return U.tsr_ui_set_msg(ui, 'x')"), "true");
}

TEST_F(ScriptApi, UiOptions)
{
    ui.version = 6;
    EXPECT_EQ(run("return U.tsr_ui_can_set_option(ui)"), "false");
    // The option slots do not exist below version 7: nothing is called.
    EXPECT_EQ(run("return U.tsr_ui_get_usr_option(ui, 'o'), U.tsr_ui_set_usr_option(ui, 'o', 1, 1), "
                  "U.tsr_ui_option_enable(ui, 'o')"),
              "nil|nil|nil");
    EXPECT_EQ(ui.count("UI_get_option") + ui.count("UI_set_option") + ui.count("UI_get_Enable"), 0);
    ui.version = 7;
    EXPECT_EQ(run("return U.tsr_ui_can_set_option(ui)"), "true");

    int32_t one = 1;
    // Only 1 byte of the integer, matching the size the station reports.
    ui.options["erase_flash"] = {1, std::string(reinterpret_cast<char*>(&one), 1)}; // the station says size 1
    ui.options["password_path"] = {4, "/keys/pw"};
    ui.options["empty"] = {2, ""};
    // A string option returns its value and its type, 4.
    EXPECT_EQ(run("return U.tsr_ui_get_usr_option(ui, 'password_path')"), "/keys/pw|4");
    ui.options["erase_flash"].second.resize(4);
    // Once 4 bytes are held, the type-1 option reads back as the integer 1.
    EXPECT_EQ(run("return U.tsr_ui_get_usr_option(ui, 'erase_flash')"), "1|1");
    LogCapture log;
    EXPECT_EQ(run("return U.tsr_ui_get_usr_option(ui, 'empty')"), "nil");
    // An empty value is a failure: nil is returned and the line reports ret 0 and bufSz 0.
    EXPECT_TRUE(log.contains("Fail in get option empty, ret 0, bufSz 0")) << log.dump();
    EXPECT_EQ(run("return U.tsr_ui_get_usr_option(ui, {})"), "nil");
    EXPECT_TRUE(log.contains("err option"));

    EXPECT_EQ(run("return U.tsr_ui_set_usr_option(ui, 'erase_key', 1, 300)"), "true");
    int32_t v300 = 300;
    // A type-1 value is passed as the 4 raw bytes of an int32 with size 4.
    EXPECT_TRUE(ui.has("UI_set_option(erase_key,1," + std::string(reinterpret_cast<char*>(&v300), 4) + ",4)"));
    EXPECT_EQ(run("return U.tsr_ui_set_usr_option(ui, 'p', 2, 300)"), "true");
    // A type-2 value is converted to the string "300" with size 3.
    EXPECT_TRUE(ui.has("UI_set_option(p,2,300,3)"));
    EXPECT_EQ(run("return U.tsr_ui_set_usr_option(ui, 'p', 2, {})"), "nil");
    EXPECT_TRUE(log.contains("invalid para val to str"));
    ui.optionRc = -1;
    // A station failure gives false, while a bad argument gives nil.
    EXPECT_EQ(run("return U.tsr_ui_set_usr_option(ui, 'p', 2, 'x')"), "false");

    // With a third argument, even nil, the call sets the enable flag and returns that argument.
    // Without one it queries the flag, and a failed query gives nil.
    EXPECT_EQ(run("return U.tsr_ui_option_enable(ui, 'rpmb_init', nil)"), "nil");
    EXPECT_TRUE(ui.has("UI_set_Enable(rpmb_init,false)"));
    EXPECT_EQ(run("return U.tsr_ui_option_enable(ui, 'rpmb_init', 0)"), "0"); // 0 is true in Lua
    EXPECT_TRUE(ui.has("UI_set_Enable(rpmb_init,true)"));
    EXPECT_EQ(run("return U.tsr_ui_option_enable(ui, 'rpmb_init')"), "true");
    ui.enableRc = 1;
    EXPECT_EQ(run("return U.tsr_ui_option_enable(ui, 'rpmb_init')"), "nil");
    EXPECT_TRUE(log.contains("Fail in query enable for option rpmb_init"));
}

TEST_F(ScriptApi, StationKeyFunctions)
{
    EXPECT_EQ(run("return table.concat(K.tsr_key_get_name_list(key), ',')"), "mac,usid");
    EXPECT_EQ(run("return K.tsr_key_get_type(key, 'mac'), K.tsr_key_get_read(key, 'mac'), "
                  "K.tsr_key_get_overwrite(key, 'mac'), K.tsr_key_ui_api_version(key)"),
              "1|true|true|3");
    // The value keeps its length of 6 with a zero byte inside it.
    EXPECT_EQ(run("local v = K.tsr_key_get_input_value(key, 'in') return #v, v:byte(3)"), "6|0");
    // 1 << 40 reaches the station whole, and a result of 0 is reported as false.
    EXPECT_EQ(run("return K.tsr_input_key_result(key, 'in', 0), K.tsr_key_set_left_count(key, 'mac', 1 << 40)"),
              "true|true");
    EXPECT_TRUE(key.has("Key_Burn_Status(in,false)"));
    EXPECT_TRUE(key.has("Key_Set_AvailNum(mac,1099511627776)"));

    // Displayed values: a memory block or a string at least len long.
    memcpy(block, "AABBCC", 6);
    // A block shows its first len bytes; a string must be at least len long.
    EXPECT_EQ(run("return K.tsr_key_display(key, 'mac', block, 4), K.tsr_key_display(key, 'sn', 'SN01', 4)"),
              "true|true");
    EXPECT_TRUE(key.has("Key_Set_KeyInfo(mac,AABB,4)"));
    EXPECT_TRUE(key.has("Key_Set_KeyInfo(sn,SN01,4)"));
    key.clear();
    // Refused without a station call: a string shorter than len, a null block, and a negative len.
    EXPECT_EQ(run("return K.tsr_key_display(key, 'sn', 'SN', 40), K.tsr_key_display(key, 'sn', null, 1), "
                  "K.tsr_key_display(key, 'sn', 'SN', -1)"),
              "nil|nil|nil");
    EXPECT_EQ(key.count("Key_Set_KeyInfo"), 0);

    key.failNameAt = 1;
    LogCapture log;
    EXPECT_EQ(run("return K.tsr_key_get_name_list(key)"), "nil");
    EXPECT_TRUE(log.contains("Fail in get key at index 1, ret -1"));
    // rc 2 makes each station key call fail, so each function returns nil.
    key.rc = 2;
    EXPECT_EQ(run("return K.tsr_key_get_type(key, 'x'), K.tsr_key_get_read(key, 'x'), K.tsr_key_get_overwrite(key, 'x'), "
                  "K.tsr_key_get_input_value(key, 'x'), K.tsr_input_key_result(key, 'x', 1), "
                  "K.tsr_key_set_left_count(key, 'x', 1)"),
              "nil|nil|nil|nil|nil|nil");
    EXPECT_TRUE(log.contains("Fail in get key type for keyname[x]"));
    EXPECT_TRUE(log.contains("Fail report result for input key(x)"));
    EXPECT_TRUE(log.contains("Fail set count for key[x]"));
}

TEST_F(ScriptApi, SkipBurnNeedsAKeyInterfaceWithSlotEleven)
{
    LogCapture log;
    // The default key interface version lacks the Need_Burn slot, so nil comes back without a
    // call.
    EXPECT_EQ(run("return K.tsr_key_get_skip_burn(key, 'mac')"), "nil");
    EXPECT_EQ(key.count("Key_Need_Burn"), 0);
    key.version = TSR_KEY_IF_VERSION_NEED_BURN;
    EXPECT_EQ(run("return K.tsr_key_get_skip_burn(key, 'mac')"), "false");
    // The flag is preset to true before the call, and the result is its inverse: need-burn false
    // means skip true.
    EXPECT_TRUE(key.has("Key_Need_Burn(mac,true)")); // preset true
    key.needBurn = false;
    EXPECT_EQ(run("return K.tsr_key_get_skip_burn(key, 'mac')"), "true");
    key.rc = 1;
    EXPECT_EQ(run("return K.tsr_key_get_skip_burn(key, 'mac')"), "nil");
    EXPECT_TRUE(log.contains("f(l_tsr_key_need_skip)") && log.contains("Fail in Key_Need_Burn for keyname[mac]"));
}

TEST_F(ScriptApi, KeysProviderInitAndQueries)
{
    LogCapture log;
    EXPECT_EQ(run("return K.tsr_key_dll_init({})"), "nil");
    EXPECT_TRUE(log.contains("err key num 0"));
    // 65 names are refused like an empty list, and neither refused call reaches the provider; 64
    // is the most accepted.
    EXPECT_EQ(run("local t = {} for i = 1, 65 do t[i] = 'k' .. i end return K.tsr_key_dll_init(t)"), "nil");
    EXPECT_TRUE(g_prov.calls.empty());
    EXPECT_EQ(run("local t = {} for i = 1, 64 do t[i] = 'k' .. i end return K.tsr_key_dll_init(t)"), "true");
    ASSERT_EQ(g_prov.initNames.size(), 64u);
    EXPECT_EQ(g_prov.initNames[63], "k64");
    g_prov.rc = -3;
    // A provider failure gives false, not nil.
    EXPECT_EQ(run("return K.tsr_key_dll_init({'mac'})"), "false");
    EXPECT_TRUE(log.contains("Fail in dll init, iRet -3"));
    EXPECT_EQ(run("return K.tsr_key_dll_get_version()"), "nil");
    EXPECT_TRUE(log.contains("Fail get verion"));
    g_prov.rc = 0;
    EXPECT_EQ(run("return K.tsr_key_dll_get_version()"), "V1.0.0.3|C9");
    // true even though p_uninit returns -1.
    EXPECT_EQ(run("return K.tsr_key_dll_uninit()"), "true");
    // 0x100000003 comes back as 3 and -1 stays -1.
    EXPECT_EQ(run("return K.tsr_key_dll_get_keycnt('mac')"), "3"); // low 32 bits
    g_prov.count = -1;
    EXPECT_EQ(run("return K.tsr_key_dll_get_keycnt('mac')"), "-1");
    EXPECT_EQ(run("return K.tsr_key_dll_need_devinf('mac')"), "true");
}

TEST_F(ScriptApi, KeysProviderDeviceValue)
{
    const struct {
        int type;
        std::string name;
        int size;
        const char* result;
    } cases[] = {
        {0, "emmc_cid", -2, "emmc_cid|key"},
        {1, std::string(95, 'n'), 95, nullptr}, // 95 characters are the most
        {1, std::string(96, 'n'), 96, "nil"},
        {1, "x", -1, "nil"},
        {2, "x", 1, "nil"},
        {0, "abc", 2, "nil"}, // size differs from the length
    };
    for (const auto& c : cases) {
        g_prov.devType = c.type;
        g_prov.devName = c.name;
        g_prov.devNameSize = c.size;
        const std::string r = run("return K.tsr_key_dll_get_devinf('k')");
        // A null result means the 95-character name followed by chipid.
        EXPECT_EQ(r, c.result ? c.result : std::string(95, 'n') + "|chipid") << c.name.size() << " " << c.size;
    }
}

TEST_F(ScriptApi, KeysProviderHandlesAndValues)
{
    LogCapture log;
    // A string is refused as the extra argument.
    EXPECT_EQ(run("return K.tsr_key_dll_get_keyhdl('k', 'v', 'extra')"), "nil");
    EXPECT_TRUE(log.contains("arg 3 type(4) err"));
    EXPECT_EQ(run("H = K.tsr_key_dll_get_keyhdl('k', 'v', block) return type(H)"), "userdata");
    // The extra block pointer reaches setKeyInfo unchanged.
    EXPECT_EQ(g_prov.lastExtra, static_cast<void*>(block));
    // The size query accepts the handle from get_keyhdl or nil, but a table gives nil.
    EXPECT_EQ(run("return K.tsr_key_dll_get_keysz('k', H), K.tsr_key_dll_get_keysz('k', nil)"), "8|8");
    EXPECT_EQ(run("return K.tsr_key_dll_get_keysz('k', {})"), "nil");

    // A buffer one byte smaller than the key is refused before a key is taken.
    g_prov.calls.clear();
    // Only the size is queried; getKeyValue is never called for a buffer smaller than the key.
    EXPECT_EQ(run("return K.tsr_key_dll_get_keyval('k', nil, 7, block)"), "nil");
    EXPECT_TRUE(log.contains("buf sz 0x7 < keysz 0x8"));
    EXPECT_EQ(g_prov.calls, std::vector<std::string>{"getKeySize"});
    // The buffer must be a memory block; a string is refused.
    EXPECT_EQ(run("return K.tsr_key_dll_get_keyval('k', nil, 8, 'not a block')"), "nil");
    EXPECT_EQ(run("V = K.tsr_key_dll_get_keyval('k', nil, 8, block) return type(V)"), "userdata");
    EXPECT_EQ(std::string(block, 8), "kkkkkkkk");
    // The handle returned by get_keyval goes back to updateState; false, then 1, set the ok flag,
    // and a provider failure gives nil.
    EXPECT_EQ(run("return K.tsr_key_dll_set_result('k', V, false)"), "true");
    EXPECT_EQ(g_prov.lastHandle, static_cast<void*>(&g_prov.record));
    EXPECT_FALSE(g_prov.lastOk);
    EXPECT_EQ(run("return K.tsr_key_dll_set_result('k', V, 1)"), "true");
    EXPECT_TRUE(g_prov.lastOk);
    g_prov.rc = 1;
    EXPECT_EQ(run("return K.tsr_key_dll_set_result('k', V, true)"), "nil");
    EXPECT_TRUE(log.contains("Fail in set result"));
}

TEST_F(ScriptApi, KeysProviderFunctionsCallNothingWithoutAProvider)
{
    // Without a provider, all 10 functions return nil, call nothing, and log the tool type once
    // each.
    engine().keysReady = false;
    engine().toolType = 3;
    LogCapture log;
    EXPECT_EQ(run("return K.tsr_key_dll_init({'mac'}), K.tsr_key_dll_uninit(), K.tsr_key_dll_get_version(), "
                  "K.tsr_key_dll_get_keycnt('m'), K.tsr_key_dll_need_devinf('m'), K.tsr_key_dll_get_devinf('m'), "
                  "K.tsr_key_dll_get_keyhdl('m', 'v', nil), K.tsr_key_dll_get_keysz('m', nil), "
                  "K.tsr_key_dll_get_keyval('m', nil, 8, block), K.tsr_key_dll_set_result('m', nil, true)"),
              "nil|nil|nil|nil|nil|nil|nil|nil|nil|nil");
    EXPECT_TRUE(g_prov.calls.empty());
    EXPECT_EQ(log.count("no keys provider (tool type 3)"), 10);
}
