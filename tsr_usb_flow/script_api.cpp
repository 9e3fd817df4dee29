/*
 * Builds the global table tsr_tool_interface from one set-up function per sub-table, and holds the
 * checks that every script function runs before it touches an interface. Handles are kept in slots
 * tied to the Lua state through state_call_handles. open_script_api clears those slots, so every
 * handle check fails until set_call_handles records the interfaces for a script call.
 */
#include "script_api.h"

#include "flow_log.h"
#include "flow_state.h"

namespace tsrflow {
namespace {

// The sub-tables of "tsr_tool_interface", in the order they are created.
const luaL_Reg kSubTables[] = {
    {"ui", setup_ui_api},
    {"image", setup_image_api},
    {"device", setup_device_api},
    {"key", setup_key_api},
};

} // namespace

void open_script_api(lua_State* L)
{
    // kSubTables has no terminator, so the range loop visits exactly four entries. Each set-up
    // function pushes its table, and lua_setfield pops it into the new table at -2.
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
    void** slots = state_call_handles(L);
    if (!slots)
        return; // a foreign state accepts no handle at all
    // The order matches HandleKind, so slots[kHandleUi] receives ui.
    void* const handles[kHandleKinds] = {img, usb, ui, key};
    for (int k = 0; k < kHandleKinds; ++k)
        slots[k] = handles[k];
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
    void** slots = state_call_handles(L);
    void* expected = slots ? slots[kind] : nullptr;
    // Null is refused even when the slot is null, so cleared slots match no handle.
    if (h == nullptr || h != expected) {
        log_error(op, 3, "handle %p is not this call's interface\n", h);
        return nullptr;
    }
    return h;
}

} // namespace tsrflow
