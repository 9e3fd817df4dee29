// The module's own C++ allocations failing (its tables of blocks, files,
// mutex tokens and packages): each script function gives nil with an error
// line, and what it had already acquired (a block, an open stream, an open
// package) is given back, which the AddressSanitizer build checks at exit.
// This program links the module's objects and replaces operator new, so that
// the Nth allocation after arming throws std::bad_alloc.
#include "cvx_internal.h"
#include "lua_harness.h"

#include <tsr/platform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<long> g_failAt{0}; // 0: off
std::atomic<long> g_seen{0};
std::atomic<bool> g_fired{false};

void* counted_new(size_t n)
{
    if (g_failAt.load(std::memory_order_relaxed) > 0 && ++g_seen == g_failAt.load()) {
        g_fired = true;
        throw std::bad_alloc();
    }
    if (void* p = malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

} // namespace

void* operator new(size_t n)
{
    return counted_new(n);
}
void* operator new[](size_t n)
{
    return counted_new(n);
}
void operator delete(void* p) noexcept
{
    free(p);
}
void operator delete[](void* p) noexcept
{
    free(p);
}
void operator delete(void* p, size_t) noexcept
{
    free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    free(p);
}

namespace {

// Debug lines while armed, kept without allocating (an allocation here
// would count as the module's).
char g_text[8192];
size_t g_used = 0;
void sink(const char* line, void*)
{
    const size_t n = strlen(line);
    if (g_used + n + 1 < sizeof g_text) {
        memcpy(g_text + g_used, line, n);
        g_used += n;
        g_text[g_used++] = '\n';
        g_text[g_used] = '\0';
    }
}

struct State {
    lua_State* L = luaL_newstate();
    State()
    {
        luaL_openlibs(L);
        cvx::open_util(L);
        lua_setglobal(L, "u");
    }
    ~State() { lua_close(L); }
    // Runs the chunk, whose one result is left in the global "r", with the
    // failure armed at allocation failAt (0: none) for the call alone.
    void run(const std::string& chunk, long failAt = 0)
    {
        const std::string code = "r = " + chunk;
        g_used = 0;
        g_text[0] = '\0';
        g_fired = false;
        g_seen = 0;
        g_failAt = failAt;
        const int rc = luaL_dostring(L, code.c_str());
        g_failAt = 0;
        ASSERT_EQ(LUA_OK, rc) << lua_tostring(L, -1);
    }
    bool result_is_nil()
    {
        lua_getglobal(L, "r");
        const bool nil = lua_isnil(L, -1);
        lua_pop(L, 1);
        return nil;
    }
};

struct Case {
    const char* what;
    const char* call; // a Lua expression
    const char* undo; // Lua statement giving back a successful result r
};

// For N = 1, 2, ... the Nth allocation of the call fails, until the call
// gets through without reaching N allocations. Every failing call gives nil;
// the module's own failures (not those a helper library catches itself) are
// reported as such, and at least one N must reach them.
void fail_each_allocation(State& s, const Case& c)
{
    bool moduleFailed = false;
    for (long n = 1;; ++n) {
        SCOPED_TRACE(std::string(c.what) + ", allocation " + std::to_string(n));
        s.run(c.call, n);
        if (!g_fired) {
            EXPECT_FALSE(s.result_is_nil()) << "the call fails without a failing allocation";
            ASSERT_EQ(LUA_OK, luaL_dostring(s.L, c.undo));
            EXPECT_TRUE(moduleFailed) << "no failing allocation reached the module's own tables";
            return;
        }
        EXPECT_TRUE(s.result_is_nil());
        moduleFailed = moduleFailed || strstr(g_text, "internal failure: std::bad_alloc") != nullptr;
        ASSERT_LT(n, 50) << "the call never gets through";
    }
}

TEST(NativeOutOfMemory, FunctionsGiveNilAndReleaseWhatTheyHeld)
{
    tsr_debug_set_sink(sink, nullptr);
    cvxtest::TempDir tmp;
    State s;
    const std::string path = tmp.path() + "/f.bin";
    const Case cases[] = {
        {"block", "u.tsr_mem_alloc(64)", "u.tsr_mem_free(r)"},
        {"file", ("u.tsr_file_open('" + path + "', 'wb')").c_str(), "u.tsr_file_close(r)"},
        {"mutex", "u.tsr_mutex_request(1)", "u.tsr_mutex_release(r)"},
    };
    // The file case's expression must outlive the table.
    const std::string fileCall = "u.tsr_file_open('" + path + "', 'wb')";
    for (Case c : cases) {
        if (std::string(c.what) == "file")
            c.call = fileCall.c_str();
        fail_each_allocation(s, c);
    }
    tsr_debug_set_sink(nullptr, nullptr);
}

TEST(NativeOutOfMemory, PackageOpeningClosesThePackageItCannotRecord)
{
    if (cvxtest::real_packer().empty())
        GTEST_FAIL() << "libTsrImagePack.so is not in the run tree";
    tsr_debug_set_sink(sink, nullptr);
    cvxtest::SearchDir dir(cvxtest::fake_fastboot("good"), cvxtest::real_packer());
    cvxtest::TempDir tmp;
    const std::string pkg = tmp.path() + "/p.img";
    {
        FILE* f = fopen((tmp.path() + "/sys.bin").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("hello", f);
        fclose(f);
    }
    const std::string cmd = std::string(TSR_TOOL_BIN_DIR) + "/tsr-imgpack create -o " + pkg +
        " --item PARTITION:system=" + tmp.path() + "/sys.bin > /dev/null";
    ASSERT_EQ(0, std::system(cmd.c_str())) << cmd;
    State s;
    tsr_lib_set_directory(dir.path().c_str());
    ASSERT_TRUE(cvx::open_imgdec(s.L));
    lua_setglobal(s.L, "img");
    const std::string call = "img.image_open('" + pkg + "')";
    fail_each_allocation(s, {"package", call.c_str(), "img.image_close(r)"});
    tsr_lib_set_directory(nullptr);
    tsr_debug_set_sink(nullptr, nullptr);
}

} // namespace
