// The "usbDev" table: the scripts' USB transport over the vendor library
// libtsrfastboot, bound once per process through its entry table.
#include "cvx_internal.h"

#include <tsr/fbusb_apis.h>
#include <tsr/platform.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include <sys/types.h>

#define CVX_UNIT "l_tsr_fastboot"

namespace {

// The vendor library's file name on this platform (its Windows name is
// libtsrfastboot.dll).
const char kLibName[] = "libtsrfastboot.so";

// Bound once, by the first opening that loads and checks the library; read
// without a lock by every transfer afterwards.
std::atomic<const FbusbApis*> g_apis{nullptr};
std::mutex g_bind_mutex;

// The bound table, or null after the error line every unbound call writes.
const FbusbApis* bound_apis()
{
    const FbusbApis* apis = g_apis.load(std::memory_order_acquire);
    if (!apis)
        CVX_ERR("libusb dll not loaded yet!\n");
    return apis;
}

// A data stage needs a buffer; a transfer of length 0 may come without one.
bool data_usable(const void* data, int length)
{
    return length == 0 || (length > 0 && data);
}

// Two results: true and the transferred count, or false and the library's code.
int push_transfer(lua_State* L, int rc, int transferred)
{
    lua_pushboolean(L, rc == 0);
    lua_pushinteger(L, rc == 0 ? transferred : rc);
    return 2;
}

int l_tsr_usb_init(lua_State* L)
{
    const FbusbApis* apis = bound_apis();
    if (!apis)
        return cvx::refused(L);
    if (!CVX_ENOUGH_ARGS(L, 1))
        return cvx::refused(L);
    lua_settop(L, 1);
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_getfield(L, 1, "p1");
    lua_getfield(L, 1, "p2");
    UsbInitParam param;
    param.p1 = cvx::check_int32(L, -2);
    param.p2 = cvx::check_int32(L, -1);
    CVX_DBG("p1 is %d, p2 is %d\n", param.p1, param.p2);
    lua_pop(L, 2);
    lua_pushboolean(L, apis->init(&param) == 0);
    return 1;
}

int l_apiversion(lua_State* L)
{
    const FbusbApis* apis = bound_apis();
    if (!apis)
        return cvx::refused(L);
    lua_pushinteger(L, apis->apiVersion);
    return 1;
}

int l_tsr_usb_open(lua_State* L)
{
    const FbusbApis* apis = bound_apis();
    if (!apis)
        return cvx::refused(L);
    if (!CVX_ENOUGH_ARGS(L, 1))
        return cvx::refused(L);
    const char* path = luaL_checkstring(L, 1);
    void* extra = lua_touserdata(L, 2);
    CVX_DBG("To open dev: %s\n", path);
    void* dev = apis->open(path, extra);
    if (!dev)
        return CVX_REFUSE(L, "Fail in open usb dev : %s --\n", path);
    lua_pushlightuserdata(L, dev);
    return 1;
}

int l_tsr_usb_close(lua_State* L)
{
    const FbusbApis* apis = bound_apis();
    if (!apis)
        return cvx::refused(L);
    if (!CVX_ENOUGH_ARGS(L, 1))
        return cvx::refused(L);
    void* dev = lua_touserdata(L, 1);
    if (!dev)
        return CVX_REFUSE(L, "null usb dev hdl from lua\n");
    lua_pushboolean(L, apis->close(dev) == 0);
    return 1;
}

int l_tsr_usb_control(lua_State* L)
{
    const FbusbApis* apis = bound_apis();
    if (!apis)
        return cvx::refused(L);
    if (!CVX_ENOUGH_ARGS(L, 8))
        return cvx::refused(L);
    void* dev = lua_touserdata(L, 1);
    if (!dev)
        return CVX_REFUSE(L, "null usb dev hdl from lua\n");
    int requestType = cvx::check_int32(L, 2);
    int request = cvx::check_int32(L, 3);
    int value = cvx::check_int32(L, 4);
    int index = cvx::check_int32(L, 5);
    void* data = lua_touserdata(L, 6);
    int length = cvx::check_int32(L, 7);
    int timeout = cvx::check_int32(L, 8);
    if (!data_usable(data, length))
        return CVX_REFUSE(L, "data(%p) len(%d) from lua not usable\n", data, length);
    int transferred = 0;
    int rc = apis->control(dev, requestType, request, value, index, data, length, timeout, &transferred);
    if (rc != 0)
        CVX_ERR("Fail in ctrl cmd, ret=%d\n", rc);
    return push_transfer(L, rc, transferred);
}

int bulk(lua_State* L, bool out)
{
    const FbusbApis* apis = bound_apis();
    if (!apis)
        return cvx::refused(L);
    if (!CVX_ENOUGH_ARGS(L, 4))
        return cvx::refused(L);
    void* dev = lua_touserdata(L, 1);
    if (!dev)
        return CVX_REFUSE(L, "null usb dev hdl from lua\n");
    void* data = lua_touserdata(L, 2);
    int length = cvx::check_int32(L, 3);
    int arg4 = cvx::check_int32(L, 4);
    if (!data_usable(data, length))
        return CVX_REFUSE(L, "data(%p) len(%d) from lua not usable\n", data, length);
    int transferred = 0;
    int rc = out ? apis->bulkOut(dev, data, length, arg4, &transferred)
                 : apis->bulkIn(dev, data, length, arg4, &transferred);
    if (rc != 0) {
        if (out)
            CVX_ERR("Fail in bulk out, ret=%d\n", rc);
        else
            CVX_ERR("Fail in bulk IN, ret=%d\n", rc);
    }
    return push_transfer(L, rc, transferred);
}

int l_tsr_usb_bulk_out(lua_State* L) { return bulk(L, true); }
int l_tsr_usb_bulk_in(lua_State* L) { return bulk(L, false); }

const luaL_Reg usbdev_funcs[] = {
    CVX_FN(tsr_usb_init),
    CVX_FN(apiversion),
    CVX_FN(tsr_usb_open),
    CVX_FN(tsr_usb_close),
    CVX_FN(tsr_usb_control),
    CVX_FN(tsr_usb_bulk_out),
    CVX_FN(tsr_usb_bulk_in),
    {nullptr, nullptr},
};

// Loads and checks the library; the table it hands out, or null.
const FbusbApis* load_apis()
{
    void* lib = tsr_lib_load(kLibName);
    if (!lib) {
        CVX_ERR("fail load library %s, err(%d)\n", kLibName, static_cast<int>(tsr_last_error()));
        return nullptr;
    }
    CVX_DBG("ok in load lib %s\n", kLibName);
    auto getEntry = reinterpret_cast<tsr_Fbusb_apis_get_entry_fn>(
        tsr_lib_symbol(lib, "tsr_Fbusb_apis_get_entry"));
    if (!getEntry) {
        CVX_ERR("connot find api[tsr_Fbusb_apis_get_entry] in dll\n");
        return nullptr;
    }
    const FbusbApis* apis = getEntry(0);
    if (!apis) {
        CVX_ERR("Fail in get apis from dll\n");
        return nullptr;
    }
    // The layout value first: a table of another layout may not even have
    // its identifier where this build looks for it.
    if (apis->align != TSR_FBUSB_ALIGN) {
        CVX_ERR("compiler align not math dll[%d != %zd]\n", apis->align,
                static_cast<ssize_t>(TSR_FBUSB_ALIGN));
        return nullptr;
    }
    if (memcmp(apis->guid, TSR_FBUSB_GUID, sizeof apis->guid) != 0) {
        CVX_ERR("GUID not match\n");
        return nullptr;
    }
    return apis;
}

} // namespace

namespace cvx {

void push_usbdev_table(lua_State* L)
{
    luaL_newlib(L, usbdev_funcs);
}

bool open_usbdev(lua_State* L)
{
    if (!g_apis.load(std::memory_order_acquire)) {
        // Two states may open the module at the same time: one binds, the
        // other finds the table bound once it gets the lock.
        std::lock_guard<std::mutex> lock(g_bind_mutex);
        if (!g_apis.load(std::memory_order_relaxed)) {
            const FbusbApis* apis = load_apis();
            if (!apis)
                return false;
            g_apis.store(apis, std::memory_order_release);
        }
    }
    push_usbdev_table(L);
    return true;
}

} // namespace cvx
