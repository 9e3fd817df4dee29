// tsr_tool_interface.key: keys from the keys provider (the tsr_key_dll_*
// functions, over the provider's exports) and the station's key
// configuration and key display (IKeyInterface, handle "hApiKey").
#include "flow_engine_state.h"
#include "flow_log.h"
#include "script_api.h"
#include "tsr/station_contract.h"

#include <tsr/tool_interfaces.h>

#include <cstring>
#include <vector>

namespace tsrflow {
namespace {

// Provides the key library of the script API in two groups: tsr_key_dll_* functions forward to the
// keys provider's CofferApis table taken from the engine state through provider(), and tsr_key_*
// functions forward to the station's IKeyInterface of the current call through check_key. Bad
// arguments or a missing provider or interface give push_fail after an error line; otherwise the
// provider's or station's answer is pushed. Key handles travel between script and provider as
// light userdata: tsr_key_dll_get_keyhdl creates one, and get_keysz, get_keyval and set_result
// take it back, get_keyval pushing it as the provider leaves it.
constexpr int kMaxInitKeys = 64;
// kVersionSize sizes both provider version buffers; kDevInfNameSize bounds the device-info value
// name, terminator included.
constexpr int kVersionSize = 128;
constexpr int kDevInfNameSize = 96;
constexpr int kKeyNameSize = TSR_KEY_NAME_BUFFER_SIZE;

// ---- keys provider ----------------------------------------------------------

// The provider's table, or null (after an error line) when there is none:
// tool type 3, a provider that lacked an export, or one already unloaded.
const CofferApis* provider(const char* op)
{
    EngineState& e = engine();
    if (!e.keysReady) {
        FLW_ERR(op, "no keys provider (tool type %d)\n", e.toolType);
        return nullptr;
    }
    return &e.cofferAPIs;
}

// A key handle argument: nil (null) or a light userdata; anything else is
// refused so that no foreign object reaches the provider.
bool key_handle_arg(lua_State* L, int idx, const char* op, KeyRecord** out)
{
    const int t = lua_type(L, idx);
    // LUA_TNONE is accepted too, so an absent argument reads as a null handle; lua_touserdata
    // gives NULL for nil and none.
    if (t != LUA_TNIL && t != LUA_TNONE && t != LUA_TLIGHTUSERDATA) {
        FLW_ERR(op, "arg %d type(%d) err\n", idx, t);
        return false;
    }
    *out = static_cast<KeyRecord*>(lua_touserdata(L, idx));
    return true;
}

int l_tsr_key_dll_init(lua_State* L)
{
    const char* const op = "l_tsr_key_dll_init";
    if (!check_argc(L, op, 1))
        return push_fail(L);
    const CofferApis* api = provider(op);
    if (!api)
        return push_fail(L);
    // A non-table raises a Lua argument error instead of returning push_fail.
    luaL_checktype(L, 1, LUA_TTABLE);
    // luaL_len honours a __len metamethod; only 1..kMaxInitKeys names are accepted, which keeps
    // names[] in bounds. Example: 65 names are refused, 64 accepted.
    const lua_Integer n = luaL_len(L, 1);
    if (n < 1) {
        FLW_ERR(op, "err key num %d\n", int(n));
        return push_fail(L);
    }
    if (n > kMaxInitKeys) {
        FLW_ERR(op, "too more keynum[%lld]\n", static_cast<long long>(n));
        return push_fail(L);
    }
    // Extra arguments are dropped so only the table sits below the pushed names.
    lua_settop(L, 1);
    // Every name stays on the stack until the call ends: room for all of them.
    luaL_checkstack(L, static_cast<int>(n), "key names");
    const char* names[kMaxInitKeys];
    for (int i = 1; i <= n; ++i) {
        lua_geti(L, 1, i); // stays on the stack until the call ends
        // A non-string entry raises an error and a number is converted in place; the pointer is
        // valid only while the value stays on the stack, which is why none are popped.
        names[i - 1] = luaL_checkstring(L, -1);
        FLW_DBG("key[%d]=%s\n", i, names[i - 1]);
    }
    // The first two fields are passed null; the count fits int32_t since it is at most
    // kMaxInitKeys.
    KeyInitParam param{nullptr, nullptr, static_cast<int32_t>(n), names};
    const int rc = api->init(&param);
    if (rc != 0) {
        FLW_ERR(op, "Fail in dll init, iRet %d\n", rc);
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_pushboolean(L, 1);
    return 1;
}

int l_tsr_key_dll_uninit(lua_State* L)
{
    const CofferApis* api = provider("l_tsr_key_dll_uninit");
    if (!api)
        return push_fail(L);
    // uninit's result is not checked; true is pushed whenever a provider exists.
    api->uninit();
    lua_pushboolean(L, 1);
    return 1;
}

int l_tsr_key_dll_get_version(lua_State* L)
{
    const char* const op = "l_tsr_key_dll_get_version";
    const CofferApis* api = provider(op);
    if (!api)
        return push_fail(L);
    char ver[kVersionSize] = {};
    char custom[kVersionSize] = {};
    if (api->getVersion(ver) != 0) {
        FLW_ERR(op, "Fail get verion\n");
        return push_fail(L);
    }
    if (api->getCustomVersion(custom) != 0) {
        FLW_ERR(op, "Fail get customer verion\n");
        return push_fail(L);
    }
    // Both buffers are terminated at their last byte in case the provider fills all kVersionSize
    // bytes; results come back as ver, then custom.
    ver[kVersionSize - 1] = custom[kVersionSize - 1] = '\0';
    lua_pushstring(L, ver);
    lua_pushstring(L, custom);
    return 2;
}

int l_tsr_key_dll_get_keycnt(lua_State* L)
{
    const char* const op = "l_tsr_key_dll_get_keycnt";
    if (!check_argc(L, op, 1))
        return push_fail(L);
    const CofferApis* api = provider(op);
    if (!api)
        return push_fail(L);
    const char* name = luaL_checkstring(L, 1);
    const long long count = api->getKeyCount(name);
    // The count is narrowed to its low 32 bits read as signed: 5 stays 5, -1 stays -1, and
    // 0x100000005 becomes 5.
    lua_pushinteger(L, static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(count))));
    return 1;
}

int l_tsr_key_dll_need_devinf(lua_State* L)
{
    const char* const op = "l_tsr_key_dll_need_dev_inf";
    if (!check_argc(L, op, 1))
        return push_fail(L);
    const CofferApis* api = provider(op);
    if (!api)
        return push_fail(L);
    const char* name = luaL_checkstring(L, 1);
    bool need = false;
    if (api->need_device_info(name, &need) != 0) {
        FLW_ERR(op, "Fail in need_device_info\n");
        return push_fail(L);
    }
    lua_pushboolean(L, need);
    return 1;
}

int l_tsr_key_dll_get_devinf(lua_State* L)
{
    const char* const op = "l_tsr_key_dll_get_dev_inf";
    if (!check_argc(L, op, 1))
        return push_fail(L);
    const CofferApis* api = provider(op);
    if (!api)
        return push_fail(L);
    const char* name = luaL_checkstring(L, 1);
    // type and nameSize start at -1 so an output the provider leaves untouched fails the checks
    // below.
    int type = -1;
    char valueName[kDevInfNameSize] = {};
    int nameSize = -1;
    if (api->get_device_depend_value(name, &type, valueName, &nameSize) != 0) {
        FLW_ERR(op, "Fail in get dev inf for key[%s]\n", name);
        return push_fail(L);
    }
    // nameSize must leave room for a NUL in valueName: 0..95.
    if (nameSize < 0 || nameSize >= kDevInfNameSize) {
        FLW_ERR(op, "err devInfNameSz(%d)\n", nameSize);
        return push_fail(L);
    }
    if (type != 0 && type != 1) {
        FLW_ERR(op, "err devInfType(%d)\n", type);
        return push_fail(L);
    }
    // valueName is zero-initialized, so strnlen stays inside it; the stated size must equal the
    // real length, e.g. "ab" passes with nameSize 2 and is refused with 3.
    const int len = static_cast<int>(strnlen(valueName, kDevInfNameSize - 1));
    if (len != nameSize) {
        FLW_ERR(op, "devInfNameSz(%d) != strlen(%d)\n", nameSize, len);
        return push_fail(L);
    }
    lua_pushlstring(L, valueName, static_cast<size_t>(len));
    // Type 0 is reported as "key" and type 1 as "chipid".
    lua_pushstring(L, type == 0 ? "key" : "chipid");
    return 2;
}

int l_tsr_key_dll_get_keyhdl(lua_State* L)
{
    const char* const op = "l_tsr_key_dll_get_hdle";
    if (!check_argc(L, op, 3))
        return push_fail(L);
    const CofferApis* api = provider(op);
    if (!api)
        return push_fail(L);
    const char* name = luaL_checkstring(L, 1);
    const char* value = luaL_checkstring(L, 2);
    const int t = lua_type(L, 3);
    // Unlike key_handle_arg, a missing third argument (LUA_TNONE) is refused here; nil passes as a
    // null extra pointer.
    if (t != LUA_TNIL && t != LUA_TLIGHTUSERDATA) {
        FLW_ERR(op, "arg 3 type(%d) err\n", t);
        return push_fail(L);
    }
    void* extra = lua_touserdata(L, 3);
    void* handle = nullptr;
    if (api->setKeyInfo(name, &handle, value, extra) != 0) {
        FLW_ERR(op, "Fail in get key hdle\n");
        return push_fail(L);
    }
    // The handle set by setKeyInfo goes to the script as light userdata, null if the provider left
    // it unset.
    lua_pushlightuserdata(L, handle);
    return 1;
}

int l_tsr_key_dll_get_keysz(lua_State* L)
{
    const char* const op = "l_tsr_key_dll_get_keysz";
    if (!check_argc(L, op, 2))
        return push_fail(L);
    const CofferApis* api = provider(op);
    if (!api)
        return push_fail(L);
    const char* name = luaL_checkstring(L, 1);
    KeyRecord* handle = nullptr;
    if (!key_handle_arg(L, 2, op, &handle))
        return push_fail(L);
    int size = 0;
    if (api->getKeySize(name, handle, &size) != 0) {
        FLW_ERR(op, "Fail get sz for key[%s]\n", name);
        return push_fail(L);
    }
    lua_pushinteger(L, size);
    return 1;
}

int l_tsr_key_dll_get_keyval(lua_State* L)
{
    const char* const op = "l_tsr_key_dll_get_keyval";
    if (!check_argc(L, op, 4))
        return push_fail(L);
    const CofferApis* api = provider(op);
    if (!api)
        return push_fail(L);
    const char* name = luaL_checkstring(L, 1);
    KeyRecord* handle = nullptr;
    if (!key_handle_arg(L, 2, op, &handle))
        return push_fail(L);
    const int bufSize = low32(luaL_checkinteger(L, 3));
    // The destination must be a non-null light userdata; a string, full userdata or null pointer
    // is refused.
    if (lua_type(L, 4) != LUA_TLIGHTUSERDATA || lua_touserdata(L, 4) == nullptr) {
        FLW_ERR(op, "arg 4 type(%d) err: need a memory block\n", lua_type(L, 4));
        return push_fail(L);
    }
    void* buf = lua_touserdata(L, 4);
    int size = 0;
    if (api->getKeySize(name, handle, &size) != 0) {
        FLW_ERR(op, "Fail get sz for key[%s]\n", name);
        return push_fail(L);
    }
    // Checked before the key is taken, so a refused call consumes no key.
    if (size > bufSize || bufSize < 0) {
        // Example: a 32-byte key with bufSize 16 is refused; a negative bufSize is refused for any
        // key size.
        FLW_ERR(op, "buf sz 0x%x < keysz 0x%x\n", bufSize, size);
        return push_fail(L);
    }
    // getKeyValue takes the handle by address and may replace it; the handle as it leaves the call
    // is pushed.
    if (api->getKeyValue(name, &handle, buf, bufSize) != 0) {
        FLW_ERR(op, "fail get val for key[%s]\n", name);
        return push_fail(L);
    }
    lua_pushlightuserdata(L, handle);
    return 1;
}

int l_tsr_key_dll_set_result(lua_State* L)
{
    const char* const op = "l_tsr_key_dll_set_result";
    if (!check_argc(L, op, 3))
        return push_fail(L);
    const CofferApis* api = provider(op);
    if (!api)
        return push_fail(L);
    const char* name = luaL_checkstring(L, 1);
    KeyRecord* handle = nullptr;
    if (!key_handle_arg(L, 2, op, &handle))
        return push_fail(L);
    // Any truthy Lua value counts as success; only nil and false give false.
    const bool ok = lua_toboolean(L, 3) != 0;
    if (api->updateState(name, &handle, ok) != 0) {
        FLW_ERR(op, "Fail in set result\n");
        return push_fail(L);
    }
    // updateState also takes the handle by address, but only true is returned to the script.
    lua_pushboolean(L, 1);
    return 1;
}

// ---- station key interface ------------------------------------------------------

IKeyInterface* check_key(lua_State* L, const char* op, int min)
{
    if (!check_argc(L, op, min))
        return nullptr;
    return check_handle_as<IKeyInterface>(L, op, kHandleKey);
}

int l_tsr_key_get_name_list(lua_State* L)
{
    const char* const op = "l_tsr_key_get_name_list";
    IKeyInterface* key = check_key(L, op, 1);
    if (!key)
        return push_fail(L);
    int n = 0;
    int rc = key->Key_Get_AllKeysNum(n);
    if (rc != 0) {
        FLW_ERR(op, "Fail in get key list num, ret %d\n", rc);
        return push_fail(L);
    }
    // As for the image part list, only a count in 1..255 presizes the table; names land at 1..n in
    // station order.
    lua_createtable(L, n > 0 && n < 256 ? n : 0, 0);
    for (int i = 0; i < n; ++i) {
        char name[kKeyNameSize] = {};
        rc = key->Key_Get_KeyName(name, i);
        if (rc != 0) {
            FLW_ERR(op, "Fail in get key at index %d, ret %d\n", i, rc);
            return push_fail(L);
        }
        // Terminating the last byte keeps lua_pushstring inside kKeyNameSize bytes.
        name[kKeyNameSize - 1] = '\0';
        lua_pushstring(L, name);
        lua_rawseti(L, -2, i + 1);
    }
    FLW_DBG("keyNum %d\n", n);
    return 1;
}

int l_tsr_key_get_type(lua_State* L)
{
    const char* const op = "l_tsr_key_get_type";
    IKeyInterface* key = check_key(L, op, 2);
    if (!key)
        return push_fail(L);
    // check_key counts argument 1 but its value is not read; the key name is argument 2 here and
    // in the functions below.
    const char* name = luaL_checkstring(L, 2);
    int type = -1;
    if (key->Key_Get_KeyType(name, type) != 0) {
        FLW_ERR(op, "Fail in get key type for keyname[%s]\n", name);
        return push_fail(L);
    }
    lua_pushinteger(L, type);
    return 1;
}

int l_tsr_key_get_read(lua_State* L)
{
    const char* const op = "l_tsr_key_get_read";
    IKeyInterface* key = check_key(L, op, 2);
    if (!key)
        return push_fail(L);
    const char* name = luaL_checkstring(L, 2);
    bool read = false;
    if (key->Key_Config_Read(name, read) != 0) {
        FLW_ERR(op, "Fail in get key read for keyname[%s]\n", name);
        return push_fail(L);
    }
    lua_pushboolean(L, read);
    return 1;
}

int l_tsr_key_display(lua_State* L)
{
    const char* const op = "l_tsr_key_display";
    IKeyInterface* key = check_key(L, op, 4);
    if (!key)
        return push_fail(L);
    const char* name = luaL_checkstring(L, 2);
    const int len = low32(luaL_checkinteger(L, 4));
    // The station reads len bytes from the value: a memory block of the
    // script, or a Lua string that is at least that long.
    const void* value = nullptr;
    // Light userdata is passed on without a length check, as its size cannot be known here.
    if (lua_type(L, 3) == LUA_TLIGHTUSERDATA) {
        value = lua_touserdata(L, 3);
    } else if (lua_type(L, 3) == LUA_TSTRING) {
        size_t have = 0;
        value = lua_tolstring(L, 3, &have);
        // Negative lengths skip this check and are refused below. Example: value "abcd" with len 6
        // is refused, with len 4 accepted.
        if (len >= 0 && static_cast<size_t>(len) > have) {
            FLW_ERR(op, "len %d > value len %zu for key[%s]\n", len, have, name);
            return push_fail(L);
        }
    }
    // A value of any other type leaves value null and is refused here.
    if (!value || len < 0) {
        FLW_ERR(op, "arg 3 type(%d) or len %d err for key[%s]\n", lua_type(L, 3), len, name);
        return push_fail(L);
    }
    // Key_Set_KeyInfo's result is not checked; true is pushed after the call.
    key->Key_Set_KeyInfo(name, static_cast<const char*>(value), len);
    lua_pushboolean(L, 1);
    return 1;
}

int l_tsr_key_get_overwrite(lua_State* L)
{
    const char* const op = "l_tsr_key_get_overwrite";
    IKeyInterface* key = check_key(L, op, 2);
    if (!key)
        return push_fail(L);
    const char* name = luaL_checkstring(L, 2);
    bool overwrite = false;
    const int rc = key->Key_Get_KeyOverWrite(name, overwrite);
    if (rc != 0) {
        FLW_ERR(op, "Fail in get overwrite flag for keyname[%s], ret %d\n", name, rc);
        return push_fail(L);
    }
    lua_pushboolean(L, overwrite);
    return 1;
}

int l_tsr_key_get_input_value(lua_State* L)
{
    const char* const op = "l_tsr_key_get_input_value";
    IKeyInterface* key = check_key(L, op, 2);
    if (!key)
        return push_fail(L);
    const char* name = luaL_checkstring(L, 2);
    int len = 0;
    // A negative size is refused like a failed call.
    if (key->Key_Input_Get_KeySize(name, len) != 0 || len < 0) {
        FLW_ERR(op, "Fail in get key len for keyname[%s]\n", name);
        return push_fail(L);
    }
    // A Lua buffer: a huge length raises a Lua memory error in the script
    // instead of throwing through the engine.
    luaL_Buffer b;
    // One byte more than len is reserved and zeroed, so the station's buffer has a terminator
    // after len bytes; only len bytes become the string. Example: len 5 reserves 6 bytes and
    // pushes 5.
    char* buf = luaL_buffinitsize(L, &b, static_cast<size_t>(len) + 1);
    memset(buf, 0, static_cast<size_t>(len) + 1);
    if (key->Key_Input_Get_KeyValue(name, buf, len) != 0) {
        FLW_ERR(op, "Fail get input val for key(%s)\n", name);
        return push_fail(L);
    }
    luaL_pushresultsize(&b, static_cast<size_t>(len));
    return 1;
}

int l_tsr_input_key_result(lua_State* L)
{
    const char* const op = "l_tsr_key_set_input_result";
    IKeyInterface* key = check_key(L, op, 3);
    if (!key)
        return push_fail(L);
    const char* name = luaL_checkstring(L, 2);
    // Unlike tsr_key_dll_set_result, the result is an integer, nonzero meaning success; a
    // non-integer raises a Lua argument error.
    const bool ok = luaL_checkinteger(L, 3) != 0;
    if (key->Key_Burn_Status(name, ok) != 0) {
        FLW_ERR(op, "Fail report result for input key(%s)\n", name);
        return push_fail(L);
    }
    lua_pushboolean(L, 1);
    return 1;
}

int l_tsr_key_set_left_count(lua_State* L)
{
    const char* const op = "l_tsr_key_set_left_count";
    IKeyInterface* key = check_key(L, op, 3);
    if (!key)
        return push_fail(L);
    const char* name = luaL_checkstring(L, 2);
    const long long count = luaL_checkinteger(L, 3);
    // No range check is made on the count before it goes to the station.
    if (key->Key_Set_AvailNum(name, count) != 0) {
        FLW_ERR(op, "Fail set count for key[%s]\n", name);
        return push_fail(L);
    }
    lua_pushboolean(L, 1);
    return 1;
}

int l_tsr_key_ui_api_version(lua_State* L)
{
    IKeyInterface* key = check_key(L, "l_tsr_key_ui_api_version", 1);
    if (!key)
        return push_fail(L);
    lua_pushinteger(L, key->Get_KeyVersion());
    return 1;
}

int l_tsr_key_get_skip_burn(lua_State* L)
{
    const char* const op = "l_tsr_key_need_skip";
    IKeyInterface* key = check_key(L, op, 2);
    if (!key)
        return push_fail(L);
    const char* name = luaL_checkstring(L, 2);
    const int ver = key->Get_KeyVersion();
    // Key_Need_Burn is called only from interface version TSR_KEY_IF_VERSION_NEED_BURN on; older
    // interfaces are refused before the call.
    if (ver < TSR_KEY_IF_VERSION_NEED_BURN) {
        FLW_ERR(op, "key interface ver %d has no Key_Need_Burn (needs %d)\n", ver, TSR_KEY_IF_VERSION_NEED_BURN);
        return push_fail(L);
    }
    bool needBurn = true;
    if (key->Key_Need_Burn(name, needBurn) != 0) {
        FLW_ERR(op, "Fail in Key_Need_Burn for keyname[%s]\n", name);
        return push_fail(L);
    }
    // The answer is inverted: the station says whether to burn, the script gets whether to skip.
    lua_pushboolean(L, !needBurn);
    return 1;
}

const luaL_Reg kKeyFuncs[] = {
    {"tsr_key_dll_init", l_tsr_key_dll_init},
    {"tsr_key_dll_uninit", l_tsr_key_dll_uninit},
    {"tsr_key_dll_get_version", l_tsr_key_dll_get_version},
    {"tsr_key_dll_get_keycnt", l_tsr_key_dll_get_keycnt},
    {"tsr_key_dll_need_devinf", l_tsr_key_dll_need_devinf},
    {"tsr_key_dll_get_devinf", l_tsr_key_dll_get_devinf},
    {"tsr_key_dll_get_keyhdl", l_tsr_key_dll_get_keyhdl},
    {"tsr_key_dll_get_keysz", l_tsr_key_dll_get_keysz},
    {"tsr_key_dll_get_keyval", l_tsr_key_dll_get_keyval},
    {"tsr_key_dll_set_result", l_tsr_key_dll_set_result},
    {"tsr_key_get_name_list", l_tsr_key_get_name_list},
    {"tsr_key_get_type", l_tsr_key_get_type},
    {"tsr_key_get_read", l_tsr_key_get_read},
    {"tsr_key_display", l_tsr_key_display},
    {"tsr_key_get_overwrite", l_tsr_key_get_overwrite},
    {"tsr_key_get_input_value", l_tsr_key_get_input_value},
    {"tsr_input_key_result", l_tsr_input_key_result},
    {"tsr_key_set_left_count", l_tsr_key_set_left_count},
    {"tsr_key_ui_api_version", l_tsr_key_ui_api_version},
    {"tsr_key_get_skip_burn", l_tsr_key_get_skip_burn},
    {nullptr, nullptr},
};

} // namespace

int setup_key_api(lua_State* L)
{
    // Builds a new table on each call with every entry of kKeyFuncs and leaves it on the stack as
    // the single result.
    luaL_newlib(L, kKeyFuncs);
    return 1;
}

} // namespace tsrflow
