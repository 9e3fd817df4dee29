/* The flow container "TSR_RES!": the encrypted package of Lua chunks that an
 * image carries as item ("tsr", "usb_flow") and that may lie beside the flow
 * engine as usb_flow.tsr (main flow) or key_flow.tsr (key flow).
 *
 * Declared once here; libtsr_usb_flow.so reads containers and tsr-flowpack
 * writes them through these records. All integers are little-endian.
 *
 *   [0, 64)                      header, stored in clear
 *   [64, 64 + 64 * itemCount)    entry table  \  AES-128-CBC, no padding
 *   chunk bodies                 anywhere     /  removed, up to `size`
 *
 * `crc` is the JAMCRC of the plaintext bytes [4, size). A container is
 * accepted only when size - 64 is a whole number of AES blocks and the entry
 * table and every chunk lie inside [0, size). */
#ifndef TSR_FLOW_CONTAINER_H
#define TSR_FLOW_CONTAINER_H

#include <ctype.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define TSR_FLOW_MAGIC "TSR_RES!" /* 8 bytes, no terminator in the record */
#define TSR_FLOW_MAGIC_SIZE 8
#define TSR_FLOW_HEADER_SIZE 64
#define TSR_FLOW_ENTRY_SIZE 64
#define TSR_FLOW_NAME_SIZE 32
#define TSR_FLOW_BLOCK_SIZE 16
/* The image's flow item is refused above this size; the engine sizes its
 * buffers from the item size (external main flow < 2x, key flow < 1x). */
#define TSR_FLOW_MAX_ITEM_SIZE 0x200000u

/* Module names the engine itself calls. */
#define TSR_FLOW_ENTRY_IMAGE_LOAD "usb_flow_image_load"
#define TSR_FLOW_ENTRY_PINEWICK "usb_flow_pinewick"
#define TSR_FLOW_ENTRY_DNL "usb_flow_dnl"
#define TSR_FLOW_ENTRY_VERSION "tsr_flow_version"

/* File names of the external containers in the engine's usb_flow directory. */
#define TSR_FLOW_EXT_MAIN_FILE "usb_flow.tsr"
#define TSR_FLOW_EXT_KEY_FILE "key_flow.tsr"

#pragma pack(push, 1)
typedef struct TsrFlowHeader {
    uint32_t crc;         /* JAMCRC of plaintext [4, size) */
    uint32_t reserved4;   /* covered by the checksum, not interpreted */
    char magic[TSR_FLOW_MAGIC_SIZE];
    uint32_t size;        /* whole container, header included */
    int32_t itemCount;    /* number of entries */
    uint8_t reserved24[40];
} TsrFlowHeader;

typedef struct TsrFlowEntry {
    uint8_t reserved0[8];
    uint32_t dataSize;    /* chunk length */
    uint32_t dataOffset;  /* from the start of the container */
    uint8_t reserved16[16];
    char name[TSR_FLOW_NAME_SIZE]; /* chunk file name, NUL-terminated when shorter */
} TsrFlowEntry;
#pragma pack(pop)

#ifdef __cplusplus
#define TSR_FLOW_STATIC_ASSERT static_assert
#else
#define TSR_FLOW_STATIC_ASSERT _Static_assert
#endif
TSR_FLOW_STATIC_ASSERT(sizeof(TsrFlowHeader) == TSR_FLOW_HEADER_SIZE, "TsrFlowHeader size");
TSR_FLOW_STATIC_ASSERT(offsetof(TsrFlowHeader, magic) == 8, "TsrFlowHeader.magic");
TSR_FLOW_STATIC_ASSERT(offsetof(TsrFlowHeader, size) == 16, "TsrFlowHeader.size");
TSR_FLOW_STATIC_ASSERT(offsetof(TsrFlowHeader, itemCount) == 20, "TsrFlowHeader.itemCount");
TSR_FLOW_STATIC_ASSERT(sizeof(TsrFlowEntry) == TSR_FLOW_ENTRY_SIZE, "TsrFlowEntry size");
TSR_FLOW_STATIC_ASSERT(offsetof(TsrFlowEntry, dataSize) == 8, "TsrFlowEntry.dataSize");
TSR_FLOW_STATIC_ASSERT(offsetof(TsrFlowEntry, dataOffset) == 12, "TsrFlowEntry.dataOffset");
TSR_FLOW_STATIC_ASSERT(offsetof(TsrFlowEntry, name) == 32, "TsrFlowEntry.name");
TSR_FLOW_STATIC_ASSERT(TSR_FLOW_HEADER_SIZE % TSR_FLOW_BLOCK_SIZE == 0, "header ends on a block");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the flow container records are read in place: little-endian hosts only"
#endif

/* Container kinds, each with its own AES-128 key and CBC initial vector. */
typedef enum TsrFlowKind {
    TSR_FLOW_KIND_MAIN = 0, /* image item and usb_flow.tsr */
    TSR_FLOW_KIND_KEY = 1,  /* key_flow.tsr */
} TsrFlowKind;

static const uint8_t tsr_flow_aes_key[2][16] = {
    {0x6f, 0x3a, 0x91, 0xd2, 0x4c, 0x07, 0xe8, 0xb5, 0x19, 0x3d, 0x5a, 0x70, 0xc2, 0xe4, 0x8f, 0x16},
    {0x3c, 0x58, 0xe7, 0xa1, 0x0d, 0x9b, 0x46, 0xf2, 0xa7, 0xc1, 0xe0, 0x5b, 0x6d, 0x93, 0x8e, 0x24},
};
static const uint8_t tsr_flow_aes_iv[2][16] = {
    {0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7, 0x08, 0x19, 0x2a, 0x3b, 0x4c, 0x5d, 0x6e, 0x7f, 0x80},
    {0x5b, 0x4d, 0x3f, 0x2e, 0x1a, 0x0c, 0x9b, 0x8a, 0x7d, 0x6e, 0x5f, 0x4a, 0x3b, 0x2c, 0x1d, 0x0e},
};

/* Results of tsr_flow_check_header: the flow engine's own codes. */
#define TSR_FLOW_ERR_MAGIC (-61)
#define TSR_FLOW_ERR_SIZE (-65)   /* buffer below the header, or size beyond the buffer */
#define TSR_FLOW_ERR_BLOCKS (-66) /* size below the header or not header + whole AES blocks */
#define TSR_FLOW_ERR_TABLE (-69)  /* negative item count or entry table beyond size */

/* Checks the clear header of the container in buf (bufLen bytes) before
 * anything is decrypted: magic, size within the buffer, whole cipher blocks,
 * entry table within size. Copies the header to *head (when the buffer holds
 * one) and returns 0, or one of the codes above with the reason, without a
 * line end, in msg (msgSize bytes, may be 0). */
static inline int tsr_flow_check_header(const void* buf, size_t bufLen, TsrFlowHeader* head, char* msg,
                                        size_t msgSize)
{
    uint64_t tableEnd;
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
    /* The cipher works on whole blocks only; a ragged tail would make the
     * last block reach past the container. */
    if (head->size < TSR_FLOW_HEADER_SIZE || (head->size - TSR_FLOW_HEADER_SIZE) % TSR_FLOW_BLOCK_SIZE != 0) {
        if (msgSize > 0)
            snprintf(msg, msgSize, "res format img sz 0x%x is not header + whole blocks", head->size);
        return TSR_FLOW_ERR_BLOCKS;
    }
    tableEnd = TSR_FLOW_HEADER_SIZE + (uint64_t)TSR_FLOW_ENTRY_SIZE * (uint64_t)(int64_t)head->itemCount;
    if (head->itemCount < 0 || tableEnd > head->size) {
        if (msgSize > 0)
            snprintf(msg, msgSize, "res format item cnt %d: table beyond img sz 0x%x", (int)head->itemCount,
                     head->size);
        return TSR_FLOW_ERR_TABLE;
    }
    return 0;
}

/* Parses one part of a flow version ("major.middle.last", split at the first
 * and the last dot) as the engine compares it: leading blanks and a sign,
 * then at least one decimal digit; stops at the first non-digit. Returns 0
 * without digits or when the value does not fit 32 bits. */
static inline int tsr_flow_parse_version_part(const char* s, size_t n, int* value)
{
    size_t i = 0;
    size_t digits = 0;
    int neg = 0;
    long long v = 0;
    while (i < n && isspace((unsigned char)s[i]))
        ++i;
    if (i < n && (s[i] == '+' || s[i] == '-'))
        neg = s[i++] == '-';
    for (; i < n && isdigit((unsigned char)s[i]); ++i, ++digits) {
        v = v * 10 + (s[i] - '0');
        if (v > (long long)INT_MAX + 1)
            return 0;
    }
    if (digits == 0)
        return 0;
    if (neg)
        v = -v;
    if (v > INT_MAX || v < INT_MIN)
        return 0;
    *value = (int)v;
    return 1;
}

#endif
