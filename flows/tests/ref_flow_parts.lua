-- The reference flow's partition choice, run by a plain Lua 5.3 interpreter:
-- the image load against a scripted image interface (what it hands to the
-- device entries, and which choices it refuses), and the device entry
-- against a scripted device that records every partition it is sent.
--   lua5.3 ref_flow_parts.lua <dir of the reference flow>
local refDir = assert(arg[1], "usage: ref_flow_parts.lua FLOWDIR")
package.path = refDir .. "/?.lua;" .. package.path

local failures = 0
local function check(name, cond, detail)
  if not cond then
    failures = failures + 1
    print("FAIL: " .. name .. (detail and (": " .. detail) or ""))
  end
end
local function hex(code) return code and ("0x%08X"):format(code) or tostring(code) end

-- ---- memory blocks: tables holding a byte string -------------------------
local util = {}
function util.tsr_mem_alloc(n) return { data = string.rep("\0", n), size = n } end
function util.tsr_mem_free(b) b.freed = true return 0 end
function util.tsr_lstr_to_mem(s, b) b.data = s .. b.data:sub(#s + 1) return 0 end
function util.tsr_mem_to_lstr(b, n) return b.data:sub(1, n) end
function util.tsr_mem_set(b, n, v) b.data = string.rep(string.char(v or 0), n) .. b.data:sub(n + 1) return true end
function util.tsr_buf_addsum() return 0 end
function util.tsr_os_msleep() return true end

-- ---- a device that stores whole partitions --------------------------------
-- written: partition names in the order they were stored; chunks: the size
-- of every chunk sent.
-- Each device has a serial of its own: the flow remembers the devices it
-- sent to their second stage by serial, and the cases must not meet there.
local serials = 0
local function newDevice(stage)
  serials = serials + 1
  return { stage = stage or 1, serial = ("SIM%04d"):format(serials), boots = 0, status = { 0, 0, 0 },
           written = {}, chunks = {}, log = {}, gone = false }
end
local usb = {}
function usb.tsr_usb_init() return true end
function usb.tsr_usb_open(path) return assert(DEVICES[path], path) end
function usb.tsr_usb_close() return true end
function usb.tsr_usb_control(d, rt, req, _, _, rec, len)
  if d.gone then return false, -4 end
  if rt == 0xC0 and req == 0x01 then
    util.tsr_lstr_to_mem(string.pack("<c4I2BBc16I4I4c32", "TSRD", 1, 0, d.stage, d.serial, d.boots, 64 << 20, ""), rec)
    return true, 64
  elseif rt == 0xC0 and req == 0x02 then
    util.tsr_lstr_to_mem(string.pack("<I4I4I8", table.unpack(d.status)), rec)
    return true, 16
  end
  local data = rec.data:sub(1, len)
  d.status = { 0, 0, 0 }
  if req == 0x11 then -- WRITE_BEGIN
    local name, size = string.unpack("<c32I8", data)
    d.writing = { name = name:gsub("%z+$", ""), size = size, got = 0 }
  elseif req == 0x12 then -- WRITE_CHUNK
    local _, clen = string.unpack("<I8I4I4", data)
    d.chunk = clen
  elseif req == 0x13 then -- WRITE_END
    local w = assert(d.writing, "WRITE_END without WRITE_BEGIN")
    assert(w.got == w.size, "partition " .. w.name .. " incomplete")
    d.written[#d.written + 1] = w.name
    d.writing = nil
  elseif req == 0x10 then d.log[#d.log + 1] = "erase"
  elseif req == 0x20 then d.gone = true d.log[#d.log + 1] = "reset"
  elseif req == 0x21 then d.gone = true d.log[#d.log + 1] = "second stage"
  else error("request " .. req) end
  return true, len
end
function usb.tsr_usb_bulk_out(d, _, len)
  if d.gone then return false, -4 end
  assert(d.writing and d.chunk == len, "bulk out without an announced chunk")
  d.writing.got = d.writing.got + len
  d.chunks[#d.chunks + 1] = len
  d.chunk = nil
  return true, len
end

-- ---- an image package: partitions by name and size ------------------------
local function imgDec(parts)
  local img = { opened = {} }
  function img.image_open(path) img.opened[#img.opened + 1] = path return {} end
  function img.image_close() return 0 end
  function img.image_get_item_total_cnt() return #parts > 0 and #parts or nil end
  function img.image_get_next_item(_, i) return "PARTITION", parts[i + 1][1], "normal" end
  function img.image_item_open(_, _, name) return { name = name } end
  function img.image_item_close() return 0 end
  function img.image_item_size(_, item)
    for _, p in ipairs(parts) do if p[1] == item.name then return p[2] end end
  end
  function img.image_item_read(_, _, _, n) return true, n end
  return img
end

-- ---- the station ----------------------------------------------------------
-- opts.partial: nil (interface version 1), false or true; opts.chosen: the
-- partition list the station answers (nil: it fails to give one).
local function station(opts)
  local st = { msgs = {}, status = {} }
  local image = {}
  function image.tsr_img_need_partial_upgrade() return opts.partial end
  function image.tsr_img_get_part_list() return opts.chosen end
  local key = {}
  function key.tsr_key_get_name_list() return {} end
  local ui = {}
  function ui.tsr_ui_set_msg(_, t) st.msgs[#st.msgs + 1] = t return true end
  ui.tsr_ui_set_msg_dev = ui.tsr_ui_set_msg
  function ui.tsr_ui_set_progress() return true end
  function ui.tsr_ui_set_status(_, s) st.status[#st.status + 1] = s return true end
  function ui.tsr_ui_get_burncfg() return opts.erase or 0, 0, 0, 1 end
  local dev = {}
  function dev.tsr_dev_get_path(h) return h end
  function dev.tsr_dev_get_stop() return false end
  function dev.tsr_dev_dmsg() end
  st.api = { image = image, key = key, ui = ui, device = dev }
  return st
end

local proto = require "tsr_ref_proto"
local burn = require "tsr_ref_burn"
local imageLoad = assert(loadfile(refDir .. "/usb_flow_image_load.lua"))
DEVICES = {}

local PKG = "/nowhere/p.img"
local function load_image(parts, opts)
  local st = station(opts)
  tsr_tool_interface = st.api
  proto.cvx = { util = util, imgDec = imgDec(parts) }
  local ok, code, cfg = imageLoad({ hApiUi = {}, hApiImg = {}, hApiKey = {}, pkgPath = PKG, cLibPath = "." })
  assert(ok == true, "the image load must answer (true, code)")
  return code, cfg, st
end

local function burn_device(device, parts, cfg, opts)
  local st = station(opts or {})
  DEVICES["sim:/x/1-1"] = device
  tsr_tool_interface = st.api
  local dec = imgDec(parts)
  proto.cvx = { util = util, usbDev = usb, imgDec = dec }
  local ok, code = burn.run({ hApiUi = {}, hApiUsb = "sim:/x/1-1", hApiKey = {}, imgCfgPath = cfg, cLibPath = "." })
  assert(ok == true, "the device entry must answer (true, code)")
  return code, st, dec
end

local MiB = 1024 * 1024
local THREE = { { "boot", 100 }, { "system", 2 * MiB + MiB // 2 }, { "data", 7 } }
local WITH_BOOT = { { "bootloader", 50 }, { "boot", 100 }, { "data", 7 } }

-- The image load: what it hands on, what it refuses.
do
  -- name, partitions, station options, expected code, expected choice in
  -- the configuration (nil: the package path itself)
  local cases = {
    { "interface version 1", THREE, { partial = nil }, 0, nil },
    { "not in partition-burn mode", THREE, { partial = false, chosen = { "boot" } }, 0, nil },
    { "one partition chosen", THREE, { partial = true, chosen = { "system" } }, 0, "system" },
    { "two chosen, station order kept", THREE, { partial = true, chosen = { "data", "boot" } }, 0, "data,boot" },
    { "choice unreadable", THREE, { partial = true, chosen = nil }, 0x00080205, nil },
    { "chosen partition not in the package", THREE, { partial = true, chosen = { "system", "vendor" } }, 0x00080206, nil },
    { "chosen names compare case-sensitively", THREE, { partial = true, chosen = { "System" } }, 0x00080206, nil },
    { "nothing chosen", THREE, { partial = true, chosen = {} }, 0x00080207, nil },
  }
  for _, c in ipairs(cases) do
    local name = c[1]
    local code, cfg, st = load_image(c[2], c[3])
    check(name, code == c[4], "code " .. hex(code))
    if c[4] == 0 then
      local pkgPath, chosen = proto.read_image_cfg(cfg)
      check(name, pkgPath == PKG, "package " .. tostring(pkgPath))
      check(name, (chosen and table.concat(chosen, ",")) == c[5], "choice " .. tostring(chosen and table.concat(chosen, ",")))
      if c[5] == nil then check(name, cfg == PKG, "configuration " .. tostring(cfg)) end
    else
      check(name, cfg == nil, "a refused load hands on nothing")
      check(name, st.msgs[#st.msgs]:find("^partition burn: ") ~= nil, "message " .. tostring(st.msgs[#st.msgs]))
    end
  end

  -- The configuration file lives as long as the image load's state.
  local code, cfg = load_image(THREE, { partial = true, chosen = { "boot" } })
  check("configuration written", code == 0 and io.open(cfg, "rb") ~= nil, tostring(cfg))
  _tsr_ref_image_cfg = nil
  collectgarbage()
  collectgarbage()
  check("configuration removed with the state", io.open(cfg, "rb") == nil, cfg)
end

-- The configuration file itself.
do
  local file = os.tmpname()
  local odd = "/tmp/a dir\nwith\0bytes/\255p.img"
  assert(proto.write_image_cfg(file, odd, { "boot", "a.b-c_d" }))
  local pkgPath, chosen = proto.read_image_cfg(file)
  check("any byte of a path survives", pkgPath == odd and table.concat(chosen, ",") == "boot,a.b-c_d")
  local f = assert(io.open(file, "rb"))
  local whole = f:read("a")
  f:close()
  for _, broken in ipairs({ whole:sub(1, -2), whole .. "x", whole:sub(1, 20) }) do
    f = assert(io.open(file, "wb"))
    f:write(broken)
    f:close()
    pkgPath, chosen = proto.read_image_cfg(file)
    check("broken configuration (" .. #broken .. " bytes)", pkgPath == nil and chosen == nil, tostring(pkgPath))
  end
  -- A file that is not a configuration is the package.
  f = assert(io.open(file, "wb"))
  f:write("IMGHEAD.....")
  f:close()
  pkgPath, chosen = proto.read_image_cfg(file)
  check("other file is the package", pkgPath == file and chosen == nil)
  os.remove(file)
end

-- The device entry: only the chosen partitions reach the device.
local function cfg_for(names)
  local file = os.tmpname()
  assert(proto.write_image_cfg(file, PKG, names))
  return file
end
local files = {}
do
  -- name, partitions, image configuration (names, or nil for the package
  -- path), device stage, expected code, partitions written, device log
  local cases = {
    { "every partition", THREE, nil, 1, 0, "boot,system,data", "reset" },
    { "one chosen", THREE, { "system" }, 1, 0, "system", "reset" },
    { "chosen in another order: package order", THREE, { "data", "boot" }, 1, 0, "boot,data", "reset" },
    { "chosen twice", THREE, { "data", "data" }, 1, 0, "data", "reset" },
    { "bootloader chosen: first stage", WITH_BOOT, { "bootloader", "data" }, 1, 0, "bootloader", "second stage" },
    { "bootloader chosen: second stage", WITH_BOOT, { "bootloader", "data" }, 2, 0, "data", "reset" },
    { "bootloader left out: one stage", WITH_BOOT, { "data" }, 1, 0, "data", "reset" },
    { "package lost a chosen partition", THREE, { "system", "vendor" }, 1, 0x01080206, "", "" },
  }
  for _, c in ipairs(cases) do
    local name = c[1]
    local cfg = PKG
    if c[3] then
      cfg = cfg_for(c[3])
      files[#files + 1] = cfg
    end
    local d = newDevice(c[4])
    local code, st, dec = burn_device(d, c[2], cfg)
    check(name, code == c[5], "code " .. hex(code))
    check(name, table.concat(d.written, ",") == c[6], "written " .. table.concat(d.written, ","))
    check(name, table.concat(d.log, ",") == c[7], "device " .. table.concat(d.log, ","))
    check(name, dec.opened[1] == PKG, "opened " .. tostring(dec.opened[1]))
    if c[5] == 0 then check(name, st.status[#st.status] == (c[7] == "reset" and 1 or 3), "status " .. tostring(st.status[#st.status])) end
  end

  -- Partitions of a partial burn still go in chunks of 1 MiB.
  local d = newDevice(1)
  burn_device(d, THREE, files[1])
  check("chunks", table.concat(d.chunks, ",") == table.concat({ MiB, MiB, MiB // 2 }, ","), table.concat(d.chunks, ","))

  -- A configuration that cannot be read fails before anything is written.
  local bad = os.tmpname()
  files[#files + 1] = bad
  local f = assert(io.open(bad, "wb"))
  f:write("TSR-REF-PARTS 1\n\1")
  f:close()
  d = newDevice(1)
  local code = burn_device(d, THREE, bad, { erase = 1 })
  check("unreadable configuration", code == 0x01080205 and #d.written == 0 and #d.log == 0, "code " .. hex(code))
end
for _, f in ipairs(files) do os.remove(f) end

if failures > 0 then
  print(failures .. " check(s) failed")
  os.exit(1)
end
print("PASS: reference flow partition choice")
