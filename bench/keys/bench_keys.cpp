// Durable hand-outs per second: one hand-out is Key_GetKeyValue followed by
// Key_UpdateState(success), i.e. two atomic, flushed record writes and two
// flushed key-journal lines.
//   BM_OneManager            one thread, one MAC manager
//   BM_OneManager/threads:32 32 threads sharing that manager (serialised)
//   BM_OwnManager/threads:32 32 threads, each on a manager of its own
// Runs from a copy of itself in a temporary program directory.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "progdir.h"
#include "tsr/key_provider.h"
#include "tsr/platform.h"

namespace {

constexpr int kManagers = 32;

void HandOut(benchmark::State& state, const std::string& name) {
    char buf[64];
    for (auto _ : state) {
        KeyRecord* h = nullptr;
        if (Key_GetKeyValue(name.c_str(), &h, buf, sizeof(buf)) != 0 || Key_UpdateState(name.c_str(), &h, true) != 0) {
            state.SkipWithError("hand-out failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_OneManager(benchmark::State& state) { HandOut(state, "single"); }
void BM_OwnManager(benchmark::State& state) { HandOut(state, "m" + std::to_string(state.thread_index())); }

BENCHMARK(BM_OneManager)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_OneManager)->Threads(32)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_OwnManager)->Threads(kManagers)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    keytest::RunFromTempProgramDir(argc, argv);
    const std::string prog = keytest::ProgramDir();
    keytest::MakeDir(prog + "license");
    const std::string range = "[r]\nstart = 02:00:00:00:00:00\nend = 02:00:00:ff:ff:ff\n";
    std::string cfg = "[MacManager]\nsingle = single.ini\n";
    std::vector<std::string> names = {"single"};
    keytest::WriteFile(prog + "license/single.ini", range);
    for (int i = 0; i < kManagers; ++i) {
        std::string n = "m" + std::to_string(i);
        cfg += n + " = " + n + ".ini\n";
        keytest::WriteFile(prog + "license/" + n + ".ini", range);
        names.push_back(n);
    }
    keytest::WriteFile(prog + "CofferkitCfg.ini", cfg);
    std::vector<const char*> ptrs;
    for (const auto& n : names) ptrs.push_back(n.c_str());
    tsr_debug_set_file("/dev/null");
    KeyInitParam p{nullptr, nullptr, static_cast<int32_t>(ptrs.size()), ptrs.data()};
    if (Key_Init(&p) != 0) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Key_UnInit();
    return 0;
}
