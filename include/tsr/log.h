/* The station log service, libLog.so.
 *
 * Three kinds of output, all under <program dir>/Log/ (docs/logs.md):
 * - the global log (TsrOutputLog),
 * - per-device lines (TsrDevOutputLog), in yyyy.MM.dd/MM.dd-hh.txt of the hour
 *   in which each line was written,
 * - burn statistics (TsrBurnStatistic, TsrBurnErrStatistic).
 *
 * Every call may come from any thread; calls are serialised inside the
 * library and every line is flushed to the file before the call returns, so a
 * crash of the process loses no line that was logged. Nothing is returned and
 * no call fails in a way the caller sees: a file that cannot be written costs
 * that line only.
 *
 * The format is expanded like printf. A text that did not come from the
 * caller's own code (a flow's message, a device's text) must be passed as the
 * argument of "%s", never as the format: "%n" or "%s" inside it would be
 * expanded. Levels: 0 information, 2 error (other values are written as
 * numbers). Device ids are texts such as "Hub1-4"; NULL is written as "-". */
#ifndef TSR_LOG_H
#define TSR_LOG_H

#include <stdint.h>

#include "export.h"

#if defined(__GNUC__)
#define TSR_LOG_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define TSR_LOG_PRINTF(fmt, args)
#endif

TSR_BEGIN_C
/* Opens the log service. config: empty or NULL for the defaults; otherwise
 * "dir=<path>" puts the Log directory under <path> instead of the program's
 * directory. Lines logged before this call still reach their files (beside
 * the program); lines logged after TsrCloseLog reopen the files in the
 * directory last used. */
TSR_EXPORT void TsrOpenLogini(const char* config);
/* Closes the open files; a later call opens them again. */
TSR_EXPORT void TsrCloseLog(void);
TSR_EXPORT void TsrOutputLog(int level, const char* format, ...) TSR_LOG_PRINTF(2, 3);
TSR_EXPORT void TsrDevOutputLog(const char* devId, int level, const char* format, ...) TSR_LOG_PRINTF(3, 4);
/* One line per finished burn of a device. */
TSR_EXPORT void TsrBurnStatistic(const char* devId, const char* format, ...) TSR_LOG_PRINTF(2, 3);
/* Counts one report of an error code; the counts are kept in a file. */
TSR_EXPORT void TsrBurnErrStatistic(uint32_t errorCode);
TSR_END_C

#endif
