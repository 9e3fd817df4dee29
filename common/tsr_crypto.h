/* Checksums and the cipher shared by every deliverable: the image package,
 * the flow containers and the encrypted key files use the same algorithms,
 * so they are computed in exactly one place. Backed by ISA-L (CRC) and
 * OpenSSL libcrypto (AES). */
#ifndef TSR_CRYPTO_H
#define TSR_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The common CRC-32 (reflected, polynomial 0xEDB88320, init and final
 * inversion), chainable: start with 0, pass the previous result. */
uint32_t tsr_crc32_update(uint32_t crc, const void* data, size_t len);

/* CRC-32/JAMCRC: the same register without the final inversion, i.e. the
 * bitwise complement of the common CRC-32. JAMCRC("123456789") = 0x340BC6D9. */
uint32_t tsr_jamcrc(const void* data, size_t len);

/* Streaming JAMCRC: init, feed any number of chunks, read the value. */
typedef struct tsr_jamcrc_ctx {
    uint32_t crc32; /* running common CRC-32 */
} tsr_jamcrc_ctx;
void tsr_jamcrc_init(tsr_jamcrc_ctx* ctx);
void tsr_jamcrc_feed(tsr_jamcrc_ctx* ctx, const void* data, size_t len);
uint32_t tsr_jamcrc_value(const tsr_jamcrc_ctx* ctx);
/* Feeds len zero bytes (the holes of a sparse file) without reading them. */
void tsr_jamcrc_feed_zeros(tsr_jamcrc_ctx* ctx, uint64_t len);

/* AES-128-CBC without padding, in place. len must be a multiple of 16.
 * 0 on success, -1 on a bad length or a cipher failure. */
int tsr_aes128_cbc_decrypt(const uint8_t key[16], const uint8_t iv[16], uint8_t* buf, size_t len);
int tsr_aes128_cbc_encrypt(const uint8_t key[16], const uint8_t iv[16], uint8_t* buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
