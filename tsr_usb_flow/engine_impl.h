// The engine's four operations behind the exports of libtsr_usb_flow.so.
#ifndef TSR_FLOW_ENGINE_IMPL_H
#define TSR_FLOW_ENGINE_IMPL_H

#include <tsr/tool_interfaces.h>

namespace tsrflow {

int flow_init(IToolInterface* tool);
int image_load(IImageInterface* img, IUIInterface* ui, IKeyInterface* key);
int device_plugin(IUIInterface* ui, IDeviceInterface* dev, IKeyInterface* key);
int flow_exit();

// Closes every Lua state and forgets the stored flow.
void lua_res_release();

} // namespace tsrflow

#endif
