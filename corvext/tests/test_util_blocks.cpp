// The block compare and digests of "util": what a flow's read-back relies on.
#include "lua_harness.h"

#include <gtest/gtest.h>

#include <string>

using cvxtest::OpenedState;

namespace {

// Each test gets a new fixture from gtest, so every test runs in its own opened Lua state and
// nothing allocated in one test is visible to the next.
class UtilBlocks : public ::testing::Test {
protected:
    OpenedState lua;
    // Prefixes every chunk with a local u bound to cvx.util; the expectation passes only when run
    // returns an empty string, so a failed assert shows up as its message.
    void ok(const std::string& code) { EXPECT_EQ("", lua.run("local u = cvx.util\n" + code)); }
};

// Walks one differing byte over offsets around the 8-byte steps and both ends. For at = 8, other
// is base:sub(1, 8) .. "#" .. base:sub(10), so the 0-based byte 8 differs: the 40-byte compare
// returns false and 8, while an 8-byte compare returns true. Writing "!" at byte 39 adds a later
// difference and still reports 8. Comparing c with c plus 1 over 4 bytes is equal because every
// byte of c is 01.
TEST_F(UtilBlocks, CompareFindsTheFirstDifference)
{
    // A 40-byte pair that differs at one offset: every position around the
    // 8-byte steps of the search, the first and the last byte.
    ok(R"(
      local base = ("0123456789abcdefghijklmnopqrstuvwxyzABCD")
      for _, at in ipairs({0, 1, 7, 8, 9, 15, 16, 31, 32, 38, 39}) do
        local other = base:sub(1, at) .. "#" .. base:sub(at + 2)
        local a, b = u.tsr_mem_alloc(40), u.tsr_mem_alloc(40)
        u.tsr_lstr_to_mem(base, a); u.tsr_lstr_to_mem(other, b)
        local same, where = u.tsr_mem_cmp(a, b, 40)
        assert(same == false and where == at, ("at %d: %s %s"):format(at, same, where))
        -- only the bytes before the difference: equal
        assert(u.tsr_mem_cmp(a, b, at) == true, at)
        -- two differences: the first one counts
        if at < 39 then
          u.tsr_lstr_to_mem("!", u.tsr_mem_seek(b, 39))
          assert(select(2, u.tsr_mem_cmp(a, b, 40)) == at)
        end
        u.tsr_mem_free(a); u.tsr_mem_free(b)
      end
      local a = blockof("00FF00FF")
      local b = blockof("00FF00FF")
      assert(u.tsr_mem_cmp(a, b, 4) == true)
      assert(u.tsr_mem_cmp(a, a, 4) == true)
      -- a block compared with a position inside itself
      local c = blockof("0101010101")
      assert(u.tsr_mem_cmp(c, u.tsr_mem_seek(c, 1), 4) == true)
      u.tsr_mem_free(a); u.tsr_mem_free(b); u.tsr_mem_free(c)
    )");
}

// The third argument is the previous CRC. Hashing 4 bytes and then the next 5 from it gives the
// same value as all 9 at once. A length of 0 returns that previous value, or 0 when it is omitted.
TEST_F(UtilBlocks, Crc32IsTheCommonOneAndChains)
{
    ok(R"(
      local b = u.tsr_mem_alloc(64)
      u.tsr_lstr_to_mem("123456789", b)
      assert(u.tsr_mem_crc32(b, 9) == 0xCBF43926)
      -- in parts, each continuing from the last result
      local c = u.tsr_mem_crc32(b, 4)
      c = u.tsr_mem_crc32(u.tsr_mem_seek(b, 4), 5, c)
      assert(c == 0xCBF43926, ("%x"):format(c))
      -- no bytes: the previous value unchanged
      assert(u.tsr_mem_crc32(b, 0) == 0)
      assert(u.tsr_mem_crc32(b, 0, 0x1234) == 0x1234)
      -- zeros are not skipped
      u.tsr_mem_set(b, 64, 0)
      assert(u.tsr_mem_crc32(b, 4) == 0x2144DF1C)
      assert(u.tsr_mem_crc32(b, 4) ~= u.tsr_mem_crc32(b, 3))
      u.tsr_mem_free(b)
    )");
}

// The digest comes back as a lowercase 64-character hex string. A length of 0 still yields a
// digest. The million-byte block filled with 0x61 feeds a far longer input than the short cases.
TEST_F(UtilBlocks, Sha256InHex)
{
    ok(R"(
      local b = u.tsr_mem_alloc(1000000)
      u.tsr_lstr_to_mem("abc", b)
      assert(u.tsr_mem_sha256(b, 3) == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
      assert(u.tsr_mem_sha256(b, 0) == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
      -- one million "a": a block larger than any internal buffer
      u.tsr_mem_set(b, 1000000, 0x61)
      assert(u.tsr_mem_sha256(b, 1000000) == "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0")
      u.tsr_mem_free(b)
    )");
}

// Every refused call must return exactly one nil and report the listed text. diag_take runs before
// each case so the checked diagnostic belongs to that case. 0x100000000 is one above the 32-bit
// range, and -1 is below it. A length that is not a number raises a Lua error instead of returning
// nil.
TEST_F(UtilBlocks, Refusals)
{
    ok(R"lua(
      local b = blockof("0102030405")
      local cases = {
        {"cmp null a", function() return u.tsr_mem_cmp(NULL, b, 1) end, "null mem hdl from lua (arg 1)"},
        {"cmp nil b", function() return u.tsr_mem_cmp(b, nil, 1) end, "null mem hdl from lua (arg 2)"},
        {"cmp negative", function() return u.tsr_mem_cmp(b, b, -1) end, "len(-1) from lua out of range"},
        {"cmp two args", function() return u.tsr_mem_cmp(b, b) end, "argc(2) from lua is < least 3"},
        {"crc null", function() return u.tsr_mem_crc32(NULL, 1) end, "null mem hdl from lua (arg 1)"},
        {"crc negative", function() return u.tsr_mem_crc32(b, -5) end, "len(-5) from lua out of range"},
        {"crc prev too big", function() return u.tsr_mem_crc32(b, 1, 0x100000000) end,
         "crc(0x100000000) from lua out of range"},
        {"crc prev negative", function() return u.tsr_mem_crc32(b, 1, -1) end, "from lua out of range"},
        {"sha null", function() return u.tsr_mem_sha256(NULL, 1) end, "null mem hdl from lua (arg 1)"},
        {"sha negative", function() return u.tsr_mem_sha256(b, -1) end, "len(-1) from lua out of range"},
        {"sha one arg", function() return u.tsr_mem_sha256(b) end, "argc(1) from lua is < least 2"},
      }
      for _, c in ipairs(cases) do
        diag_take()
        local r = table.pack(c[2]())
        assert(r.n == 1 and r[1] == nil, c[1])
        expect_diag(c[3])
      end
      -- a length that is not a number is a Lua error, as for every length
      assert(not pcall(u.tsr_mem_cmp, b, b, "x"))
      u.tsr_mem_free(b)
    )lua");
}

} // namespace
