// The script API: the global table "tsr_tool_interface" with the sub-tables
// "ui", "image", "device" and "key", and the conventions their functions
// share (argument count, interface handles).
#ifndef TSR_FLOW_SCRIPT_API_H
#define TSR_FLOW_SCRIPT_API_H

#include <lua.hpp>

namespace tsrflow {

// Creates "tsr_tool_interface" in L.
void open_script_api(lua_State* L);

// One set-up function per unit: each pushes a new table of its functions.
int setup_ui_api(lua_State* L);
int setup_image_api(lua_State* L);
int setup_device_api(lua_State* L);
int setup_key_api(lua_State* L);

enum HandleKind { kHandleImg, kHandleUsb, kHandleUi, kHandleKey, kHandleKinds };

// Records the interfaces handed to the state's current script call (those of
// its parameter table), outside the Lua state where no script can reach or
// swap them. A function accepts as its handle only the one of its kind
// recorded here, so a script can never make the engine call a slot on an
// object of another interface, a stale pointer or a forged one.
void set_call_handles(lua_State* L, void* img, void* usb, void* ui, void* key);

// False (after the error line "argc(%d) from lua is < least %d") when the
// function got fewer than min arguments.
bool check_argc(lua_State* L, const char* op, int min);

// Argument 1 as the handle of `kind`, or null after an error line when it is
// missing, not a light userdata, null or not this call's handle of that kind.
void* check_handle(lua_State* L, const char* op, HandleKind kind);

template <class T>
T* check_handle_as(lua_State* L, const char* op, HandleKind kind)
{
    return static_cast<T*>(check_handle(L, op, kind));
}

// Integers from Lua are 64-bit; station methods taking an int get the low 32 bits.
inline int low32(lua_Integer v)
{
    return static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long long>(v)));
}

// Pushes nil as the function's single result.
inline int push_fail(lua_State* L)
{
    lua_pushnil(L);
    return 1;
}

} // namespace tsrflow

#endif
