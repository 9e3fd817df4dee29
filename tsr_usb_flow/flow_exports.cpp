// The four exports of libtsr_usb_flow.so. Nothing may leave them as an
// exception: whatever escapes the engine becomes a result code.
#include "engine_impl.h"
#include "flow_errors.h"
#include "flow_log.h"

#include <tsr/flow_engine.h>

#include <tsr_guard.h>

namespace {

template <class Fn>
int guarded(const char* op, Fn fn)
{
    return tsrguard::run<tsrguard::Catch::Everything>(fn, [op](const char* why) {
        FLW_ERR(op, "exception: %s\n", why);
        return int(tsrflow::kErrInternal);
    });
}

} // namespace

extern "C" {

TSR_EXPORT int Tsr_flow_init(IToolInterface* tool)
{
    return guarded("Tsr_flow_init", [&] { return tsrflow::flow_init(tool); });
}

TSR_EXPORT int Tsr_Image_load(IImageInterface* img, IUIInterface* ui, IKeyInterface* key)
{
    return guarded("Tsr_Image_load", [&] { return tsrflow::image_load(img, ui, key); });
}

TSR_EXPORT int Tsr_Device_plugin(IUIInterface* ui, IDeviceInterface* dev, IKeyInterface* key)
{
    return guarded("Tsr_Device_plugin", [&] { return tsrflow::device_plugin(ui, dev, key); });
}

TSR_EXPORT int Tsr_flow_exit(void)
{
    return guarded("Tsr_flow_exit", [] { return tsrflow::flow_exit(); });
}

} // extern "C"
