-- Image load of the partition test flow: the station's partition choice
-- travels to the device entries in the image configuration, "<package>\n<a;b;>"
-- (the whole package when the station is not in partition-burn mode).
local params = ...
local api = tsr_tool_interface
local chosen = ""
if api.image.tsr_img_need_partial_upgrade(params.hApiImg) then
  local list = api.image.tsr_img_get_part_list(params.hApiImg)
  if not list then return true, 0x0801 end
  for _, name in ipairs(list) do chosen = chosen .. name .. ";" end
  api.ui.tsr_ui_set_msg(params.hApiUi, "partition burn: " .. chosen)
end
return true, 0, params.pkgPath .. "\n" .. chosen
