// A run-tree-like working directory for one copy of libtsr_usb_flow.so:
//
//   <tmp>/libtsr_usb_flow.so        copy of the built engine (its own globals)
//   <tmp>/usb_flow/libTsrImagePack.so -> the packer (test double or real)
//   <tmp>/keys/libcofferkit.so     -> a test keys provider; <tmp>/keys is the
//                                     library search directory at Tsr_flow_init
//
// The process works in <tmp> while the environment lives (the engine loads
// the packer relative to the current directory) and returns to the previous
// directory after.
#ifndef TSR_FLOW_ENGINE_ENV_H
#define TSR_FLOW_ENGINE_ENV_H

#include "doubles.h"
#include "support.h"
#include "testlibs.h"

#include <tsr/flow_engine.h>

#include <string>

namespace flowtest {

// Which library the engine finds as libcofferkit.so: the test provider, the
// test provider lacking Key_SetKeyInfo, a file that is not a library, or the
// real keys provider of the run tree (found through the search directory).
enum class Keys { Full, LackingExport, Unloadable, RunTree };

struct EngineEnv {
    // enginePath: the engine library to copy (the shipped one by default).
    explicit EngineEnv(Keys keys = Keys::Full, const std::string& packerPath = TESTPACKER_PATH,
                       const std::string& enginePath = std::string(TSR_RUN_DIR) + "/libtsr_usb_flow.so");
    ~EngineEnv();

    std::string flowDir() const { return dir / "usb_flow"; }
    // Writes a test-packer package (its content is the flow item) and returns its path.
    std::string package(const Bytes& flowItem, const std::string& name = "image.img");

    int init(int toolType = TSR_TOOL_TYPE, const std::string& uid = TSR_TOOL_UID);
    // Loads the image at path through the image, UI and key doubles below.
    int load(const std::string& path, bool verify = false);
    int plugin(DeviceDouble& dev, UiDouble* ui = nullptr, KeyDouble* key = nullptr);

    // True once any engine of this process ran Tsr_flow_init.
    static bool initialised;

    TempDir dir;
    std::string oldCwd;
    void* lib = nullptr;
    Tsr_flow_init_fn flow_init = nullptr;
    Tsr_Image_load_fn image_load = nullptr;
    Tsr_Device_plugin_fn device_plugin = nullptr;
    Tsr_flow_exit_fn flow_exit = nullptr;
    TestPackerControl* packer = nullptr;
    TestKeysControl* keys = nullptr;

    ToolDouble tool;
    ImageDouble img;
    UiDouble ui;
    KeyDouble key;
};

} // namespace flowtest

#endif
