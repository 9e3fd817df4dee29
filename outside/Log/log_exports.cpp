// The six exports of libLog.so over the process-wide LogService.
#include <tsr/log.h>

#include "log_service.h"

using tsrlog::service;

// Each variadic export wraps its arguments in a va_list for the matching LogService call, which
// expands the format before taking its lock; TsrOutputLog passes a null device id, which the
// global line shows as "-".
void TsrOpenLogini(const char* config)
{
    service().open(config);
}

void TsrCloseLog(void)
{
    service().close();
}

void TsrOutputLog(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    service().line(nullptr, level, format, args);
    va_end(args);
}

void TsrDevOutputLog(const char* devId, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    service().devLine(devId, level, format, args);
    va_end(args);
}

void TsrBurnStatistic(const char* devId, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    service().statistic(devId, format, args);
    va_end(args);
}

void TsrBurnErrStatistic(uint32_t errorCode)
{
    service().errStatistic(errorCode);
}
