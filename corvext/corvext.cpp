// libcorvext: the native Lua module that flow scripts load with
// require "libcorvext". The opening sets the library search directory that
// the script names, then builds the module table from the three sub-tables.
#include "cvx_internal.h"

#include <tsr/export.h>
#include <tsr/platform.h>
#include <tsr_diag.h>
#include <tsr_guard.h>

#include <cstdarg>
#include <mutex>
#include <string>

#define CVX_UNIT "corvext"

namespace cvx {

namespace {

constexpr tsrdiag::Limits kLimits{95, 351, "CVX"};

} // namespace

void log_line(const char* tag, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    tsrdiag::vline(kLimits, tag, fmt, ap);
    va_end(ap);
}

void log_error(const char* unit, int site, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    tsrdiag::verror(kLimits, unit, site, fmt, ap);
    va_end(ap);
}

void log_text(const char* tag, const char* text)
{
    tsrdiag::text(kLimits, tag, text);
}

int refuse(lua_State* L, const char* unit, int site, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    tsrdiag::verror(kLimits, unit, site, fmt, ap);
    va_end(ap);
    return refused(L);
}

bool enough_args(lua_State* L, int least, const char* unit, int site)
{
    const int argc = lua_gettop(L);
    if (argc >= least)
        return true;
    log_error(unit, site, "argc(%d) from lua is < least %d\n", argc, least);
    return false;
}

} // namespace cvx

namespace {

// The search directory is process-wide: two states opening at once, and the
// engine resetting it for a plug-in meanwhile, must not change it between
// the setting and the helper loads. The platform's lock is the one the
// engine takes as well.
struct DirectoryLock {
    DirectoryLock() { tsr_lib_directory_lock(); }
    ~DirectoryLock() { tsr_lib_directory_unlock(); }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
};

struct SubTable {
    const char* name;
    bool (*open)(lua_State* L);
};

// Sub-tables that need a helper library, in the order they are set up.
const SubTable kHelperTables[] = {
    {"imgDec", cvx::open_imgdec},
    {"usbDev", cvx::open_usbdev},
};

int open_module(lua_State* L)
{
    if (lua_getglobal(L, "myGlgTable") != LUA_TTABLE) {
        CVX_ERR("Fail in get table at name myGlgTable\n");
        lua_pop(L, 1);
        return 0;
    }
    if (lua_getfield(L, -1, "clibSearchPath") != LUA_TSTRING)
        return luaL_error(L, "libcorvext: myGlgTable.clibSearchPath must be a string (got %s)", luaL_typename(L, -1));
    const std::string dir = lua_tostring(L, -1);
    lua_pop(L, 2);

    lua_newtable(L);
    cvx::open_util(L);
    lua_setfield(L, -2, "util");

    const char* failed = nullptr;
    {
        DirectoryLock lock;
        CVX_MSG("_libInstallPath=%s\n", dir.c_str());
        tsr_lib_set_directory(dir.c_str());
        for (const SubTable& t : kHelperTables) {
            if (!t.open(L)) {
                failed = t.name;
                break;
            }
            lua_setfield(L, -2, t.name);
        }
    }
    if (failed)
        return luaL_error(L, "libcorvext: set-up of \"%s\" failed (see the CVX debug lines)", failed);
    return 1;
}

} // namespace

extern "C" TSR_EXPORT int luaopen_libcorvext(lua_State* L)
{
    return cvx::guarded<open_module>(L);
}
