// The "usbDev" functions refuse to run while no entry table is bound. This
// program links the module's objects and registers the table without an
// opening, which is the only way a script could reach them unbound.
#include "cvx_internal.h"

#include <tsr/platform.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> g_lines;

void sink(const char* line, void*) { g_lines.emplace_back(line); }

TEST(UsbDevUnbound, EveryFunctionRefusesWithNil)
{
    tsr_debug_set_sink(sink, nullptr);
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    cvx::push_usbdev_table(L);
    lua_setglobal(L, "usb");
    cvx::open_util(L);
    lua_setglobal(L, "u");
    const char* calls[] = {
        "return usb.tsr_usb_init({p1 = 1, p2 = 2})",
        "return usb.apiversion()",
        "return usb.tsr_usb_open('usb:1-1')",
        "return usb.tsr_usb_close(b)",
        "return usb.tsr_usb_control(b, 0x40, 1, 0, 0, b, 4, 100)",
        "return usb.tsr_usb_bulk_out(b, b, 4, 0)",
        "return usb.tsr_usb_bulk_in(b, b, 4, 0)",
    };
    ASSERT_EQ(LUA_OK, luaL_dostring(L, "b = u.tsr_mem_alloc(4)"));
    for (const char* call : calls) {
        SCOPED_TRACE(call);
        g_lines.clear();
        int top = lua_gettop(L);
        ASSERT_EQ(LUA_OK, luaL_dostring(L, call)) << lua_tostring(L, -1);
        ASSERT_EQ(top + 1, lua_gettop(L));
        EXPECT_TRUE(lua_isnil(L, -1));
        lua_settop(L, top);
        ASSERT_EQ(1u, g_lines.size());
        EXPECT_EQ(0u, g_lines[0].find("ERR[CVX]f(l_tsr_fastboot)L"));
        EXPECT_NE(std::string::npos, g_lines[0].find("libusb dll not loaded yet!"));
    }
    luaL_dostring(L, "u.tsr_mem_free(b)");
    lua_close(L);
    tsr_debug_set_sink(nullptr, nullptr);
}

} // namespace
