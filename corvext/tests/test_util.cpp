// The "util" functions through Lua: memory blocks, checksum, files, the last
// error and the diagnostic line format.
#include "lua_harness.h"

#include <gtest/gtest.h>

#include <string>

using cvxtest::OpenedState;

namespace {

// Each test gets a freshly opened state. ok prefixes the local u alias and expects the chunk to
// run without error.
class Util : public ::testing::Test {
protected:
    OpenedState lua;
    void ok(const std::string& code) { EXPECT_EQ("", lua.run("local u = cvx.util\n" + code)); }
};

TEST_F(Util, AllocRangeIsOneByteTo128MiB)
{
    // 0x8000000 is 128 MiB. 0x100000001 and 0x100000010 have low 32 bits of 1 and 16, so refusing
    // them shows the full 64-bit size is checked. -1 is logged as its 64-bit two's complement.
    ok(R"(
      -- sizes whose low 32 bits look valid are refused too, and the line
      -- shows the size as the script passed it
      for _, bad in ipairs({0, 0x8000001, -1, 0x100000001, 0x100000010}) do
        assert(u.tsr_mem_alloc(bad) == nil, bad)
      end
      expect_diag("ERR[CVX]f(common_used)L",
                  "bufSz(0x0) from lua out of range [1, 0x8000000]",
                  "bufSz(0x8000001) from lua out of range [1, 0x8000000]",
                  "bufSz(0xffffffffffffffff) from lua out of range [1, 0x8000000]",
                  "bufSz(0x100000001) from lua out of range [1, 0x8000000]",
                  "bufSz(0x100000010) from lua out of range [1, 0x8000000]")
      local big = u.tsr_mem_alloc(0x8000000)
      assert(type(big) == "userdata")
      u.tsr_mem_set(big, 16, 0x5A, 0x8000000 - 16)   -- the last bytes are ours
      assert(hexof(u.tsr_mem_seek(big, 0x8000000 - 2), 2) == "5A5A")
      assert(u.tsr_mem_free(big) == 0)
    )");
}

// The unit's bytes are taken little-endian from the value and repeated, then cut at the length.
// For example, length 5 and unit 4 give 01 02 03 04 and then 01. Unit 1 of 0x1FF gives FF. In the
// range cases {0, 1} and {-4, 1}, the length leaves no room for any unit.
TEST_F(Util, MemSetPatterns)
{
    // Each case: length, value, offset, unit, expected 8 bytes of a block
    // that was filled with EE before.
    ok(R"(
      local cases = {
        {5, 0x0807060504030201, 0, 4, "01020304" .. "01" .. "EEEEEE"},
        {5, 0x0807060504030201, 1, 4, "EE" .. "0102030401" .. "EEEE"},
        {7, 0x1FF, 0, 1, "FFFFFFFFFFFFFF" .. "EE"},
        {8, 0x0807060504030201, 0, 8, "0102030405060708"},
        {6, 0xBBAA, 2, 2, "EEEE" .. "AABBAABBAABB"},
        {3, -1, 0, 3, "FFFFFF" .. "EEEEEEEEEE"},
      }
      for i, c in ipairs(cases) do
        local b = u.tsr_mem_alloc(8)
        assert(u.tsr_mem_set(b, 8, 0xEE) == true)
        assert(u.tsr_mem_set(b, c[1], c[2], c[3], c[4]) == true, i)
        local got = hexof(b, 8)
        assert(got == c[5], ("case %d: %s"):format(i, got))
        u.tsr_mem_free(b)
      end
      -- value, offset and unit default to 0, 0 and 1
      local b = blockof("1122334455")
      assert(u.tsr_mem_set(b, 3))
      assert(hexof(b, 5) == "0000004455")
      -- the unit must lie in 1 .. min(length, 8)
      for _, c in ipairs({{5, 6}, {16, 9}, {4, 0}, {4, -1}, {0, 1}, {-4, 1}}) do
        assert(u.tsr_mem_set(b, c[1], 0x77, 0, c[2]) == nil)
        expect_diag(("argv[5] %d out of range"):format(c[2]))
      end
      assert(hexof(b, 5) == "0000004455")
      u.tsr_mem_free(b)
    )");
}

TEST_F(Util, AddSum)
{
    // The sum adds 32-bit little-endian words, then the short tail as a little-endian value,
    // modulo 2^32. For example, FFFFFFFF + 2 wraps to 1, and 67 bytes of 01 give 16 full words
    // plus a 3-byte tail of 0x010101.
    ok(R"(
      local cases = {
        {"010000000200000003", 9, 6},
        {"FFFFFFFF02000000", 8, 1},
        {"FFFFFFFF", 4, 0xFFFFFFFF},
        {"010203", 3, 0x030201},
        {"10000000" .. "0102", 6, 0x10 + 0x0201},
        {"AB", 0, 0},
        -- long enough for the vector loop, with a tail
        {string.rep("01", 67), 67, 16 * 0x01010101 + 0x010101},
      }
      for i, c in ipairs(cases) do
        local b = blockof(c[1])
        local s = u.tsr_buf_addsum(b, c[2])
        assert(math.type(s) == "integer" and s == c[3], ("case %d: %s"):format(i, s))
        u.tsr_mem_free(b)
      end
    )");
}

TEST_F(Util, StringsAndSeek)
{
    // lstr_to_mem returns 0 and copies the embedded zero too. A length of 0 or none reads up to
    // the first zero. seek also accepts negative offsets back into the block.
    ok(R"(
      local b = u.tsr_mem_alloc(16)
      assert(u.tsr_lstr_to_mem("ab\0cd", b) == 0)
      assert(u.tsr_mem_to_lstr(b, 5) == "ab\0cd")   -- embedded zero kept
      assert(u.tsr_mem_to_lstr(b) == "ab")          -- stops at the first zero
      assert(u.tsr_mem_to_lstr(b, 0) == "ab")
      local p = u.tsr_mem_seek(b, 3)
      assert(u.tsr_mem_to_lstr(p) == "cd")
      assert(u.tsr_mem_to_lstr(u.tsr_mem_seek(p, -3), 2) == "ab")
      u.tsr_mem_free(b)
    )");
}

TEST_F(Util, FileRoundTrip)
{
    cvxtest::TempDir tmp;
    // The expected positions follow from the 10-byte file. Seeking -1 from the end lands on 9, so
    // a 4-byte read returns only the last byte, 99. Appending 2 bytes then puts tell at 12.
    ok("local path = '" + tmp.path() + "/data.bin'\n" + R"(
      local b = blockof("00112233445566778899")
      local f = u.tsr_file_open(path, "wb")
      assert(type(f) == "userdata")
      assert(u.tsr_file_write(f, b, 10) == 10)
      assert(u.tsr_file_tell(f) == 10)
      assert(u.tsr_file_close(f) == true)

      f = u.tsr_file_open(path, "rb")
      local r = u.tsr_mem_alloc(100)
      assert(u.tsr_file_read(f, r, 100) == 10)       -- short read: what is there
      assert(hexof(r, 10) == "00112233445566778899")
      assert(u.tsr_file_seek(f, 2, 0) == true)       -- from the start
      assert(u.tsr_file_tell(f) == 2)
      assert(u.tsr_file_seek(f, 3) == true)          -- no origin: from here
      assert(u.tsr_file_tell(f) == 5)
      assert(u.tsr_file_seek(f, -1, 2) == true)      -- from the end
      assert(u.tsr_file_tell(f) == 9)
      assert(u.tsr_file_read(f, r, 4) == 1 and hexof(r, 1) == "99")
      assert(u.tsr_file_seek(f, -100, 0) == false)   -- before the start
      assert(u.tsr_file_seek(f, 0, 3) == false)      -- no such origin
      expect_diag("seek origin 3 out of range")
      assert(u.tsr_file_close(f) == true)

      -- append mode and a position beyond 2 GiB is not needed: 64-bit tell
      f = u.tsr_file_open(path, "ab")
      assert(u.tsr_file_write(f, b, 2) == 2)
      assert(math.type(u.tsr_file_tell(f)) == "integer" and u.tsr_file_tell(f) == 12)
      u.tsr_file_close(f)
      u.tsr_mem_free(b); u.tsr_mem_free(r)
    )");
}

TEST_F(Util, OpenFailureAndLastError)
{
    cvxtest::TempDir tmp;
    // errno and its text are read right after the failing open, before any other call can change
    // them.
    ok("local path = '" + tmp.path() + "/missing.bin'\n" + R"(
      local f = u.tsr_file_open(path, "rb")
      local code, text = u.tsr_os_errno(), u.tsr_os_strerr()
      assert(f == nil)
      assert(code == 2, code)
      assert(text == "No such file or directory", text)
      expect_diag("ERR[CVX]f(common_used)L",
                  "Fail in open file[" .. path .. "] with mode[rb], ret=2, errno=2")
    )");
}

TEST_F(Util, LogSleepAndLineLimits)
{
    // The % signs come back unchanged, so the text is not used as a format. With a 200-character
    // tag, 95 are kept and the line is cut at 351, leaving 256 characters of text.
    ok(R"(
      assert(u.tsr_log("MSG[FLOW]", "100% done %s %d") == true)
      local d = expect_diag("MSG[FLOW]100% done %s %d")
      assert(u.tsr_os_msleep(1) == true)
      -- a tag keeps 95 characters, a whole line 351
      u.tsr_log(("T"):rep(200), ("x"):rep(500))
      d = diag_take()
      local line = d:match("[^\n]+")
      assert(#line == 351, #line)
      assert(line == ("T"):rep(95) .. ("x"):rep(256))
    )");
}

} // namespace
