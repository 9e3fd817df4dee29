// The one exception guard of exported and script-facing functions: nothing
// thrown in C++ may cross a library boundary or reach Lua's C code.
#ifndef TSR_GUARD_H
#define TSR_GUARD_H

#include <exception>

namespace tsrguard {

// What a guard lets through. Debian's Lua is built as C++: a Lua error is
// thrown as an object that is not a std::exception and must reach the
// protected call that waits for it, so inside a Lua call only standard
// exceptions are stopped. At an export there is no Lua call above, and
// everything is stopped.
enum class Catch { Standard, Everything };

// Runs fn() and returns its result; an exception becomes fail(reason).
template <Catch what, class Fn, class Fail>
auto run(Fn&& fn, Fail&& fail) -> decltype(fn())
{
    if constexpr (what == Catch::Everything) {
        try {
            return fn();
        } catch (const std::exception& e) {
            return fail(e.what());
        } catch (...) {
            return fail("unknown exception");
        }
    } else {
        try {
            return fn();
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    }
}

} // namespace tsrguard

#endif
