// The four process-wide mutexes, used by Lua states on different threads as
// the scripts of two ports use them.
#include "lua_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using cvxtest::OpenedState;

namespace {

// Counts the threads currently between cs_enter and cs_leave; a value above one means two states
// held the same mutex at once.
std::atomic<int> g_inside{0};
// Counts the entries that found another thread already inside. These counters are never reset, so
// only the first test may drive the markers.
std::atomic<int> g_overlaps{0};
std::atomic<int> g_entries{0};

// Critical-section markers the scripts call while holding a lock.
int l_cs_enter(lua_State*)
{
    // fetch_add returns the count before this entry, so a nonzero result means the other state was
    // still inside the critical section when this one came in.
    if (g_inside.fetch_add(1) != 0)
        g_overlaps++;
    g_entries++;
    // Yielding widens the window inside the section, so a lock that failed to exclude would more
    // likely show up as an overlap.
    std::this_thread::yield();
    return 0;
}

int l_cs_leave(lua_State*)
{
    g_inside.fetch_sub(1);
    return 0;
}

void add_markers(OpenedState& s)
{
    // lua_register sets a global on one state only, so each state needs its own pair of markers.
    lua_register(s.L(), "cs_enter", l_cs_enter);
    lua_register(s.L(), "cs_leave", l_cs_leave);
}

TEST(Mutex, TwoStatesOnTwoThreadsExcludeEachOther)
{
    OpenedState a, b;
    add_markers(a);
    add_markers(b);
    // Both states loop on mutex index 2. Each pass requests the lock, marks entry and exit, and
    // checks that the release returns true.
    const char* loop = R"(
      local u = cvx.util
      for i = 1, 300 do
        local t = u.tsr_mutex_request(2)
        assert(type(t) == "userdata")
        cs_enter()
        cs_leave()
        assert(u.tsr_mutex_release(t) == true)
      end
    )";
    std::string errA, errB;
    // The threads capture by reference, so errA and errB may be read only after both joins.
    std::thread ta([&] { errA = a.run(loop); });
    std::thread tb([&] { errB = b.run(loop); });
    ta.join();
    tb.join();
    EXPECT_EQ("", errA);
    EXPECT_EQ("", errB);
    // Two states times 300 passes gives 600 entries, and none of them may overlap.
    EXPECT_EQ(600, g_entries.load());
    EXPECT_EQ(0, g_overlaps.load());
}

TEST(Mutex, WaiterGetsTheLockOnlyAfterRelease)
{
    OpenedState a, b;
    // tok is kept as a global in state a, so the later chunk on this same main thread can release
    // it.
    ASSERT_EQ("", a.run("tok = cvx.util.tsr_mutex_request(1)"));
    std::atomic<bool> acquired{false};
    // The light userdata upvalue lets the script in state b raise a C++ flag at the moment it has
    // the lock.
    lua_pushlightuserdata(b.L(), &acquired);
    lua_pushcclosure(b.L(), [](lua_State* L) -> int {
        static_cast<std::atomic<bool>*>(lua_touserdata(L, lua_upvalueindex(1)))->store(true);
        return 0;
    }, 1);
    lua_setglobal(b.L(), "mark_acquired");
    std::string errB;
    std::thread tb([&] {
        errB = b.run(R"(
          local t = cvx.util.tsr_mutex_request(1)
          mark_acquired()
          assert(cvx.util.tsr_mutex_release(t) == true)
        )");
    });
    // The other port must still be waiting while this one holds the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // This only shows that b waited at least 100 ms; it would normally have raised the flag by
    // then if the request did not block.
    EXPECT_FALSE(acquired.load());
    EXPECT_EQ("", a.run("assert(cvx.util.tsr_mutex_release(tok) == true)"));
    tb.join();
    EXPECT_EQ("", errB);
    EXPECT_TRUE(acquired.load());
}

TEST(Mutex, TokenOfAnotherThreadIsRefused)
{
    OpenedState a, b;
    // The token's address is copied out of state a and handed to state b as light userdata, so b
    // holds the same token on another thread.
    ASSERT_EQ("", a.run("tok = cvx.util.tsr_mutex_request(3)"));
    lua_getglobal(a.L(), "tok");
    void* token = lua_touserdata(a.L(), -1);
    lua_pop(a.L(), 1);
    ASSERT_NE(nullptr, token);

    std::string errB;
    std::thread tb([&] {
        // The push and the run both happen on thread tb, so the release is attempted from a thread
        // that did not make the request.
        lua_pushlightuserdata(b.L(), token);
        lua_setglobal(b.L(), "foreign");
        errB = b.run(R"(
          assert(cvx.util.tsr_mutex_release(foreign) == nil)
          expect_diag("mutex 3 token released by another thread")
        )");
    });
    tb.join();
    EXPECT_EQ("", errB);
    // Still locked, still the requester's to release.
    EXPECT_EQ("", a.run("assert(cvx.util.tsr_mutex_release(tok) == true)"));
    // Mutex 3 can only be requested again here because the requester's release freed it.
    std::thread tc([&] {
        errB = b.run(R"(
          local t = cvx.util.tsr_mutex_request(3)
          assert(cvx.util.tsr_mutex_release(t) == true)
        )");
    });
    tc.join();
    EXPECT_EQ("", errB);
}

TEST(Mutex, BadIndicesAndTokens)
{
    OpenedState s;
    // Valid indices are 0 to 3. The cases with low 32 bits of 0 or 1 check that the whole 64-bit
    // value is tested and logged, not a truncated one.
    EXPECT_EQ("", s.run(R"(
      local u = cvx.util
      local cases = {
        {1.0, "arg 1 type number err"},
        {"1", "arg 1 type string err"},
        {4, "event index 4 err"},
        {-1, "event index -1 err"},
        -- low 32 bits 0 and 1: still refused, logged as passed
        {1 << 32, "event index 4294967296 err"},
        {(1 << 32) + 1, "event index 4294967297 err"},
        {math.mininteger, "event index -9223372036854775808 err"},
      }
      for _, c in ipairs(cases) do
        assert(u.tsr_mutex_request(c[1]) == nil)
        expect_diag(c[2])
      end
      assert(u.tsr_mutex_request() == nil)
      expect_diag("argc(0) from lua is < least 1")

      assert(u.tsr_mutex_release(NULL) == nil)
      expect_diag("err arg type for release mutex")
      assert(u.tsr_mutex_release({}) == nil)
      expect_diag("arg 1 type table err")

      -- A second request by the holder would wait for ever: refused.
      local t = u.tsr_mutex_request(0)
      assert(u.tsr_mutex_request(0) == nil)
      expect_diag("mutex 0 already held by this thread")
      -- Other indices are independent.
      local t1 = u.tsr_mutex_request(1)
      assert(u.tsr_mutex_release(t1) == true)
      assert(u.tsr_mutex_release(t) == true)
      -- A released token is gone.
      assert(u.tsr_mutex_release(t) == nil)
      expect_diag("unknown mutex token from lua")
      -- A memory block is not a token.
      local b = u.tsr_mem_alloc(8)
      assert(u.tsr_mutex_release(b) == nil)
      u.tsr_mem_free(b)
    )"));
}

} // namespace
