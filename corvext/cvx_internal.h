/* Internal to libcorvext: the diagnostic line writer, the argument helpers
 * shared by the four script-facing units, and the set-up function of each
 * sub-table. Nothing here is exported from the module. */
#ifndef CVX_INTERNAL_H
#define CVX_INTERNAL_H

#include <lua.hpp>
#include <tsr_guard.h>

#include <cstdint>

namespace cvx {

/* One diagnostic line: the tag (its first 95 characters at most) followed by
 * the formatted text, 351 characters at most in all. errno is preserved, so a
 * script that asks for the last error after a failed call sees the failure's
 * value and not the debug channel's. */
void log_line(const char* tag, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
/* An error line: the tag "ERR[CVX]f(<unit>)L<site>:" then the text. */
void log_error(const char* unit, int site, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
/* A line whose text is taken as it is (no format directives). */
void log_text(const char* tag, const char* text);

/* The low 32 bits of an integer argument (a non-number raises a Lua error). */
inline int32_t check_int32(lua_State* L, int arg)
{
    return static_cast<int32_t>(static_cast<uint32_t>(luaL_checkinteger(L, arg)));
}
inline int32_t opt_int32(lua_State* L, int arg, lua_Integer def)
{
    return static_cast<int32_t>(static_cast<uint32_t>(luaL_optinteger(L, arg, def)));
}

/* Runs a script function and turns a C++ failure (out of memory and the like)
 * into an error line and a nil result; Lua's own errors pass through to the
 * script's protected call. */
template <lua_CFunction F>
int guarded(lua_State* L)
{
    return tsrguard::run<tsrguard::Catch::Standard>([L] { return F(L); },
                                                    [L](const char* why) {
                                                        log_error("corvext", __LINE__, "internal failure: %s\n", why);
                                                        lua_pushnil(L);
                                                        return 1;
                                                    });
}

/* Gives the script nil: the result of every refusal. */
inline int refused(lua_State* L)
{
    lua_pushnil(L);
    return 1;
}
/* Writes the error line and gives the script nil. */
int refuse(lua_State* L, const char* unit, int site, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;
/* Whether the script passed at least `least` arguments; writes the error
 * line when it did not. */
bool enough_args(lua_State* L, int least, const char* unit, int site);

/* Sub-table set-up. Each pushes its table and returns true, or writes its
 * error lines, pushes nothing and returns false. */
void open_util(lua_State* L);
bool open_imgdec(lua_State* L);
bool open_usbdev(lua_State* L);

/* The "usbDev" functions without binding the library; only the tests that
 * show the functions' refusal while nothing is bound use it. */
void push_usbdev_table(lua_State* L);

} // namespace cvx

/* Error lines carry the source unit (CVX_UNIT, defined by the including
 * file) and line. */
#define CVX_ERR(...) cvx::log_error(CVX_UNIT, __LINE__, __VA_ARGS__)
#define CVX_MSG(...) cvx::log_line("MSG[CVX]", __VA_ARGS__)
#define CVX_DBG(...) cvx::log_line("DBG[CVX]", __VA_ARGS__)

/* One entry of a sub-table's luaL_Reg list: script name "x", guarded l_x.
 * Kept from the formatter, which reads the braces as a block. */
// clang-format off
#define CVX_FN(name) {#name, cvx::guarded<l_##name>}
// clang-format on

/* A script function reads its arguments as loslib.c does: the count first,
 * then the handle it works on, then the other arguments. A refusal writes
 * its error line and gives the script nil, always through a visible return:
 *
 *     if (!CVX_ENOUGH_ARGS(L, 2))
 *         return cvx::refused(L);
 *     if (!handle)
 *         return CVX_REFUSE(L, "err hdl from lua\n");
 */
#define CVX_ENOUGH_ARGS(L, least) cvx::enough_args((L), (least), CVX_UNIT, __LINE__)
#define CVX_REFUSE(L, ...) cvx::refuse((L), CVX_UNIT, __LINE__, __VA_ARGS__)

#endif
