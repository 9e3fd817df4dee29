// Hand-outs per second (Key_GetKeyValue + Key_UpdateState(success)) with the
// usage records in files and shared in PostgreSQL, for 1, 8 and 32 device
// threads in one station process and for 3 station processes of 8 threads
// at once. All devices of a run take MACs of one key name: with the file
// store each process has its own files, with the shared store every process
// takes from the same pool.
//
//   TSR_PG_CONNINFO=... bench_keys_shared [seconds per run, default 3]
//
// (scripts/pgtest start prints the TSR_PG_CONNINFO of a throwaway server.)
// Without TSR_PG_CONNINFO only the file store is measured.
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "progdir.h"
#include "tsr/key_provider.h"
#include "tsr/platform.h"

namespace {

// In a station process: hand out for the given time on the given threads,
// then write "<hand-outs> <seconds>" to result.txt beside the program.
int Child(double seconds, int threads) {
    const std::string prog = keytest::ProgramDir();
    tsr_debug_set_file("/dev/null");
    const char* names[] = {"mac"};
    KeyInitParam p{nullptr, nullptr, 1, names};
    if (Key_Init(&p) != 0) return 3;
    std::atomic<long long> done{0};
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> devices;
    for (int i = 0; i < threads; ++i)
        devices.emplace_back([&] {
            char buf[64];
            while (std::chrono::steady_clock::now() < until && !failed) {
                KeyRecord* h = nullptr;
                if (Key_GetKeyValue("mac", &h, buf, sizeof(buf)) != 0 || Key_UpdateState("mac", &h, true) != 0) {
                    failed = true;
                    break;
                }
                ++done;
            }
        });
    for (auto& t : devices) t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Key_UnInit();
    if (failed) return 4;
    keytest::WriteFile(prog + "result.txt", std::to_string(done.load()) + " " + std::to_string(elapsed) + "\n");
    return 0;
}

std::string SelfExe() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

bool Sql(const std::string& conninfo, const std::string& sql) {
    PGconn* c = PQconnectdb(conninfo.c_str());
    bool ok = PQstatus(c) == CONNECTION_OK;
    if (ok) {
        PGresult* r = PQexec(c, sql.c_str());
        ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
    }
    PQfinish(c);
    return ok;
}

// Runs `processes` stations of `threads` devices at once: hand-outs per
// second of them all, or -1 when one failed.
double Run(const std::string& base, const std::string& db, int processes, int threads, double seconds) {
    static int runNo = 0;
    std::vector<std::string> dirs;
    std::vector<pid_t> pids;
    for (int i = 0; i < processes; ++i) {
        const std::string dir = base + "/run" + std::to_string(runNo) + "_" + std::to_string(i) + "/";
        keytest::MakeDir(dir);
        keytest::MakeDir(dir + "license");
        keytest::CopyFile(SelfExe(), dir + "station", 0755);
        keytest::WriteFile(dir + "license/mac.ini", "[r]\nstart = 02:00:00:00:00:00\nend = 02:00:ff:ff:ff:ff\n");
        std::string cfg = "[MacManager]\nmac = mac.ini\n";
        if (!db.empty()) cfg += "[SharedRecords]\nConnection = " + db + "\nStation = s" + std::to_string(i) + "\n";
        keytest::WriteFile(dir + "CofferkitCfg.ini", cfg);
        dirs.push_back(dir);
    }
    ++runNo;
    const std::string secs = std::to_string(seconds), t = std::to_string(threads);
    for (const std::string& dir : dirs) {
        pid_t pid = ::fork();
        if (pid == 0) {
            const std::string exe = dir + "station";
            ::execl(exe.c_str(), exe.c_str(), "--child", secs.c_str(), t.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        pids.push_back(pid);
    }
    double rate = 0;
    bool ok = true;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        int status = 0;
        ::waitpid(pids[i], &status, 0);
        long long n = 0;
        double elapsed = 0;
        const std::string result = keytest::ReadFile(dirs[i] + "result.txt");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            std::sscanf(result.c_str(), "%lld %lf", &n, &elapsed) != 2 || elapsed <= 0)
            ok = false;
        else
            rate += static_cast<double>(n) / elapsed;
    }
    return ok ? rate : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return Child(std::atof(argv[2]), std::atoi(argv[3]));
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    char tmpl[] = "/tmp/bench-keys-shared-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string base = tmpl;

    const char* pg = std::getenv("TSR_PG_CONNINFO");
    std::string db;
    const std::string dbName = "bench_keys_" + std::to_string(::getpid());
    if (pg && *pg) {
        if (Sql(pg, "CREATE DATABASE " + dbName))
            db = std::string(pg) + " dbname=" + dbName;
        else
            std::fprintf(stderr, "bench_keys_shared: cannot create a database: shared store not measured\n");
    } else {
        std::fprintf(stderr, "bench_keys_shared: TSR_PG_CONNINFO not set: shared store not measured\n");
    }

    struct Shape {
        int processes, threads;
    } shapes[] = {{1, 1}, {1, 8}, {1, 32}, {3, 8}};
    std::printf("%-10s %-22s %14s\n", "store", "stations x devices", "hand-outs/s");
    for (const std::string& store : {std::string("file"), std::string("shared")}) {
        if (store == "shared" && db.empty()) continue;
        for (const Shape& s : shapes) {
            const double rate = Run(base, store == "shared" ? db : "", s.processes, s.threads, seconds);
            char shape[32];
            std::snprintf(shape, sizeof(shape), "%d x %d", s.processes, s.threads);
            if (rate < 0)
                std::printf("%-10s %-22s %14s\n", store.c_str(), shape, "failed");
            else
                std::printf("%-10s %-22s %14.0f\n", store.c_str(), shape, rate);
            std::fflush(stdout);
        }
    }
    if (!db.empty()) Sql(pg, "DROP DATABASE " + dbName);
    keytest::RemoveTree(base + "/");
    return 0;
}
