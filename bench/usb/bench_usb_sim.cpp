// Streaming a 512 MiB partition into each of 8 simulated devices at once.
//
// BM_Fastboot: the way a flow does it, through libtsrfastboot's entry table
//   (WRITE_BEGIN, then per 16 MiB chunk WRITE_CHUNK + bulk OUT + GET_STATUS).
// BM_PlainLoop: the same frames written by hand with blocking send()/recv() on
//   one socket per device, no library: the floor for this simulator.
// The simulator runs with --no-store (it checks every chunk's sum and keeps
// nothing), so both measure the transport, not the disk. Counters: GiB/s,
// host (this process) and simulator CPU seconds per GiB moved.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "proto_client.h"
#include "sim_harness.h"
#include "tsr_simwire.h"

namespace {

constexpr int kDevices = 8;
constexpr uint64_t kPartition = 512ull << 20;
constexpr uint32_t kChunk = 16u << 20;
const char* kNames[kDevices] = {"1-1", "1-2", "1-3", "1-4", "2-1", "2-2", "2-3", "2-4"};

simtest::SimProcess& sim() {
    static simtest::SimProcess s({"--devices", "8", "--no-store"});
    return s;
}

double cpuSecondsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = s.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string f;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> f; ++i) {
        if (i == 14)
            utime = std::stoul(f);
        if (i == 15)
            stime = std::stoul(f);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double selfCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

/* One chunk buffer shared by all senders (read only). */
const std::vector<uint8_t>& chunk() {
    static std::vector<uint8_t> c = simtest::pattern(kChunk, 99);
    return c;
}
uint32_t chunkSum() {
    static uint32_t s = tsr::sim::addSum(chunk().data(), chunk().size());
    return s;
}

bool burnViaLibrary(const std::string& dev) {
    void* h = fbtest::api()->open(sim().path(dev).c_str(), nullptr);
    if (!h)
        return false;
    fbtest::Dev d(h, 20000);
    bool ok = d.begin("system", kPartition) == TSR_DP_OK;
    for (uint64_t off = 0; ok && off < kPartition; off += kChunk) {
        TsrDpChunk ch{off, kChunk, chunkSum()};
        int sent = 0;
        ok = d.ctrlOut(TSR_DP_WRITE_CHUNK, 0, &ch, sizeof ch) == 0 &&
             d.bulkOut(chunk().data(), kChunk, &sent) == 0 && sent == int(kChunk) && d.status() == TSR_DP_OK;
    }
    ok = ok && d.end() == TSR_DP_OK;
    fbtest::api()->close(h);
    return ok;
}

/* The same exchange as bare frames on a socket. */
struct Raw {
    int fd = -1;
    uint32_t seq = 0;
    bool sendAll(const void* p, size_t n) {
        const char* c = static_cast<const char*>(p);
        while (n) {
            ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            c += w;
            n -= size_t(w);
        }
        return true;
    }
    bool recvAll(void* p, size_t n) {
        char* c = static_cast<char*>(p);
        while (n) {
            ssize_t r = recv(fd, c, n, 0);
            if (r <= 0)
                return false;
            c += r;
            n -= size_t(r);
        }
        return true;
    }
    /* One transfer; returns the reply status, or -1000 on a broken socket. */
    int xfer(uint8_t kind, uint8_t rt, uint8_t req, const void* out, uint32_t len, void* in) {
        TsrSimRequest rq{TSR_SIM_REQ_MAGIC, ++seq, kind, rt, req, uint8_t(kind == TSR_SIM_BULK_OUT ? 1 : 0), 0, 0, len, 0};
        if (!sendAll(&rq, sizeof rq) || (out && len && !sendAll(out, len)))
            return -1000;
        TsrSimReply rep{};
        /* IN transfers carry `actual` bytes after the reply; OUT ones only count them. */
        if (!recvAll(&rep, sizeof rep) || (in && rep.actual && !recvAll(in, rep.actual)))
            return -1000;
        return rep.status;
    }
};

bool burnViaPlainLoop(const std::string& dev) {
    Raw r;
    r.fd = tsr::sim::connectEndpoint(sim().dir());
    if (r.fd < 0)
        return false;
    std::string hello = "DEVICE " + dev + "\n";
    char line[64] = {};
    bool ok = r.sendAll(hello.data(), hello.size());
    for (size_t i = 0; ok && i < sizeof line - 1; ++i) {
        ok = r.recvAll(line + i, 1);
        if (line[i] == '\n')
            break;
    }
    ok = ok && strncmp(line, "OK", 2) == 0;
    TsrDpWriteBegin wb{};
    strcpy(wb.name, "system");
    wb.size = kPartition;
    TsrDpStatus st{};
    ok = ok && r.xfer(TSR_SIM_CONTROL, TSR_DP_RT_OUT, TSR_DP_WRITE_BEGIN, &wb, sizeof wb, nullptr) == 0;
    for (uint64_t off = 0; ok && off < kPartition; off += kChunk) {
        TsrDpChunk ch{off, kChunk, chunkSum()};
        ok = r.xfer(TSR_SIM_CONTROL, TSR_DP_RT_OUT, TSR_DP_WRITE_CHUNK, &ch, sizeof ch, nullptr) == 0 &&
             r.xfer(TSR_SIM_BULK_OUT, 0, 0, chunk().data(), kChunk, nullptr) == 0 &&
             r.xfer(TSR_SIM_CONTROL, TSR_DP_RT_IN, TSR_DP_GET_STATUS, nullptr, sizeof st, &st) == 0 &&
             st.code == TSR_DP_OK;
    }
    ok = ok && r.xfer(TSR_SIM_CONTROL, TSR_DP_RT_OUT, TSR_DP_WRITE_END, nullptr, 0, nullptr) == 0;
    close(r.fd);
    return ok;
}

void runEight(benchmark::State& state, bool (*burn)(const std::string&)) {
    if (!sim().ready() || !fbtest::api()) {
        state.SkipWithError("simulator or libtsrfastboot not available");
        return;
    }
    pid_t pid = sim().pid();
    chunkSum();
    double hostCpu = 0, simCpu = 0;
    for (auto _ : state) {
        double h0 = selfCpuSeconds(), s0 = cpuSecondsOf(pid);
        std::atomic<int> ok{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kDevices; ++i)
            threads.emplace_back([&, i] { ok += burn(kNames[i]) ? 1 : 0; });
        for (auto& t : threads)
            t.join();
        hostCpu += selfCpuSeconds() - h0;
        simCpu += cpuSecondsOf(pid) - s0;
        if (ok != kDevices) {
            state.SkipWithError("a device failed");
            return;
        }
    }
    double gib = double(state.iterations()) * kDevices * double(kPartition) / double(1ull << 30);
    state.SetBytesProcessed(int64_t(state.iterations()) * kDevices * int64_t(kPartition));
    state.counters["host_cpu_s_per_GiB"] = hostCpu / gib;
    state.counters["sim_cpu_s_per_GiB"] = simCpu / gib;
    state.counters["GiB"] = gib;
}

void BM_Fastboot8x512MiB(benchmark::State& state) { runEight(state, burnViaLibrary); }
void BM_PlainLoop8x512MiB(benchmark::State& state) { runEight(state, burnViaPlainLoop); }

BENCHMARK(BM_Fastboot8x512MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainLoop8x512MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
