/*
 * Exercises the platform layer only through its public C calls: name mapping, the library search
 * order, the executable's path, the debug channel with a file or a sink, error boxes, the tick
 * counter, the process list and the crash dumps. Library tests rely on the build's layout under
 * TSR_TEST_BIN_DIR, where each probe copy answers with its own value (probe_a 1, probe_b 2, the
 * one beside the executable 3). Search directory, debug file, sink, box handler and tick bias are
 * process-wide, so each test puts back what it set. Crash tests fork, so the fatal signal ends
 * only the child while the parent reads its exit status and dump.
 */
#include "tsr/platform.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A failed mapping comes back as "<fail>", so it shows up as a mismatch in EXPECT_EQ instead of an
// unset buffer.
std::string map(const char* name)
{
    char out[256];
    return tsr_lib_map_name(name, out, sizeof out) < 0 ? std::string("<fail>") : std::string(out);
}

// Collects what the channel hands to a sink; the registered ctx is this object, and the vector is
// read by the test after the sink is removed.
struct Captured {
    std::mutex m;
    std::vector<std::string> lines;
    static void sink(const char* line, void* ctx)
    {
        auto* self = static_cast<Captured*>(ctx);
        std::lock_guard<std::mutex> lk(self->m);
        self->lines.emplace_back(line);
    }
};

using ProbeFn = int (*)();

// -1 stands for a missing symbol and cannot be confused with any probe's value.
int probe_value(void* lib)
{
    auto fn = reinterpret_cast<ProbeFn>(tsr_lib_symbol(lib, "plat_probe_value"));
    return fn ? fn() : -1;
}

// mkdtemp fills in the X's in place; an empty string means it failed.
std::string temp_dir()
{
    char tmpl[] = "/tmp/tsr_plat_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "";
}

} // namespace

// ".dll" maps to "lib" plus an empty stem plus ".so", giving "lib.so"; "dll" is shorter than the
// four-character suffix and stays as it is; the suffix test ignores case, hence "cofferkit.DLL".
TEST(LibraryNames, MapsDllNamesAndKeepsOthers)
{
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"tsr_usb_flow.dll", "libtsr_usb_flow.so"},
        {"./usb_flow/TsrImagePack.dll", "./usb_flow/libTsrImagePack.so"},
        {"cofferkit.DLL", "libcofferkit.so"},
        {"libcorvext.so", "libcorvext.so"},
        {"libtsrfastboot.dll", "libtsrfastboot.so"},
        {"/abs/dir/x.dll", "/abs/dir/libx.so"},
        {"dll", "dll"},
        {".dll", "lib.so"},
    };
    for (auto& c : cases)
        EXPECT_EQ(map(c.in), c.out) << c.in;
    char small[8];
    // "libtsr_usb_flow.so" needs 19 bytes with its terminator, more than 8, so the call fails.
    EXPECT_EQ(tsr_lib_map_name("tsr_usb_flow.dll", small, sizeof small), -1);
}

TEST(LibraryLoading, SearchesExeDirThenSearchDirThenSystem)
{
    const std::string base = TSR_TEST_BIN_DIR;
    // Only the search directory holds plat_probe.
    ASSERT_EQ(tsr_lib_set_directory((base + "/probe_a").c_str()), 0);
    // The bare name becomes "libplat_probe.so"; nothing by that name sits beside the executable,
    // so probe_a supplies it and answers 1.
    void* a = tsr_lib_load("plat_probe.dll");
    ASSERT_NE(a, nullptr) << tsr_lib_error();
    EXPECT_EQ(probe_value(a), 1);

    // The executable's directory wins over the search directory.
    ASSERT_EQ(tsr_lib_set_directory((base + "/probe_b").c_str()), 0);
    // Answering 3 proves the copy next to the executable was opened even though a search directory
    // is set.
    void* exe = tsr_lib_load("plat_exe_probe.dll");
    ASSERT_NE(exe, nullptr) << tsr_lib_error();
    EXPECT_EQ(probe_value(exe), 3);

    // The module path of an address inside a library names that library.
    char path[4096];
    ASSERT_GT(tsr_module_path(tsr_lib_symbol(exe, "plat_probe_value"), path, sizeof path), 0);
    EXPECT_EQ(std::string(path), base + "/libplat_exe_probe.so");
    // The path plus terminator does not fit in 4 bytes, so the call reports -1 rather than a cut
    // path.
    EXPECT_EQ(tsr_module_path(tsr_lib_symbol(exe, "plat_probe_value"), path, 4), -1);

    char dir[4096];
    ASSERT_GT(tsr_lib_get_directory(dir, sizeof dir), 0);
    EXPECT_EQ(std::string(dir), base + "/probe_b");
    // A null directory clears the setting, so reading it back yields an empty string of length 0.
    tsr_lib_set_directory(nullptr);
    EXPECT_EQ(tsr_lib_get_directory(dir, sizeof dir), 0);

    // Not found anywhere: a failure with a reason, nothing thrown.
    EXPECT_EQ(tsr_lib_load("no_such_library_here.dll"), nullptr);
    EXPECT_NE(std::string(tsr_lib_error()), "");
    EXPECT_NE(tsr_last_error(), 0u);
    // The system search still works for bare names.
    void* libm = tsr_lib_load("libm.so.6");
    EXPECT_NE(libm, nullptr) << tsr_lib_error();
    EXPECT_EQ(tsr_lib_symbol(libm, "no_such_symbol_xyz"), nullptr);
    EXPECT_EQ(tsr_lib_free(a), 0);
}

// The chdir back comes before the ASSERTs, because a failing ASSERT leaves the test at once and
// would leave the other tests in the wrong directory.
TEST(LibraryLoading, PathIsRelativeToCurrentDirectory)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(TSR_TEST_BIN_DIR), 0);
    // A name with a slash is opened as exactly that path, relative to the current directory;
    // probe_b's copy answers 2.
    void* b = tsr_lib_load("./probe_b/plat_probe.dll");
    EXPECT_EQ(tsr_lib_load("./probe_missing/plat_probe.dll"), nullptr);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_NE(b, nullptr) << tsr_lib_error();
    EXPECT_EQ(probe_value(b), 2);
}

TEST(ExePath, NamesThisProgram)
{
    char path[4096], dir[4096];
    ASSERT_GT(tsr_exe_path(path, sizeof path), 0);
    // The path comes from /proc/self/exe, so it is the resolved binary and not argv[0].
    EXPECT_EQ(std::string(path), std::string(TSR_TEST_BIN_DIR) + "/test_platform");
    ASSERT_GT(tsr_exe_dir(dir, sizeof dir), 0);
    // The directory keeps its trailing slash, which tsr_lib_load relies on when it appends the
    // library name.
    EXPECT_EQ(std::string(dir), std::string(TSR_TEST_BIN_DIR) + "/");
    // readlink fills all 3 bytes, leaving no room for the terminator, which counts as failure.
    EXPECT_EQ(tsr_exe_path(path, 3), -1);
}

TEST(DebugChannel, WholeLinesFromManyThreadsToAFile)
{
    std::string dir = temp_dir();
    std::string file = dir + "/debug.log";
    ASSERT_EQ(tsr_debug_set_file(file.c_str()), 0);
    // 8 threads of 400 lines give 3200 lines of about 310 bytes each.
    const int threads = 8, perThread = 400;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < perThread; ++i) {
                // Long enough that unsynchronised writes would tear.
                std::string line = "T" + std::to_string(t) + "#" + std::to_string(i) + ":" + std::string(300, 'a' + t);
                // The channel adds a line end only when the text lacks one, so both forms become
                // exactly one line.
                if (i % 2)
                    line += "\n"; // with or without its own line end: one line either way
                tsr_debug_output(line.c_str());
            }
        });
    for (auto& th : ts)
        th.join();
    // Closing the file sets the channel back to standard error before the file is read.
    ASSERT_EQ(tsr_debug_set_file(nullptr), 0);

    std::ifstream in(file);
    std::string line;
    std::set<std::string> seen;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        ASSERT_GE(line.size(), 300u) << line;
        char c = line.back();
        // A line whose last 300 characters are not all one thread's letter was interleaved with
        // another write.
        EXPECT_EQ(line.substr(line.size() - 300), std::string(300, c)) << "torn line: " << line;
        // The "T<t>#<i>" prefixes must be all distinct, so no line was lost or written twice.
        seen.insert(line.substr(0, line.find(':')));
    }
    EXPECT_EQ(count, threads * perThread);
    EXPECT_EQ(seen.size(), size_t(threads * perThread));
    unlink(file.c_str());
    rmdir(dir.c_str());
}

// Lines around the size the channel composes without the heap, with and
// without their own line end, each arrive whole and once.
TEST(DebugChannel, LinesAroundTheStackBufferArriveWhole)
{
    std::string dir = temp_dir();
    std::string file = dir + "/debug.log";
    ASSERT_EQ(tsr_debug_set_file(file.c_str()), 0);
    std::vector<std::string> sent;
    // The stack buffer holds 2048 bytes and needs length plus 2, so 2045 and 2046 fit on the stack
    // while 2047, 2048 and 5000 take the heap copy; length 0 still yields one empty line.
    for (size_t n : {size_t(0), size_t(1), size_t(2045), size_t(2046), size_t(2047), size_t(2048), size_t(5000)}) {
        for (bool end : {false, true}) {
            std::string text(n, char('a' + n % 26));
            sent.push_back(text);
            tsr_debug_output((text + (end ? "\n" : "")).c_str());
        }
    }
    ASSERT_EQ(tsr_debug_set_file(nullptr), 0);
    std::ifstream in(file);
    std::vector<std::string> got;
    for (std::string line; std::getline(in, line);)
        got.push_back(line);
    EXPECT_EQ(got, sent);
    unlink(file.c_str());
    rmdir(dir.c_str());
}

TEST(DebugChannel, SinkCapturesInProcessAndPrintfCuts)
{
    Captured cap;
    tsr_debug_set_sink(&Captured::sink, &cap);
    tsr_debug_output("MSG[TST]hello\n");
    // The sink gets each line with its trailing line end removed.
    tsr_debug_printf("%s=%d", "value", 42);
    std::string huge(10000, 'x');
    // The printf buffer is 4096 bytes, so vsnprintf keeps 4095 characters of the 10000.
    tsr_debug_printf("%s", huge.c_str());
    tsr_debug_set_sink(nullptr, nullptr);
    // With the sink removed this goes to standard error and must not reach cap.
    tsr_debug_output("not captured");
    ASSERT_EQ(cap.lines.size(), 3u);
    EXPECT_EQ(cap.lines[0], "MSG[TST]hello");
    EXPECT_EQ(cap.lines[1], "value=42");
    EXPECT_EQ(cap.lines[2].size(), 4095u);
}

TEST(ErrorBox, HandlerOrDebugChannel)
{
    Captured cap;
    tsr_debug_set_sink(&Captured::sink, &cap);
    // Without a handler the box becomes the channel line "BOX[Error] Load x failed!", and since a
    // sink is set it is also echoed to standard error.
    tsr_error_box("Error", "Load x failed!");
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_NE(cap.lines[0].find("Error"), std::string::npos);
    EXPECT_NE(cap.lines[0].find("Load x failed!"), std::string::npos);

    std::vector<std::string> shown;
    tsr_set_error_box_handler(
        [](const char* caption, const char* text, void* ctx) {
            static_cast<std::vector<std::string>*>(ctx)->push_back(std::string(caption) + "|" + text);
        },
        &shown);
    tsr_error_box("Error", "second");
    tsr_set_error_box_handler(nullptr, nullptr);
    tsr_debug_set_sink(nullptr, nullptr);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "Error|second");
    EXPECT_EQ(cap.lines.size(), 1u); // the handler took it; nothing went to the channel
}

TEST(Tick, WrapsLikeA32BitCounter)
{
    uint32_t a = tsr_tick_count();
    usleep(20000);
    uint32_t b = tsr_tick_count();
    EXPECT_GE(b - a, 15u);
    // Put the counter 60 ms before the wrap: elapsed time survives it.
    tsr_tick_set_bias(0u - tsr_tick_count() - 60u);
    uint32_t before = tsr_tick_count();
    usleep(120000);
    uint32_t after = tsr_tick_count();
    // The bias is cleared before the EXPECTs so a failure cannot leave the counter near its wrap
    // for later tests.
    tsr_tick_set_bias(0);
    EXPECT_GT(before, 0xFFFF0000u);
    EXPECT_LT(after, 0x10000u);
    EXPECT_GE(after - before, 15u);
}

TEST(Processes, ListFindAndTerminate)
{
    tsr_process_info self[4096];
    // The returned count includes processes beyond the buffer, hence the loop also stops at 4096.
    int n = tsr_process_list(self, 4096);
    ASSERT_GT(n, 0);
    bool foundSelf = false;
    for (int i = 0; i < n && i < 4096; ++i)
        if (self[i].pid == getpid()) {
            foundSelf = true;
            // The name is the base name of /proc/<pid>/exe, so it matches the test binary's file
            // name.
            EXPECT_STREQ(self[i].name, "test_platform");
        }
    EXPECT_TRUE(foundSelf);
    // Without a buffer the call only counts. Processes come and go on a busy
    // machine, so the count is checked for plausibility, not against n.
    EXPECT_GT(tsr_process_list(nullptr, 0), 0);
    // 0 means no match, kept apart from -1 for a failed listing.
    EXPECT_EQ(tsr_process_find("no-such-program-xyz"), 0);

    pid_t child = fork();
    if (child == 0) {
        // Until exec succeeds the child still runs the test binary, so its listed name is
        // "test_platform", not "sleep".
        execl("/bin/sleep", "sleep", "30", (char*)nullptr);
        _exit(127);
    }
    ASSERT_GT(child, 0);
    // Wait until exec has replaced the image (bounded).
    int found = 0;
    // At most 200 polls 10 ms apart, about two seconds, before giving up.
    for (int i = 0; i < 200 && found != child; ++i) {
        found = tsr_process_find("sleep");
        if (found != child) {
            // another sleep may exist; look for ours specifically
            tsr_process_info list[4096];
            int m = tsr_process_list(list, 4096);
            for (int j = 0; j < m && j < 4096; ++j)
                if (list[j].pid == child && strcmp(list[j].name, "sleep") == 0)
                    found = child;
        }
        if (found != child)
            usleep(10000);
    }
    EXPECT_EQ(found, child);
    // Termination is SIGKILL; waitpid then reaps the child, whose status must show that signal.
    EXPECT_EQ(tsr_process_terminate(child), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // Pids of 0 or less are refused before kill is reached, where 0 would address the whole
    // process group.
    EXPECT_EQ(tsr_process_terminate(0), -1);
}

namespace {

// Finds the one dump file in dir and returns its name and text.
bool read_dump(const std::string& dir, std::string* name, std::string* text)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return false;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // "YYYY_MM_DD_hh_mm_ss.dmp" is 19 characters plus ".dmp", 23 in all; names with a "_N"
        // suffix are longer and skipped. The caller's name must start empty.
        if (n.size() == 23 && n.substr(19) == ".dmp")
            *name = n;
    }
    closedir(d);
    if (name->empty())
        return false;
    std::ifstream in(dir + "/" + *name);
    std::stringstream ss;
    ss << in.rdbuf();
    *text = ss.str();
    return true;
}

// Volatile so the compiler cannot know the recursion never stops and cannot fold or remove it.
volatile int g_depthLimit = 1 << 30; // far beyond any thread's stack

int overflow_depth(int n)
{
    // A 512-byte volatile frame and the addition after the call keep each level on the stack, with
    // no tail call.
    volatile char pad[512];
    pad[0] = (char)n;
    if (n >= g_depthLimit)
        return pad[0];
    return overflow_depth(n + 1) + pad[0];
}

} // namespace

TEST(CrashHandler, WritesDumpWithFourLinesAndBacktrace)
{
    std::string dir = temp_dir();
    time_t before = time(nullptr);
    pid_t child = fork();
    if (child == 0) {
        // The debug file is set so the four crash lines can be checked there too, since the
        // handler writes them straight to the channel's descriptor.
        tsr_debug_set_file((dir + "/debug.log").c_str());
        if (tsr_crash_handler_install(dir.c_str()) != 0)
            _exit(3);
        volatile int* p = nullptr;
        *p = 1;
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    std::string name, text;
    ASSERT_TRUE(read_dump(dir, &name, &text)) << "no yyyy_MM_dd_hh_mm_ss.dmp in " << dir;
    // The name is the local time of the crash (taken before and after it, in
    // case an hour ends in between).
    auto hourOf = [](time_t t) {
        char buf[32];
        struct tm lt;
        localtime_r(&t, &lt);
        strftime(buf, sizeof buf, "%Y_%m_%d_%H", &lt);
        return std::string(buf);
    };
    const std::string hour = name.substr(0, 13);
    EXPECT_TRUE(hour == hourOf(before) || hour == hourOf(time(nullptr))) << name;
    // SIGSEGV is 11, printed in hex as "b"; the address is 0 because the fault was at a null
    // pointer.
    EXPECT_EQ(text.rfind("errCode: b\nerrAddr: 0\nerrFlag: ", 0), 0u) << text;
    EXPECT_NE(text.find("\nerrPara: 0\nbacktrace:\n"), std::string::npos) << text;
    std::ifstream dbg(dir + "/debug.log");
    std::stringstream ds;
    ds << dbg.rdbuf();
    EXPECT_NE(ds.str().find("errCode: b\n"), std::string::npos);
    system(("rm -rf " + dir).c_str());
}

TEST(CrashHandler, StackOverflowOnAnotherThreadIsReported)
{
    std::string dir = temp_dir();
    pid_t child = fork();
    if (child == 0) {
        if (tsr_crash_handler_install(dir.c_str()) != 0)
            _exit(3);
        std::thread t([] {
            // The alternate stack set up by install belongs to the installing thread only; without
            // its own one this thread's overflow could not run the handler.
            if (tsr_crash_handler_thread_init() != 0)
                _exit(5);
            overflow_depth(0);
        });
        t.join();
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::string name, text;
    EXPECT_TRUE(read_dump(dir, &name, &text)) << "no dump after a stack overflow on a device thread";
    EXPECT_EQ(text.rfind("errCode: b\n", 0), 0u) << text;
    system(("rm -rf " + dir).c_str());
}

// Threads that crash together leave one whole dump: the first writes it,
// the others wait for the process to end instead of ending it under the
// writer or truncating its file. Several rounds, as the race is timing-bound.
TEST(CrashHandler, ThreadsCrashingTogetherLeaveOneWholeDump)
{
    for (int threads : {2, 4, 8}) {
        for (int round = 0; round < 8; ++round) {
            std::string dir = temp_dir();
            pid_t child = fork();
            if (child == 0) {
                if (tsr_crash_handler_install(dir.c_str()) != 0)
                    _exit(3);
                std::atomic<int> ready{0};
                std::vector<std::thread> crashers;
                for (int i = 0; i < threads; ++i) {
                    crashers.emplace_back([&ready, threads, i, round] {
                        if (tsr_crash_handler_thread_init() != 0)
                            _exit(5);
                        ready.fetch_add(1);
                        // Each thread spins until all are ready, so the faults arrive as close
                        // together as possible.
                        while (ready.load() < threads) {
                        }
                        // Odd rounds spread the crashes over the time the
                        // first dump takes to write; even ones crash at once.
                        if (round % 2 == 1)
                            std::this_thread::sleep_for(std::chrono::microseconds(150 * i));
                        volatile int* p = nullptr;
                        *p = 1;
                    });
                }
                for (auto& t : crashers)
                    t.join();
                _exit(4);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
            EXPECT_EQ(WTERMSIG(status), SIGSEGV);

            std::vector<std::string> dumps;
            DIR* d = opendir(dir.c_str());
            ASSERT_NE(d, nullptr);
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..")
                    dumps.push_back(n);
            }
            closedir(d);
            // Exactly one entry: no "_N" second dump, and no debug log, since none was set in this
            // child.
            ASSERT_EQ(dumps.size(), 1u) << threads << " threads, round " << round;
            std::ifstream in(dir + "/" + dumps[0]);
            std::stringstream ss;
            ss << in.rdbuf();
            const std::string text = ss.str();
            EXPECT_EQ(text.rfind("errCode: b\nerrAddr: 0\n", 0), 0u) << text;
            const size_t bt = text.find("\nbacktrace:\n");
            ASSERT_NE(bt, std::string::npos) << text;
            // "\nbacktrace:\n" is 12 characters, so anything beyond it is at least one frame line.
            EXPECT_GT(text.size(), bt + 12) << "no frames after the backtrace head";
            system(("rm -rf " + dir).c_str());
        }
    }
}
