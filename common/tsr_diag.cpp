/*
 * Composes a tag and a printf-style text into one bounded stack buffer, hands it to the platform
 * debug channel and restores errno. The error forms build their tag first and then take the same
 * path.
 */
#include "tsr_diag.h"

#include <tsr/platform.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tsrdiag {
namespace {

void compose(const Limits& lim, const char* tag, const char* fmt, va_list ap)
{
    const int savedErrno = errno;
    const size_t lineMax = std::min(lim.lineMax, kLineCap);
    char out[kLineCap + 1];
    // The tag is cut to the smallest of tagMax, kTagCap and the line cap, so used never exceeds
    // lineMax. For example, lineMax 80 and a 30-character tag with tagMax 20 leave 60 characters
    // for the text.
    size_t used = strnlen(tag ? tag : "", std::min({lim.tagMax, kTagCap, lineMax}));
    memcpy(out, tag ? tag : "", used);
    out[used] = '\0';
    // vsnprintf cuts what does not fit and always terminates.
    vsnprintf(out + used, lineMax + 1 - used, fmt, ap);
    tsr_debug_output(out);
    errno = savedErrno;
}

} // namespace

void vline(const Limits& lim, const char* tag, const char* fmt, va_list ap)
{
    compose(lim, tag, fmt, ap);
}

void line(const Limits& lim, const char* tag, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    compose(lim, tag, fmt, ap);
    va_end(ap);
}

void verror(const Limits& lim, const char* op, int site, const char* fmt, va_list ap)
{
    const int savedErrno = errno;
    char tag[kTagCap + 1];
    snprintf(tag, sizeof tag, "ERR[%s]f(%s)L%d:", lim.errLib, op ? op : "", site);
    // snprintf may change errno, so the caller's value is put back before compose saves it.
    errno = savedErrno;
    compose(lim, tag, fmt, ap);
}

void error(const Limits& lim, const char* op, int site, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    verror(lim, op, site, fmt, ap);
    va_end(ap);
}

void text(const Limits& lim, const char* tag, const char* text)
{
    line(lim, tag, "%s", text ? text : "");
}

} // namespace tsrdiag
