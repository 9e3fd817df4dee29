#include "script_api.h"

#include "flow_log.h"

namespace tsrflow {
namespace {

// The sub-tables of "tsr_tool_interface", in the order they are created.
const luaL_Reg kSubTables[] = {
    {"ui", setup_ui_api},
    {"image", setup_image_api},
    {"device", setup_device_api},
    {"key", setup_key_api},
};

// Registry keys of the current call's handles (their addresses are unique).
char gHandleKeys[kHandleKinds];

} // namespace

void open_script_api(lua_State* L)
{
    lua_createtable(L, 0, sizeof kSubTables / sizeof kSubTables[0]);
    for (const luaL_Reg& sub : kSubTables) {
        sub.func(L);
        lua_setfield(L, -2, sub.name);
    }
    lua_setglobal(L, "tsr_tool_interface");
    set_call_handles(L, nullptr, nullptr, nullptr, nullptr);
}

void set_call_handles(lua_State* L, void* img, void* usb, void* ui, void* key)
{
    void* const handles[kHandleKinds] = {img, usb, ui, key};
    for (int k = 0; k < kHandleKinds; ++k) {
        lua_pushlightuserdata(L, handles[k]);
        lua_rawsetp(L, LUA_REGISTRYINDEX, &gHandleKeys[k]);
    }
}

bool check_argc(lua_State* L, const char* op, int min)
{
    const int argc = lua_gettop(L);
    if (argc < min) {
        log_error(op, 1, "argc(%d) from lua is < least %d\n", argc, min);
        return false;
    }
    return true;
}

void* check_handle(lua_State* L, const char* op, HandleKind kind)
{
    if (lua_type(L, 1) != LUA_TLIGHTUSERDATA) {
        log_error(op, 2, "handle arg type(%d) is not light userdata\n", lua_type(L, 1));
        return nullptr;
    }
    void* h = lua_touserdata(L, 1);
    lua_rawgetp(L, LUA_REGISTRYINDEX, &gHandleKeys[kind]);
    void* expected = lua_touserdata(L, -1);
    lua_pop(L, 1);
    if (h == nullptr || h != expected) {
        log_error(op, 3, "handle %p is not this call's interface\n", h);
        return nullptr;
    }
    return h;
}

} // namespace tsrflow
