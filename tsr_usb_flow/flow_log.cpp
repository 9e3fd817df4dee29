#include "flow_log.h"

#include <tsr/platform.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tsrflow {
namespace {

// Appends the tag (cut to its first kLogTagMax characters) and returns the
// length written.
size_t put_tag(char* line, const char* tag)
{
    size_t n = strnlen(tag, kLogTagMax);
    memcpy(line, tag, n);
    line[n] = '\0';
    return n;
}

void emit(char* line, size_t used, const char* fmt, va_list ap)
{
    // vsnprintf cuts what does not fit and always terminates.
    vsnprintf(line + used, kLogLineMax + 1 - used, fmt, ap);
    tsr_debug_output(line);
}

} // namespace

void log_line(const char* tag, const char* fmt, ...)
{
    char line[kLogLineMax + 1];
    size_t used = put_tag(line, tag);
    va_list ap;
    va_start(ap, fmt);
    emit(line, used, fmt, ap);
    va_end(ap);
}

void log_error(const char* op, int site, const char* fmt, ...)
{
    char tag[kLogTagMax + 1];
    snprintf(tag, sizeof tag, "ERR[FLW]f(%s)L%d:", op, site);
    char line[kLogLineMax + 1];
    size_t used = put_tag(line, tag);
    va_list ap;
    va_start(ap, fmt);
    emit(line, used, fmt, ap);
    va_end(ap);
}

void log_text(const char* tag, const char* text)
{
    char line[kLogLineMax + 1];
    size_t used = put_tag(line, tag);
    snprintf(line + used, kLogLineMax + 1 - used, "%s", text);
    tsr_debug_output(line);
}

} // namespace tsrflow
