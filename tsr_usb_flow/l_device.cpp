// tsr_tool_interface.device: the script's view of its USB device
// (IDeviceInterface, handle "hApiUsb").
#include "flow_log.h"
#include "script_api.h"
#include "tsr/station_contract.h"

#include <tsr/tool_interfaces.h>

namespace tsrflow {
namespace {

// Exposes the USB device of the current call to scripts as a table of C functions built by
// setup_device_api. Each function checks its argument count and looks up the device interface, and
// returns push_fail when either fails. Text getters fill a zeroed buffer of the station's contract
// size, force its last byte to NUL, and push it as a Lua string.
constexpr int kDevPathSize = TSR_DEV_PATH_BUFFER_SIZE;
constexpr int kDevTypeSize = TSR_DEV_TYPE_BUFFER_SIZE;
constexpr int kDevPortSize = TSR_DEV_PORT_BUFFER_SIZE;

// min is the least argument count the caller needs; the interface is looked up by kHandleUsb, and
// no argument index is passed for it.
IDeviceInterface* check_dev(lua_State* L, const char* op, int min)
{
    if (!check_argc(L, op, min))
        return nullptr;
    return check_handle_as<IDeviceInterface>(L, op, kHandleUsb);
}

int l_tsr_dev_get_api_version(lua_State* L)
{
    if (!check_dev(L, "l_tsr_dev_get_api_version", 1))
        return push_fail(L);
    // The version is the constant 1; the device is checked but not asked.
    lua_pushinteger(L, 1);
    return 1;
}

int l_tsr_dev_get_path(lua_State* L)
{
    IDeviceInterface* dev = check_dev(L, "l_tsr_dev_get_path", 1);
    if (!dev)
        return push_fail(L);
    char path[kDevPathSize] = {};
    dev->Device_Get_Path(path);
    // The station may fill all kDevPathSize bytes; forcing the last one to NUL keeps
    // lua_pushstring inside the buffer.
    path[kDevPathSize - 1] = '\0';
    lua_pushstring(L, path);
    return 1;
}

int l_tsr_dev_get_type(lua_State* L)
{
    IDeviceInterface* dev = check_dev(L, "l_tsr_dev_get_type", 1);
    if (!dev)
        return push_fail(L);
    char type[kDevTypeSize] = {};
    dev->Device_Get_Type(type);
    type[kDevTypeSize - 1] = '\0';
    lua_pushstring(L, type);
    return 1;
}

int l_tsr_dev_get_para(lua_State* L)
{
    IDeviceInterface* dev = check_dev(L, "l_tsr_dev_get_para", 1);
    if (!dev)
        return push_fail(L);
    char path[kDevPathSize] = {};
    // The path is fetched first because Device_Get_Para takes it; para stays null if the call
    // leaves it unset and is pushed as light userdata either way.
    dev->Device_Get_Path(path);
    path[kDevPathSize - 1] = '\0';
    void* para = nullptr;
    dev->Device_Get_Para(path, &para);
    lua_pushlightuserdata(L, para);
    return 1;
}

int l_tsr_dev_get_stop(lua_State* L)
{
    IDeviceInterface* dev = check_dev(L, "l_tsr_dev_get_stop", 1);
    if (!dev)
        return push_fail(L);
    bool stop = false;
    dev->Device_Get_Stop(stop);
    lua_pushboolean(L, stop);
    return 1;
}

int l_tsr_dev_get_port(lua_State* L)
{
    IDeviceInterface* dev = check_dev(L, "l_tsr_dev_get_port", 1);
    if (!dev)
        return push_fail(L);
    char port[kDevPortSize] = {};
    dev->Device_Get_Port(port);
    port[kDevPortSize - 1] = '\0';
    lua_pushstring(L, port);
    return 1;
}

int l_tsr_dev_dmsg(lua_State* L)
{
    const char* const op = "l_tsr_dev_dmsg";
    if (!check_argc(L, op, 2))
        return push_fail(L);
    // The text is checked before the handle, so a non-string raises a Lua argument error even when
    // no device is bound.
    const char* text = luaL_checkstring(L, 2);
    IDeviceInterface* dev = check_handle_as<IDeviceInterface>(L, op, kHandleUsb);
    if (dev)
        dev->Device_Out_Log(text);
    return push_fail(L);
}

const luaL_Reg kDeviceFuncs[] = {
    {"tsr_dev_get_api_version", l_tsr_dev_get_api_version},
    {"tsr_dev_get_path", l_tsr_dev_get_path},
    {"tsr_dev_get_type", l_tsr_dev_get_type},
    {"tsr_dev_get_para", l_tsr_dev_get_para},
    {"tsr_dev_get_stop", l_tsr_dev_get_stop},
    {"tsr_dev_get_port", l_tsr_dev_get_port},
    {"tsr_dev_dmsg", l_tsr_dev_dmsg},
    {nullptr, nullptr},
};

} // namespace

int setup_device_api(lua_State* L)
{
    // Builds a new table on each call and leaves it on the stack as the single result.
    luaL_newlib(L, kDeviceFuncs);
    return 1;
}

} // namespace tsrflow
