-- Device entry of the partition test flow: writes the chosen partitions (all
-- of them without a choice) with the reference protocol, then reports success.
local params = ...
local api = tsr_tool_interface
local proto = require "tsr_ref_proto"
local pkgPath, chosen = params.imgCfgPath:match("^(.-)\n(.*)$")
local want = {}
for name in chosen:gmatch("([^;]+);") do want[name] = true end
local all = next(want) == nil

local cvx = proto.corvext(params)
local img, util = cvx.imgDec, cvx.util
local dev, e = proto.open(cvx, api.device.tsr_dev_get_path(params.hApiUsb), 1)
if not dev then return true, e end
local info
info, e = dev:identify()
if not info then dev:close() return true, e end
local pkg = img.image_open(pkgPath)
if not pkg then dev:close() return true, 0x0802 end
local blk = util.tsr_mem_alloc(proto.CHUNK)
local ok, code = true, 0
for _, p in ipairs(proto.partitions(img, pkg)) do
  if all or want[p.name] then
    local item = img.image_item_open(pkg, p.main, p.name)
    ok, code = dev:write_item(pkg, item, p.name, p.size, blk, proto.CHUNK,
                              function() end, function() return false end)
    img.image_item_close(pkg, item)
    if not ok then break end
  end
end
util.tsr_mem_free(blk)
img.image_close(pkg)
dev:close()
if not ok then return true, code end
api.ui.tsr_ui_set_progress(params.hApiUi, 100)
api.ui.tsr_ui_set_status(params.hApiUi, 1)
return true, 0
