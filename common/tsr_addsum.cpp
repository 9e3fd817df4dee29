#include "tsr_addsum.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

/* Every byte of a burn is summed twice (host and device), so this runs at
 * memory speed: four independent vector sums, since additions modulo 2^32
 * may come in any order. Words are read as the host stores them: this
 * assumes a little-endian host, as the wire format does. */
uint32_t tsr_sum_words(const void* data, size_t words)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t s = 0;
    size_t i = 0;
#if defined(__SSE2__)
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    for (; i + 16 <= words; i += 16) {
        const __m128i* q = reinterpret_cast<const __m128i*>(p + 4 * i);
        a0 = _mm_add_epi32(a0, _mm_loadu_si128(q));
        a1 = _mm_add_epi32(a1, _mm_loadu_si128(q + 1));
        a2 = _mm_add_epi32(a2, _mm_loadu_si128(q + 2));
        a3 = _mm_add_epi32(a3, _mm_loadu_si128(q + 3));
    }
    uint32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi32(_mm_add_epi32(a0, a1), _mm_add_epi32(a2, a3)));
    s = lanes[0] + lanes[1] + lanes[2] + lanes[3];
#endif
    for (; i < words; ++i) {
        uint32_t w;
        std::memcpy(&w, p + 4 * i, 4);
        s += w;
    }
    return s;
}

uint32_t tsr_addsum(const void* data, size_t len)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const size_t words = len / 4;
    uint32_t sum = tsr_sum_words(p, words);
    p += 4 * words;
    uint32_t tail = 0;
    for (size_t i = len % 4; i-- > 0;)
        tail = tail << 8 | p[i];
    return sum + tail;
}
