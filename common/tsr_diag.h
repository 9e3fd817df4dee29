// The diagnostic line writer shared by the flow engine and the extension
// module. A line is a tag and a formatted text written whole to the platform
// debug channel; each library keeps its own tag and line lengths. Lines are
// composed on the caller's stack, so device threads never share composition
// state, and errno survives the call: a script asking for the last error
// after a failed call sees the failure's value, not the channel's.
#ifndef TSR_DIAG_H
#define TSR_DIAG_H

#include <cstdarg>
#include <cstddef>

namespace tsrdiag {

struct Limits {
    size_t tagMax;      // characters of the tag that reach the line
    size_t lineMax;     // characters of the whole line, tag included
    const char* errLib; // short library name in error tags, "FLW" or "CVX"
};

// The line caps the library never exceeds; a larger Limits is cut to them.
constexpr size_t kTagCap = 127;
constexpr size_t kLineCap = 1023;

void vline(const Limits& lim, const char* tag, const char* fmt, va_list ap);
void line(const Limits& lim, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The tag "ERR[<lib>]f(<op>)L<site>:" then the text.
void verror(const Limits& lim, const char* op, int site, const char* fmt, va_list ap);
void error(const Limits& lim, const char* op, int site, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
// A line whose text is taken as it is (never used as a format).
void text(const Limits& lim, const char* tag, const char* text);

} // namespace tsrdiag

#endif
