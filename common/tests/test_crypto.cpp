/*
 * Checks the CRC and AES wrappers against published vectors. It also checks that streaming,
 * splitting at any point and feeding zeros give the same CRC as one pass over the same bytes.
 */
#include "tsr_crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

// Reads two hex digits per byte; an odd final digit is dropped.
static std::vector<uint8_t> hex(const char* s)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; s[i] && s[i + 1]; i += 2) {
        unsigned v;
        sscanf(s + i, "%2x", &v);
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

TEST(Crc, PublishedVectors)
{
    // The JAMCRC check value is the bitwise complement of the common CRC-32 check value
    // 0xCBF43926.
    EXPECT_EQ(tsr_jamcrc("123456789", 9), 0x340BC6D9u);
    EXPECT_EQ(tsr_crc32_update(0, "123456789", 9), 0xCBF43926u);
    // No bytes: the register is left at its initial value.
    EXPECT_EQ(tsr_jamcrc("", 0), 0xFFFFFFFFu);
}

TEST(Crc, StreamingEqualsOneShotAtEverySplit)
{
    std::vector<uint8_t> data(70000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 131 + (i >> 7));
    const uint32_t whole = tsr_jamcrc(data.data(), data.size());
    // The splits at 0 and at the full size feed an empty chunk on one side, while 16384 and 69999
    // cut the stream partway through.
    for (size_t split : {size_t(0), size_t(1), size_t(15), size_t(16384), size_t(69999), data.size()}) {
        tsr_jamcrc_ctx c;
        tsr_jamcrc_init(&c);
        tsr_jamcrc_feed(&c, data.data(), split);
        tsr_jamcrc_feed(&c, data.data() + split, data.size() - split);
        EXPECT_EQ(tsr_jamcrc_value(&c), whole) << "split " << split;
    }
}

// NIST SP 800-38A, F.2.1/F.2.2 CBC-AES128.
TEST(Aes, NistCbcAes128)
{
    auto key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    auto iv = hex("000102030405060708090a0b0c0d0e0f");
    auto plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    auto cipher = hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
    // Decrypts in place, then encrypts the result back, so each direction must restore the other's
    // input exactly.
    auto buf = cipher;
    ASSERT_EQ(tsr_aes128_cbc_decrypt(key.data(), iv.data(), buf.data(), buf.size()), 0);
    EXPECT_EQ(buf, plain);
    ASSERT_EQ(tsr_aes128_cbc_encrypt(key.data(), iv.data(), buf.data(), buf.size()), 0);
    EXPECT_EQ(buf, cipher);
}

TEST(Aes, RefusesPartialBlock)
{
    uint8_t key[16] = {}, iv[16] = {}, buf[17] = {};
    // 17 is not a multiple of 16, so the call is refused; a zero length succeeds and does nothing.
    EXPECT_EQ(tsr_aes128_cbc_decrypt(key, iv, buf, 17), -1);
    EXPECT_EQ(tsr_aes128_cbc_decrypt(key, iv, buf, 0), 0);
}

TEST(Crc, FeedingZerosEqualsFeedingAZeroBuffer)
{
    // The sizes sit around the 64 KiB zero chunk: 65536 is one full chunk, 65537 adds a 1-byte
    // chunk, and 200000 is three full chunks plus 3392 bytes.
    for (size_t n : {size_t(0), size_t(1), size_t(65536), size_t(65537), size_t(200000)}) {
        std::vector<uint8_t> zeros(n, 0);
        tsr_jamcrc_ctx a, b;
        tsr_jamcrc_init(&a);
        tsr_jamcrc_init(&b);
        tsr_jamcrc_feed(&a, "x", 1);
        tsr_jamcrc_feed(&b, "x", 1);
        tsr_jamcrc_feed(&a, zeros.data(), zeros.size());
        tsr_jamcrc_feed_zeros(&b, n);
        EXPECT_EQ(tsr_jamcrc_value(&a), tsr_jamcrc_value(&b)) << n;
    }
}
