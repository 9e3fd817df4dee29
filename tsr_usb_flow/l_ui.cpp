// tsr_tool_interface.ui: progress, messages, status, burn settings and user
// options of the station (IUIInterface, handle "hApiUi").
#include "flow_log.h"
#include "script_api.h"

#include <tsr/tool_interfaces.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tsrflow {
namespace {

// l_tsr_ui_dmsg compares against this value: a UI of version 1 gets its text through log_text
// instead of UI_Out_Log.
constexpr int kUiVersionOutLog = 2;  // slot 6 exists from here on
constexpr int kUiVersionOptions = 7; // slots 7 to 10 exist from here on
// Type code of a 32-bit integer option; every other type code is carried as a byte block, both
// when reading and when writing options.
constexpr int kOptionTypeInt = 1;

// Shared entry check for the functions below. It checks the argument count first, then whether
// argument 1 is this call's UI handle, and returns null after either check has written its error
// line.
IUIInterface* check_ui(lua_State* L, const char* op, int min)
{
    if (!check_argc(L, op, min))
        return nullptr;
    return check_handle_as<IUIInterface>(L, op, kHandleUi);
}

// The option slots (7 to 10) exist only from UI version 7 on; calling them
// on an older interface would call past its table.
bool has_options(IUIInterface* ui, const char* op)
{
    const int ver = ui->Get_UIVersion();
    if (ver < kUiVersionOptions) {
        FLW_ERR(op, "ui ver %d has no option methods\n", ver);
        return false;
    }
    return true;
}

// An option name as the script gave it (a string or a number), or null
// after "err option".
const char* option_name(lua_State* L, const char* op)
{
    // Numbers are accepted because lua_tostring converts them, so option 5 is looked up under the
    // name "5". Any other type, such as a boolean, gives null.
    const int t = lua_type(L, 2);
    const char* name = (t == LUA_TSTRING || t == LUA_TNUMBER) ? lua_tostring(L, 2) : nullptr;
    if (!name)
        FLW_ERR(op, "err option\n");
    return name;
}

int l_tsr_ui_set_progress(lua_State* L)
{
    const char* const op = "l_tsr_ui_set_progress";
    if (!check_argc(L, op, 2))
        return push_fail(L);
    // The percent is read before the handle is checked, and luaL_checkinteger raises a Lua error
    // on a non-integer instead of returning nil. Values are not clamped: 150 reaches the station
    // as 150.
    const int percent = low32(luaL_checkinteger(L, 2));
    IUIInterface* ui = check_handle_as<IUIInterface>(L, op, kHandleUi);
    if (!ui)
        return push_fail(L);
    ui->UI_set_prorgess(percent);
    lua_pushboolean(L, 1);
    return 1;
}

int l_tsr_ui_set_msg(lua_State* L)
{
    const char* const op = "l_tsr_ui_set_msg";
    if (!check_argc(L, op, 2))
        return push_fail(L);
    const char* text = luaL_checkstring(L, 2);
    IUIInterface* ui = check_handle_as<IUIInterface>(L, op, kHandleUi);
    if (!ui)
        return push_fail(L);
    ui->UI_set_msg(text);
    lua_pushboolean(L, 1);
    return 1;
}

int l_tsr_ui_set_msg_dev(lua_State* L)
{
    const char* const op = "l_tsr_ui_set_msg_device";
    if (!check_argc(L, op, 2))
        return push_fail(L);
    // Same path as l_tsr_ui_set_msg, but the text goes to Device_Set_Msg.
    const char* text = luaL_checkstring(L, 2);
    IUIInterface* ui = check_handle_as<IUIInterface>(L, op, kHandleUi);
    if (!ui)
        return push_fail(L);
    ui->Device_Set_Msg(text);
    lua_pushboolean(L, 1);
    return 1;
}

int l_tsr_ui_set_status(lua_State* L)
{
    const char* const op = "l_tsr_ui_set_status";
    if (!check_argc(L, op, 2))
        return push_fail(L);
    // Status codes pass through uninterpreted, cut to 32 bits by low32: 4294967297 arrives as 1.
    const int status = low32(luaL_checkinteger(L, 2));
    IUIInterface* ui = check_handle_as<IUIInterface>(L, op, kHandleUi);
    if (!ui)
        return push_fail(L);
    ui->UI_set_status(status);
    lua_pushboolean(L, 1);
    return 1;
}

// Gives four integers in the order eraseCode, eraseKey, eraseBootloader, reboot, or a single nil
// when the count check or the handle check fails.
int l_tsr_ui_get_burncfg(lua_State* L)
{
    const char* const op = "l_tsr_ui_get_burncfg";
    if (!check_argc(L, op, 1))
        return push_fail(L);
    FLW_DBG("UI_Get_Setting\n");
    IUIInterface* ui = check_handle_as<IUIInterface>(L, op, kHandleUi);
    if (!ui) {
        FLW_ERR(op, "Fail get IUIInterface\n");
        return push_fail(L);
    }
    // These stay 0 unless UI_Get_Setting writes them.
    int eraseCode = 0, eraseKey = 0, eraseBootloader = 0, reboot = 0;
    ui->UI_Get_Setting(eraseCode, eraseKey, eraseBootloader, reboot);
    FLW_DBG("UI_Get_Setting\n");
    lua_pushinteger(L, eraseCode);
    lua_pushinteger(L, eraseKey);
    lua_pushinteger(L, eraseBootloader);
    lua_pushinteger(L, reboot);
    return 4;
}

int l_tsr_ui_dmsg(lua_State* L)
{
    const char* const op = "l_tsr_ui_dmsg";
    IUIInterface* ui = check_ui(L, op, 2);
    if (!ui)
        return push_fail(L);
    const char* text = luaL_checkstring(L, 2);
    // Interfaces older than kUiVersionOutLog have no UI_Out_Log slot, so their text goes to the
    // engine's own log with the "[FLW]" prefix.
    if (ui->Get_UIVersion() < kUiVersionOutLog)
        log_text("[FLW]", text);
    else
        ui->UI_Out_Log(text);
    lua_pushboolean(L, 1);
    return 1;
}

int l_tsr_ui_can_set_option(lua_State* L)
{
    IUIInterface* ui = check_ui(L, "l_tsr_ui_support_change_options", 1);
    if (!ui)
        return push_fail(L);
    const int ver = ui->Get_UIVersion();
    FLW_DBG("ui ver %d\n", ver);
    // Reports whether the option functions below would pass has_options, so a script can test this
    // first instead of getting nil from them.
    lua_pushboolean(L, ver >= kUiVersionOptions);
    return 1;
}

int l_tsr_ui_get_usr_option(lua_State* L)
{
    const char* const op = "l_tsr_ui_get_usr_option";
    // Gives the value and its type code, or a single nil.
    IUIInterface* ui = check_ui(L, op, 2);
    if (!ui)
        return push_fail(L);
    if (!has_options(ui, op))
        return push_fail(L);
    const char* name = option_name(L, op);
    if (!name)
        return push_fail(L);
    int type = 0;
    void* value = nullptr;
    int size = 0;
    const int rc = ui->UI_get_option(name, type, &value, size);
    // A null value with a size would be read as a block: refuse it like a failure.
    if (rc != 0 || size <= 0 || value == nullptr) {
        FLW_ERR(op, "Fail in get option %s, ret %d, bufSz %d\n", name, rc, size);
        return push_fail(L);
    }
    if (type == kOptionTypeInt) {
        // The station owns the value and states its size: never read past
        // it, also when it reports fewer bytes than an integer holds.
        int32_t v = 0;
        memcpy(&v, value, std::min(static_cast<size_t>(size), sizeof v));
        // A reported size of 8 still copies only four bytes; a size of 2 copies two bytes and
        // leaves the other two zero.
        lua_pushinteger(L, v);
    } else {
        // Any type other than an integer comes back as a Lua string of exactly size bytes,
        // embedded zeros included.
        lua_pushlstring(L, static_cast<const char*>(value), static_cast<size_t>(size));
    }
    lua_pushinteger(L, type);
    return 2;
}

int l_tsr_ui_set_usr_option(lua_State* L)
{
    const char* const op = "l_tsr_ui_set_usr_option";
    // Arguments are the handle, the name, the type code and the value; the form of the value
    // follows the type code, not the Lua type of argument 4.
    IUIInterface* ui = check_ui(L, op, 4);
    if (!ui)
        return push_fail(L);
    if (!has_options(ui, op))
        return push_fail(L);
    const char* name = option_name(L, op);
    if (!name)
        return push_fail(L);
    const int type = low32(luaL_checkinteger(L, 3));
    int32_t intValue = 0;
    void* value = nullptr;
    int size = 0;
    if (type == kOptionTypeInt) {
        // For integer options the value is cut to 32 bits and passed as the address of this local,
        // with size 4.
        intValue = low32(luaL_checkinteger(L, 4));
        value = &intValue;
        size = sizeof intValue;
    } else {
        const int t = lua_type(L, 4);
        size_t len = 0;
        // lua_tolstring converts a number in place, so 12 is sent as the two bytes "12". The
        // pointer stays valid because argument 4 remains on the stack during the call.
        const char* s = (t == LUA_TSTRING || t == LUA_TNUMBER) ? lua_tolstring(L, 4, &len) : nullptr;
        if (!s) {
            FLW_ERR(op, "invalid para val to str\n");
            return push_fail(L);
        }
        value = const_cast<char*>(s);
        size = static_cast<int>(len);
    }
    const int rc = ui->UI_set_option(name, type, value, size);
    // Returns true only for return code 0; a station refusal gives false, while argument failures
    // above give nil.
    lua_pushboolean(L, rc == 0);
    return 1;
}

int l_tsr_ui_option_enable(lua_State* L)
{
    const char* const op = "l_tsr_ui_option_enable";
    IUIInterface* ui = check_ui(L, op, 2);
    if (!ui)
        return push_fail(L);
    if (!has_options(ui, op))
        return push_fail(L);
    const char* name = option_name(L, op);
    if (!name)
        return push_fail(L);
    // With a third argument the function sets the flag; without one it queries it.
    if (lua_gettop(L) >= 3) {
        ui->UI_set_Enable(name, lua_toboolean(L, 3) != 0);
        // The third argument comes back unchanged, so passing 1 returns 1 and not true.
        lua_pushvalue(L, 3);
        return 1;
    }
    bool enabled = false;
    // A nonzero return from the query gives nil, so nil means failure and false means disabled.
    if (ui->UI_get_Enable(name, enabled) != 0) {
        FLW_ERR(op, "Fail in query enable for option %s\n", name);
        return push_fail(L);
    }
    lua_pushboolean(L, enabled);
    return 1;
}

// Null-terminated, as luaL_newlib requires; these names become the keys of tsr_tool_interface.ui.
const luaL_Reg kUiFuncs[] = {
    {"tsr_ui_set_progress", l_tsr_ui_set_progress},
    {"tsr_ui_set_msg", l_tsr_ui_set_msg},
    {"tsr_ui_set_msg_dev", l_tsr_ui_set_msg_dev},
    {"tsr_ui_set_status", l_tsr_ui_set_status},
    {"tsr_ui_get_burncfg", l_tsr_ui_get_burncfg},
    {"tsr_ui_dmsg", l_tsr_ui_dmsg},
    {"tsr_ui_can_set_option", l_tsr_ui_can_set_option},
    {"tsr_ui_get_usr_option", l_tsr_ui_get_usr_option},
    {"tsr_ui_set_usr_option", l_tsr_ui_set_usr_option},
    {"tsr_ui_option_enable", l_tsr_ui_option_enable},
    {nullptr, nullptr},
};

} // namespace

int setup_ui_api(lua_State* L)
{
    // Leaves the new table on the stack as the single result; open_script_api stores it under
    // "ui".
    luaL_newlib(L, kUiFuncs);
    return 1;
}

} // namespace tsrflow
