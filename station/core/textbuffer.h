// Texts crossing the tool interfaces: NUL-terminated 8-bit strings in and
// caller-owned buffers of a fixed size out.
#ifndef STATION_TEXTBUFFER_H
#define STATION_TEXTBUFFER_H

#include <QByteArray>
#include <QString>

#include <cstring>

namespace TextBuffer {

// Copies text into a caller buffer of `size` bytes, cut to fit, always
// terminated.
inline void copy(char* dst, size_t size, const QByteArray& text)
{
    if (!dst || size == 0)
        return;
    const size_t n = qMin(static_cast<size_t>(text.size()), size - 1);
    memcpy(dst, text.constData(), n);
    dst[n] = '\0';
}

// A text from a flow (local 8-bit), empty for null.
inline QString fromFlow(const char* s) { return s ? QString::fromLocal8Bit(s) : QString(); }

// At most `len` bytes of a key block (never more than `max`), up to a NUL
// inside them: a key block need not be terminated.
inline QByteArray keyBlock(const char* block, int len, int max)
{
    if (!block || len <= 0)
        return QByteArray();
    const size_t limit = static_cast<size_t>(qMin(len, max));
    return QByteArray(block, static_cast<int>(strnlen(block, limit)));
}

} // namespace TextBuffer

#endif
