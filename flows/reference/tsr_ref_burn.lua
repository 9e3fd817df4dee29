-- The device entry of the reference flow (both "dnl" and "pinewick" devices).
--
-- First run on a device (stage 1): when the burn includes a "bootloader"
-- partition, only that is written; the device is sent to its second stage and
-- the flow reports "wait U-Boot" (status 3). The station starts the flow again
-- when the device is back on the same port; that run (stage 2), or a first
-- run of a burn without a bootloader, writes every other partition and the
-- keys, then resets the device and reports success (status 1). The burn is
-- every partition of the package, or in partition-burn mode the partitions
-- the operator chose (the image load hands them over in the image
-- configuration).
local proto = require "tsr_ref_proto"

local M = {}

local SECOND_STAGE_DELAY_MS = 300

-- Serial -> boot count of the devices this port's state sent to their second
-- stage. The state lives as long as the port's flow, across runs.
local sentAway = {}

local function keys_of(api, params)
  local names = api.key.tsr_key_get_name_list(params.hApiKey)
  return names or {}
end

-- Burns one key per configured name. The rule every flow follows: a key the
-- device may hold is reported burned (used) even when the run fails later,
-- and only a key that never reached the device goes back to the pool;
-- otherwise a second device would get the same key. A device that already
-- holds a key keeps it unless the station allows overwriting it.
local function burn_keys(dev, api, params, info, ui)
  local names = keys_of(api, params)
  if #names == 0 then return true end
  local key, util = api.key, dev.util
  for _, name in ipairs(names) do
    local need = key.tsr_key_dll_need_devinf(name)
    if need == nil then
      -- No keys provider in this station: nothing can be burned.
      ui("keys provider not available, key " .. name .. " not burned")
      return false, dev:err(proto.STEP.key, proto.MODULE.keys, 1)
    end
    local held, he = dev:read_key(name)
    if held == nil then return false, he end
    if held and not key.tsr_key_get_overwrite(params.hApiKey, name) then
      ui("key " .. name .. " kept: the device holds one")
      key.tsr_key_display(params.hApiKey, name, held, #held)
    else
      local hdl = nil
      if need then
        local what = key.tsr_key_dll_get_devinf(name)
        if what ~= "usid" then return false, dev:err(proto.STEP.key, proto.MODULE.keys, 2) end
        hdl = key.tsr_key_dll_get_keyhdl(name, info.serial, nil)
        if not hdl then return false, dev:err(proto.STEP.key, proto.MODULE.keys, 3) end
      end
      local function give_back(code)
        if hdl then key.tsr_key_dll_set_result(name, hdl, false) end
        return false, dev:err(proto.STEP.key, proto.MODULE.keys, code)
      end
      local size = key.tsr_key_dll_get_keysz(name, hdl)
      if not size or size <= 0 then return give_back(4) end
      local blk = util.tsr_mem_alloc(size)
      local got = key.tsr_key_dll_get_keyval(name, hdl, size, blk)
      if not got then
        util.tsr_mem_free(blk)
        return give_back(5)
      end
      hdl = got
      local done, ok, e, reached = pcall(dev.write_key, dev, name, blk, size)
      -- A Lua error half-way: the key may have gone out.
      if not done then ok, e, reached = false, dev:err(proto.STEP.key, proto.MODULE.flow, 1), true end
      key.tsr_key_dll_set_result(name, hdl, reached)
      if reached then
        key.tsr_key_display(params.hApiKey, name, blk, size)
        local left = key.tsr_key_dll_get_keycnt(name)
        if left then key.tsr_key_set_left_count(params.hApiKey, name, left) end
        if not ok then ui("key " .. name .. " counted as burned: the device may hold it") end
      end
      util.tsr_mem_set(blk, size, 0) -- no key copy left in freed memory
      util.tsr_mem_free(blk)
      if not ok then return false, e end
    end
  end
  return true
end

-- res collects what the run holds (device, package, block), so that a Lua
-- error anywhere in it can still free them.
local function burn(params, res)
  local api = tsr_tool_interface
  local ui, dev_api = api.ui, api.device
  local hUi, hDev = params.hApiUi, params.hApiUsb
  local function msg(text) ui.tsr_ui_set_msg(hUi, text) end
  local function devmsg(text) ui.tsr_ui_set_msg_dev(hUi, text) end

  local cvx = proto.corvext(params)
  local img, util = cvx.imgDec, cvx.util
  res.cvx = cvx
  local path = dev_api.tsr_dev_get_path(hDev)
  local stopped = function() return dev_api.tsr_dev_get_stop(hDev) end

  -- Identify first: the device's stage decides what this run does.
  local dev, e = proto.open(cvx, path, 1)
  if not dev then return false, e end
  res.dev = dev
  local info
  info, e = dev:identify()
  if not info then dev:close() return false, e end
  dev.stage = info.stage
  local stage = info.stage
  -- A device sent to its second stage by the last run on this port must
  -- have been away since: the same boot count means it has not left yet
  -- (the station found it again too early). Wait for it to go, then wait
  -- for its return as the last run did; one that stays is broken.
  local away = sentAway[info.serial]
  sentAway[info.serial] = nil
  if away and stage == 1 and info.boots == away then
    local gone = dev:wait_departure()
    dev:close()
    res.dev = nil
    if not gone then return false, dev:err(proto.STEP.reset, proto.MODULE.device, 0xFC) end
    sentAway[info.serial] = away
    ui.tsr_ui_set_status(hUi, 3)
    return true, 0
  end

  local pkgPath, chosen = proto.read_image_cfg(params.imgCfgPath)
  local pkg = pkgPath and img.image_open(pkgPath)
  if not pkg then
    dev:close()
    res.dev = nil
    return false, dev:err(proto.STEP.image, proto.MODULE.image, pkgPath and 1 or 5)
  end
  res.pkg = pkg
  local parts = proto.partitions(img, pkg)
  if chosen then
    -- A partition burn: only the chosen partitions, still in package order.
    -- The image load checked the choice; a name missing now means the
    -- package changed under the station, and fewer partitions than asked
    -- must not pass for a burn.
    local want, found = {}, {}
    for _, n in ipairs(chosen) do want[n] = true end
    local kept = {}
    for _, p in ipairs(parts) do
      if want[p.name] then
        kept[#kept + 1] = p
        found[p.name] = true
      end
    end
    for n in pairs(want) do
      if not found[n] then
        img.image_close(pkg)
        dev:close()
        res.pkg, res.dev = nil, nil
        return false, dev:err(proto.STEP.image, proto.MODULE.image, 6)
      end
    end
    parts = kept
  end
  local hasBoot = false
  for _, p in ipairs(parts) do if p.name == "bootloader" then hasBoot = true end end

  local todo = {}
  for _, p in ipairs(parts) do
    if hasBoot and stage == 1 then
      if p.name == "bootloader" then todo[#todo + 1] = p end
    elseif not (hasBoot and p.name == "bootloader") then
      todo[#todo + 1] = p
    end
  end
  local total = 0
  for _, p in ipairs(todo) do total = total + p.size end
  -- Progress: the first stage fills 0-10 %, the rest 10-100 % (or 0-100 %).
  local base, span = 0, 100
  if hasBoot then
    if stage == 1 then span = 10 else base, span = 10, 90 end
  end
  local done, lastPct = 0, -1
  local function progress(n)
    done = done + n
    local pct = base + (total > 0 and (done * span) // total or span)
    if pct ~= lastPct then
      lastPct = pct
      ui.tsr_ui_set_progress(hUi, pct)
    end
  end

  local function finish(ok, code)
    if res.blk then util.tsr_mem_free(res.blk) end
    img.image_close(pkg)
    dev:close()
    res.blk, res.pkg, res.dev = nil, nil, nil
    if code == -1 then
      msg("burn stopped")
      return true, -1
    end
    return ok, code
  end

  devmsg(string.format("stage %d, serial %s", stage, info.serial))
  local eraseCode = ui.tsr_ui_get_burncfg(hUi)
  if eraseCode == 1 and (stage == 2 or not hasBoot) then
    devmsg("erase")
    local ok, ee = dev:erase_all()
    if not ok then return finish(false, ee) end
  end

  local blk = util.tsr_mem_alloc(proto.CHUNK)
  res.blk = blk
  for _, p in ipairs(todo) do
    devmsg("write " .. p.name)
    local item = img.image_item_open(pkg, p.main, p.name)
    if not item then
      return finish(false, dev:err(proto.STEP.write, proto.MODULE.image, 2))
    end
    local ok, ee = dev:write_item(pkg, item, p.name, p.size, blk, proto.CHUNK, progress, stopped)
    img.image_item_close(pkg, item)
    if not ok then return finish(false, ee) end
  end
  util.tsr_mem_free(blk)
  res.blk = nil

  if hasBoot and stage == 1 then
    devmsg("wait U-Boot")
    local ok, ee = dev:second_stage(SECOND_STAGE_DELAY_MS)
    if not ok then return finish(false, ee) end
    sentAway[info.serial] = info.boots
    dev_api.tsr_dev_dmsg(hDev, "left the bus for its second stage, as expected")
    ui.tsr_ui_set_status(hUi, 3)
    return finish(true, 0)
  end

  local ok, ee = burn_keys(dev, api, params, info, devmsg)
  if not ok then return finish(false, ee) end

  local _, _, _, reboot = ui.tsr_ui_get_burncfg(hUi)
  if reboot == 1 then
    local gone
    ok, gone = dev:reset()
    if not ok then return finish(false, gone) end
    if gone then dev_api.tsr_dev_dmsg(hDev, "left the bus on reset, as expected") end
  end
  ui.tsr_ui_set_progress(hUi, 100)
  devmsg("done")
  ui.tsr_ui_set_status(hUi, 1)
  return finish(true, 0)
end

-- The engine reports an error code to the station only with a true first
-- result; false is kept for a broken call. So every failure of the burn
-- comes back as (true, code).
function M.run(params)
  local res = {}
  local done, ok, code = pcall(burn, params, res)
  if done then return true, code end
  -- A Lua error inside the burn: free what it held, report it as a flow failure.
  tsr_tool_interface.ui.tsr_ui_set_msg(params.hApiUi, "flow error: " .. tostring(ok))
  if res.blk then res.cvx.util.tsr_mem_free(res.blk) end
  if res.pkg then res.cvx.imgDec.image_close(res.pkg) end
  if res.dev then res.dev:close() end
  return true, proto.ecode(1, 0, proto.MODULE.flow, 1)
end

return M
