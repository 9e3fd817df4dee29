// Test helpers: a private temporary directory, a tsr-devsim process in it,
// control commands. Every wait is bounded.
#ifndef TSR_SIM_TESTS_SIM_HARNESS_H
#define TSR_SIM_TESTS_SIM_HARNESS_H

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "simclient.h"

// Passed to posix_spawn so the simulator inherits this process's environment.
extern char** environ;

#ifndef TSR_USB_VENDOR_ID
#error "tests need the build's TSR_USB_VENDOR_ID"
#endif

namespace simtest {

/* The vendor of our devices, and one that is not. */
constexpr uint16_t kVendor = TSR_USB_VENDOR_ID;
// XOR with 0xFFFF flips all 16 bits, so this never equals kVendor. For example, 0x1234 would
// become 0xEDCB.
constexpr uint16_t kOtherVendor = uint16_t(TSR_USB_VENDOR_ID ^ 0xFFFF);

/* "USB\VID_xxxx&PID_yyyy" */
inline std::string hardwareId(uint16_t vid, uint16_t pid, bool lower = false) {
    char b[64];
    // With lower set the whole id is lowercase. For example, vid 0x1A2B and pid 0x00C4 give
    // usb\vid_1a2b&pid_00c4.
    snprintf(b, sizeof b, lower ? "usb\\vid_%04x&pid_%04x" : "USB\\VID_%04X&PID_%04X", vid, pid);
    return b;
}

// Used as the nftw callback. remove() deletes files and empty directories; FTW_DEPTH hands over
// children before their directory, so each directory is empty by the time it is reached.
inline int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

class TempDir {
public:
    TempDir() {
        // An unset or empty TMPDIR falls back to /tmp. mkdtemp rewrites the XXXXXX in place, hence
        // the writable buffer. On failure path_ stays empty and the destructor removes nothing.
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tsrsim-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (mkdtemp(buf.data()))
            path_ = buf.data();
    }
    ~TempDir() {
        // FTW_PHYS does not follow symbolic links, so only entries inside this directory are
        // removed.
        if (!path_.empty())
            nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

/* Polls cond every 10 ms for at most timeoutMs. */
inline bool waitFor(const std::function<bool()>& cond, int timeoutMs) {
    // cond is tested once more after the deadline, so a condition that became true during the last
    // sleep still counts. A timeout of 0 still tests it once.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

class SimProcess {
public:
    /* extraArgs: e.g. {"--devices", "8"}. */
    explicit SimProcess(std::vector<std::string> extraArgs) {
        // tmp_ is declared before dir_, so it is already built here. It is also destroyed after
        // this destructor's body, so the process is killed and reaped before its directory is
        // removed.
        dir_ = tmp_.path() + "/sim";
        std::vector<std::string> args = {TSR_TOOL_BIN_DIR "/tsr-devsim", "--dir", dir_, "--exit-with-stdin"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The simulator reads its stdin until this process is gone (even by a
        // crash), then ends: no simulator outlives its test.
        int lifeline[2];
        // The write end is close-on-exec, so the child does not hold it and sees end of file when
        // this process closes it or dies. If pipe2 fails, pid_ stays -1 and ready() is false.
        if (pipe2(lifeline, O_CLOEXEC) != 0)
            return;
        lifeline_ = lifeline[1];
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, lifeline[0], 0);
        // Only stdout is silenced; stderr stays shared with the test.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent drops its copy of the read end, leaving lifeline_ as the only thing that
        // keeps the child's stdin open.
        close(lifeline[0]);
        // Ready means a connection to the socket succeeded within 5 s. Each probe connection is
        // closed at once.
        ready_ = pid_ > 0 && waitFor([this] {
                     int fd = tsr::sim::connectEndpoint(dir_);
                     if (fd < 0)
                         return false;
                     close(fd);
                     return true;
                 }, 5000);
    }
    // The process is reaped after SIGTERM so no zombie is left; the lifeline is closed afterwards.
    ~SimProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (lifeline_ >= 0)
            close(lifeline_);
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    const std::string& dir() const { return dir_; }
    // For example, device "1-1" gives "sim:<dir>/1-1", the form that parseSimPath splits.
    std::string path(const std::string& device) const { return "sim:" + dir_ + "/" + device; }
    std::string storeFile(const std::string& device, const std::string& kind, const std::string& name) const {
        // For example, ("1-1", "part", "boot") gives <dir>/store/1-1/part/boot.
        return dir_ + "/store/" + device + "/" + kind + "/" + name;
    }
    /* The final reply line ("OK ..." / "ERR ..."), "" when unreachable. */
    std::string ctl(const std::string& line, std::vector<std::string>* data = nullptr) const {
        std::string status;
        // An unreachable simulator yields "". That matches neither "OK" nor an "ERR" prefix, so
        // both kinds of check fail.
        if (!tsr::sim::command(dir_, line, data, &status, 5000))
            return "";
        return status;
    }
    bool present(const std::string& device) const {
        std::vector<tsr::sim::SimDevice> list;
        // A failed list counts as the device being absent.
        if (!tsr::sim::listDevices(dir_, &list, 5000))
            return false;
        for (auto& d : list)
            if (d.name == device)
                return true;
        return false;
    }

private:
    TempDir tmp_;
    std::string dir_;
    pid_t pid_ = -1;
    int lifeline_ = -1;
    bool ready_ = false;
};

// "<missing>" is a sentinel for a file that cannot be opened. A file holding exactly those bytes
// would look the same.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/* Compares a file with the expected bytes without printing megabytes. */
inline ::testing::AssertionResult fileHolds(const std::string& path, const std::vector<uint8_t>& want) {
    std::string got = readFile(path);
    if (got == std::string(want.begin(), want.end()))
        return ::testing::AssertionSuccess();
    if (got == "<missing>")
        return ::testing::AssertionFailure() << path << " is missing";
    // i ends at the first differing byte, or at the shorter length when one content is a prefix of
    // the other.
    size_t i = 0;
    while (i < got.size() && i < want.size() && uint8_t(got[i]) == want[i])
        ++i;
    return ::testing::AssertionFailure() << path << ": " << got.size() << " bytes, expected " << want.size()
                                         << ", first difference at " << i;
}

// This is a deterministic xorshift generator: the same n and seed always give the same bytes. Each
// byte is the low 8 bits of the state. The +1 gives seed 0 a starting state of 1 rather than 0,
// which xorshift would never leave.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = uint8_t(x);
    }
    return v;
}

} // namespace simtest

#endif
