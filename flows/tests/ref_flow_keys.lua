-- The reference flow's decisions about keys and the second stage, run by a
-- plain Lua 5.3 interpreter against a scripted device and a recording keys
-- provider: every case states what the device does, and what the flow must
-- report to the provider. The simulator cannot reach these moments (a fault
-- on the key's own bulk transfer, a device holding a key with overwriting
-- allowed), so they are played here.
--   lua5.3 ref_flow_keys.lua <dir of the reference flow>
local refDir = assert(arg[1], "usage: ref_flow_keys.lua FLOWDIR")
package.path = refDir .. "/?.lua;" .. package.path

-- ---- memory blocks: tables holding a byte string -------------------------
local util = {}
function util.tsr_mem_alloc(n) return { data = string.rep("\0", n), size = n } end
function util.tsr_mem_free(b) b.freed = true return 0 end
function util.tsr_lstr_to_mem(s, b) b.data = s .. b.data:sub(#s + 1) return 0 end
function util.tsr_mem_to_lstr(b, n) return b.data:sub(1, n) end
function util.tsr_mem_set(b, n, v) b.data = string.rep(string.char(v or 0), n) .. b.data:sub(n + 1) return true end
function util.tsr_mem_cmp(a, b, n)
  for i = 1, n do if a.data:byte(i) ~= b.data:byte(i) then return false, i - 1 end end
  return true
end
function util.tsr_buf_addsum(b, n)
  local sum, s = 0, b.data:sub(1, n)
  for i = 1, #s - #s % 4, 4 do sum = sum + string.unpack("<I4", s, i) end
  local tail = s:sub(#s - #s % 4 + 1)
  if #tail > 0 then sum = sum + string.unpack("<I" .. #tail, tail) end
  return sum & 0xFFFFFFFF
end
function util.tsr_os_msleep() return true end

-- ---- a scripted device of the reference protocol --------------------------
-- faults: by event name, what the transfer answers instead of the device:
-- a code (negative), false (the device leaves the bus), or for the key's
-- status a status code; a table {skip = k, times = n, r = answer} lets k
-- events pass and then answers n of them.
local Device = {}
Device.__index = Device
local function newDevice(opts)
  return setmetatable({ keys = opts.keys or {}, stage = opts.stage or 1, boots = opts.boots or 0,
    faults = opts.faults or {}, status = { 0, 0, 0 }, gone = false, log = {} }, Device)
end
function Device:fault(what)
  local f = self.faults[what]
  if f == nil then return nil end
  if type(f) ~= "table" then self.faults[what] = nil return f end
  if (f.skip or 0) > 0 then f.skip = f.skip - 1 return nil end
  f.times = (f.times or 1) - 1
  if f.times <= 0 then self.faults[what] = nil end
  return f.r
end
function Device:set(code, sum, count) self.status = { code, sum or 0, count or 0 } end

local usb = {}
function usb.tsr_usb_init() return true end
function usb.tsr_usb_open(path) return assert(DEVICES[path], path) end
function usb.tsr_usb_close() return true end
function usb.tsr_usb_control(d, rt, req, value, _, rec, len)
  if d.gone then return false, -4 end
  local f = d:fault("control:" .. req)
  if f then return false, f end
  if f == false then d.gone = true return false, -4 end
  if rt == 0xC0 and req == 0x01 then
    util.tsr_lstr_to_mem(string.pack("<c4I2BBc16I4I4c32", "TSRD", 1, 0, d.stage, d.serial, d.boots, 64 << 20, ""), rec)
    return true, 64
  elseif rt == 0xC0 and req == 0x02 then
    util.tsr_lstr_to_mem(string.pack("<I4I4I8", table.unpack(d.status)), rec)
    return true, 16
  end
  local data = rec.data:sub(1, len)
  d.pending = nil
  if req == 0x14 then -- WRITE_KEY
    local name, klen, sum = string.unpack("<c32I4I4", data)
    d.pending = { kind = "key", name = name:gsub("%z+$", ""), len = klen, sum = sum, got = "" }
    d:set(1)
  elseif req == 0x15 then -- READ_BEGIN
    local name, off, rlen, kind = string.unpack("<c32I8I4I4", data)
    local k = d.keys[name:gsub("%z+$", "")]
    assert(kind == 1 and off == 0, "the flow reads keys only")
    if not k then d:set(6)
    elseif rlen > #k then d:set(5, 0, #k)
    else d.pending = { kind = "read", data = k:sub(1, rlen) } d:set(1) end
  elseif req == 0x11 then d.part = 0 d:set(0)
  elseif req == 0x12 then
    local _, clen = string.unpack("<I8I4I4", data)
    d.pending = { kind = "chunk", len = clen } d:set(1)
  elseif req == 0x13 then d:set(0)
  elseif req == 0x20 then d:set(0) d.gone = true d.log[#d.log + 1] = "reset"
  elseif req == 0x21 then d:set(0) d.gone = not d.staysOnSecondStage d.log[#d.log + 1] = "second stage"
  else error("request " .. req) end
  return true, len
end
function usb.tsr_usb_bulk_out(d, blk, len)
  if d.gone then return false, -4 end
  local p = d.pending
  local f = d:fault("bulk-out:" .. (p and p.kind or "none"))
  if f == false then d.gone = true return false, -4 end
  if f then return false, f end
  if not p then return false, -9 end
  d.pending = nil
  if p.kind == "chunk" then d:set(0) return true, len end
  local sumFault = d:fault("key-status")
  local bytes = blk.data:sub(1, len)
  if sumFault then d:set(sumFault) return true, len end
  if util.tsr_buf_addsum(blk, len) ~= p.sum then d:set(2) return true, len end
  d.keys[p.name] = bytes
  d:set(0, p.sum, len)
  return true, len
end
function usb.tsr_usb_bulk_in(d, blk, len)
  if d.gone then return false, -4 end
  local f = d:fault("bulk-in")
  if f then return false, f end
  local p = assert(d.pending and d.pending.kind == "read" and d.pending, "bulk in without a read")
  d.pending = nil
  util.tsr_lstr_to_mem(p.data, blk)
  d:set(0)
  return true, #p.data
end

-- ---- image package with the given partitions ------------------------------
local function imgDec(parts)
  local img = {}
  function img.image_open() return {} end
  function img.image_close() return 0 end
  function img.image_get_item_total_cnt() return #parts > 0 and #parts or nil end
  function img.image_get_next_item(_, i) return "PARTITION", parts[i + 1], "normal" end
  function img.image_item_open(_, _, name) return { name = name } end
  function img.image_item_close() return 0 end
  function img.image_item_size() return 10 end
  function img.image_item_read(_, _, blk, n) util.tsr_lstr_to_mem(string.rep("x", n), blk) return true, n end
  return img
end

-- ---- the station and the keys provider ------------------------------------
local function station(opts)
  local st = { results = {}, taken = 0, displayed = {}, status = {}, overwrite = opts.overwrite, msgs = {} }
  local key = {}
  function key.tsr_key_get_name_list() return { "mac" } end
  function key.tsr_key_dll_need_devinf() return false end
  function key.tsr_key_dll_get_keysz() return 17 end
  function key.tsr_key_dll_get_keyval(_, _, size, blk)
    if opts.poolEmpty then return nil end
    st.taken = st.taken + 1
    util.tsr_lstr_to_mem(string.format("02:00:00:00:00:%02x", st.taken), blk)
    return { n = st.taken }
  end
  function key.tsr_key_dll_set_result(_, h, ok) st.results[#st.results + 1] = { h.n, ok } return true end
  function key.tsr_key_get_overwrite() return st.overwrite end
  function key.tsr_key_display(_, _, v, n) st.displayed[#st.displayed + 1] = type(v) == "string" and v or v.data:sub(1, n) return true end
  function key.tsr_key_dll_get_keycnt() return 100 - st.taken end
  function key.tsr_key_set_left_count() return true end
  local ui = {}
  function ui.tsr_ui_set_msg() return true end
  function ui.tsr_ui_set_msg_dev(_, t) st.msgs[#st.msgs + 1] = t return true end
  function ui.tsr_ui_set_progress() return true end
  function ui.tsr_ui_set_status(_, s) st.status[#st.status + 1] = s return true end
  function ui.tsr_ui_get_burncfg() return 0, 0, 0, 1 end
  local dev = {}
  function dev.tsr_dev_get_path(h) return h end
  function dev.tsr_dev_get_stop() return false end
  function dev.tsr_dev_dmsg() end
  st.api = { key = key, ui = ui, device = dev }
  return st
end

-- ---- one run of the device entry ------------------------------------------
local proto = require "tsr_ref_proto"
local burn = require "tsr_ref_burn"
DEVICES = {}
local function run(device, opts)
  local st = station(opts)
  device.serial = device.serial or "SIM0101"
  DEVICES["sim:/x/1-1"] = device
  tsr_tool_interface = st.api
  proto.cvx = { util = util, usbDev = usb, imgDec = imgDec(opts.parts or { "boot" }) }
  local ok, code = burn.run({ hApiUi = {}, hApiUsb = "sim:/x/1-1", hApiKey = {}, imgCfgPath = "p.img", cLibPath = "." })
  assert(ok == true, "the entry must answer (true, code)")
  return code, st
end

local failures = 0
local function check(name, cond, detail)
  if not cond then
    failures = failures + 1
    print("FAIL: " .. name .. (detail and (": " .. detail) or ""))
  end
end
local function results(st)
  local t = {}
  for _, r in ipairs(st.results) do t[#t + 1] = tostring(r[2]) end
  return table.concat(t, ",")
end

local MAC1 = "02:00:00:00:00:01"
local OLD = "02:00:00:00:00:ee"
-- name, device options, station options, expected code, expected reports to
-- the provider (one per key taken), key the device holds afterwards
local cases = {
  { "fresh device", {}, {}, 0, "true", MAC1 },
  { "holds a key, overwrite off", { keys = { mac = OLD } }, { overwrite = false }, 0, "", OLD },
  { "holds a key, overwrite flag unreadable", { keys = { mac = OLD } }, { overwrite = nil }, 0, "", OLD },
  { "holds a key, overwrite on", { keys = { mac = OLD } }, { overwrite = true }, 0, "true", MAC1 },
  -- the device may hold the key: burned, whatever follows
  { "read-back stalls", { faults = { ["bulk-in"] = -9 } }, {}, 0x01060109, "true", MAC1 },
  { "read-back times out", { faults = { ["bulk-in"] = -7 } }, {}, 0x01060107, "true", MAC1 },
  -- GET_STATUS (request 2) number 5 is the one after the key's bytes: three
  -- for the partition, one for the probe of a stored key before it
  { "device gone after the key bytes", { faults = { ["control:2"] = { skip = 4, r = false } } }, {}, 0x01050104, "true", MAC1 },
  { "key bytes cut off, device gone", { faults = { ["bulk-out:key"] = false } }, {}, 0x01050104, "true", nil },
  { "device could not store (I/O error)", { faults = { ["key-status"] = 7 } }, {}, 0x01050407, "true", nil },
  -- the device cannot hold the key: returned
  { "announce refused by the bus", { faults = { ["control:20"] = -9 } }, {}, 0x01050109, "false", nil },
  { "key bytes stalled, device still waiting", { faults = { ["bulk-out:key"] = -9 } }, {}, 0x01050109, "false", nil },
  { "bad checksum three times", { faults = { ["key-status"] = { times = 3, r = 2 } } }, {}, 0x01050402, "false", nil },
  { "bad request", { faults = { ["key-status"] = 3 } }, {}, 0x01050403, "false", nil },
  { "bad checksum once, then stored", { faults = { ["key-status"] = 2 } }, {}, 0, "true", MAC1 },
  -- nothing taken when the device cannot say what it holds
  { "stored key unreadable", { faults = { ["control:21"] = -9 } }, {}, 0x01050109, "", nil },
}
for _, c in ipairs(cases) do
  local d = newDevice(c[2])
  local code, st = run(d, c[3])
  local name = c[1]
  check(name, code == c[4], ("code 0x%08X"):format(code))
  check(name, results(st) == c[5], "reports " .. results(st))
  if c[6] then check(name, d.keys.mac == c[6], "device holds " .. tostring(d.keys.mac)) end
  if c[5] == "" and c[6] then check(name, st.displayed[1] == c[6], "the kept key should be shown") end
end

-- The second stage: the first run sends the device away; a device found
-- again in stage 1 with the same boot count has not left yet: the run waits
-- for it to go and for its return, or fails when it stays; one that came
-- back in stage 2 is burned.
do
  local parts = { "bootloader", "boot" }
  local d = newDevice({ boots = 0 })
  d.staysOnSecondStage = true
  local code, st = run(d, { parts = parts })
  check("second stage sent", code == 0 and st.status[1] == 3 and d.log[1] == "second stage",
    ("code 0x%08X status %s"):format(code, tostring(st.status[1])))
  code, st = run(d, { parts = parts })
  check("device that never left", code == 0x010704FC, ("code 0x%08X"):format(code))
  check("device that never left: nothing written", #d.log == 1, table.concat(d.log, ","))
  -- the next run does not hold that against it
  d.log = {}
  code, st = run(d, { parts = parts })
  check("sent away again", code == 0 and st.status[1] == 3, ("code 0x%08X"):format(code))
  -- found again before it left: it leaves during the wait
  d.faults["control:1"] = { skip = 4, r = false }
  code, st = run(d, { parts = parts })
  check("late departure waited for", code == 0 and st.status[1] == 3 and #d.log == 1,
    ("code 0x%08X status %s"):format(code, tostring(st.status[1])))
  d.gone, d.stage, d.boots = false, 2, 1
  code, st = run(d, { parts = parts })
  check("back in stage 2", code == 0 and st.status[1] == 1 and d.keys.mac == MAC1, ("code 0x%08X"):format(code))
  -- a reset whose answer is lost because the device already left is done
  d = newDevice({ faults = { ["control:32"] = -4 } })
  code, st = run(d, {})
  check("reset answered by departure", code == 0 and st.status[1] == 1, ("code 0x%08X"):format(code))
end

if failures > 0 then
  print(failures .. " check(s) failed")
  os.exit(1)
end
print("PASS: reference flow key rule and second stage")
