// POSIX/Linux backend of the platform layer.
#include "platform_os.h"

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

void copy_err(char* err, size_t errSize, const char* text)
{
    if (err && errSize) {
        snprintf(err, errSize, "%s", text ? text : "unknown error");
    }
}

void* posix_lib_open(const char* path, char* err, size_t errSize, uint32_t* code)
{
    dlerror();
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        copy_err(err, errSize, dlerror());
        // dlopen does not set errno reliably; tell "not there" from "not loadable".
        struct stat st;
        *code = stat(path, &st) == 0 ? ENOEXEC : ENOENT;
    }
    return h;
}

void* posix_lib_open_system(const char* name, char* err, size_t errSize, uint32_t* code)
{
    dlerror();
    void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        copy_err(err, errSize, dlerror());
        *code = ENOENT;
    }
    return h;
}

void* posix_lib_symbol(void* lib, const char* symbol)
{
    return dlsym(lib, symbol);
}

int posix_lib_close(void* lib)
{
    return dlclose(lib) == 0 ? 0 : -1;
}

int posix_module_path(const void* addr, char* buf, size_t size)
{
    Dl_info info;
    if (!dladdr(addr, &info) || !info.dli_fname || !info.dli_fname[0])
        return -1;
    // The main program reports the name it was started with; resolve it.
    char resolved[4096];
    const char* path = info.dli_fname;
    if (realpath(path, resolved))
        path = resolved;
    size_t n = strlen(path);
    if (n + 1 > size)
        return -1;
    memcpy(buf, path, n + 1);
    return (int)n;
}

int posix_exe_path(char* buf, size_t size)
{
    if (size == 0)
        return -1;
    ssize_t n = readlink("/proc/self/exe", buf, size);
    if (n < 0 || (size_t)n >= size)
        return -1;
    buf[n] = '\0';
    return (int)n;
}

int posix_file_exists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

uint32_t posix_get_last_error(void)
{
    return (uint32_t)errno;
}
void posix_set_last_error(uint32_t value)
{
    errno = (int)value;
}

void posix_write_stderr(const char* data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(STDERR_FILENO, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        len -= (size_t)n;
    }
}

int posix_file_append(const char* path)
{
    return open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

int posix_file_create_new(const char* path, int* exists)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    *exists = fd < 0 && errno == EEXIST;
    return fd;
}

long posix_fd_write(int fd, const void* data, size_t len)
{
    return (long)write(fd, data, len);
}

void posix_fd_close(int fd)
{
    close(fd);
}

int64_t posix_wall_seconds(void)
{
    return (int64_t)time(nullptr);
}

int64_t posix_utc_offset_seconds(void)
{
    time_t now = time(nullptr);
    struct tm local;
    return localtime_r(&now, &local) ? (int64_t)local.tm_gmtoff : 0;
}

uint64_t posix_monotonic_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

int posix_process_list(tsr_process_info* out, int max)
{
    DIR* d = opendir("/proc");
    if (!d)
        return -1;
    int found = 0;
    while (struct dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (!end || *end != '\0' || pid <= 0)
            continue;
        // The executable's file name; kernel threads and gone processes have none.
        char link[64], exe[4096];
        snprintf(link, sizeof link, "/proc/%ld/exe", pid);
        ssize_t n = readlink(link, exe, sizeof exe - 1);
        const char* name = nullptr;
        char comm[256];
        if (n > 0) {
            exe[n] = '\0';
            // A replaced binary reads "path (deleted)"; keep the path.
            char* del = strstr(exe, " (deleted)");
            if (del && del[10] == '\0')
                *del = '\0';
            const char* slash = strrchr(exe, '/');
            name = slash ? slash + 1 : exe;
        } else {
            // No access to exe (another user's process): fall back to comm.
            snprintf(link, sizeof link, "/proc/%ld/comm", pid);
            FILE* f = fopen(link, "r");
            if (!f)
                continue;
            if (!fgets(comm, sizeof comm, f)) {
                fclose(f);
                continue;
            }
            fclose(f);
            comm[strcspn(comm, "\n")] = '\0';
            name = comm;
        }
        if (found < max && out) {
            out[found].pid = (int32_t)pid;
            size_t len = strnlen(name, sizeof out[found].name - 1);
            memcpy(out[found].name, name, len);
            out[found].name[len] = '\0';
        }
        ++found;
    }
    closedir(d);
    return found;
}

int posix_process_terminate(int32_t pid)
{
    if (pid <= 0)
        return -1;
    return kill(pid, SIGKILL) == 0 ? 0 : -1;
}

int (*g_report)(uint64_t, uint64_t, uint64_t, uint64_t) = nullptr;
const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The thread that writes the dump (0: none yet). Threads that crash while it
// writes must neither end the process under it (by finding the default
// action restored) nor write a dump of their own over it: they wait for the
// process to end.
std::atomic<pid_t> g_crashOwner{0};

void on_fatal(int sig, siginfo_t* info, void*)
{
    const pid_t self = (pid_t)syscall(SYS_gettid);
    pid_t expected = 0;
    if (!g_crashOwner.compare_exchange_strong(expected, self)) {
        if (expected == self) {
            // A fault inside the report itself: end with what is written.
            signal(sig, SIG_DFL);
            raise(sig);
            return;
        }
        // Another thread is writing the dump; it ends the process when done.
        for (;;) {
            struct timespec t = {1, 0};
            nanosleep(&t, nullptr);
        }
    }
    if (g_report) {
        int fd = g_report((uint64_t)sig, (uint64_t)(uintptr_t)(info ? info->si_addr : nullptr),
                          (uint64_t)(info ? (uint32_t)info->si_code : 0u), 0);
        if (fd >= 0) {
            void* frames[64];
            int n = backtrace(frames, 64);
            static const char head[] = "backtrace:\n";
            if (write(fd, head, sizeof head - 1) < 0) {
                // nothing more can be done while crashing
            }
            backtrace_symbols_fd(frames, n, fd);
            fsync(fd);
            close(fd);
        }
    }
    for (int s : kFatalSignals)
        signal(s, SIG_DFL);
    raise(sig);
    // A signal that was blocked at the fault (raise() cannot deliver it
    // while this handler runs with it masked) still ends the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Each thread needs a signal stack of its own, or a stack overflow on it ends
// the process without a report. Freed when the thread ends.
struct ThreadAltStack {
    void* mem = nullptr;
    ~ThreadAltStack()
    {
        if (!mem)
            return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        free(mem);
    }
};

int posix_crash_thread_init(void)
{
    static thread_local ThreadAltStack holder;
    stack_t cur{};
    if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE))
        return 0; // this thread has one already
    const size_t size = 64 * 1024;
    holder.mem = malloc(size);
    if (!holder.mem)
        return -1;
    stack_t ss{};
    ss.ss_sp = holder.mem;
    ss.ss_size = size;
    if (sigaltstack(&ss, nullptr) != 0) {
        free(holder.mem);
        holder.mem = nullptr;
        return -1;
    }
    return 0;
}

int posix_crash_install(int (*report)(uint64_t, uint64_t, uint64_t, uint64_t))
{
    g_report = report;
    // Load libgcc's unwinder now: backtrace() may allocate on first use, which
    // is not safe inside a signal handler.
    void* warm[2];
    backtrace(warm, 2);
    // An alternate stack, so that a stack overflow can still be reported.
    static char altstack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = altstack;
    ss.ss_size = sizeof altstack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa { };
    sa.sa_sigaction = on_fatal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : kFatalSignals)
        if (sigaction(s, &sa, nullptr) != 0)
            return -1;
    return 0;
}

} // namespace

const struct tsr_os_backend tsr_os_backend_instance = {
    .name = "posix",
    .lib_open = posix_lib_open,
    .lib_symbol = posix_lib_symbol,
    .lib_close = posix_lib_close,
    .lib_open_system = posix_lib_open_system,
    .module_path = posix_module_path,
    .exe_path = posix_exe_path,
    .file_exists = posix_file_exists,
    .get_last_error = posix_get_last_error,
    .set_last_error = posix_set_last_error,
    .write_stderr = posix_write_stderr,
    .file_append = posix_file_append,
    .file_create_new = posix_file_create_new,
    .fd_write = posix_fd_write,
    .fd_close = posix_fd_close,
    .wall_seconds = posix_wall_seconds,
    .utc_offset_seconds = posix_utc_offset_seconds,
    .monotonic_ms = posix_monotonic_ms,
    .process_list = posix_process_list,
    .process_terminate = posix_process_terminate,
    .crash_install = posix_crash_install,
    .crash_thread_init = posix_crash_thread_init,
};
