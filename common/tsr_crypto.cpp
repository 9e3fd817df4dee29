/*
 * Wraps ISA-L for the common CRC-32 and its complement JAMCRC, both one-shot and streaming, and
 * OpenSSL EVP for in-place AES-128-CBC without padding. The streaming context holds the common
 * CRC-32 and inverts it only when read, so any split of the input gives the one-shot value.
 */
#include "tsr_crypto.h"

#include <isa-l/crc.h>
#include <openssl/evp.h>

#include <climits>

uint32_t tsr_crc32_update(uint32_t crc, const void* data, size_t len)
{
    // ISA-L takes 64-bit lengths; its gzip variant inverts on entry and exit,
    // which is exactly the chainable common CRC-32.
    return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), len);
}

uint32_t tsr_jamcrc(const void* data, size_t len)
{
    return ~tsr_crc32_update(0, data, len);
}

void tsr_jamcrc_init(tsr_jamcrc_ctx* ctx) { ctx->crc32 = 0; }

void tsr_jamcrc_feed(tsr_jamcrc_ctx* ctx, const void* data, size_t len)
{
    ctx->crc32 = tsr_crc32_update(ctx->crc32, data, len);
}

uint32_t tsr_jamcrc_value(const tsr_jamcrc_ctx* ctx) { return ~ctx->crc32; }

// len is 64-bit, so a hole larger than size_t is still fed, one 64 KiB slice of the static zero
// buffer at a time.
void tsr_jamcrc_feed_zeros(tsr_jamcrc_ctx* ctx, uint64_t len)
{
    static const unsigned char zeros[64 * 1024] = {};
    while (len > 0) {
        size_t n = len < sizeof zeros ? (size_t)len : sizeof zeros;
        tsr_jamcrc_feed(ctx, zeros, n);
        len -= n;
    }
}

static int aes128_cbc(int enc, const uint8_t key[16], const uint8_t iv[16], uint8_t* buf, size_t len)
{
    // Length 0 returns before a cipher context is created, so an empty buffer may be null.
    if (len % 16 != 0 || (len > 0 && buf == nullptr))
        return -1;
    if (len == 0)
        return 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return -1;
    int ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, enc) == 1 &&
             EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    size_t done = 0;
    while (ok && done < len) {
        // EVP takes int lengths; feed huge buffers in slices (multiples of 16).
        size_t chunk = len - done;
        // INT_MAX & ~15 is 2147483632, a multiple of 16, so every slice holds whole blocks and the
        // context carries the CBC chain across slices.
        if (chunk > (size_t)(INT_MAX & ~15))
            chunk = (size_t)(INT_MAX & ~15);
        int out = 0;
        ok = EVP_CipherUpdate(ctx, buf + done, &out, buf + done, (int)chunk) == 1 && (size_t)out == chunk;
        done += chunk;
    }
    int tail = 0;
    if (ok)
        ok = EVP_CipherFinal_ex(ctx, buf + len, &tail) == 1 && tail == 0;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? 0 : -1;
}

int tsr_aes128_cbc_decrypt(const uint8_t key[16], const uint8_t iv[16], uint8_t* buf, size_t len)
{
    return aes128_cbc(0, key, iv, buf, len);
}

int tsr_aes128_cbc_encrypt(const uint8_t key[16], const uint8_t iv[16], uint8_t* buf, size_t len)
{
    return aes128_cbc(1, key, iv, buf, len);
}
