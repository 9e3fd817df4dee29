/*
 * Checks the clear header of a flow container before anything is decrypted, and parses one numeric
 * part of a flow version. The header tests run so that each may rely on the ones before it: buffer
 * length, magic, declared size within the buffer, size as header plus whole cipher blocks, then
 * entry table within the declared size.
 */
#include "flow_format.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

const uint8_t tsr_flow_aes_key[2][16] = {
    {0x6f, 0x3a, 0x91, 0xd2, 0x4c, 0x07, 0xe8, 0xb5, 0x19, 0x3d, 0x5a, 0x70, 0xc2, 0xe4, 0x8f, 0x16},
    {0x3c, 0x58, 0xe7, 0xa1, 0x0d, 0x9b, 0x46, 0xf2, 0xa7, 0xc1, 0xe0, 0x5b, 0x6d, 0x93, 0x8e, 0x24},
};
const uint8_t tsr_flow_aes_iv[2][16] = {
    {0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7, 0x08, 0x19, 0x2a, 0x3b, 0x4c, 0x5d, 0x6e, 0x7f, 0x80},
    {0x5b, 0x4d, 0x3f, 0x2e, 0x1a, 0x0c, 0x9b, 0x8a, 0x7d, 0x6e, 0x5f, 0x4a, 0x3b, 0x2c, 0x1d, 0x0e},
};

int tsr_flow_check_header(const void* buf, size_t bufLen, TsrFlowHeader* head, char* msg, size_t msgSize)
{
    // With msgSize 0, msg is never touched, so a caller may pass no buffer at all; otherwise a
    // header that passes leaves msg empty.
    if (msgSize > 0)
        msg[0] = '\0';
    if (bufLen < TSR_FLOW_HEADER_SIZE) {
        if (msgSize > 0)
            snprintf(msg, msgSize, "res format bufSz 0x%zx < header sz 0x%x", bufLen, TSR_FLOW_HEADER_SIZE);
        return TSR_FLOW_ERR_SIZE;
    }
    memcpy(head, buf, sizeof *head);
    if (memcmp(head->magic, TSR_FLOW_MAGIC, TSR_FLOW_MAGIC_SIZE) != 0) {
        if (msgSize > 0)
            snprintf(msg, msgSize, "Err lua img magic");
        return TSR_FLOW_ERR_MAGIC;
    }
    if (head->size > bufLen) {
        if (msgSize > 0)
            snprintf(msg, msgSize, "res format img sz 0x%x > bufSz 0x%zx", head->size, bufLen);
        return TSR_FLOW_ERR_SIZE;
    }
    // The cipher works on whole blocks only; a ragged tail would make the
    // last block reach past the container.
    if (head->size < TSR_FLOW_HEADER_SIZE || (head->size - TSR_FLOW_HEADER_SIZE) % TSR_FLOW_BLOCK_SIZE != 0) {
        if (msgSize > 0)
            snprintf(msg, msgSize, "res format img sz 0x%x is not header + whole blocks", head->size);
        return TSR_FLOW_ERR_BLOCKS;
    }
    // The sum is done in 64 bits so a large itemCount cannot wrap it. A negative count would turn
    // into a huge value here, but the itemCount < 0 test, evaluated first, refuses it.
    const uint64_t tableEnd = TSR_FLOW_HEADER_SIZE + uint64_t(TSR_FLOW_ENTRY_SIZE) * uint64_t(int64_t(head->itemCount));
    if (head->itemCount < 0 || tableEnd > head->size) {
        if (msgSize > 0)
            snprintf(msg, msgSize, "res format item cnt %d: table beyond img sz 0x%x", int(head->itemCount),
                     head->size);
        return TSR_FLOW_ERR_TABLE;
    }
    return 0;
}

bool tsr_flow_parse_version_part(const char* s, size_t n, int* value)
{
    size_t i = 0;
    size_t digits = 0;
    bool neg = false;
    long long v = 0;
    while (i < n && isspace(static_cast<unsigned char>(s[i])))
        ++i;
    if (i < n && (s[i] == '+' || s[i] == '-'))
        neg = s[i++] == '-';
    for (; i < n && isdigit(static_cast<unsigned char>(s[i])); ++i, ++digits) {
        v = v * 10 + (s[i] - '0');
        // The bound admits INT_MAX + 1 so that "-2147483648" can still reach the sign and give
        // INT_MIN; "2147483648" passes here and is refused below. The early return also keeps v
        // from overflowing on long runs of digits.
        if (v > static_cast<long long>(INT_MAX) + 1)
            return false;
    }
    // Blanks alone or a bare sign give false, and *value is left unchanged on every failure.
    if (digits == 0)
        return false;
    if (neg)
        v = -v;
    if (v > INT_MAX || v < INT_MIN)
        return false;
    *value = static_cast<int>(v);
    return true;
}
