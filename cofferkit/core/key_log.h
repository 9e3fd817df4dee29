// Debug lines and error boxes of both keys providers.
//
// Every debug line is a short tag and the formatted text, the whole cut to
// kLineMax bytes; every error box has the caption "Error" and a text cut to
// kBoxMax characters. Both go through the platform layer, so a host decides
// where they end up.
#ifndef COFFERKIT_KEY_LOG_H
#define COFFERKIT_KEY_LOG_H

#include <cstddef>

namespace cofferkit {

constexpr std::size_t kTagMax = 15;
constexpr std::size_t kLineMax = 272;
constexpr std::size_t kBoxMax = 255;

void KeyMsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void KeyErr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Shows a modal error box (caption "Error").
void KeyBox(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace cofferkit

#endif
