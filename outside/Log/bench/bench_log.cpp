// What a device line costs: the library serialises every call and hands each
// line to the kernel before returning. Lines per second with 1 thread and
// with 8 and 32 threads writing device lines at once (the station's worst
// case: every hub port reporting progress), against an fprintf to a buffered
// file under a mutex, which keeps lines in user space and would lose them in
// a crash.
#include <tsr/log.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

namespace {

std::string& benchDir()
{
    static std::string dir = [] {
        char tmpl[] = "/tmp/tsr-logbench-XXXXXX";
        std::string d = mkdtemp(tmpl) ? tmpl : "/tmp";
        TsrOpenLogini(("dir=" + d).c_str());
        std::atexit([] {
            TsrCloseLog();
            std::filesystem::remove_all(benchDir());
        });
        return d;
    }();
    return dir;
}

void BM_DeviceLine(benchmark::State& state)
{
    benchDir();
    const std::string id = "Hub1-" + std::to_string(state.thread_index() + 1);
    const std::string text = "write system chunk 12 of 128 (4194304 bytes), sum 0x1A2B3C4D";
    for (auto _ : state)
        TsrDevOutputLog(id.c_str(), 0, "%s", text.c_str());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceLine)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

std::mutex g_lock;
FILE* g_file = nullptr;

void BM_BufferedFprintf(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        g_file = std::fopen((benchDir() + "/buffered.txt").c_str(), "a");
    }
    const std::string id = "Hub1-" + std::to_string(state.thread_index() + 1);
    const std::string text = "write system chunk 12 of 128 (4194304 bytes), sum 0x1A2B3C4D";
    for (auto _ : state) {
        std::lock_guard<std::mutex> g(g_lock);
        std::fprintf(g_file, "2026-03-14 10:59:59.042 [INFO] [%s] %s\n", id.c_str(), text.c_str());
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        std::fclose(g_file);
        g_file = nullptr;
    }
}
BENCHMARK(BM_BufferedFprintf)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

}

BENCHMARK_MAIN();
