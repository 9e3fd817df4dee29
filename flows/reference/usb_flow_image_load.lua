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
return true, 0, params.pkgPath
