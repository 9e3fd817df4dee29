// The engine's process-wide state, kept between the calls of the four
// exports, and the keys provider's entry points that the script API uses.
#ifndef TSR_FLOW_ENGINE_STATE_H
#define TSR_FLOW_ENGINE_STATE_H

#include <tsr/image_packer.h>
#include <tsr/key_provider.h>

#include <lua.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tsrflow {

// The keys provider's eleven exports, in the order of the engine's table.
struct CofferApis {
    Key_GetVersion_fn getVersion = nullptr;
    Key_Init_fn init = nullptr;
    Key_UnInit_fn uninit = nullptr;
    Key_GetKeyCount_fn getKeyCount = nullptr;
    Key_GetCustomVersion_fn getCustomVersion = nullptr;
    Key_GetKeySize_fn getKeySize = nullptr;
    Key_GetKeyValue_fn getKeyValue = nullptr;
    Key_need_device_info_fn need_device_info = nullptr;
    Key_get_device_depend_value_fn get_device_depend_value = nullptr;
    Key_SetKeyInfo_fn setKeyInfo = nullptr;
    Key_UpdateState_fn updateState = nullptr;
};

constexpr int kImgCfgPathSize = 260;

struct EngineState {
    ImagePacker* imgPacker = nullptr;
    void* hKeysLib = nullptr;
    CofferApis cofferAPIs;
    // True only when every entry of cofferAPIs is bound; the tsr_key_dll_*
    // functions call nothing otherwise (tool type 3, missing export, unloaded).
    bool keysReady = false;
    int toolType = 0;

    // Main container (flowLen bytes) followed by the key container.
    std::vector<uint8_t> flowBuf;
    uint32_t flowLen = 0;
    uint32_t keyFlowLen = 0;

    lua_State* imgLoadState = nullptr;
    char imgCfgPath[kImgCfgPathSize] = {};

    // Device threads look up and extend this map at the same time.
    std::mutex portMutex;
    std::map<std::string, lua_State*> portStates;
};

EngineState& engine();

} // namespace tsrflow

#endif
