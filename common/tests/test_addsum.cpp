#include "tsr_addsum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

/* The checksum as the protocol states it, one byte at a time: little-endian
 * 32-bit words, then the 1 to 3 trailing bytes as one little-endian value. */
uint32_t referenceSum(const uint8_t* p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += uint32_t(p[i]) << (8 * (i % 4));
    return sum;
}

TEST(AddSum, KnownValues)
{
    const uint8_t nine[] = {1, 0, 0, 0, 2, 0, 0, 0, 3};
    EXPECT_EQ(tsr_addsum(nine, 9), 6u);
    const uint8_t small[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(tsr_addsum(small, 6), 0x04030201u + 0x0605u);
    EXPECT_EQ(tsr_addsum(small, 3), 0x030201u) << "a lone tail is one little-endian value";
    const uint8_t ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(tsr_addsum(ones, 8), 0xFFFFFFFEu) << "sums wrap modulo 2^32";
    EXPECT_EQ(tsr_addsum(ones, 0), 0u);
    EXPECT_EQ(tsr_sum_words(ones, 0), 0u);
}

TEST(AddSum, MatchesTheByteRuleForEveryLengthAndAlignment)
{
    // Bytes with every bit pattern, so that carries between lanes and words
    // show up.
    std::vector<uint8_t> data((1 << 20) + 64);
    uint32_t x = 7;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    // Lengths around the vector loop's steps and remainders, from every
    // alignment of the start.
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n)
        lengths.push_back(n);
    for (size_t n : {4095, 4096, 4097, 65539, 1 << 20})
        lengths.push_back(n);
    for (size_t start = 0; start < 4; ++start)
        for (size_t n : lengths) {
            ASSERT_EQ(tsr_addsum(data.data() + start, n), referenceSum(data.data() + start, n))
                << "length " << n << " from offset " << start;
            ASSERT_EQ(tsr_sum_words(data.data() + start, n / 4), referenceSum(data.data() + start, n / 4 * 4))
                << "words " << n / 4 << " from offset " << start;
        }
}

} // namespace
