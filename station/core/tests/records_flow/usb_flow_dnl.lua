-- Test flow of the burn-record tests: each port ends its burn in one way and
-- shows the keys a record must keep.
local params = ...
local api = tsr_tool_interface
local dev, ui, key = api.device, api.ui, api.key
myGlgTable = { clibSearchPath = params.cLibPath }
package.cpath = params.cLibPath .. "/?.so;" .. package.cpath
local util = require("libcorvext").util
local port = dev.tsr_dev_get_port(params.hApiUsb)
local h, hk = params.hApiUi, params.hApiKey
local marks = os.getenv("TSR_RECORDS_TEST_DIR")

if port == "Hub1-1" then -- success with a MAC and a binary key of 100 bytes
  key.tsr_key_display(hk, "mac", "02:a0:b1:00:30:01", 17)
  key.tsr_key_display(hk, "devkey", string.rep("\171", 100), 100)
  ui.tsr_ui_set_status(h, 1)
  return true, 0
elseif port == "Hub1-2" then -- a fault after the MAC was shown
  key.tsr_key_display(hk, "mac", "02:a0:b1:00:30:02", 17)
  return true, 0x01040109
elseif port == "Hub1-3" then -- leaves for its second stage once, then succeeds
  local mark = marks .. "/Hub1-3.stage"
  local f = io.open(mark, "r")
  if f then
    f:close()
    os.remove(mark)
    -- the terminator passed in the length, as some flows do
    key.tsr_key_display(hk, "mac", "02:a0:b1:00:30:03\0", 18)
    ui.tsr_ui_set_status(h, 1)
    return true, 0
  end
  io.open(mark, "w"):close()
  key.tsr_key_display(hk, "serial", "SN-0003", 7)
  ui.tsr_ui_set_status(h, 3)
  return true, 0
elseif port == "Hub1-4" then -- runs until the operator stops
  while not dev.tsr_dev_get_stop(params.hApiUsb) do util.tsr_os_msleep(10) end
  return true, -1
end
ui.tsr_ui_set_status(h, 1)
return true, 0
