-- Test flow: takes one key of every configured name and reports the burn as
-- failed on every second port when the package's name holds "failhalf".
local params = ...
local api = tsr_tool_interface
local key, ui = api.key, api.ui
myGlgTable = { clibSearchPath = params.cLibPath }
package.cpath = params.cLibPath .. "/?.so;" .. package.cpath
local util = require("libcorvext").util
local port = api.device.tsr_dev_get_port(params.hApiUsb)
local portNo = tonumber(port:match("-(%d+)$"))
local fail = params.imgCfgPath:find("failhalf", 1, true) ~= nil and portNo % 2 == 1
for _, name in ipairs(key.tsr_key_get_name_list(params.hApiKey)) do
  local size = key.tsr_key_dll_get_keysz(name, nil)
  if not size then return true, 2 end
  local blk = util.tsr_mem_alloc(size)
  local hdl = key.tsr_key_dll_get_keyval(name, nil, size, blk)
  if not hdl then return true, 3 end
  local value = util.tsr_mem_to_lstr(blk, size)
  util.tsr_mem_free(blk)
  local hex = value:gsub(".", function(c) return string.format("%02x", c:byte()) end)
  ui.tsr_ui_set_msg(params.hApiUi, string.format("KEY %s %s %s", name, hex, fail and "fail" or "ok"))
  key.tsr_key_dll_set_result(name, hdl, not fail)
end
ui.tsr_ui_set_status(params.hApiUi, fail and 2 or 1)
return true, fail and 5 or 0
