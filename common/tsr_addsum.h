/* The additive checksum of the burn protocol, shared by the extension module
 * (which sums what a flow sends) and the device simulator (which sums what it
 * receives): the two must agree on every byte, so there is one summing loop. */
#ifndef TSR_ADDSUM_H
#define TSR_ADDSUM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The sum modulo 2^32 of `words` little-endian 32-bit words at p, which
 * need not be aligned. */
uint32_t tsr_sum_words(const void* p, size_t words);

/* The checksum of len bytes: the sum of the len / 4 whole words, plus the
 * 1 to 3 trailing bytes read as one little-endian value. */
uint32_t tsr_addsum(const void* p, size_t len);

#ifdef __cplusplus
}
#endif

#endif
