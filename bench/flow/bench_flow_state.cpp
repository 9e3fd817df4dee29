// What a new port costs: the engine copies the stored container, decrypts
// it, checks its checksum, creates a state with the script API and compiles
// every chunk. The limit is compiling the same plaintext chunks into a fresh
// state with the standard libraries. Prints the ratio (goal: 1.3 or less).
#include "flow_state.h"

#include <flow_format.h>
#include <tsr/platform.h>
#include <tsr_crypto.h>

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// One module: its chunk name and its Lua source.
struct Chunk {
    std::string name, source;
};

// About 1 MiB of ordinary flow code in 64 modules.
std::vector<Chunk> make_chunks()
{
    std::vector<Chunk> chunks;
    for (int m = 0; m < 64; ++m) {
        std::string src = "local M = {}\n";
        // Functions are appended until the source reaches 16 KiB, so each module ends slightly
        // over that size.
        for (int f = 0; src.size() < 16 * 1024; ++f) {
            src += "function M.step" + std::to_string(f) + "(dev, buf, n)\n"
                   "  local t = { name = 'part" + std::to_string(f) + "', size = n * " + std::to_string(f + 1) + " }\n"
                   "  for i = 1, n do t[i] = (buf[i] or 0) ~ " + std::to_string(f) + " end\n"
                   "  if t.size > 4096 then return false, -" + std::to_string(f) + " end\n"
                   "  return true, string.format('%s:%d', t.name, #t)\n"
                   "end\n";
        }
        src += "return M\n";
        chunks.push_back({"mod" + std::to_string(m) + ".lua", src});
    }
    return chunks;
}

std::vector<uint8_t> seal(const std::vector<Chunk>& chunks)
{
    // Header, entry table and all sources, rounded up to a multiple of 16 for the AES block: 1000
    // would become 1008.
    size_t size = TSR_FLOW_HEADER_SIZE + TSR_FLOW_ENTRY_SIZE * chunks.size();
    for (const Chunk& c : chunks)
        size += c.source.size();
    size = (size + 15) & ~size_t(15);
    std::vector<uint8_t> b(size, 0);
    TsrFlowHeader h = {};
    memcpy(h.magic, TSR_FLOW_MAGIC, 8);
    h.size = uint32_t(size);
    h.itemCount = int32_t(chunks.size());
    // Sources are packed back to back right after the entry table, and each entry records its own
    // offset and length.
    size_t at = TSR_FLOW_HEADER_SIZE + TSR_FLOW_ENTRY_SIZE * chunks.size();
    for (size_t i = 0; i < chunks.size(); ++i) {
        // Zero-initialised, so the name field is zero past the copied characters.
        TsrFlowEntry e = {};
        e.dataOffset = uint32_t(at);
        e.dataSize = uint32_t(chunks[i].source.size());
        memcpy(e.name, chunks[i].name.c_str(), chunks[i].name.size());
        memcpy(&b[TSR_FLOW_HEADER_SIZE + i * TSR_FLOW_ENTRY_SIZE], &e, sizeof e);
        memcpy(&b[at], chunks[i].source.data(), chunks[i].source.size());
        at += chunks[i].source.size();
    }
    // The header is stored with crc still 0, the JAMCRC is taken over everything from byte 4, and
    // only then is the crc field written.
    memcpy(b.data(), &h, sizeof h);
    h.crc = tsr_jamcrc(b.data() + 4, size - 4);
    memcpy(b.data(), &h.crc, 4);
    // Encryption comes after the checksum and skips the first 64 bytes, so the header and crc stay
    // in plaintext.
    tsr_aes128_cbc_encrypt(tsr_flow_aes_key[0], tsr_flow_aes_iv[0], b.data() + 64, size - 64);
    return b;
}

const std::vector<Chunk>& chunks()
{
    // Built once and shared by both benchmarks and main, so generating the sources is never timed.
    static const std::vector<Chunk> c = make_chunks();
    return c;
}

const std::vector<uint8_t>& container()
{
    static const std::vector<uint8_t> c = seal(chunks());
    return c;
}

void BM_PortStateFromContainer(benchmark::State& state)
{
    const std::vector<uint8_t>& stored = container();
    for (auto _ : state) {
        // Each iteration starts from a fresh copy of the sealed bytes, and making that copy is
        // part of the timed work.
        std::vector<uint8_t> work(stored);
        uint32_t ext = 0;
        lua_State* L = nullptr;
        if (tsrflow::lua_state_with_flow_item(work.data(), uint32_t(work.size()), 0, &ext, &L) != 0) {
            state.SkipWithError("state not built");
            break;
        }
        lua_close(L);
    }
    // The throughput counts the sealed container's size, padding included, not the plain source
    // bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stored.size()));
}
BENCHMARK(BM_PortStateFromContainer)->Unit(benchmark::kMillisecond);

void BM_PlainChunksIntoFreshState(benchmark::State& state)
{
    const std::vector<Chunk>& cs = chunks();
    int64_t bytes = 0;
    for (const Chunk& c : cs)
        bytes += int64_t(c.source.size());
    for (auto _ : state) {
        lua_State* L = luaL_newstate();
        luaL_openlibs(L);
        lua_getglobal(L, "package");
        lua_getfield(L, -1, "preload");
        // Each compiled chunk goes into package.preload under its name. The stack holds package,
        // preload and the chunk, so -2 is preload, and setting the field pops the chunk.
        for (const Chunk& c : cs) {
            if (luaL_loadbufferx(L, c.source.data(), c.source.size(), c.name.c_str(), nullptr) != LUA_OK) {
                state.SkipWithError("chunk not loaded");
                break;
            }
            lua_setfield(L, -2, c.name.c_str());
        }
        lua_close(L);
    }
    // Only the plain source bytes count here, unlike the container benchmark.
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}
BENCHMARK(BM_PlainChunksIntoFreshState)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // CPU time: the machine is shared, so wall time carries others' load.
        // With repetitions the median stands for the benchmark.
        for (const Run& r : runs) {
            // A benchmark that failed records no time, so main prints no ratio for it.
            if (r.error_occurred)
                continue;
            // Entries are keyed by function name, so a later entry for the same benchmark
            // overwrites an earlier one.
            if (r.run_type == Run::RT_Iteration)
                times[r.run_name.function_name] = r.GetAdjustedCPUTime();
            else if (r.aggregate_name == "median")
                times[r.run_name.function_name] = r.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

// A sink that discards each line it receives.
void drop_line(const char*, void*) {}

} // namespace

int main(int argc, char** argv)
{
    tsr_debug_set_sink(drop_line, nullptr); // the engine's per-chunk lines are not what is measured
    printf("main container: %zu bytes, %zu chunks\n", container().size(), chunks().size());
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto a = reporter.times.find("BM_PortStateFromContainer");
    const auto b = reporter.times.find("BM_PlainChunksIntoFreshState");
    // The ratio appears only when both times exist and the plain time is positive, which rules out
    // dividing by zero.
    if (a != reporter.times.end() && b != reporter.times.end() && b->second > 0)
        printf("ratio container/plain (CPU time): %.3f (goal <= 1.3)\n", a->second / b->second);
    benchmark::Shutdown();
    return 0;
}
