/*
 * Runs the burning engine behind its exported calls, all of which share one EngineState. flow_init
 * checks the tool's identity, binds the image packer and keys provider libraries, and reads the
 * binary-chunk setting. image_load reads the flow containers out of an image, builds a Lua state
 * from them, runs the image-load entry, and keeps the flow bytes and the configuration path it
 * returns. device_plugin then builds or reuses one Lua state per port from those stored bytes and
 * runs the entry for the device type; it is refused while no image is loaded, because flowLen
 * stays zero. lua_res_release and flow_exit close every state, and portMutex guards the port map,
 * which plug-ins on several ports reach at once.
 */
#include "engine_impl.h"

#include "container_loader.h"
#include "flow_engine_state.h"
#include "flow_errors.h"
#include "flow_log.h"
#include "flow_sources.h"
#include "flow_state.h"
#include "script_api.h"

#include <tsr/flow_container.h>
#include <tsr/platform.h>

#include <cstring>

namespace tsrflow {
namespace {

const char* const kEngineVersion = "V2.3-trunk Jun 10 2022";
const char* const kToolUidType4 = "B97A28CB-A108-4B36-9151-FE17455570F0";
const char* const kToolUid = "B97A28CB-A108-4B36-9151-FE17455570F4";
// A tool of this type is compared against kToolUidType4; every other type is compared against
// kToolUid.
constexpr int kToolTypeUid4 = 4;
constexpr int kUidBufSize = 40;
// Only the first 36 bytes of the identity are compared, out of a 40-byte buffer.
constexpr int kUidLen = 36;
constexpr int kImgPathSize = 255;
constexpr int kDevPathSize = 255;
constexpr int kDevTypeSize = 200;
constexpr int kDevPortSize = 128;
const char* const kPackerLib = "./usb_flow/TsrImagePack.dll";
const char* const kSettingsFile = "tsr_usb_flow.ini";
const char* const kKeysLib = "cofferkit.dll";

// The platform's file name of a library name, for messages.
std::string lib_file_name(const char* name)
{
    char out[512];
    // Falls back to the given name when mapping fails, so the message always names something.
    return tsr_lib_map_name(name, out, sizeof out) >= 0 ? std::string(out) : std::string(name);
}

// On success the instance goes into *out. On any failure *out is left unchanged and kErrPackerLoad
// is returned.
int load_img_packer(ImagePacker** out)
{
    const char* const op = "load_img_packer";
    const std::string file = lib_file_name(kPackerLib);
    void* lib = tsr_lib_load(kPackerLib);
    if (!lib) {
        FLW_ERR(op, "Fail in load library %s\n", file.c_str());
        return kErrPackerLoad;
    }
    FLW_DBG("ok in load lib %s\n", file.c_str());
    auto create = reinterpret_cast<tsr_image_packer_new_fn>(tsr_lib_symbol(lib, "tsr_image_packer_new"));
    if (!create) {
        FLW_ERR(op, "connot find api[tsr_image_packer_new] in dll\n");
        return kErrPackerLoad;
    }
    ImagePacker* p = create(0);
    if (!p) {
        FLW_ERR(op, "Fail in request pack instance from dll(%s)\n", file.c_str());
        return kErrPackerLoad;
    }
    // The order is magic, then version, then struct size, so an instance from a library with
    // another layout is refused before any other field is used.
    if (memcmp(p->magic, TSR_PACKER_MAGIC, sizeof p->magic) != 0) {
        FLW_ERR(op, "magic not match\n");
        return kErrPackerLoad;
    }
    if (p->version != TSR_PACKER_VERSION) {
        FLW_ERR(op, "version(%x) not match(%x)\n", p->version, TSR_PACKER_VERSION);
        return kErrPackerLoad;
    }
    if (p->structSize != sizeof(ImagePacker)) {
        FLW_ERR(op, "Struct sz(%d) loader != (%d) in dll\n", int(sizeof(ImagePacker)), int(p->structSize));
        return kErrPackerLoad;
    }
    *out = p;
    return kOk;
}

// Binds the keys provider's exports in their lookup order; false names the
// first missing one in the log. Which one is missing only matters to the
// reader of the log: the caller fails with one code whatever it is.
bool get_keys_provider_dll_apis(void* lib, CofferApis* api)
{
    struct Binding {
        const char* symbol;
        const char* logName;
        void** slot;
    } const bindings[] = {
        {"Key_Init", "cofferAPIs.init", reinterpret_cast<void**>(&api->init)},
        {"Key_GetVersion", "cofferAPIs.getVersion", reinterpret_cast<void**>(&api->getVersion)},
        {"Key_UnInit", "cofferAPIs.uninit", reinterpret_cast<void**>(&api->uninit)},
        {"Key_GetKeyCount", "cofferAPIs.getKeyCount", reinterpret_cast<void**>(&api->getKeyCount)},
        {"Key_UpdateState", "cofferAPIs.updateState", reinterpret_cast<void**>(&api->updateState)},
        {"Key_GetCustomVersion", "cofferAPIs.getCustomVersion", reinterpret_cast<void**>(&api->getCustomVersion)},
        {"Key_GetKeySize", "cofferAPIs.getKeySize", reinterpret_cast<void**>(&api->getKeySize)},
        {"Key_GetKeyValue", "cofferAPIs.getKeyValue", reinterpret_cast<void**>(&api->getKeyValue)},
        {"Key_need_device_info", "cofferAPIs.need_device_info", reinterpret_cast<void**>(&api->need_device_info)},
        {"Key_get_device_depend_value", "cofferAPIs.get_device_depend_value",
         reinterpret_cast<void**>(&api->get_device_depend_value)},
        {"Key_SetKeyInfo", "cofferAPIs.setKeyInfo", reinterpret_cast<void**>(&api->setKeyInfo)},
    };
    const std::string file = lib_file_name(kKeysLib);
    // Slots are filled in table order and filling stops at the first missing export, so api may be
    // partly filled when false comes back.
    for (const Binding& b : bindings) {
        *b.slot = tsr_lib_symbol(lib, b.symbol);
        if (!*b.slot) {
            FLW_ERR("get_keys_provider_dll_apis", "Fail get %s from %s\n", b.logName, file.c_str());
            return false;
        }
    }
    return true;
}

// keysReady is cleared and the API table emptied before the library is freed. A null handle is
// skipped, so calling this again does nothing more.
void unload_keys_provider(EngineState& e)
{
    e.keysReady = false;
    e.cofferAPIs = CofferApis();
    if (e.hKeysLib) {
        tsr_lib_free(e.hKeysLib);
        e.hKeysLib = nullptr;
    }
}

// Fills the parameter table at the top of the stack with the fields common
// to both entries.
void set_common_fields(lua_State* L, const std::string& modPath, IUIInterface* ui, IKeyInterface* key)
{
    // Each value is pushed and then set into the table at -2, which is why the table must be on
    // top.
    lua_pushstring(L, modPath.c_str());
    lua_setfield(L, -2, "cLibPath");
    lua_pushlightuserdata(L, key);
    lua_setfield(L, -2, "hApiKey");
    lua_pushlightuserdata(L, ui);
    lua_setfield(L, -2, "hApiUi");
}

void ui_msg(IUIInterface* ui, const char* text)
{
    if (ui)
        ui->UI_set_msg(text);
}

void ui_failed(IUIInterface* ui)
{
    if (ui)
        ui->UI_set_status(TSR_UI_STATUS_FAILED);
}

} // namespace

EngineState& engine()
{
    // A function-local static: built on first use and shared by every call in the process.
    static EngineState state;
    return state;
}

void lua_res_release()
{
    EngineState& e = engine();
    FLW_ERR("lua_res_release", "lua_res_release!\n");
    e.flowBuf.clear();
    // Gives the memory back rather than only emptying the vector.
    e.flowBuf.shrink_to_fit();
    e.flowLen = e.keyFlowLen = 0;
    e.imgCfgPath[0] = '\0';
    if (e.imgLoadState) {
        lua_close(e.imgLoadState);
        e.imgLoadState = nullptr;
    }
    // Only the port map needs the lock; the image state and the flow buffer are reset without it.
    std::lock_guard<std::mutex> lock(e.portMutex);
    for (auto& entry : e.portStates)
        lua_close(entry.second);
    e.portStates.clear();
}

int flow_init(IToolInterface* tool)
{
    const char* const op = "Tsr_flow_init";
    EngineState& e = engine();
    FLW_MSG("Tsr_flow_init version %s!\n", kEngineVersion);
    if (!tool) {
        FLW_ERR(op, "no tool interface\n");
        return kErrGuid;
    }
    int type = 0;
    tool->Tool_Get_ToolInfo(type);
    FLW_MSG("Tooltype %d\n", type);

    char uid[kUidBufSize] = {};
    tool->Tool_Get_uid(uid);
    // The identity is read into a zeroed buffer and forced to end in a NUL, so the log line below
    // stays inside it.
    uid[kUidBufSize - 1] = '\0';
    const char* expected = type == kToolTypeUid4 ? kToolUidType4 : kToolUid;
    if (memcmp(uid, expected, kUidLen) != 0) {
        FLW_ERR(op, "Err guid %s\n", uid);
        return kErrGuid;
    }

    ImagePacker* packer = nullptr;
    if (load_img_packer(&packer) != kOk) {
        FLW_ERR(op, "Fail in load %s\n", lib_file_name(kPackerLib).c_str());
        return kErrPackerLoad;
    }
    // The packer is stored only after every check has passed.
    e.imgPacker = packer;
    {
        // Read at every start, so that a changed setting counts without a
        // rebuild; no file leaves binary chunks accepted.
        std::string dir;
        // If the engine directory cannot be found, the file is not read and refuse is false.
        const bool refuse = engine_directory(&dir) == kOk && read_refuse_binary_setting(dir + kSettingsFile);
        set_refuse_binary_chunks(refuse);
        if (refuse)
            FLW_MSG("binary chunks refused (%s%s)\n", dir.c_str(), kSettingsFile);
    }
    e.flowBuf.clear();
    e.flowLen = e.keyFlowLen = 0;

    type = 0;
    // The tool type is read again and kept in toolType, which both Lua entries receive.
    tool->Tool_Get_ToolInfo(type);
    e.toolType = type;

    // Drops any provider from an earlier init before loading again.
    unload_keys_provider(e);
    // A tool of type TSR_TOOL_TYPE_NO_KEYS loads no provider and leaves keysReady false.
    if (e.toolType != TSR_TOOL_TYPE_NO_KEYS) {
        const std::string file = lib_file_name(kKeysLib);
        e.hKeysLib = tsr_lib_load(kKeysLib);
        if (!e.hKeysLib) {
            FLW_ERR(op, "Fail in load lib[%s]\n", file.c_str());
            return kErrKeysLibLoad;
        }
        // Bound into a local table first, and copied into the engine only when every export was
        // found.
        CofferApis api;
        if (!get_keys_provider_dll_apis(e.hKeysLib, &api)) {
            // The library stays loaded (Tsr_flow_exit unloads it) but no
            // script call reaches a partly bound table.
            FLW_ERR(op, "Fail in get apis from lib[%s]\n", file.c_str());
            return kErrKeysLibApis;
        }
        e.cofferAPIs = api;
        e.keysReady = true;
        FLW_MSG("ok load lib[%s]\n", file.c_str());
    }
    FLW_MSG("OK leave %s\n\n", op);
    return kOk;
}

int image_load(IImageInterface* img, IUIInterface* ui, IKeyInterface* key)
{
    const char* const op = "Tsr_Image_load";
    EngineState& e = engine();
    // Every earlier state and flow is dropped first, so a failed load also leaves nothing from
    // before.
    lua_res_release();

    char path[kImgPathSize + 1] = {};
    int value = 0;
    bool verify = false;
    // With no img interface the path stays empty and the load fails with kErrImgPath.
    if (img)
        img->Tool_Get_ImgPath(path, value, verify);
    path[kImgPathSize] = '\0';
    if (path[0] == '\0') {
        ui_msg(ui, "LoadImage Failed!");
        return kErrImgPath;
    }

    // A load that fails past this point leaves no flow behind: a device
    // plugged in after it is refused instead of burnt with a flow whose image
    // entry never agreed to it.
    struct ForgetFlowUnlessLoaded {
        EngineState& e;
        bool loaded = false;
        // Runs on every return; only the last step of a successful load sets loaded.
        ~ForgetFlowUnlessLoaded()
        {
            if (loaded)
                return;
            e.flowBuf.clear();
            e.flowLen = e.keyFlowLen = 0;
            e.imgCfgPath[0] = '\0';
        }
    } forget{e};

    FlowSources src;
    int rc = usb_flow_img_load(e.imgPacker, path, verify, &src);
    if (rc != kOk) {
        FLW_ERR(op, "Fail in read item from img, ret %d\n", rc);
        return rc;
    }
    e.flowLen = src.mainLen;
    e.keyFlowLen = src.keyLen;
    // flowBuf keeps the main and key containers back to back, main first; the ext item is not kept
    // here.
    e.flowBuf.assign(src.main.begin(), src.main.begin() + src.mainLen + src.keyLen);
    FLW_MSG("Read usb_flow.tsr with sz %d\n", int(e.flowLen));

    // The containers are decrypted in place: build from a private copy.
    std::vector<uint8_t> work(e.flowBuf);
    // The ext item is appended behind main and key in the private copy only.
    work.insert(work.end(), src.ext.begin(), src.ext.begin() + src.extLen);
    uint32_t extLen = src.extLen;
    lua_State* L = nullptr;
    rc = lua_state_with_flow_item(work.data(), e.flowLen, e.keyFlowLen, &extLen, &L);
    work.clear();
    if (rc != kOk) {
        FLW_ERR(op, "Fail in creat lua state for flow\n");
        return kErrImgState;
    }
    // An ext item was given but the state builder set extLen to zero, so the ext item replaces the
    // main container in flowBuf. With main 0x100, key 0x40 and ext 0x80 bytes, flowBuf becomes ext
    // (0x80) plus key (0x40) and flowLen becomes 0x80, and device states are built from that.
    if (src.extLen != 0 && extLen == 0) {
        FLW_MSG("extItemLen 0x%x, keyFileSz 0x%x, img item len 0x%x\n", src.extLen, e.keyFlowLen, e.flowLen);
        std::vector<uint8_t> chosen(src.ext.begin(), src.ext.begin() + src.extLen);
        chosen.insert(chosen.end(), e.flowBuf.begin() + e.flowLen, e.flowBuf.end());
        e.flowBuf.swap(chosen);
        e.flowLen = src.extLen;
    }
    // Kept even if a later step fails; the next lua_res_release closes it.
    e.imgLoadState = L;

    lua_settop(L, 0);
    std::string modPath;
    if (get_module_runtime_path(&modPath) != kOk) {
        FLW_ERR(op, "Fail in set mod path as relative path\n");
        return kErrImgModPath;
    }
    FLW_MSG("mod run time path %s\n", modPath.c_str());
    const int toolType = e.toolType;
    // The parameter table is built in a protected call, so running out of memory comes back as a
    // status instead of escaping.
    if (run_protected(L, 1, op, [&](lua_State* s) {
            lua_newtable(s);
            set_common_fields(s, modPath, ui, key);
            lua_pushstring(s, path);
            lua_setfield(s, -2, "pkgPath");
            lua_pushlightuserdata(s, img);
            lua_setfield(s, -2, "hApiImg");
            lua_pushinteger(s, toolType);
            lua_setfield(s, -2, "toolType");
        }) != LUA_OK) {
        ui_failed(ui);
        return kErrCallLua;
    }
    // The handles are set only for the loader call and cleared right after it, before its result
    // is looked at.
    set_call_handles(L, img, nullptr, ui, key);

    int errcode = 0;
    // rc is the status of the call and errcode is what the entry itself reported; either one
    // nonzero fails the load and marks the UI.
    rc = tsr_lua_call_loader(L, TSR_FLOW_ENTRY_IMAGE_LOAD, 1, &errcode);
    set_call_handles(L, nullptr, nullptr, nullptr, nullptr);
    if (rc != 0) {
        FLW_ERR(op, "Fail call tsr_img_load.lua, ret %d\n", rc);
        ui_failed(ui);
        return rc;
    }
    if (errcode != 0) {
        FLW_ERR(op, "errcode(%d) in usb_flow_img_load\n", errcode);
        ui_failed(ui);
        return errcode;
    }
    // The third result names the image configuration; a value that is not a
    // string, or one that does not fit imgCfgPath whole, is refused rather
    // than cut into a different path.
    if (lua_type(L, 3) != LUA_TSTRING) {
        FLW_ERR(op, "imgCfgPath result type(%d) is not a string\n", lua_type(L, 3));
        ui_failed(ui);
        return kErrImgCfgNotString;
    }
    size_t len = 0;
    const char* cfg = lua_tolstring(L, 3, &len);
    // len counts every byte of the Lua string, while strlen stops at the first NUL. So "a\0b" has
    // len 3 and strlen 1 and is refused. A string of exactly sizeof imgCfgPath bytes is refused
    // too, since no room would be left for the terminator.
    if (len >= sizeof e.imgCfgPath || strlen(cfg) != len) {
        FLW_ERR(op, "imgCfgPath len %zu too long or holds a NUL\n", len);
        ui_failed(ui);
        return kErrImgCfgTooLong;
    }
    FLW_MSG("imgCfgPath %s\n", cfg);
    // len + 1 also copies the terminating NUL.
    memcpy(e.imgCfgPath, cfg, len + 1);
    lua_settop(L, 0);
    // Set last, so the guard keeps the flow only when every check passed.
    forget.loaded = true;
    return kOk;
}

int device_plugin(IUIInterface* ui, IDeviceInterface* dev, IKeyInterface* key)
{
    const char* const op = "Tsr_Device_plugin";
    EngineState& e = engine();
    // With no UI or device there is nowhere to report, so this returns without a message.
    if (!ui || !dev)
        return kErrDevNullIf;

    char path[kDevPathSize + 1] = {};
    dev->Device_Get_Path(path);
    path[kDevPathSize] = '\0';
    if (path[0] == '\0') {
        ui->UI_set_msg("GetDevicePath Failed!");
        return kErrDevPath;
    }
    char type[kDevTypeSize + 1] = {};
    dev->Device_Get_Type(type);
    type[kDevTypeSize] = '\0';
    // Only two device type strings are accepted. The first selects TSR_FLOW_ENTRY_PINEWICK and the
    // other TSR_FLOW_ENTRY_DNL.
    const bool pinewick = strcmp(type, "pinewick") == 0;
    if (!pinewick && strcmp(type, "dnl") != 0) {
        ui->UI_set_msg("not pinewick or dnl!");
        return kErrDevType;
    }
    FLW_MSG("cDevType %s\n", type);
    void* para = nullptr;
    dev->Device_Get_Para(path, &para);
    if (!para) {
        ui->UI_set_msg("Device_Get_Para nullptr!");
        return kErrDevPara;
    }
    // Written without %p, which already begins with "0x" here.
    FLW_MSG("device para 0x%llx\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(para)));
    char port[kDevPortSize + 1] = {};
    dev->Device_Get_Port(port);
    port[kDevPortSize] = '\0';

    // flowLen is zero until image_load succeeds, and its guard zeroes it again after a failed
    // load.
    if (e.flowLen == 0) {
        FLW_ERR(op, "no flow loaded, load an image first\n");
        ui->UI_set_msg("No image loaded!");
        return kErrDevNoFlow;
    }

    lua_State* L = nullptr;
    {
        std::lock_guard<std::mutex> lock(e.portMutex);
        // One state per port string, reused by every later device on that port until
        // lua_res_release.
        auto it = e.portStates.find(port);
        if (it != e.portStates.end())
            L = it->second;
    }
    if (!L) {
        FLW_MSG("CREATE state for[%s]\n", port);
        // Built outside the lock: ports build their states in parallel.
        std::vector<uint8_t> work(e.flowBuf.begin(), e.flowBuf.begin() + e.flowLen + e.keyFlowLen);
        uint32_t extLen = 0;
        if (lua_state_with_flow_item(work.data(), e.flowLen, e.keyFlowLen, &extLen, &L) != kOk) {
            FLW_ERR(op, "Fail in creat lua state for flow\n");
            return kErrDevState;
        }
        std::lock_guard<std::mutex> lock(e.portMutex);
        // emplace inserts only if the port is still absent.
        auto ins = e.portStates.emplace(port, L);
        if (!ins.second) {
            // Another device of the same port got there first: use its state.
            lua_close(L);
            L = ins.first->second;
        }
    }

    lua_settop(L, 0);
    std::string modPath;
    if (get_module_runtime_path(&modPath) != kOk) {
        FLW_ERR(op, "Fail in set mod path as relative path\n");
        return kErrDevModPath;
    }
    const int toolType = e.toolType;
    // If the table could not be built, the handles and the entry call are skipped, rc becomes
    // kErrCallLua, and the failure path below runs.
    const bool tableBuilt = run_protected(L, 1, op, [&](lua_State* s) {
                                lua_newtable(s);
                                set_common_fields(s, modPath, ui, key);
                                lua_pushlightuserdata(s, dev);
                                lua_setfield(s, -2, "hApiUsb");
                                lua_pushstring(s, e.imgCfgPath);
                                lua_setfield(s, -2, "imgCfgPath");
                                lua_pushstring(s, type);
                                lua_setfield(s, -2, "usbType");
                                lua_pushinteger(s, toolType);
                                lua_setfield(s, -2, "toolType");
                            }) == LUA_OK;
    if (tableBuilt)
        set_call_handles(L, nullptr, dev, ui, key);

    const char* entry = pinewick ? TSR_FLOW_ENTRY_PINEWICK : TSR_FLOW_ENTRY_DNL;
    FLW_DBG("to call %s.lua\n", entry);
    int errcode = 0;
    const int rc = tableBuilt ? tsr_lua_call_loader(L, entry, 1, &errcode) : int(kErrCallLua);
    // The stack is cleared after every call, so a reused port state starts empty next time.
    lua_settop(L, 0);
    // The interfaces of this call are not valid beyond it.
    set_call_handles(L, nullptr, nullptr, nullptr, nullptr);
    char text[512];
    // On a call failure the text goes to the engine log and the device log, then a shorter form
    // goes to the UI along with the failed status.
    if (rc != 0) {
        snprintf(text, sizeof text, "Fail call %s.lua, ret %d\n", entry, rc);
        FLW_ERR(op, "%s", text);
        dev->Device_Out_Log(text);
        ui->UI_set_status(TSR_UI_STATUS_FAILED);
        snprintf(text, sizeof text, "Burn Failed, ret %d", rc);
        ui->UI_set_msg(text);
        return rc;
    }
    FLW_DBG("END call %s.lua, errcode %d\n", entry, errcode);
    // errcode 0 and -1 are returned as they are, without marking the UI; any other value marks it
    // failed.
    if (errcode == 0 || errcode == -1)
        return errcode;
    ui->UI_set_status(TSR_UI_STATUS_FAILED);
    snprintf(text, sizeof text, "Fail plugin, errcode %d\n", errcode);
    FLW_ERR(op, "%s", text);
    dev->Device_Out_Log(text);
    snprintf(text, sizeof text, "Burn Failed, errcode %d", errcode);
    ui->UI_set_msg(text);
    return errcode;
}

int flow_exit()
{
    EngineState& e = engine();
    // States and flow go first, then the keys provider library; this always returns kOk.
    lua_res_release();
    FLW_MSG("Tsr_flow_exit called\n");
    unload_keys_provider(e);
    return kOk;
}

} // namespace tsrflow
