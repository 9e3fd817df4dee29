// CheckImage (the whole-file checksum pass) against plainly reading the same
// cached package: real `cat file > /dev/null`, and read() loops.
//
//   bench_image_check [--package PATH] [google-benchmark flags]
//
// Without --package the program makes a 1 GiB package (pseudo-random data,
// no holes) in $TMPDIR/tsr-bench-image-check/ once and reuses it. It then
// warms the page cache, runs the benchmarks, and finally times cat and
// CheckImage alternately, round by round, and prints the ratio of their
// speeds (goal: CheckImage >= 90 % of cat).
#include "TsrImagePack.h"
#include "tsr_crypto.h"

#include <tsr/image_check.h>
#include <tsr/image_format.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string gPackage;
uint64_t gSize = 0;
const uint64_t kItemBytes = 1ull << 30;

bool makePackage(const std::string& path)
{
    std::string tmp = path + ".part";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    std::vector<uint8_t> front(TSR_IMG_HEAD_SIZE + TSR_ITEM_V2_SIZE, 0);
    IMG_HEAD h;
    memset(&h, 0, sizeof h);
    h.version = 2;
    h.magic = TSR_IMG_MAGIC;
    h.item_count = 1;
    h.image_size = front.size() + kItemBytes;
    memcpy(front.data(), &h, sizeof h);
    ITEMINFO_V2 rec;
    memset(&rec, 0, sizeof rec);
    rec.data_offset = front.size();
    rec.data_size = kItemBytes;
    strcpy(rec.main_type, "PARTITION");
    strcpy(rec.sub_type, "system");
    memcpy(front.data() + TSR_IMG_HEAD_SIZE, &rec, sizeof rec);

    tsr_jamcrc_ctx crc;
    tsr_jamcrc_init(&crc);
    tsr_jamcrc_feed(&crc, front.data() + 4, front.size() - 4);
    bool ok = write(fd, front.data(), front.size()) == static_cast<ssize_t>(front.size());
    std::vector<uint64_t> chunk((4u << 20) / 8);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t done = 0; ok && done < kItemBytes; done += chunk.size() * 8) {
        for (auto& v : chunk) { // xorshift64: cheap, incompressible, no zero runs
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        tsr_jamcrc_feed(&crc, chunk.data(), chunk.size() * 8);
        ok = write(fd, chunk.data(), chunk.size() * 8) == static_cast<ssize_t>(chunk.size() * 8);
    }
    uint32_t value = tsr_jamcrc_value(&crc);
    ok = ok && pwrite(fd, &value, 4, 0) == 4;
    ok = (close(fd) == 0) && ok;
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

double seconds(const std::chrono::steady_clock::time_point& t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double timeCat()
{
    std::string cmd = "cat '" + gPackage + "' > /dev/null";
    auto t0 = std::chrono::steady_clock::now();
    if (system(cmd.c_str()) != 0)
        return -1;
    return seconds(t0);
}

double timeCheck()
{
    // Keep the reader's version line out of the report.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    auto t0 = std::chrono::steady_clock::now();
    int rc = CheckImage(gPackage.c_str());
    double s = seconds(t0);
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(null);
    return rc == 0 ? s : -1;
}

// The checksum pass as a plain loop of read() + JAMCRC in chunks of chunk bytes.
double timeCrcLoop(size_t chunk)
{
    std::unique_ptr<uint8_t[]> buf(new uint8_t[chunk]);
    auto t0 = std::chrono::steady_clock::now();
    int fd = open(gPackage.c_str(), O_RDONLY);
    if (fd < 0)
        return -1;
    tsr_jamcrc_ctx c;
    tsr_jamcrc_init(&c);
    ssize_t n;
    while ((n = read(fd, buf.get(), chunk)) > 0)
        tsr_jamcrc_feed(&c, buf.get(), static_cast<size_t>(n));
    close(fd);
    benchmark::DoNotOptimize(tsr_jamcrc_value(&c));
    return seconds(t0);
}

void BM_Cat(benchmark::State& state)
{
    for (auto _ : state) {
        double s = timeCat();
        if (s < 0)
            state.SkipWithError("cat failed");
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gSize));
}

void BM_CheckImage(benchmark::State& state)
{
    for (auto _ : state) {
        double s = timeCheck();
        if (s < 0)
            state.SkipWithError("CheckImage failed");
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gSize));
}

// read() in chunks of the given size, with and without the checksum: shows
// what the chunk size of the checksum pass costs.
void BM_ReadLoop(benchmark::State& state)
{
    const size_t chunk = static_cast<size_t>(state.range(0));
    const bool crc = state.range(1) != 0;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[chunk]);
    for (auto _ : state) {
        int fd = open(gPackage.c_str(), O_RDONLY);
        tsr_jamcrc_ctx c;
        tsr_jamcrc_init(&c);
        ssize_t n;
        while ((n = read(fd, buf.get(), chunk)) > 0)
            if (crc)
                tsr_jamcrc_feed(&c, buf.get(), static_cast<size_t>(n));
        close(fd);
        benchmark::DoNotOptimize(tsr_jamcrc_value(&c));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gSize));
    state.SetLabel(crc ? "read+jamcrc" : "read only");
}

BENCHMARK(BM_Cat)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckImage)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLoop)
    ->Args({16 << 10, 0})
    ->Args({16 << 10, 1})
    ->Args({128 << 10, 0})
    ->Args({256 << 10, 1})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--package") == 0 && i + 1 < argc)
            gPackage = argv[++i];
        else
            rest.push_back(argv[i]);
    }
    if (gPackage.empty()) {
        const char* t = getenv("TMPDIR");
        std::string dir = std::string(t && *t ? t : "/tmp") + "/tsr-bench-image-check";
        mkdir(dir.c_str(), 0755);
        gPackage = dir + "/pkg-1g.img";
    }
    struct stat st;
    if (stat(gPackage.c_str(), &st) != 0) {
        fprintf(stderr, "making %s (1 GiB)...\n", gPackage.c_str());
        if (!makePackage(gPackage)) {
            fprintf(stderr, "cannot make %s: %s\n", gPackage.c_str(), strerror(errno));
            return 1;
        }
        stat(gPackage.c_str(), &st);
    }
    gSize = static_cast<uint64_t>(st.st_size);
    if (timeCat() < 0 || timeCheck() < 0) { // warms the page cache, proves the package
        fprintf(stderr, "%s does not read or check\n", gPackage.c_str());
        return 1;
    }

    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Side by side: alternate the two so both see the same machine state.
    std::vector<double> cat, check, small;
    for (int round = 0; round < 9; ++round) {
        cat.push_back(timeCat());
        check.push_back(timeCheck());
        small.push_back(timeCrcLoop(16 << 10));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    const double gib = static_cast<double>(gSize) / (1u << 30);
    printf("\npackage %s, %.2f GiB, page cache warm, %zu alternating rounds\n", gPackage.c_str(), gib, cat.size());
    printf("                            best of rounds        median\n");
    auto line = [&](const char* what, const std::vector<double>& v) {
        printf("%-27s %7.1f ms %5.2f GiB/s  %7.1f ms %5.2f GiB/s\n", what, best(v) * 1e3, gib / best(v),
               median(v) * 1e3, gib / median(v));
    };
    char checkName[64];
    snprintf(checkName, sizeof checkName, "CheckImage (%u KiB reads)", TSR_IMG_CHECK_CHUNK >> 10);
    line("cat > /dev/null", cat);
    line(checkName, check);
    line("read+JAMCRC, 16 KiB reads", small);
    // Load from other processes only adds time, so the best round is the
    // fairest view of each; the median shows how steady it was.
    printf("CheckImage speed / cat speed: best %.2f, median %.2f (goal >= 0.90); with 16 KiB reads: best %.2f, "
           "median %.2f\n",
           best(cat) / best(check), median(cat) / median(check), best(cat) / best(small), median(cat) / median(small));
    return 0;
}
