/*
 * Formats the providers' debug lines and error boxes into fixed-size stack buffers and passes them
 * to the platform layer's tsr_debug_output and tsr_error_box.
 */
#include "key_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tsr/platform.h"

namespace cofferkit {
namespace {

// The tag is cut to kTagMax bytes and joined to the text with no separator. vsnprintf gets only
// the room left, so with "ERR[KEY]" (8 bytes) the text gets at most 264 characters. The last byte
// is forced to '\0' so the line never exceeds kLineMax.
void Line(const char* tag, const char* fmt, va_list ap) {
    char line[kLineMax + 1];
    std::size_t tagLen = std::strlen(tag);
    if (tagLen > kTagMax) tagLen = kTagMax;
    std::memcpy(line, tag, tagLen);
    std::vsnprintf(line + tagLen, sizeof(line) - tagLen, fmt, ap);
    line[kLineMax] = '\0';
    tsr_debug_output(line);
}

}  // namespace

void KeyMsg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Line("MSG[KEY]", fmt, ap);
    va_end(ap);
}

void KeyErr(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Line("ERR[KEY]", fmt, ap);
    va_end(ap);
}

void KeyBox(const char* fmt, ...) {
    char text[kBoxMax + 1];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    tsr_error_box("Error", text);
}

}  // namespace cofferkit
