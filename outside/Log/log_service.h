// Inside libLog.so: one LogService per process behind the six exports.
#ifndef TSR_LOG_SERVICE_H
#define TSR_LOG_SERVICE_H

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace tsrlog {

// Real time now; replaceable so that tests can cross an hour.
using Clock = std::function<timespec()>;

class LogService
{
public:
    LogService();
    ~LogService();

    void open(const char* config);
    void close();
    void line(const char* devId, int level, const char* format, va_list args);
    void devLine(const char* devId, int level, const char* format, va_list args);
    void statistic(const char* devId, const char* format, va_list args);
    void errStatistic(uint32_t code);

    void setClock(Clock clock);
    // The Log directory in use (empty until the service opened itself).
    std::string directory();

private:
    // One file kept open while lines go to the same path.
    struct Sink
    {
        std::string path;
        int fd = -1;
    };

    void ensureOpenLocked();
    void writeLocked(Sink& sink, const std::string& path, const std::string& text);
    std::string stampLocked(const struct tm& t, long ms) const;
    void loadErrCountsLocked();
    void saveErrCountsLocked();
    static void closeSink(Sink& sink);

    std::mutex m_lock;
    bool m_open = false;
    std::string m_dir;   // .../Log
    Clock m_clock;
    Sink m_global;
    Sink m_device;
    Sink m_stats;
    std::string m_failedPath;  // last file that could not be opened
    bool m_errLoaded = false;
    std::map<uint32_t, uint64_t> m_errCounts;
};

LogService& service();

// The text of a call: format expanded with args, except that a format holding
// a "%n" conversion is taken literally (it would write to memory).
std::string expand(const char* format, va_list args);
bool hasWritingConversion(const char* format);

}

#endif
