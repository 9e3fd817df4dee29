/*
 * Lays out a directory as a station for the engine library and loads the engine there for a test.
 * It copies the engine, links the packer and one variant of the key library, then opens the engine
 * and resolves its four exports. The control objects of the test libraries are fetched and reset
 * before that, and the working directory stays switched to the env directory until the destructor.
 * init, load and plugin hand the test doubles to the engine's entry points.
 */
#include "engine_env.h"

#include <tsr/platform.h>

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace flowtest {

namespace {

// Calls symbol as a function with no arguments that returns T*. A library that fails to open or
// lacks the symbol throws std::runtime_error, and the handle is never closed.
template <class T>
T* control(const char* path, const char* symbol)
{
    // Keeps a reference, so the control outlives the engine's own unloading.
    void* h = dlopen(path, RTLD_NOW);
    if (!h)
        throw std::runtime_error(dlerror());
    auto fn = reinterpret_cast<T* (*)()>(dlsym(h, symbol));
    if (!fn)
        throw std::runtime_error(std::string("no ") + symbol);
    return fn();
}

} // namespace

EngineEnv::EngineEnv(Keys keysKind, const std::string& packerPath, const std::string& enginePath)
{
    fs::create_directory(dir / "usb_flow");
    fs::create_directory(dir / "keys");
    fs::copy_file(enginePath, dir / "libtsr_usb_flow.so");
    fs::create_symlink(packerPath, dir / "usb_flow/libTsrImagePack.so");
    switch (keysKind) {
    case Keys::Full:
        fs::create_symlink(TESTKEYS_PATH, dir / "keys/libcofferkit.so");
        break;
    case Keys::LackingExport:
        fs::create_symlink(TESTKEYS_PARTIAL_PATH, dir / "keys/libcofferkit.so");
        break;
    case Keys::Unloadable:
        // A plain text file under the library's name, so loading it fails.
        write_text(dir / "keys/libcofferkit.so", "not a library");
        break;
    case Keys::RunTree:
        break;
    }
    // RunTree installs nothing and points the library directory at TSR_RUN_DIR instead of the keys
    // directory.
    tsr_lib_set_directory(keysKind == Keys::RunTree ? TSR_RUN_DIR : (dir / "keys").c_str());
    packer = control<TestPackerControl>(TESTPACKER_PATH, "testpacker_control");
    packer->reset();
    // The control comes from the same file the keys symlink points at, which is the partial
    // library for LackingExport.
    keys = control<TestKeysControl>(keysKind == Keys::LackingExport ? TESTKEYS_PARTIAL_PATH : TESTKEYS_PATH,
                                    "testkeys_control");
    keys->reset();

    oldCwd = fs::current_path();
    fs::current_path(dir.path());
    // RTLD_LOCAL keeps the engine's symbols out of the global scope, so the four entry points are
    // reached only through dlsym.
    lib = dlopen((dir / "libtsr_usb_flow.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        throw std::runtime_error(dlerror());
    flow_init = reinterpret_cast<Tsr_flow_init_fn>(dlsym(lib, "Tsr_flow_init"));
    image_load = reinterpret_cast<Tsr_Image_load_fn>(dlsym(lib, "Tsr_Image_load"));
    device_plugin = reinterpret_cast<Tsr_Device_plugin_fn>(dlsym(lib, "Tsr_Device_plugin"));
    flow_exit = reinterpret_cast<Tsr_flow_exit_fn>(dlsym(lib, "Tsr_flow_exit"));
    if (!flow_init || !image_load || !device_plugin || !flow_exit)
        throw std::runtime_error("engine exports missing");
}

EngineEnv::~EngineEnv()
{
    // flow_exit runs before dlclose because its code lives in lib.
    flow_exit();
    dlclose(lib);
    tsr_lib_set_directory(nullptr);
    std::error_code ec;
    // The error_code overload keeps a failed restore from throwing out of the destructor.
    fs::current_path(oldCwd, ec);
}

std::string EngineEnv::package(const Bytes& flowItem, const std::string& name)
{
    write_file(dir / name, flowItem);
    return dir / name;
}

bool EngineEnv::initialised = false;

int EngineEnv::init(int toolType, const std::string& uid)
{
    // Set by every init and never reset.
    initialised = true;
    tool.type = toolType;
    tool.uid = uid;
    return flow_init(&tool);
}

int EngineEnv::load(const std::string& path, bool verify)
{
    img.path = path;
    img.verify = verify;
    return image_load(&img, &ui, &key);
}

int EngineEnv::plugin(DeviceDouble& dev, UiDouble* u, KeyDouble* k)
{
    // A null u or k falls back to the env's own doubles, the same ones that load passes.
    return device_plugin(u ? u : &ui, &dev, k ? k : &key);
}

} // namespace flowtest
