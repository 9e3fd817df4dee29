/*
 * Writes log lines to three append-only files and keeps error-code counts, all guarded by one
 * mutex in a single LogService. Each line call expands its format outside the lock, then under it
 * settles the directory, reads the clock, builds a dated path and hands the text to writeLocked.
 * writeLocked reopens a sink only when the path changes, so day and hour rollovers happen as lines
 * arrive. Error counts are read once per open and rewritten whole through a temporary file and a
 * rename. open and close reset the sinks; service() hands out one instance that is never
 * destroyed.
 */
#include "log_service.h"

#include <tsr/platform.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tsrlog {

namespace {

timespec realNow()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

// mkdir -p; failures show up when the file is opened.
void makeDirs(const std::string& path)
{
    // pos starts at 1 so a leading '/' is never created on its own: "/tmp/x/Log" makes "/tmp",
    // then "/tmp/x", then "/tmp/x/Log", stopping at the first failure other than EEXIST.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            const std::string part = path.substr(0, pos);
            if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
                return;
        }
    }
}

std::string dirOf(const std::string& file)
{
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

void writeAll(int fd, const std::string& s)
{
    const char* p = s.data();
    size_t left = s.size();
    // Short writes resume where they stopped and EINTR retries; a zero or failed write drops the
    // rest of the line.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string levelName(int level)
{
    switch (level) {
    case 0: return "INFO";
    case 1: return "WARN";
    case 2: return "ERROR";
    // Level 7 prints as "L7".
    default: return "L" + std::to_string(level);
    }
}

}

// Detects "%n" after any flags, width, position or length, e.g. "%5$n" or "%hhn", while "%%n" is a
// literal percent followed by 'n'. The break on a trailing '%' keeps the outer ++p from stepping
// past the terminator.
bool hasWritingConversion(const char* format)
{
    for (const char* p = format; *p; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        // flags, width, precision, argument position and length modifiers
        while (*p && std::strchr("0123456789$#-+ '.*hlLqjztI", *p))
            ++p;
        if (*p == 'n')
            return true;
        if (!*p)
            break;
    }
    return false;
}

std::string expand(const char* format, va_list args)
{
    if (!format)
        return std::string();
    // Such a format is logged verbatim, so no argument is read.
    if (hasWritingConversion(format))
        return format;
    // The first pass runs on a copy because vsnprintf consumes the va_list; a 700-character result
    // then allocates 701 bytes and formats again from the untouched args. A formatting error logs
    // the raw format.
    char small[512];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return format;
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, args);
    return std::string(big.data(), static_cast<size_t>(n));
}

LogService::LogService() : m_clock(realNow) {}

LogService::~LogService()
{
    close();
}

void LogService::setClock(Clock clock)
{
    std::lock_guard<std::mutex> g(m_lock);
    // A null clock restores the real-time clock.
    m_clock = clock ? std::move(clock) : Clock(realNow);
}

std::string LogService::directory()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_dir;
}

// The error counts are dropped so the next statistic rereads them from the new directory.
void LogService::open(const char* config)
{
    std::lock_guard<std::mutex> g(m_lock);
    closeSink(m_global);
    closeSink(m_device);
    closeSink(m_stats);
    m_errLoaded = false;
    m_errCounts.clear();
    std::string base;
    // Only a non-empty "dir=" value is taken; anything else leaves the base to come from
    // tsr_exe_dir's result, with "." as the other case.
    if (config && std::strncmp(config, "dir=", 4) == 0 && config[4])
        base = config + 4;
    if (base.empty()) {
        char exeDir[4096];
        if (tsr_exe_dir(exeDir, sizeof exeDir) == 0)
            base = exeDir;
        else
            base = ".";
    }
    m_dir = base + "/Log";
    m_open = true;
}

void LogService::close()
{
    std::lock_guard<std::mutex> g(m_lock);
    closeSink(m_global);
    closeSink(m_device);
    closeSink(m_stats);
    m_open = false;
}

void LogService::closeSink(Sink& sink)
{
    if (sink.fd >= 0)
        ::close(sink.fd);
    // Clearing the path makes the next write reopen the file.
    sink.fd = -1;
    sink.path.clear();
}

// m_dir survives close, so lines after TsrCloseLog land in the directory last used.
void LogService::ensureOpenLocked()
{
    if (m_open)
        return;
    // Lines before TsrOpenLogini go beside the program; after TsrCloseLog to
    // the directory that was open.
    if (m_dir.empty()) {
        char exeDir[4096];
        m_dir = std::string(tsr_exe_dir(exeDir, sizeof exeDir) == 0 ? exeDir : ".") + "/Log";
    }
    m_open = true;
}

void LogService::writeLocked(Sink& sink, const std::string& path, const std::string& text)
{
    // Paths embed the day and, for device lines, the hour, so a path change is how files roll
    // over, e.g. from "MM.dd-10.txt" to "MM.dd-11.txt".
    if (sink.path != path) {
        closeSink(sink);
        makeDirs(dirOf(path));
        sink.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (sink.fd < 0) {
            // This line is lost and the next call tries again; say so once
            // per file rather than once per line.
            if (m_failedPath != path) {
                // m_failedPath is never cleared, so a path that failed once is not reported again.
                m_failedPath = path;
                tsr_debug_printf("Log: cannot write %s: %s", path.c_str(), std::strerror(errno));
            }
            return;
        }
        sink.path = path;
    }
    // One write per line straight into the kernel: a crash of the process
    // after the call returns loses nothing.
    writeAll(sink.fd, text);
}

std::string LogService::stampLocked(const struct tm& t, long ms) const
{
    char buf[40];
    // Milliseconds are zero-padded, 42 becoming ".042".
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms);
    return buf;
}

namespace {

struct Now
{
    struct tm t {};
    long ms = 0;
};

Now split(timespec ts)
{
    Now n;
    localtime_r(&ts.tv_sec, &n.t);
    // Nanoseconds truncate to milliseconds: 999999999 gives 999.
    n.ms = ts.tv_nsec / 1000000;
    return n;
}

std::string dayDir(const struct tm& t)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d.%02d.%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return buf;
}

std::string body(std::string text)
{
    // Trailing CR and LF are replaced by one '\n', so "done\r\n" becomes "done\n" and an empty
    // text still makes a line.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text + "\n";
}

}

void LogService::line(const char* devId, int level, const char* format, va_list args)
{
    // Formatting happens before the lock, so slow expansion never holds other threads back.
    const std::string text = expand(format, args);
    std::lock_guard<std::mutex> g(m_lock);
    ensureOpenLocked();
    const Now now = split(m_clock());
    const std::string path = m_dir + "/" + dayDir(now.t) + "/Global.txt";
    writeLocked(m_global, path,
                stampLocked(now.t, now.ms) + " [" + levelName(level) + "] [" + (devId ? devId : "-")
                    + "] " + body(text));
}

void LogService::devLine(const char* devId, int level, const char* format, va_list args)
{
    const std::string text = expand(format, args);
    std::lock_guard<std::mutex> g(m_lock);
    ensureOpenLocked();
    const Now now = split(m_clock());
    char file[32];
    std::snprintf(file, sizeof file, "%02d.%02d-%02d.txt", now.t.tm_mon + 1, now.t.tm_mday, now.t.tm_hour);
    const std::string path = m_dir + "/" + dayDir(now.t) + "/" + file;
    writeLocked(m_device, path,
                stampLocked(now.t, now.ms) + " [" + levelName(level) + "] [" + (devId ? devId : "-")
                    + "] " + body(text));
}

void LogService::statistic(const char* devId, const char* format, va_list args)
{
    const std::string text = expand(format, args);
    std::lock_guard<std::mutex> g(m_lock);
    ensureOpenLocked();
    const Now now = split(m_clock());
    // Statistic lines carry no level field.
    const std::string path = m_dir + "/Statistic/" + dayDir(now.t) + ".txt";
    writeLocked(m_stats, path,
                stampLocked(now.t, now.ms) + " [" + (devId ? devId : "-") + "] " + body(text));
}

void LogService::loadErrCountsLocked()
{
    if (m_errLoaded)
        return;
    m_errLoaded = true;
    m_errCounts.clear();
    // The file holds "0x<code> <count>" pairs; reading stops at the first malformed pair,
    // duplicate codes are summed, and a missing file leaves the counts empty.
    FILE* f = std::fopen((m_dir + "/Statistic/ErrorCodes.txt").c_str(), "r");
    if (!f)
        return;
    unsigned code = 0;
    unsigned long long count = 0;
    while (std::fscanf(f, " 0x%x %llu", &code, &count) == 2)
        m_errCounts[code] += count;
    std::fclose(f);
}

void LogService::saveErrCountsLocked()
{
    const std::string dir = m_dir + "/Statistic";
    makeDirs(dir);
    const std::string tmp = dir + "/ErrorCodes.txt.tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // When the temporary file cannot be created, the new count stays in memory only.
    if (fd < 0)
        return;
    std::string all;
    for (const auto& c : m_errCounts) {
        char buf[48];
        // Code 0x1F with one report is written "0x0000001F 1".
        std::snprintf(buf, sizeof buf, "0x%08X %llu\n", c.first, static_cast<unsigned long long>(c.second));
        all += buf;
    }
    writeAll(fd, all);
    ::close(fd);
    // A crash while writing leaves the previous counts, never half a file.
    std::rename(tmp.c_str(), (dir + "/ErrorCodes.txt").c_str());
}

// Every report rewrites the whole file, so its cost grows with the number of distinct codes.
void LogService::errStatistic(uint32_t code)
{
    std::lock_guard<std::mutex> g(m_lock);
    ensureOpenLocked();
    loadErrCountsLocked();
    ++m_errCounts[code];
    saveErrCountsLocked();
}

LogService& service()
{
    // Never destroyed: device threads may still log while the process exits.
    static LogService* s = new LogService;
    return *s;
}

}
