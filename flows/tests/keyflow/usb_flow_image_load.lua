-- Test flow: starts the keys provider with the package's key list.
local params = ...
local key = tsr_tool_interface.key
local names = key.tsr_key_get_name_list(params.hApiKey) or {}
key.tsr_key_dll_uninit()
if #names == 0 or not key.tsr_key_dll_init(names) then return true, 1 end
return true, 0, params.pkgPath
