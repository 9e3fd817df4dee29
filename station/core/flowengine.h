// The flow engine, loaded by name at run time and bound by its four exports.
#ifndef STATION_FLOWENGINE_H
#define STATION_FLOWENGINE_H

#include "tsr/flow_engine.h"

#include <QString>

class FlowEngine
{
public:
    enum Result {
        Bound = 0,
        // The library, Tsr_flow_init, or the initialisation failed: the
        // station cannot run (it ends with exit code -1).
        Fatal = -1,
        // Initialised, but a later export is missing; start-up goes on.
        MissingExport = -2,
    };

    // Loads `library` ("tsr_usb_flow.dll" is mapped to libtsr_usb_flow.so
    // and looked up beside the program first), calls Tsr_flow_init with
    // `tool` and resolves the other three exports. On failure `errorText`
    // receives the operator's message ("Load tsr_usb_flow.dll failed! ...",
    // "Tsr_flow_init failed!", "Load Tsr_Image_load failed!", ...) and
    // `initResult` the result of Tsr_flow_init when it was called.
    Result bind(const QString& library, IToolInterface* tool, QString* errorText, int* initResult = nullptr);

    bool initialised() const { return m_init != nullptr && m_initialised; }
    Tsr_Image_load_fn imageLoad() const { return m_load; }
    Tsr_Device_plugin_fn devicePlugin() const { return m_plugin; }
    // Calls Tsr_flow_exit once; later calls do nothing.
    void exit();

private:
    void* m_lib = nullptr;
    Tsr_flow_init_fn m_init = nullptr;
    Tsr_flow_exit_fn m_exit = nullptr;
    Tsr_Image_load_fn m_load = nullptr;
    Tsr_Device_plugin_fn m_plugin = nullptr;
    bool m_initialised = false;
    bool m_exited = false;
};

#endif
