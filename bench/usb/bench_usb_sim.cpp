// Streaming a 512 MiB partition into each of 8 simulated devices at once.
//
// BM_Fastboot: the way a flow does it, through libtsrfastboot's entry table
//   (WRITE_BEGIN, then per 16 MiB chunk WRITE_CHUNK + bulk OUT + GET_STATUS).
// BM_PlainLoop: the same frames written by hand with blocking send()/recv() on
//   one socket per device, no library, one buffer sent again and again.
// BM_FairFloor/<MiB>: the plain loop doing what a burn must do: each device
//   thread reads every chunk of <MiB> MiB from the package file (page cache),
//   sums it and sends it. What a burn through the whole stack costs beyond
//   this is the stack's own. The package is $TSR_BENCH_PACKAGE (its
//   PARTITION:system item is read) or, without it, a file of 512 MiB made here.
// The simulator runs with --no-store (it checks every chunk's sum and keeps
// nothing), so all of them measure the transport, not the disk. Counters:
// GiB/s, host (this process) and simulator CPU seconds per GiB moved, and the
// host's context switches per GiB.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "TsrImagePack.h"
#include "proto_client.h"
#include "sim_harness.h"
#include "tsr_simwire.h"

namespace {

constexpr int kDevices = 8;
constexpr uint64_t kPartition = 512ull << 20;
constexpr uint32_t kChunk = 16u << 20;
const char* kNames[kDevices] = {"1-1", "1-2", "1-3", "1-4", "2-1", "2-2", "2-3", "2-4"};

/* $TSR_BENCH_SIM_CPUS (a list such as "1" or "0,1"): the CPUs the simulator
 * may run on. Its threads are pinned once it is up; the threads it starts
 * later for each connection inherit that. */
void pinSimulator(pid_t pid) {
    const char* list = getenv("TSR_BENCH_SIM_CPUS");
    if (!list || !*list || pid <= 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    std::stringstream in(list);
    std::string cpu;
    while (std::getline(in, cpu, ','))
        if (!cpu.empty())
            CPU_SET(std::stoi(cpu), &set);
    DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!tasks)
        return;
    while (dirent* t = readdir(tasks))
        if (t->d_name[0] != '.')
            sched_setaffinity(pid_t(std::stoi(t->d_name)), sizeof set, &set);
    closedir(tasks);
}

simtest::SimProcess& sim() {
    static simtest::SimProcess s({"--devices", "8", "--no-store"});
    static const bool pinned = (pinSimulator(s.pid()), true);
    (void)pinned;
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

/* Context switches of this process, all threads: each costs about as much
 * as copying a few hundred KiB on a virtual machine. */
double selfSwitches() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_nvcsw + ru.ru_nivcsw);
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

/* Where the partition's bytes lie: a file and the range of them to send. */
struct Source {
    std::string path;
    uint64_t offset = 0;
    uint64_t size = 0;
    std::string error;
};

/* The package named by $TSR_BENCH_PACKAGE, or a file of pattern bytes made
 * once (and removed at exit), read once so that it sits in the page cache. */
const Source& source() {
    static Source src = [] {
        Source s;
        if (const char* pkg = getenv("TSR_BENCH_PACKAGE")) {
            ImagePackReader r;
            void* item = r.open(pkg) >= 0 ? r.itemOpen("PARTITION", "system") : nullptr;
            ImagePackReader::ItemView v{};
            if (!item || !r.view(item, &v) || v.dataSize < kPartition) {
                s.error = std::string("no PARTITION:system of 512 MiB in ") + pkg;
                return s;
            }
            s.path = pkg;
            s.offset = v.dataOffset;
            s.size = kPartition;
        } else {
            static simtest::TempDir dir;
            s.path = dir.path() + "/system.bin";
            std::ofstream out(s.path, std::ios::binary);
            for (uint64_t off = 0; off < kPartition; off += kChunk)
                out.write(reinterpret_cast<const char*>(chunk().data()), kChunk);
            if (!out.flush()) {
                s.error = "cannot write " + s.path;
                return s;
            }
            s.size = kPartition;
        }
        std::vector<char> warm(1 << 20);
        int fd = open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
        for (uint64_t off = 0; fd >= 0 && off < s.size; off += warm.size())
            if (pread(fd, warm.data(), warm.size(), off_t(s.offset + off)) <= 0)
                break;
        if (fd >= 0)
            close(fd);
        return s;
    }();
    return src;
}

/* Frames by hand on one socket for one device. fill(offset, length, &data,
 * &sum) supplies each chunk's bytes and sum; false ends the burn as failed. */
template <typename Fill>
bool burnRaw(const std::string& dev, uint32_t chunkLen, Fill fill) {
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
    for (uint64_t off = 0; ok && off < kPartition; off += chunkLen) {
        uint32_t len = uint32_t(std::min<uint64_t>(chunkLen, kPartition - off));
        const uint8_t* data = nullptr;
        uint32_t sum = 0;
        ok = fill(off, len, &data, &sum);
        TsrDpChunk ch{off, len, sum};
        ok = ok && r.xfer(TSR_SIM_CONTROL, TSR_DP_RT_OUT, TSR_DP_WRITE_CHUNK, &ch, sizeof ch, nullptr) == 0 &&
             r.xfer(TSR_SIM_BULK_OUT, 0, 0, data, len, nullptr) == 0 &&
             r.xfer(TSR_SIM_CONTROL, TSR_DP_RT_IN, TSR_DP_GET_STATUS, nullptr, sizeof st, &st) == 0 &&
             st.code == TSR_DP_OK;
    }
    ok = ok && r.xfer(TSR_SIM_CONTROL, TSR_DP_RT_OUT, TSR_DP_WRITE_END, nullptr, 0, nullptr) == 0;
    close(r.fd);
    return ok;
}

bool burnViaPlainLoop(const std::string& dev) {
    return burnRaw(dev, kChunk, [](uint64_t, uint32_t, const uint8_t** data, uint32_t* sum) {
        *data = chunk().data();
        *sum = chunkSum();
        return true;
    });
}

/* Chunk length of the fair floor, set per benchmark run (runs are sequential). */
uint32_t g_floorChunk = 4u << 20;

bool burnViaFairFloor(const std::string& dev) {
    const Source& src = source();
    int fd = open(src.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::vector<uint8_t> buf(g_floorChunk);
    bool ok = burnRaw(dev, g_floorChunk, [&](uint64_t off, uint32_t len, const uint8_t** data, uint32_t* sum) {
        if (pread(fd, buf.data(), len, off_t(src.offset + off)) != ssize_t(len))
            return false;
        *data = buf.data();
        *sum = tsr::sim::addSum(buf.data(), len);
        return true;
    });
    close(fd);
    return ok;
}

void runEight(benchmark::State& state, bool (*burn)(const std::string&)) {
    if (!sim().ready() || !fbtest::api()) {
        state.SkipWithError("simulator or libtsrfastboot not available");
        return;
    }
    pid_t pid = sim().pid();
    chunkSum();
    double hostCpu = 0, simCpu = 0, switches = 0;
    for (auto _ : state) {
        double h0 = selfCpuSeconds(), s0 = cpuSecondsOf(pid), c0 = selfSwitches();
        std::atomic<int> ok{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kDevices; ++i)
            threads.emplace_back([&, i] { ok += burn(kNames[i]) ? 1 : 0; });
        for (auto& t : threads)
            t.join();
        hostCpu += selfCpuSeconds() - h0;
        switches += selfSwitches() - c0;
        simCpu += cpuSecondsOf(pid) - s0;
        if (ok != kDevices) {
            state.SkipWithError("a device failed");
            return;
        }
    }
    double gib = double(state.iterations()) * kDevices * double(kPartition) / double(1ull << 30);
    state.SetBytesProcessed(int64_t(state.iterations()) * kDevices * int64_t(kPartition));
    state.counters["host_cpu_s_per_GiB"] = hostCpu / gib;
    state.counters["host_switches_per_GiB"] = switches / gib;
    state.counters["sim_cpu_s_per_GiB"] = simCpu / gib;
    state.counters["GiB"] = gib;
}

void BM_Fastboot8x512MiB(benchmark::State& state) { runEight(state, burnViaLibrary); }
void BM_PlainLoop8x512MiB(benchmark::State& state) { runEight(state, burnViaPlainLoop); }
void BM_FairFloor8x512MiB(benchmark::State& state) {
    if (!source().error.empty()) {
        state.SkipWithError(source().error.c_str());
        return;
    }
    g_floorChunk = uint32_t(state.range(0)) << 20;
    runEight(state, burnViaFairFloor);
}

BENCHMARK(BM_Fastboot8x512MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainLoop8x512MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FairFloor8x512MiB)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
