// A stand-in flow engine for the load worker: records where and with what
// Tsr_Image_load was called, answers a chosen result, and can hold the call
// until the test releases it.
#include <tsr/export.h>
#include <tsr/flow_engine.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {
std::mutex g_lock;
std::condition_variable g_cv;
int g_result = 0;
int g_calls = 0;
bool g_hold = false;
std::thread::id g_thread;
void* g_args[3] = {nullptr, nullptr, nullptr};
}  // namespace

extern "C" {

TSR_EXPORT int Tsr_Image_load(IImageInterface* img, IUIInterface* ui, IKeyInterface* key)
{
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
