-- Test flow of the station core tests: each port plays one way a burn can end.
local params = ...
local api = tsr_tool_interface
local dev, ui = api.device, api.ui
myGlgTable = { clibSearchPath = params.cLibPath }
package.cpath = params.cLibPath .. "/?.so;" .. package.cpath
local util = require("libcorvext").util
local port = dev.tsr_dev_get_port(params.hApiUsb)
local h = params.hApiUi

if port == "Hub1-1" then -- stopped by the flow itself
  return true, -1
elseif port == "Hub1-2" then -- success
  ui.tsr_ui_set_progress(h, 100)
  ui.tsr_ui_set_status(h, 1)
  return true, 0
elseif port == "Hub1-3" then -- leaves for its second stage
  ui.tsr_ui_set_status(h, 3)
  return true, 0
elseif port == "Hub1-4" then -- fails; the engine reports it
  return true, 5
elseif port == "Hub2-1" then -- runs until the operator stops
  while not dev.tsr_dev_get_stop(params.hApiUsb) do util.tsr_os_msleep(10) end
  return true, -1
elseif port == "Hub2-2" then -- a burn of one and a half seconds
  util.tsr_os_msleep(1500)
  ui.tsr_ui_set_status(h, 1)
  return true, 0
elseif port == "Hub2-3" then -- does not listen to the stop request
  util.tsr_os_msleep(1500)
  ui.tsr_ui_set_status(h, 1)
  return true, 0
end
ui.tsr_ui_set_status(h, 1)
return true, 0
