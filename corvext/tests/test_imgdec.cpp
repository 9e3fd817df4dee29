// The "imgDec" functions over the real packer, on packages that tsr-imgpack
// writes.
#include "lua_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

using cvxtest::OpenedState;
using cvxtest::TempDir;

namespace {

// Each test gets a new package built by tsr-imgpack from three files in a TempDir, and a Lua state
// opened on it. dir is declared before lua, so the Lua state is destroyed first and any package it
// holds open is closed before the files are removed.
class ImgDec : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_FAIL is fatal and returns from SetUp, so no package is built and the test body
        // does not run; these tests fail rather than skip when the real packer is absent.
        if (cvxtest::real_packer().empty())
            GTEST_FAIL() << "libTsrImagePack.so is not in the run tree";
        // boot: 1000 bytes i * 7 mod 251; system: 5 bytes; one flow item.
        std::ofstream boot(dir.path() + "/boot.bin", std::ios::binary);
        // The pattern makes a misplaced byte visible: for example i = 960 gives 6720 mod 251 =
        // 194, and i = 15 gives 105.
        for (int i = 0; i < 1000; ++i)
            boot.put(static_cast<char>(i * 7 % 251));
        // Closing flushes all 1000 bytes before the tool reads the file.
        boot.close();
        // The temporary stream is flushed and closed at the end of the statement, so sys.bin holds
        // exactly the five bytes.
        std::ofstream(dir.path() + "/sys.bin", std::ios::binary) << "hello";
        std::ofstream(dir.path() + "/flow.tsr", std::ios::binary) << "flow!";
        pkg = dir.path() + "/p.img";
        std::string cmd = std::string(TSR_TOOL_BIN_DIR) + "/tsr-imgpack create -o " + pkg +
                          " --item PARTITION:boot=" + dir.path() + "/boot.bin" +
                          " --item PARTITION:system=" + dir.path() + "/sys.bin" +
                          " --item tsr:usb_flow=" + dir.path() + "/flow.tsr > /dev/null";
        // A nonzero shell status stops SetUp with the command in the message.
        ASSERT_EQ(0, std::system(cmd.c_str())) << cmd;
    }

    // Runs code with the globals pkg (package path) and dir set.
    std::string run(const std::string& code)
    {
        // Paths go inside single-quoted Lua strings, ahead of the test's code in the same chunk.
        return lua.run("pkg, dir = '" + pkg + "', '" + dir.path() + "'\n" +
                       "u, img = cvx.util, cvx.imgDec\n" + code);
    }

    TempDir dir;
    std::string pkg;
    OpenedState lua;
};

TEST_F(ImgDec, PackageQueries)
{
    // Checks that a missing file gives nil with no error line, that the package size equals the
    // file length found by seeking to the end (whence 2), that an absent type counts as nil, and
    // that items come back in packing order from index 0 until the first nil.
    EXPECT_EQ("", run(R"lua(
      assert(img.image_open(dir .. "/missing.img") == nil)
      local d = diag_take()
      assert(not d:find("ERR[CVX]", 1, true), d)     -- no error line for a missing file

      local p = img.image_open(pkg)
      assert(type(p) == "userdata")
      expect_diag("DBG[CVX]to open [" .. pkg .. "]", "MSG[CVX]OK in open pkg(" .. pkg .. ")")
      local f = u.tsr_file_open(pkg, "rb")
      u.tsr_file_seek(f, 0, 2)
      assert(img.image_get_img_size(p) == u.tsr_file_tell(f))
      u.tsr_file_close(f)
      assert(img.image_check(p) == true)

      assert(img.image_get_item_total_cnt(p) == 3)
      assert(img.image_get_item_cnt(p, "PARTITION") == 2)
      assert(img.image_get_item_cnt(p, "tsr") == 1)
      assert(img.image_get_item_cnt(p, "conf") == nil)   -- none: nil, not 0

      local names = {}
      for i = 0, 10 do
        local a, b, c = img.image_get_next_item(p, i)
        if not a then break end
        names[#names + 1] = a .. "/" .. b .. "/" .. c
      end
      assert(table.concat(names, " ") == "PARTITION/boot/normal PARTITION/system/normal tsr/usb_flow/normal",
             table.concat(names, " "))
      assert(img.image_close(p) == 0)
    )lua"));
}

TEST_F(ImgDec, ChecksumMismatchIsReported)
{
    // One byte of the boot item changed after packing.
    {
        // Reads the byte 20 from the end and writes it back XORed with 0x55, so the stored byte is
        // certain to differ; the block closes the stream before the package is opened.
        std::fstream f(pkg, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(-20, std::ios::end);
        char c;
        f.seekg(-20, std::ios::end);
        f.get(c);
        // get moved the position, so the write position is set back to the same byte before put.
        f.seekp(-20, std::ios::end);
        f.put(static_cast<char>(c ^ 0x55));
    }
    // A checksum mismatch gives false, not nil, so it stays distinct from a bad handle.
    EXPECT_EQ("", run(R"lua(
      local p = img.image_open(pkg)
      assert(p)
      assert(img.image_check(p) == false)
      img.image_close(p)
    )lua"));
}

TEST_F(ImgDec, ReadingAnItemInParts)
{
    // The 1000-byte boot item read in 300-byte parts gives 300, 300, 300 and then 100 with whole
    // false. Seeking -40 from the end lands at 960, so the next read gets 40 bytes starting with
    // byte 960. Seeking 10 from the start and 5 from there lands at 15. 0x100000000 is 2^32; cut
    // to 32 bits it would be 0 and the seek would succeed, so its refusal shows the full offset
    // arrives.
    EXPECT_EQ("", run(R"lua(
      local p = img.image_open(pkg)
      local it = img.image_item_open(p, "PARTITION", "boot")
      assert(type(it) == "userdata")
      assert(img.image_item_size(p, it) == 1000)
      assert(img.image_item_type(p, it) == "normal")

      -- the flow's loop: full parts, then the short last one
      local blk = u.tsr_mem_alloc(300)
      local parts, got = {}, {}
      repeat
        local whole, n = img.image_item_read(p, it, blk, 300)
        parts[#parts + 1] = tostring(whole) .. ":" .. n
        got[#got + 1] = u.tsr_mem_to_lstr(blk, n)
      until not whole
      assert(table.concat(parts, " ") == "true:300 true:300 true:300 false:100", table.concat(parts, " "))
      local want = {}
      for i = 0, 999 do want[#want + 1] = string.char(i * 7 % 251) end
      assert(table.concat(got) == table.concat(want))

      -- 100 asked when 40 remain
      assert(img.image_item_seek(p, it, -40, 2) == 0)
      local whole, n = img.image_item_read(p, it, blk, 100)
      assert(whole == false and n == 40)
      assert(u.tsr_mem_to_lstr(blk, 1) == string.char(960 * 7 % 251))
      -- consumed: nothing more
      whole, n = img.image_item_read(p, it, blk, 100)
      assert(whole == false and n == 0)
      -- seek from the start and from here
      assert(img.image_item_seek(p, it, 10, 0) == 0)
      assert(img.image_item_seek(p, it, 5, 1) == 0)
      whole, n = img.image_item_read(p, it, blk, 1)
      assert(whole and n == 1 and u.tsr_mem_to_lstr(blk, 1) == string.char(15 * 7 % 251))
      -- a 64-bit offset reaches the packer whole: far past the end is refused
      assert(img.image_item_seek(p, it, 0x100000000, 0) ~= 0)

      assert(img.image_item_open(p, "PARTITION", "nothere") == nil)
      assert(not diag_take():find("ERR[CVX]", 1, true))

      assert(img.image_item_close(p, it) == 0)
      assert(img.image_close(p) == 0)
      u.tsr_mem_free(blk)
    )lua"));
}

TEST_F(ImgDec, ClosedAndForeignHandlesAreRefused)
{
    // Each bad handle or length must return exactly one nil without raising (r.n == 2 counts
    // pcall's status) and log the given text; closing a package also makes its still-open items
    // unusable.
    EXPECT_EQ("", run(R"lua(
      local p = img.image_open(pkg)
      local q = img.image_open(pkg)
      local it = img.image_item_open(p, "tsr", "usb_flow")
      local blk = u.tsr_mem_alloc(8)
      local cases = {
        {"item of another package", function() return img.image_item_size(q, it) end, "err item hdl from lua"},
        {"null item", function() return img.image_item_size(p, NULL) end, "err item hdl from lua"},
        {"block as item", function() return img.image_item_type(p, blk) end, "err item hdl from lua"},
        {"read into null", function() return img.image_item_read(p, it, NULL, 4) end, "not usable"},
        {"negative read", function() return img.image_item_read(p, it, blk, -1) end, "len(-1) from lua not usable"},
        {"item as package", function() return img.image_get_img_size(it) end, "err img hdl from lua"},
      }
      for _, c in ipairs(cases) do
        diag_take()
        local r = table.pack(pcall(c[2]))
        assert(r[1] and r.n == 2 and r[2] == nil, c[1])
        expect_diag(c[3])
      end
      -- after close the handles are gone
      assert(img.image_item_close(p, it) == 0)
      assert(img.image_item_size(p, it) == nil)
      expect_diag("err item hdl from lua")
      -- an item left open is closed with its package
      local left = img.image_item_open(q, "PARTITION", "system")
      assert(img.image_close(q) == 0)
      assert(img.image_item_size(q, left) == nil)
      assert(img.image_close(q) == nil)
      expect_diag("err img hdl from lua")
      assert(img.image_close(p) == 0)
      assert(img.image_check(p) == nil)
      expect_diag("err img hdl from lua")
      u.tsr_mem_free(blk)
    )lua"));
}

// A record kept after its close must not reach the package opened next
// (freed memory is handed out again): a second close of A must not close B.
TEST_F(ImgDec, StaleRecordNeverReachesTheNextPackage)
{
    // Twenty rounds give the allocator many chances to reuse a freed record; seen checks that no
    // handle value ever repeats, and the second close of a must fail while b still answers with
    // its three items.
    EXPECT_EQ("", run(R"lua(
      local seen = {}
      for round = 1, 20 do
        local a = img.image_open(pkg)
        assert(img.image_close(a) == 0)
        local b = img.image_open(pkg)
        assert(not seen[a] and not seen[b] and a ~= b, "a record was handed out twice")
        seen[a], seen[b] = true, true
        diag_take()
        assert(img.image_close(a) == nil)
        expect_diag("err img hdl from lua")
        assert(img.image_get_item_total_cnt(b) == 3, "B was closed through A")
        assert(img.image_close(b) == 0)
      end
    )lua"));
}

} // namespace
