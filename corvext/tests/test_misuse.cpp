// Bad input from scripts, as one table of calls that must fail: each gives
// the script nil with an error line, or a Lua error, and never a crash. The
// table also runs under AddressSanitizer (label "asan").
#include "lua_harness.h"

#include <gtest/gtest.h>

using cvxtest::OpenedState;

namespace {

// The chunk expects a local path declared ahead of it. The setup makes one live handle of each
// kind plus spent ones: a file opened and closed, a freed block and a released mutex token. Each
// row holds a name, a call, and "error" or "nil" with the text the error line must contain. An
// "error" row must raise; a "nil" row must return exactly one nil, since r.n == 2 counts pcall's
// status, and log an ERR[CVX]f( line holding the text. Failures are collected rather than asserted
// one by one, so a single run reports every broken row.
const char kMisuse[] = R"(
local u, usb, img = cvx.util, cvx.usbDev, cvx.imgDec
local b = u.tsr_mem_alloc(16)
local f = u.tsr_file_open(path, "wb")
local closed = u.tsr_file_open(path, "rb")
u.tsr_file_close(closed)
local dev = usb.tsr_usb_open("usb:1-1")
local freed = u.tsr_mem_alloc(4)
u.tsr_mem_free(freed)
local tok = u.tsr_mutex_request(0)
u.tsr_mutex_release(tok)

-- {what, call, "nil" and the error line's text, or "error" for a Lua error}
local cases = {
  {"alloc of a string", function() return u.tsr_mem_alloc("x") end, "error"},
  {"alloc without size", function() return u.tsr_mem_alloc() end, "error"},
  {"alloc of a float", function() return u.tsr_mem_alloc(1.5) end, "error"},
  {"alloc of 0", function() return u.tsr_mem_alloc(0) end, "nil", "bufSz(0x0) from lua out of range"},
  {"free twice", function() return u.tsr_mem_free(freed) end, "nil", "err mem hdl for free from lua"},
  {"free inside a block", function() return u.tsr_mem_free(u.tsr_mem_seek(b, 4)) end, "nil", "err mem hdl for free from lua"},
  {"free a file", function() return u.tsr_mem_free(f) end, "nil", "err mem hdl for free from lua"},
  {"mem_set one arg", function() return u.tsr_mem_set(b) end, "nil", "argc(1) from lua is < least 2"},
  {"mem_set null", function() return u.tsr_mem_set(NULL, 4) end, "nil", "null mem hdl from lua"},
  {"mem_set nil block", function() return u.tsr_mem_set(nil, 4) end, "nil", "null mem hdl from lua"},
  {"mem_set string block", function() return u.tsr_mem_set("abcd", 4) end, "nil", "null mem hdl from lua"},
  {"mem_set length text", function() return u.tsr_mem_set(b, "x") end, "error"},
  {"mem_set unit 9", function() return u.tsr_mem_set(b, 16, 0, 0, 9) end, "nil", "argv[5] 9 out of range"},
  {"mem_set negative", function() return u.tsr_mem_set(b, -16) end, "nil", "argv[5] 1 out of range"},
  {"mem_set float value", function() return u.tsr_mem_set(b, 4, 1.5) end, "error"},
  {"mem_seek one arg", function() return u.tsr_mem_seek(b) end, "nil", "argc(1) from lua is < least 2"},
  {"mem_seek null", function() return u.tsr_mem_seek(NULL, 4) end, "nil", "null mem hdl from lua"},
  {"mem_seek null before text", function() return u.tsr_mem_seek(NULL, "x") end, "nil", "null mem hdl from lua"},
  {"mem_set null before bad unit", function() return u.tsr_mem_set(NULL, 4, 0, 0, 9) end, "nil", "null mem hdl from lua"},
  {"lstr_to_mem null", function() return u.tsr_lstr_to_mem("abc", NULL) end, "nil", "null mem hdl from lua"},
  {"lstr_to_mem table", function() return u.tsr_lstr_to_mem({}, b) end, "error"},
  {"mem_to_lstr none", function() return u.tsr_mem_to_lstr() end, "nil", "argc(0) from lua is < least 1"},
  {"mem_to_lstr null", function() return u.tsr_mem_to_lstr(NULL) end, "nil", "null mem hdl from lua"},
  {"mem_to_lstr negative", function() return u.tsr_mem_to_lstr(b, -1) end, "nil", "len(-1) from lua out of range"},
  {"addsum null", function() return u.tsr_buf_addsum(NULL, 4) end, "nil", "null mem hdl from lua"},
  {"addsum negative", function() return u.tsr_buf_addsum(b, -4) end, "nil", "len(-4) from lua out of range"},
  {"file_open one arg", function() return u.tsr_file_open(path) end, "nil", "argc(1) from lua is < least 2"},
  {"file_open bad mode", function() return u.tsr_file_open(path, "zz") end, "nil", "with mode[zz], ret=22, errno=22"},
  {"file_open table", function() return u.tsr_file_open({}, "rb") end, "error"},
  {"file_close nil", function() return u.tsr_file_close(nil) end, "nil", "err file hdl from lua"},
  {"file_close twice", function() return u.tsr_file_close(closed) end, "nil", "err file hdl from lua"},
  {"file_close block", function() return u.tsr_file_close(b) end, "nil", "err file hdl from lua"},
  {"file_read closed", function() return u.tsr_file_read(closed, b, 4) end, "nil", "err file hdl from lua"},
  {"file_read null block", function() return u.tsr_file_read(f, NULL, 4) end, "nil", "null mem hdl from lua"},
  {"file_read negative", function() return u.tsr_file_read(f, b, -1) end, "nil", "len(-1) from lua out of range"},
  {"file_write null file", function() return u.tsr_file_write(NULL, b, 4) end, "nil", "err file hdl from lua"},
  {"file_write two args", function() return u.tsr_file_write(f, b) end, "nil", "argc(2) from lua is < least 3"},
  {"file_seek closed", function() return u.tsr_file_seek(closed, 0) end, "nil", "err file hdl from lua"},
  {"file_seek text offset", function() return u.tsr_file_seek(f, "x") end, "error"},
  {"file_seek closed before text", function() return u.tsr_file_seek(closed, "x") end, "nil", "err file hdl from lua"},
  {"file_tell nil", function() return u.tsr_file_tell(nil) end, "nil", "err file hdl from lua"},
  {"msleep negative", function() return u.tsr_os_msleep(-5) end, "nil", "ms(-5) from lua out of range"},
  {"msleep text", function() return u.tsr_os_msleep("a") end, "error"},
  {"log without text", function() return u.tsr_log("T") end, "error"},
  {"mutex float", function() return u.tsr_mutex_request(2.0) end, "nil", "arg 1 type number err"},
  {"mutex index 4", function() return u.tsr_mutex_request(4) end, "nil", "event index 4 err"},
  {"release twice", function() return u.tsr_mutex_release(tok) end, "nil", "unknown mutex token from lua"},
  {"release block", function() return u.tsr_mutex_release(b) end, "nil", "unknown mutex token from lua"},
  {"release null", function() return u.tsr_mutex_release(NULL) end, "nil", "err arg type for release mutex"},

  {"usb_init none", function() return usb.tsr_usb_init() end, "nil", "argc(0) from lua is < least 1"},
  {"usb_init number", function() return usb.tsr_usb_init(1) end, "error"},
  {"usb_init text field", function() return usb.tsr_usb_init({p1 = "a", p2 = 1}) end, "error"},
  {"usb_open none", function() return usb.tsr_usb_open() end, "nil", "argc(0) from lua is < least 1"},
  {"usb_open table", function() return usb.tsr_usb_open({}) end, "error"},
  {"usb_close null", function() return usb.tsr_usb_close(NULL) end, "nil", "null usb dev hdl from lua"},
  {"usb_close nil", function() return usb.tsr_usb_close(nil) end, "nil", "null usb dev hdl from lua"},
  {"control three args", function() return usb.tsr_usb_control(dev, 1, 2) end, "nil", "argc(3) from lua is < least 8"},
  {"control null dev", function() return usb.tsr_usb_control(NULL, 0x40, 1, 0, 0, b, 4, 100) end, "nil", "null usb dev hdl from lua"},
  {"control null data", function() return usb.tsr_usb_control(dev, 0x40, 1, 0, 0, NULL, 8, 100) end, "nil", "len(8) from lua not usable"},
  {"control negative", function() return usb.tsr_usb_control(dev, 0x40, 1, 0, 0, b, -1, 100) end, "nil", "len(-1) from lua not usable"},
  {"control text request", function() return usb.tsr_usb_control(dev, 0x40, "x", 0, 0, b, 4, 100) end, "error"},
  -- The device handle is checked before the other arguments.
  {"control null dev before text", function() return usb.tsr_usb_control(NULL, 0x40, "x", 0, 0, b, 4, 100) end, "nil", "null usb dev hdl from lua"},
  {"bulk_out null dev before text", function() return usb.tsr_usb_bulk_out(nil, b, "x", 0) end, "nil", "null usb dev hdl from lua"},
  {"bulk_in null dev before text arg4", function() return usb.tsr_usb_bulk_in(NULL, b, 4, "x") end, "nil", "null usb dev hdl from lua"},
  {"bulk_out null data", function() return usb.tsr_usb_bulk_out(dev, nil, 4, 0) end, "nil", "len(4) from lua not usable"},
  {"bulk_out null dev", function() return usb.tsr_usb_bulk_out(nil, b, 4, 0) end, "nil", "null usb dev hdl from lua"},
  {"bulk_in three args", function() return usb.tsr_usb_bulk_in(dev, b, 4) end, "nil", "argc(3) from lua is < least 4"},
  {"bulk_in text length", function() return usb.tsr_usb_bulk_in(dev, b, "x", 0) end, "error"},

  {"image_open none", function() return img.image_open() end, "nil", "argc(0) from lua is < least 1"},
  {"image_open table", function() return img.image_open({}) end, "error"},
  {"image_close nil", function() return img.image_close(nil) end, "nil", "err img hdl from lua"},
  {"image_close block", function() return img.image_close(b) end, "nil", "err img hdl from lua"},
  {"img_size null", function() return img.image_get_img_size(NULL) end, "nil", "err img hdl from lua"},
  {"image_check nil", function() return img.image_check(nil) end, "nil", "err img hdl from lua"},
  -- The handle is checked before the other arguments (as loslib.c reads them).
  {"item_open handle first", function() return img.image_item_open(nil, {}, "b") end, "nil", "err img hdl from lua"},
  {"item_open nil record", function() return img.image_item_open(nil, "a", "b") end, "nil", "err img hdl from lua"},
  {"item_open two args", function() return img.image_item_open(nil, "a") end, "nil", "argc(2) from lua is < least 3"},
  {"item_close nil", function() return img.image_item_close(nil, NULL) end, "nil", "err img hdl from lua"},
  {"item_size nil", function() return img.image_item_size(nil, NULL) end, "nil", "err img hdl from lua"},
  {"item_type nil", function() return img.image_item_type(b, b) end, "nil", "err img hdl from lua"},
  {"item_seek handle first", function() return img.image_item_seek(nil, NULL, "x", 0) end, "nil", "err img hdl from lua"},
  {"item_seek nil", function() return img.image_item_seek(nil, NULL, 0, 0) end, "nil", "err img hdl from lua"},
  {"item_read nil", function() return img.image_item_read(nil, NULL, b, 4) end, "nil", "err img hdl from lua"},
  {"next_item nil", function() return img.image_get_next_item(nil, 0) end, "nil", "err img hdl from lua"},
  {"item_cnt one arg", function() return img.image_get_item_cnt(nil) end, "nil", "argc(1) from lua is < least 2"},
  {"item_cnt nil", function() return img.image_get_item_cnt(nil, "PARTITION") end, "nil", "err img hdl from lua"},
  {"total_cnt nil", function() return img.image_get_item_total_cnt(nil) end, "nil", "err img hdl from lua"},
}

local failures = {}
for _, c in ipairs(cases) do
  diag_take()
  local r = table.pack(pcall(c[2]))
  if c[3] == "error" then
    if r[1] then failures[#failures + 1] = c[1] .. ": no Lua error" end
  elseif not r[1] then
    failures[#failures + 1] = c[1] .. ": Lua error " .. tostring(r[2])
  elseif r.n ~= 2 or r[2] ~= nil then
    failures[#failures + 1] = c[1] .. ": result " .. tostring(r[2])
  else
    local d = diag_take()
    if not (d:find("ERR[CVX]f(", 1, true) and d:find(c[4], 1, true)) then
      failures[#failures + 1] = c[1] .. ": line " .. c[4] .. " missing in: " .. d
    end
  end
end
u.tsr_file_close(f)
usb.tsr_usb_close(dev)
u.tsr_mem_free(b)
assert(#failures == 0, table.concat(failures, "\n"))
return #cases
)";

// All rows run in one state so they share the handles made at the top of the chunk, and each row
// starts with diag_take to drop earlier lines, so a row's check sees only the lines its own call
// wrote. Rows whose names end in "before text" pair a null or closed handle with an argument that
// would otherwise raise; they expect nil with the handle's error line, which holds only while the
// handle is checked before that argument is read.
TEST(Misuse, EveryBadCallFailsCleanly)
{
    // Declared before the state, so the state is destroyed first and its files are closed before
    // the directory is removed. The chunk creates m.bin with its "wb" open, which lets the "rb"
    // open right after it succeed.
    cvxtest::TempDir tmp;
    // The good fastboot table opens only paths starting with "usb:", so the chunk's
    // usb.tsr_usb_open("usb:1-1") gives a real device handle. That handle lets the control and
    // bulk rows reach their length and data checks instead of stopping at the device check.
    OpenedState s;
    // path is a local of the same chunk, so the rows' closures capture it as an upvalue. It sits
    // inside single quotes in Lua source.
    std::string code = "local path = '" + tmp.path() + "/m.bin'\n" + kMisuse;
    // run returns "" only when the whole chunk completes; otherwise the final assert's message,
    // listing every failing row, is what EXPECT_EQ prints. The chunk's return value, the row
    // count, is dropped because run calls the chunk with no results.
    EXPECT_EQ("", s.run(code));
}

} // namespace
