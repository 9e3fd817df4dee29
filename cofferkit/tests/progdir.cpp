/*
 * Helpers for test programs that must run from a private program directory. RunFromTempProgramDir
 * re-executes a copy of the running binary from a fresh temporary directory. An environment marker
 * makes the copy return instead of copying itself again. ProgramDir then reports the copy's
 * directory, and the file helpers build and inspect files there.
 */
#include "progdir.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tsr/platform.h"

namespace keytest {

namespace fs = std::filesystem;

namespace {
constexpr const char* kMarker = "COFFERKIT_TEST_PROGRAM_DIR";
}

void CopyFile(const std::string& from, const std::string& to, unsigned mode) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), mode);
}

void RunFromTempProgramDir(int argc, char** argv) {
    (void)argc;
    // The marker is set before fork, so the copy inherits it and returns here to run the tests.
    if (std::getenv(kMarker)) return;
    char tmpl[] = "/tmp/keytest-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        std::exit(2);
    }
    const std::string dir = tmpl;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string copy = dir + "/" + fs::path(self).filename().string();
    CopyFile(self, copy, 0755);
    ::setenv(kMarker, dir.c_str(), 1);
    // Flushing before fork keeps buffered output from being written by both processes.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(copy.c_str(), argv);
        std::perror("execv");
        ::_exit(127);
    }
    int status = 0;
    // waitpid is retried until it succeeds, for instance after an interruption by a signal.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (WIFEXITED(status)) std::exit(WEXITSTATUS(status));
    // A copy killed by a signal exits with 128 plus the signal number, as a shell reports it. For
    // example, SIGKILL (9) gives 137.
    std::exit(128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
}

std::string ProgramDir() {
    char buf[4096];
    int n = tsr_exe_dir(buf, sizeof(buf));
    if (n <= 0) throw std::runtime_error("no program directory");
    return std::string(buf, static_cast<std::size_t>(n));
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Exists(const std::string& path) { return fs::exists(path); }

void MakeDir(const std::string& path) { fs::create_directories(path); }

void RemoveTree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

}  // namespace keytest
