/*
 * Forwards each diagnostic line to the shared line writer with the engine's tag and line limits
 * and the "FLW" label; the variadic forms pass their argument lists on without reading them.
 */
#include "flow_log.h"

#include <tsr_diag.h>

#include <cstdarg>

namespace tsrflow {
namespace {

constexpr tsrdiag::Limits kLimits{kLogTagMax, kLogLineMax, "FLW"};

} // namespace

void log_line(const char* tag, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    tsrdiag::vline(kLimits, tag, fmt, ap);
    va_end(ap);
}

void log_error(const char* op, int site, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    tsrdiag::verror(kLimits, op, site, fmt, ap);
    va_end(ap);
}

void log_text(const char* tag, const char* text)
{
    tsrdiag::text(kLimits, tag, text);
}

} // namespace tsrflow
