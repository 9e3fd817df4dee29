// The OS-independent half of the platform layer: name mapping and search
// order, the debug channel, error boxes, the tick counter and the crash
// report. The OS is reached only through the backend table.
#include "platform_os.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

const tsr_os_backend* const os = &tsr_os_backend_instance;

thread_local char t_lib_error[512];

std::mutex g_dir_mutex;
// Held by a module across setting the directory and loading from it.
std::recursive_mutex g_dir_user_mutex;
std::string g_dll_dir;

// The debug channel. One mutex serialises composition and the single write of
// each line, so lines of different threads never interleave.
std::mutex g_debug_mutex;
std::atomic<int> g_debug_fd{-1}; // -1: standard error
tsr_debug_sink_fn g_debug_sink = nullptr;
void* g_debug_sink_ctx = nullptr;

std::mutex g_box_mutex;
tsr_error_box_fn g_box_fn = nullptr;
void* g_box_ctx = nullptr;

std::atomic<uint32_t> g_tick_bias{0};

char g_dump_dir[1024];
long g_utc_offset = 0; // seconds east of UTC when the crash handler was installed

bool ends_with_dll(const char* s, size_t n)
{
    if (n < 4)
        return false;
    const char* e = s + n - 4;
    return e[0] == '.' && (e[1] | 0x20) == 'd' && (e[2] | 0x20) == 'l' && (e[3] | 0x20) == 'l';
}

void set_lib_error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t_lib_error, sizeof t_lib_error, fmt, ap);
    va_end(ap);
}

// Composes the line in a stack buffer when it fits: the channel is what a
// process short of memory still reports through, so the usual line must not
// need the heap. Longer lines take a heap copy.
void write_line_locked(const char* text, size_t len)
{
    char stackLine[2048];
    std::string heapLine;
    const size_t room = len + 2; // a line end and the terminator
    char* line = stackLine;
    if (room > sizeof stackLine) {
        heapLine.resize(room);
        line = &heapLine[0];
    }
    memcpy(line, text, len);
    if (g_debug_sink) {
        // The sink gets the line without its end, as one string.
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
            --len;
        line[len] = '\0';
        g_debug_sink(line, g_debug_sink_ctx);
        return;
    }
    if (len == 0 || line[len - 1] != '\n')
        line[len++] = '\n';
    if (g_debug_fd < 0) {
        os->write_stderr(line, len);
        return;
    }
    const char* p = line;
    size_t left = len;
    while (left > 0) {
        const long n = os->fd_write(g_debug_fd, p, left);
        if (n <= 0)
            break;
        p += n;
        left -= (size_t)n;
    }
}

// Seconds since 1970 to the proleptic Gregorian calendar (days-to-civil).
void civil_time(int64_t t, int* year, int* month, int* day, int* hour, int* minute, int* second)
{
    int64_t days = t / 86400, rem = t % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    *hour = (int)(rem / 3600);
    *minute = (int)(rem % 3600 / 60);
    *second = (int)(rem % 60);
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *day = (int)(doy - (153 * mp + 2) / 5 + 1);
    *month = (int)(mp < 10 ? mp + 3 : mp - 9);
    *year = (int)(yoe + era * 400 + (*month <= 2));
}

// Runs inside a signal handler: no allocation, no locks, only the backend's
// signal-safe file calls.
int crash_report(uint64_t code, uint64_t addr, uint64_t flags, uint64_t params)
{
    char lines[4][64];
    snprintf(lines[0], sizeof lines[0], "errCode: %llx\n", (unsigned long long)code);
    snprintf(lines[1], sizeof lines[1], "errAddr: %llx\n", (unsigned long long)addr);
    snprintf(lines[2], sizeof lines[2], "errFlag: %llx\n", (unsigned long long)flags);
    snprintf(lines[3], sizeof lines[3], "errPara: %llx\n", (unsigned long long)params);
    // The crashing thread may hold the channel's lock, so the lines bypass it
    // (and any in-process sink) and go straight to the channel's file.
    const int debugFd = g_debug_fd;
    for (auto& l : lines) {
        if (debugFd >= 0) {
            if (os->fd_write(debugFd, l, strlen(l)) < 0) {
                // nothing more can be done while crashing
            }
        } else {
            os->write_stderr(l, strlen(l));
        }
    }

    // Local time from the offset taken at installation, by plain arithmetic:
    // localtime_r may allocate and gmtime_r takes the C library's time-zone
    // lock, and the crash may have happened while that lock was held.
    int year, month, day, hour, minute, second;
    civil_time(os->wall_seconds() + g_utc_offset, &year, &month, &day, &hour, &minute, &second);
    // A dump already there (another process crashed in the same second) is
    // never truncated: this one takes the next free name "..._N.dmp".
    char path[1200];
    int fd = -1;
    for (int n = 0; n < 100 && fd < 0; ++n) {
        char suffix[8] = "";
        if (n > 0)
            snprintf(suffix, sizeof suffix, "_%d", n);
        snprintf(path, sizeof path, "%s%s%04d_%02d_%02d_%02d_%02d_%02d%s.dmp", g_dump_dir, g_dump_dir[0] ? "/" : "",
                 year, month, day, hour, minute, second, suffix);
        int exists = 0;
        fd = os->file_create_new(path, &exists);
        if (fd < 0 && !exists)
            return -1;
    }
    if (fd < 0)
        return -1;
    for (auto& l : lines)
        if (os->fd_write(fd, l, strlen(l)) < 0)
            break;
    return fd;
}

} // namespace

extern "C" {

int tsr_lib_map_name(const char* name, char* out, size_t outSize)
{
    if (!name || !out)
        return -1;
    size_t n = strlen(name);
    std::string mapped;
    if (ends_with_dll(name, n)) {
        const char* slash = strrchr(name, '/');
        size_t dirLen = slash ? (size_t)(slash - name) + 1 : 0;
        mapped.assign(name, dirLen);
        // A library whose name already starts with "lib" keeps it: "libtsrfastboot.dll".
        if (strncmp(name + dirLen, "lib", 3) != 0)
            mapped += "lib";
        mapped.append(name + dirLen, n - dirLen - 4);
        mapped += ".so";
    } else {
        mapped.assign(name, n);
    }
    if (mapped.size() + 1 > outSize)
        return -1;
    memcpy(out, mapped.c_str(), mapped.size() + 1);
    return (int)mapped.size();
}

void* tsr_lib_load(const char* name)
{
    t_lib_error[0] = '\0';
    if (!name || !name[0]) {
        set_lib_error("empty library name");
        os->set_last_error(22 /* EINVAL */);
        return nullptr;
    }
    char mapped[4096];
    if (tsr_lib_map_name(name, mapped, sizeof mapped) < 0) {
        set_lib_error("library name too long");
        os->set_last_error(36 /* ENAMETOOLONG */);
        return nullptr;
    }
    uint32_t code = 0;
    void* h = nullptr;
    if (strchr(mapped, '/')) {
        // A path names exactly one file; no search.
        h = os->lib_open(mapped, t_lib_error, sizeof t_lib_error, &code);
    } else {
        // Executable's directory first, then the search directory, then the system.
        std::vector<std::string> candidates;
        char dir[4096];
        if (tsr_exe_dir(dir, sizeof dir) > 0)
            candidates.push_back(std::string(dir) + mapped);
        {
            std::lock_guard<std::mutex> lk(g_dir_mutex);
            if (!g_dll_dir.empty())
                candidates.push_back(g_dll_dir + "/" + mapped);
        }
        bool tried = false;
        for (const auto& c : candidates) {
            if (os->file_exists(c.c_str())) {
                h = os->lib_open(c.c_str(), t_lib_error, sizeof t_lib_error, &code);
                tried = true;
                break;
            }
        }
        if (!tried)
            h = os->lib_open_system(mapped, t_lib_error, sizeof t_lib_error, &code);
    }
    if (!h)
        os->set_last_error(code);
    return h;
}

void* tsr_lib_symbol(void* lib, const char* symbol)
{
    if (!lib || !symbol)
        return nullptr;
    return os->lib_symbol(lib, symbol);
}

int tsr_lib_free(void* lib)
{
    return lib ? os->lib_close(lib) : -1;
}

const char* tsr_lib_error(void)
{
    return t_lib_error;
}

int tsr_lib_set_directory(const char* dir)
{
    std::lock_guard<std::mutex> lk(g_dir_mutex);
    g_dll_dir = dir ? dir : "";
    while (g_dll_dir.size() > 1 && g_dll_dir.back() == '/')
        g_dll_dir.pop_back();
    return 0;
}

void tsr_lib_directory_lock(void)
{
    g_dir_user_mutex.lock();
}

void tsr_lib_directory_unlock(void)
{
    g_dir_user_mutex.unlock();
}

int tsr_lib_get_directory(char* buf, size_t size)
{
    std::lock_guard<std::mutex> lk(g_dir_mutex);
    if (!buf || g_dll_dir.size() + 1 > size)
        return -1;
    memcpy(buf, g_dll_dir.c_str(), g_dll_dir.size() + 1);
    return (int)g_dll_dir.size();
}

int tsr_module_path(const void* addr, char* buf, size_t size)
{
    if (!buf || !size)
        return -1;
    return os->module_path(addr, buf, size);
}

int tsr_exe_path(char* buf, size_t size)
{
    if (!buf)
        return -1;
    return os->exe_path(buf, size);
}

int tsr_exe_dir(char* buf, size_t size)
{
    char path[4096];
    int n = tsr_exe_path(path, sizeof path);
    if (n < 0)
        return -1;
    char* slash = strrchr(path, '/');
    if (!slash)
        return -1;
    size_t len = (size_t)(slash - path) + 1;
    if (!buf || len + 1 > size)
        return -1;
    memcpy(buf, path, len);
    buf[len] = '\0';
    return (int)len;
}

uint32_t tsr_last_error(void)
{
    return os->get_last_error();
}
void tsr_set_last_error(uint32_t value)
{
    os->set_last_error(value);
}

void tsr_debug_output(const char* text)
{
    if (!text)
        return;
    std::lock_guard<std::mutex> lk(g_debug_mutex);
    try {
        write_line_locked(text, strlen(text));
    } catch (...) {
        // Out of memory for a very long line, or a sink that threw: the line
        // is lost, and nothing crosses into the caller.
    }
}

void tsr_debug_printf(const char* fmt, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    tsr_debug_output(buf);
}

int tsr_debug_set_file(const char* path)
{
    int fd = -1;
    if (path) {
        fd = os->file_append(path);
        if (fd < 0)
            return -1;
    }
    std::lock_guard<std::mutex> lk(g_debug_mutex);
    if (g_debug_fd >= 0)
        os->fd_close(g_debug_fd);
    g_debug_fd = fd;
    return 0;
}

void tsr_debug_set_sink(tsr_debug_sink_fn fn, void* ctx)
{
    std::lock_guard<std::mutex> lk(g_debug_mutex);
    g_debug_sink = fn;
    g_debug_sink_ctx = ctx;
}

void tsr_set_error_box_handler(tsr_error_box_fn fn, void* ctx)
{
    std::lock_guard<std::mutex> lk(g_box_mutex);
    g_box_fn = fn;
    g_box_ctx = ctx;
}

void tsr_error_box(const char* caption, const char* text)
{
    tsr_error_box_fn fn;
    void* ctx;
    {
        std::lock_guard<std::mutex> lk(g_box_mutex);
        fn = g_box_fn;
        ctx = g_box_ctx;
    }
    if (!caption)
        caption = "";
    if (!text)
        text = "";
    if (fn) {
        fn(caption, text, ctx);
        return;
    }
    char line[1024];
    snprintf(line, sizeof line, "BOX[%s] %s", caption, text);
    bool toStderr;
    {
        std::lock_guard<std::mutex> lk(g_debug_mutex);
        toStderr = g_debug_fd >= 0 || g_debug_sink;
        write_line_locked(line, strlen(line));
    }
    // Make sure an operator at a console sees it even when the channel goes elsewhere.
    if (toStderr) {
        os->write_stderr(line, strlen(line));
        os->write_stderr("\n", 1);
    }
}

uint32_t tsr_tick_count(void)
{
    return (uint32_t)(os->monotonic_ms() + g_tick_bias.load());
}

void tsr_tick_set_bias(uint32_t bias)
{
    g_tick_bias.store(bias);
}

int tsr_process_list(tsr_process_info* out, int max)
{
    if (!os->process_list || max < 0)
        return -1;
    return os->process_list(out, max);
}

int tsr_process_find(const char* name)
{
    if (!name || !os->process_list)
        return -1;
    std::vector<tsr_process_info> list(512);
    int n = os->process_list(list.data(), (int)list.size());
    if (n > (int)list.size()) {
        list.resize((size_t)n + 64);
        n = os->process_list(list.data(), (int)list.size());
    }
    if (n < 0)
        return -1;
    for (int i = 0; i < n && i < (int)list.size(); ++i)
        if (strcmp(list[(size_t)i].name, name) == 0)
            return list[(size_t)i].pid;
    return 0;
}

int tsr_process_terminate(int32_t pid)
{
    if (!os->process_terminate)
        return -1;
    return os->process_terminate(pid);
}

int tsr_crash_handler_thread_init(void)
{
    return os->crash_thread_init ? os->crash_thread_init() : -1;
}

int tsr_crash_handler_install(const char* dumpDir)
{
    if (!os->crash_install)
        return -1;
    snprintf(g_dump_dir, sizeof g_dump_dir, "%s", dumpDir ? dumpDir : "");
    g_utc_offset = os->utc_offset_seconds();
    size_t n = strlen(g_dump_dir);
    while (n > 1 && g_dump_dir[n - 1] == '/')
        g_dump_dir[--n] = '\0';
    return os->crash_install(crash_report);
}

} // extern "C"
