// Reading the flow container records of <tsr/flow_container.h>: the
// container keys, the check of the clear header and the version-part parser.
// Shared by the flow engine and tsr-flowpack, so that what one writes the
// other reads by the same rules.
#ifndef TSR_FLOW_FORMAT_H
#define TSR_FLOW_FORMAT_H

#include <tsr/flow_container.h>

#include <cstddef>
#include <cstdint>

// AES-128 key and CBC initial vector per container kind (TsrFlowKind).
extern const uint8_t tsr_flow_aes_key[2][16];
extern const uint8_t tsr_flow_aes_iv[2][16];

// Results of tsr_flow_check_header: the flow engine's own codes.
constexpr int TSR_FLOW_ERR_MAGIC = -61;
constexpr int TSR_FLOW_ERR_SIZE = -65;   // buffer below the header, or size beyond the buffer
constexpr int TSR_FLOW_ERR_BLOCKS = -66; // size below the header or not header + whole AES blocks
constexpr int TSR_FLOW_ERR_TABLE = -69;  // negative item count or entry table beyond size

// Checks the clear header of the container in buf (bufLen bytes) before
// anything is decrypted: magic, size within the buffer, whole cipher blocks,
// entry table within size. Copies the header to *head (when the buffer holds
// one) and returns 0, or one of the codes above with the reason, without a
// line end, in msg (msgSize bytes, may be 0).
int tsr_flow_check_header(const void* buf, size_t bufLen, TsrFlowHeader* head, char* msg, size_t msgSize);

// Parses one part of a flow version ("major.middle.last", split at the first
// and the last dot) as the engine compares it: leading blanks and a sign,
// then at least one decimal digit; stops at the first non-digit. Returns
// false without digits or when the value does not fit 32 bits.
bool tsr_flow_parse_version_part(const char* s, size_t n, int* value);

#endif
