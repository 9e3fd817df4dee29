-- The reference burn protocol (docs/sim-protocol.md) over the extension
-- module. Shared by the entries of the reference flow; a flow author starts
-- from here. Every failure comes back as an error code laid out as
-- stage << 24 | step << 16 | module << 8 | code, the layout the station's
-- error catalogue reads.
local M = {}

M.STEP = { open = 1, identify = 2, erase = 3, write = 4, key = 5, verify = 6, reset = 7, image = 8 }
M.MODULE = { usb = 1, image = 2, keys = 3, device = 4, flow = 5 }

local RT_OUT, RT_IN = 0x40, 0xC0
local REQ = {
  IDENTIFY = 0x01, GET_STATUS = 0x02, ERASE = 0x10, WRITE_BEGIN = 0x11, WRITE_CHUNK = 0x12,
  WRITE_END = 0x13, WRITE_KEY = 0x14, READ_BEGIN = 0x15, RESET = 0x20, SECOND_STAGE = 0x21,
}
local ST = { OK = 0, BUSY = 1, BAD_CHECKSUM = 2, BAD_REQUEST = 3, OUT_OF_RANGE = 5, NOT_FOUND = 6 }
local CTRL_TIMEOUT = 2000
local BULK_TIMEOUT = 10000
-- Keys are a few bytes: no reason to wait as long as for a chunk.
local KEY_TIMEOUT = 2000
-- The device's limit for one chunk, key or read.
local MAX_TRANSFER = 64 * 1024 * 1024
-- Each chunk's bytes are read into a block, summed, then sent: a block of
-- 1 MiB is still in the processor's cache for the second and third pass,
-- where the blocks of 4 MiB of eight devices at once were not (they cost
-- about 15 % more CPU time per byte); smaller ones add requests per byte.
M.CHUNK = 1 * 1024 * 1024
local CHECKSUM_RETRIES = 3

-- Partition and key names as the device takes them: 1 to 31 characters of
-- A-Z a-z 0-9 _ . - (not "." or "..").
function M.valid_name(name)
  return type(name) == "string" and #name >= 1 and #name <= 31 and name:match("^[%w_%.%-]+$") ~= nil
    and name ~= "." and name ~= ".."
end

function M.ecode(stage, step, module, code)
  return ((stage & 0xff) << 24) | ((step & 0xff) << 16) | ((module & 0xff) << 8) | (code & 0xff)
end

-- Loads the extension module the way every flow does: the module finds its
-- helper libraries through the directory the engine gives us.
function M.corvext(params)
  if not M.cvx then
    myGlgTable = { clibSearchPath = params.cLibPath }
    package.cpath = params.cLibPath .. "/?.so;" .. package.cpath
    M.cvx = require "libcorvext"
  end
  return M.cvx
end

-- One device session: an open USB handle and a scratch block for records.
local Dev = {}
Dev.__index = Dev

function M.open(cvx, path, stage)
  local usb = cvx.usbDev
  if not M.usbReady then
    if not usb.tsr_usb_init({ p1 = 0, p2 = 0 }) then
      return nil, M.ecode(stage, M.STEP.open, M.MODULE.usb, 1)
    end
    M.usbReady = true
  end
  local h = usb.tsr_usb_open(path)
  if not h then
    return nil, M.ecode(stage, M.STEP.open, M.MODULE.usb, 2)
  end
  local rec = cvx.util.tsr_mem_alloc(64)
  return setmetatable({ cvx = cvx, usb = usb, util = cvx.util, h = h, rec = rec, stage = stage }, Dev)
end

function Dev:close()
  if self.h then self.usb.tsr_usb_close(self.h) end
  if self.rec then self.util.tsr_mem_free(self.rec) end
  self.h, self.rec = nil, nil
end

function Dev:err(step, module, code)
  return M.ecode(self.stage, step, module, code)
end

-- A transfer result of the library (negative) as the code byte.
local function usbcode(r) return (-(r or 1)) & 0xff end

function Dev:ctrl_out(step, req, value, data)
  local len = 0
  if data then
    len = #data
    self.util.tsr_lstr_to_mem(data, self.rec)
  end
  local ok, r = self.usb.tsr_usb_control(self.h, RT_OUT, req, value or 0, 0, self.rec, len, CTRL_TIMEOUT)
  if not ok then return false, self:err(step, M.MODULE.usb, usbcode(r)) end
  return true
end

-- Reads a record of len bytes; a shorter reply is a device error, never
-- handed to string.unpack.
function Dev:ctrl_in(step, req, len)
  local ok, n = self.usb.tsr_usb_control(self.h, RT_IN, req, 0, 0, self.rec, len, CTRL_TIMEOUT)
  if not ok then return nil, self:err(step, M.MODULE.usb, usbcode(n)) end
  if n < len then return nil, self:err(step, M.MODULE.device, 0xEF) end
  return self.util.tsr_mem_to_lstr(self.rec, len)
end

function Dev:status(step)
  local s, e = self:ctrl_in(step, REQ.GET_STATUS, 16)
  if not s then return nil, e end
  local code, sum, count = string.unpack("<I4I4I8", s)
  return code, sum, count
end

-- Expects an OK status; anything else becomes a device error code.
function Dev:expect_ok(step)
  local code, e = self:status(step)
  if not code then return false, e end
  if code ~= ST.OK then return false, self:err(step, M.MODULE.device, code) end
  return true
end

function Dev:identify()
  local s, e = self:ctrl_in(M.STEP.identify, REQ.IDENTIFY, 64)
  if not s then return nil, e end
  local magic, version, dtype, stage, serial, boots = string.unpack("<c4I2BBc16I4", s)
  if magic ~= "TSRD" or version ~= 1 then
    return nil, self:err(M.STEP.identify, M.MODULE.device, 0xEE)
  end
  return { type = dtype, stage = stage, serial = serial:gsub("%z+$", ""), boots = boots }
end

function Dev:erase_all()
  local ok, e = self:ctrl_out(M.STEP.erase, REQ.ERASE, 1)
  if not ok then return false, e end
  return self:expect_ok(M.STEP.erase)
end

-- Streams one item of the package into a partition of the device.
-- progress(bytes) is called after every accepted chunk; stop() is asked
-- before every chunk and ends the write with the code -1.
function Dev:write_item(pkgRec, item, name, size, blk, blkSize, progress, stop)
  local img, util, usb = self.cvx.imgDec, self.util, self.usb
  local ok, e = self:ctrl_out(M.STEP.write, REQ.WRITE_BEGIN, 0, string.pack("<c32I8", name, size))
  if not ok then return false, e end
  ok, e = self:expect_ok(M.STEP.write)
  if not ok then return false, e end
  local offset = 0
  while offset < size do
    if stop() then return false, -1 end
    local want = math.min(blkSize, size - offset)
    local _, n = img.image_item_read(pkgRec, item, blk, want)
    if not n or n ~= want then
      return false, self:err(M.STEP.write, M.MODULE.image, 1)
    end
    local sum = util.tsr_buf_addsum(blk, n)
    local tries = 0
    while true do
      ok, e = self:ctrl_out(M.STEP.write, REQ.WRITE_CHUNK, 0, string.pack("<I8I4I4", offset, n, sum))
      if not ok then return false, e end
      local sent, r = usb.tsr_usb_bulk_out(self.h, blk, n, BULK_TIMEOUT)
      if not sent then return false, self:err(M.STEP.write, M.MODULE.usb, usbcode(r)) end
      local code, _ = self:status(M.STEP.write)
      if not code then return false, _ end
      if code == ST.OK then break end
      tries = tries + 1
      -- A chunk spoiled on the way is sent again; anything else ends the burn.
      if code ~= ST.BAD_CHECKSUM or tries >= CHECKSUM_RETRIES then
        return false, self:err(M.STEP.write, M.MODULE.device, code)
      end
    end
    offset = offset + n
    progress(n)
  end
  ok, e = self:ctrl_out(M.STEP.write, REQ.WRITE_END, 0)
  if not ok then return false, e end
  return self:expect_ok(M.STEP.write)
end

-- What the device holds under a key name: its bytes, false when it holds
-- none, or nil and an error code. A read that asks for more than the device
-- has is refused with the stored length, so the first request learns the
-- size without moving any data.
function Dev:read_key(name)
  local util, usb = self.util, self.usb
  local step = M.STEP.key
  local ok, e = self:ctrl_out(step, REQ.READ_BEGIN, 0, string.pack("<c32I8I4I4", name, 0, MAX_TRANSFER, 1))
  if not ok then return nil, e end
  local code, _, size = self:status(step)
  if not code then return nil, _ end
  if code == ST.NOT_FOUND then return false end
  if code ~= ST.OUT_OF_RANGE or size < 1 or size >= MAX_TRANSFER then
    return nil, self:err(step, M.MODULE.device, code == ST.OUT_OF_RANGE and 0xEB or code)
  end
  ok, e = self:ctrl_out(step, REQ.READ_BEGIN, 0, string.pack("<c32I8I4I4", name, 0, size, 1))
  if not ok then return nil, e end
  code, e = self:status(step)
  if code ~= ST.BUSY then return nil, code and self:err(step, M.MODULE.device, code) or e end
  local blk = util.tsr_mem_alloc(size)
  local got, n = usb.tsr_usb_bulk_in(self.h, blk, size, KEY_TIMEOUT)
  local value = got and n == size and util.tsr_mem_to_lstr(blk, size)
  util.tsr_mem_set(blk, size, 0) -- no key copy left in freed memory
  util.tsr_mem_free(blk)
  if not got then return nil, self:err(step, M.MODULE.usb, usbcode(n)) end
  if not value then return nil, self:err(step, M.MODULE.device, 0xEF) end
  ok, e = self:expect_ok(step)
  if not ok then return nil, e end
  return value
end

-- Writes a key held in a memory block and reads it back. Returns ok, the
-- error code, and whether the device may hold the key now. It may as soon as
-- its bytes have left the host, unless the device says it did not store them
-- (bytes still missing, a bad checksum, a refused request): a key the device
-- may hold must never go back to the pool, or a second device gets it too.
function Dev:write_key(name, blk, len)
  local util, usb = self.util, self.usb
  local sum = util.tsr_buf_addsum(blk, len)
  local tries = 0
  while true do
    local ok, e = self:ctrl_out(M.STEP.key, REQ.WRITE_KEY, 0, string.pack("<c32I4I4", name, len, sum))
    if not ok then return false, e, false end -- no key byte has left the host
    local sent, r = usb.tsr_usb_bulk_out(self.h, blk, len, KEY_TIMEOUT)
    local sentErr = not sent and self:err(M.STEP.key, M.MODULE.usb, usbcode(r))
    local code, se = self:status(M.STEP.key)
    -- No answer: whatever reached the device may be stored.
    if not code then return false, sentErr or se, true end
    if code == ST.OK then break end
    if code ~= ST.BUSY and code ~= ST.BAD_CHECKSUM and code ~= ST.BAD_REQUEST then
      return false, self:err(M.STEP.key, M.MODULE.device, code), true
    end
    tries = tries + 1
    -- A key spoiled on the way is sent again, like a chunk.
    if code ~= ST.BAD_CHECKSUM or tries >= CHECKSUM_RETRIES then
      return false, sentErr or self:err(M.STEP.key, M.MODULE.device, code), false
    end
  end
  -- Stored. Read back what the device holds.
  local ok, e = self:ctrl_out(M.STEP.verify, REQ.READ_BEGIN, 0, string.pack("<c32I8I4I4", name, 0, len, 1))
  if not ok then return false, e, true end
  local code, _ = self:status(M.STEP.verify)
  if code ~= ST.BUSY then return false, self:err(M.STEP.verify, M.MODULE.device, code or 0xFF), true end
  local back = util.tsr_mem_alloc(len)
  local got, n = usb.tsr_usb_bulk_in(self.h, back, len, KEY_TIMEOUT)
  local same = got and n == len and util.tsr_mem_cmp(back, blk, len)
  util.tsr_mem_set(back, len, 0) -- no key copy left in freed memory
  util.tsr_mem_free(back)
  if not got then return false, self:err(M.STEP.verify, M.MODULE.usb, usbcode(n)), true end
  if not same then return false, self:err(M.STEP.verify, M.MODULE.device, 0xFD), true end
  ok, e = self:expect_ok(M.STEP.verify)
  return ok, e, true
end

-- Sends the device to its second stage. The device answers, leaves the bus
-- within a few milliseconds and comes back after delayMs; asking it whether
-- it left would only produce a failed transfer, so the flow waits a part of
-- the delay instead and lets the next run check the device really went away
-- (its boot count).
function Dev:second_stage(delayMs)
  local ok, e = self:ctrl_out(M.STEP.reset, REQ.SECOND_STAGE, delayMs)
  if not ok then return false, e end
  self.util.tsr_os_msleep(delayMs // 2)
  return true
end

-- For a device that was sent away and still answers: true once it has left
-- the bus ("no device", -4; a slow reply is no departure), false when it is
-- still there after about two seconds.
function Dev:wait_departure()
  for _ = 1, 200 do
    local s, r = self.usb.tsr_usb_control(self.h, RT_IN, REQ.IDENTIFY, 0, 0, self.rec, 64, 200)
    if not s and r == -4 then return true end
    self.util.tsr_os_msleep(10)
  end
  return false
end

-- Resets the device into its firmware. The device leaves the bus right after
-- its answer; an answer lost to that departure (-4) is the reset done, not a
-- failure.
function Dev:reset()
  local ok, r = self.usb.tsr_usb_control(self.h, RT_OUT, REQ.RESET, 0, 0, self.rec, 0, CTRL_TIMEOUT)
  if ok or r == -4 then return true, r == -4 end
  return false, self:err(M.STEP.reset, M.MODULE.usb, usbcode(r))
end

-- The image configuration of a partition burn: the package path and the
-- chosen partition names, in a file the image load writes and every device
-- entry reads (the engine passes the device entries one string of at most
-- 259 bytes, too short for a package path and a list of names). Binary
-- fields, so that any byte of a path survives; the magic tells it from a
-- package, whose path is passed as it is when every partition is burned.
local CFG_MAGIC = "TSR-REF-PARTS 1\n"

function M.write_image_cfg(file, pkgPath, names)
  local fields = { CFG_MAGIC, string.pack("<s2I2", pkgPath, #names) }
  for _, n in ipairs(names) do fields[#fields + 1] = string.pack("<s1", n) end
  local f, err = io.open(file, "wb")
  if not f then return nil, err end
  local ok, werr = f:write(table.concat(fields))
  local closed, cerr = f:close()
  if not ok or not closed then return nil, werr or cerr end
  return true
end

-- The package path and the chosen partition names behind an image
-- configuration; a string that names no such file is the package path, and
-- every partition is burned (names nil). A file with the magic but a broken
-- body gives nil, nil.
function M.read_image_cfg(cfgPath)
  local f = io.open(cfgPath, "rb")
  if not f then return cfgPath, nil end
  local head = f:read(#CFG_MAGIC)
  if head ~= CFG_MAGIC then
    f:close()
    return cfgPath, nil
  end
  local body = f:read("a")
  f:close()
  local ok, pkgPath, names = pcall(function()
    local path, count, pos = string.unpack("<s2I2", body)
    local list = {}
    for i = 1, count do list[i], pos = string.unpack("<s1", body, pos) end
    if pos ~= #body + 1 then error("trailing bytes") end
    return path, list
  end)
  if not ok then return nil, nil end
  return pkgPath, names
end

-- The partitions of a package, in package order.
function M.partitions(img, pkgRec)
  local list = {}
  local total = img.image_get_item_total_cnt(pkgRec) or 0
  for i = 0, total - 1 do
    local main, sub = img.image_get_next_item(pkgRec, i)
    if main and main:upper() == "PARTITION" then
      local item = img.image_item_open(pkgRec, main, sub)
      if item then
        list[#list + 1] = { main = main, name = sub, size = img.image_item_size(pkgRec, item) }
        img.image_item_close(pkgRec, item)
      end
    end
  end
  return list
end

return M
