/* The four exports of libtsr_usb_flow.so, bound by name by the station. */
#ifndef TSR_FLOW_ENGINE_H
#define TSR_FLOW_ENGINE_H

#include "export.h"
#include "tool_interfaces.h"

#ifdef __cplusplus
/* These pointer types match the four exports below, so the station can bind each one by name. The
   partition-burn test calls a Tsr_Image_load_fn with one window object passed as all three
   interfaces. */
typedef int (*Tsr_flow_init_fn)(IToolInterface* tool);
typedef int (*Tsr_Image_load_fn)(IImageInterface* img, IUIInterface* ui, IKeyInterface* key);
typedef int (*Tsr_Device_plugin_fn)(IUIInterface* ui, IDeviceInterface* dev, IKeyInterface* key);
typedef int (*Tsr_flow_exit_fn)(void);

extern "C" {
TSR_EXPORT int Tsr_flow_init(IToolInterface* tool);
TSR_EXPORT int Tsr_Image_load(IImageInterface* img, IUIInterface* ui, IKeyInterface* key);
TSR_EXPORT int Tsr_Device_plugin(IUIInterface* ui, IDeviceInterface* dev, IKeyInterface* key);
TSR_EXPORT int Tsr_flow_exit(void);
}
#endif

#endif
