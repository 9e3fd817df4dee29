// A stand-in flow engine for the load worker and the image loading: records
// where and with what Tsr_Image_load was called, answers a chosen result, can
// hold the call until the test releases it, and (probing) calls the window's
// interfaces the way a flow's image load does.
#include <tsr/export.h>
#include <tsr/flow_engine.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {
std::mutex g_lock;
std::condition_variable g_cv;
int g_result = 0;
int g_calls = 0;
bool g_hold = false;
std::thread::id g_thread;
void* g_args[3] = {nullptr, nullptr, nullptr};
bool g_probe = false;
bool g_sawPartial = false;
std::string g_sawParts;  // "a;b;" as Img_Get_PartName gave them

// What a flow's image load asks of the station: path, partition choice,
// options, keys, and messages for the log.
void probe(IImageInterface* img, IUIInterface* ui, IKeyInterface* key)
{
    char path[256] = {0};
    int type = 0;
    bool check = true;
    img->Tool_Get_ImgPath(path, type, check);
    bool partial = false;
    img->Img_need_partial_upgrade(partial);
    std::string parts;
    int n = -1;
    img->Img_Get_AllPartsNum(n);
    for (int i = 0; partial && i < n; ++i) {
        char name[128] = {0};
        if (img->Img_Get_PartName(name, i) == 0)
            parts += std::string(name) + ";";
    }
    ui->UI_set_msg("probe: image load");
    ui->UI_Out_Log("probe: out log");
    int a, b, c, d;
    ui->UI_Get_Setting(a, b, c, d);
    int ptype = 0, size = 0;
    void* buf = nullptr;
    ui->UI_get_option("erase_flash", ptype, &buf, size);
    ui->UI_get_option("password_path", ptype, &buf, size);
    int one = 1;
    ui->UI_set_option("erase_bootloader", 1, &one, 4);
    bool en = false;
    ui->UI_get_Enable("erase_flash", en);
    ui->UI_set_Enable("rpmb_init", true);
    int keys = 0;
    key->Key_Get_AllKeysNum(keys);
    key->Key_Set_AvailNum("probe_key", 3);
    bool ow = false;
    key->Key_Get_KeyOverWrite("probe_key", ow);
    key->Key_Set_KeyInfo("probe_key", "value", 5);
    std::lock_guard<std::mutex> l(g_lock);
    g_sawPartial = partial;
    g_sawParts = parts;
}
}  // namespace

extern "C" {

TSR_EXPORT int Tsr_flow_init(IToolInterface*)
{
    return 0;
}

TSR_EXPORT int Tsr_flow_exit(void)
{
    return 0;
}

std::atomic<int> g_pluginResult{0};

// A burn that ends with the chosen code; a failure marks the device failed,
// as the engine does for a flow that reports an error.
TSR_EXPORT int Tsr_Device_plugin(IUIInterface* ui, IDeviceInterface*, IKeyInterface*)
{
    const int r = g_pluginResult.load();
    if (r != 0)
        ui->UI_set_status(TSR_UI_STATUS_FAILED);
    else
        ui->UI_set_status(TSR_UI_STATUS_SUCCESS);
    return r;
}

TSR_EXPORT void fake_engine_set_plugin_result(int r)
{
    g_pluginResult = r;
}

TSR_EXPORT int Tsr_Image_load(IImageInterface* img, IUIInterface* ui, IKeyInterface* key)
{
    bool doProbe;
    {
        std::lock_guard<std::mutex> l(g_lock);
        doProbe = g_probe;
    }
    if (doProbe)
        probe(img, ui, key);
    std::unique_lock<std::mutex> l(g_lock);
    ++g_calls;
    g_thread = std::this_thread::get_id();
    g_args[0] = img;
    g_args[1] = ui;
    g_args[2] = key;
    g_cv.notify_all();
    g_cv.wait(l, [] { return !g_hold; });
    return g_result;
}

TSR_EXPORT void fake_engine_reset(int result, bool hold)
{
    std::lock_guard<std::mutex> l(g_lock);
    g_result = result;
    g_hold = hold;
    g_calls = 0;
    g_thread = std::thread::id();
    g_args[0] = g_args[1] = g_args[2] = nullptr;
}

TSR_EXPORT void fake_engine_set_probe(bool on)
{
    std::lock_guard<std::mutex> l(g_lock);
    g_probe = on;
    g_sawPartial = false;
    g_sawParts.clear();
}

// The partition choice the last probing load saw: partial flag, "a;b;".
TSR_EXPORT bool fake_engine_saw(char* parts, int size)
{
    std::lock_guard<std::mutex> l(g_lock);
    std::strncpy(parts, g_sawParts.c_str(), size - 1);
    parts[size - 1] = 0;
    return g_sawPartial;
}

TSR_EXPORT void fake_engine_release()
{
    std::lock_guard<std::mutex> l(g_lock);
    g_hold = false;
    g_cv.notify_all();
}

TSR_EXPORT int fake_engine_calls()
{
    std::lock_guard<std::mutex> l(g_lock);
    return g_calls;
}

TSR_EXPORT void fake_engine_last(void** args, std::thread::id* thread)
{
    std::lock_guard<std::mutex> l(g_lock);
    for (int i = 0; i < 3; ++i)
        args[i] = g_args[i];
    *thread = g_thread;
}
}
