-- Entry run once per image load: checks that the package carries something
-- to burn, starts the keys provider with the keys the package asks for, and
-- hands the package path to the device entries as the image configuration.
local params = ...
local api = tsr_tool_interface
local proto = require "tsr_ref_proto"
local ui = api.ui

local cvx = proto.corvext(params)
local img = cvx.imgDec
local pkg = img.image_open(params.pkgPath)
if not pkg then
  ui.tsr_ui_set_msg(params.hApiUi, "cannot open " .. tostring(params.pkgPath))
  return true, proto.ecode(0, proto.STEP.image, proto.MODULE.image, 1)
end
local parts = proto.partitions(img, pkg)
img.image_close(pkg)
if #parts == 0 then
  ui.tsr_ui_set_msg(params.hApiUi, "the package has no partitions")
  return true, proto.ecode(0, proto.STEP.image, proto.MODULE.image, 3)
end
-- Names travel in 32-byte fields of the device protocol: refuse the package
-- here rather than fail every device later.
for _, p in ipairs(parts) do
  if not proto.valid_name(p.name) then
    ui.tsr_ui_set_msg(params.hApiUi, "partition name not usable by the device: " .. p.name)
    return true, proto.ecode(0, proto.STEP.image, proto.MODULE.image, 4)
  end
end
ui.tsr_ui_set_msg(params.hApiUi, string.format("reference flow: %d partitions", #parts))

-- Partition-burn mode: the operator's choice must name partitions of this
-- package; a choice the flow cannot honour fails the load rather than burn
-- more, fewer or other partitions than asked.
local chosen = nil
if api.image.tsr_img_need_partial_upgrade(params.hApiImg) then
  chosen = api.image.tsr_img_get_part_list(params.hApiImg)
  if not chosen then
    ui.tsr_ui_set_msg(params.hApiUi, "partition burn: the chosen partitions cannot be read")
    return true, proto.ecode(0, proto.STEP.image, proto.MODULE.image, 5)
  end
  local have = {}
  for _, p in ipairs(parts) do have[p.name] = true end
  for _, n in ipairs(chosen) do
    if not have[n] then
      ui.tsr_ui_set_msg(params.hApiUi, "partition burn: the package has no partition " .. n)
      return true, proto.ecode(0, proto.STEP.image, proto.MODULE.image, 6)
    end
  end
  if #chosen == 0 then
    ui.tsr_ui_set_msg(params.hApiUi, "partition burn: no partition chosen")
    return true, proto.ecode(0, proto.STEP.image, proto.MODULE.image, 7)
  end
end

local names = api.key.tsr_key_get_name_list(params.hApiKey) or {}
for _, n in ipairs(names) do
  if not proto.valid_name(n) then
    ui.tsr_ui_set_msg(params.hApiUi, "key name not usable by the device: " .. n)
    return true, proto.ecode(0, proto.STEP.image, proto.MODULE.keys, 5)
  end
end
if #names > 0 then
  -- A new image load starts the provider afresh with this package's keys.
  api.key.tsr_key_dll_uninit()
  local ok = api.key.tsr_key_dll_init(names)
  if ok == nil then
    ui.tsr_ui_set_msg(params.hApiUi, "keys provider not available")
  elseif not ok then
    ui.tsr_ui_set_msg(params.hApiUi, "keys provider failed to start")
    return true, proto.ecode(0, proto.STEP.key, proto.MODULE.keys, 6)
  else
    for _, n in ipairs(names) do
      local left = api.key.tsr_key_dll_get_keycnt(n)
      if left then api.key.tsr_key_set_left_count(params.hApiKey, n, left) end
    end
  end
end

if not chosen then return true, 0, params.pkgPath end
local made, file = pcall(os.tmpname)
local ok, err = false, file
if made then ok, err = proto.write_image_cfg(file, params.pkgPath, chosen) end
if not ok then
  if made then os.remove(file) end
  ui.tsr_ui_set_msg(params.hApiUi, "partition burn: cannot write the image configuration: " .. tostring(err))
  return true, proto.ecode(0, proto.STEP.image, proto.MODULE.image, 8)
end
-- The engine closes this state at the next image load (and at exit); the
-- file goes with it, not before: every device entry until then reads it.
_tsr_ref_image_cfg = setmetatable({ file = file }, { __gc = function(t) os.remove(t.file) end })
ui.tsr_ui_set_msg(params.hApiUi, "partition burn: " .. table.concat(chosen, ", "))
return true, 0, file
