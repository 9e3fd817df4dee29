/* The flow container "TSR_RES!": the encrypted package of Lua chunks that an
 * image carries as item ("tsr", "usb_flow") and that may lie beside the flow
 * engine as usb_flow.tsr (main flow) or key_flow.tsr (key flow).
 *
 * Declared once here; libtsr_usb_flow.so reads containers and tsr-flowpack
 * writes them through these records, both through the one parser in
 * common/flow_format.h. All integers are little-endian.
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

#include <stddef.h>
#include <stdint.h>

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

/* Container kinds, each with its own AES-128 key and CBC initial vector
 * (the keys and the parsing live in common/flow_format.h, not in this
 * contract). */
typedef enum TsrFlowKind {
    TSR_FLOW_KIND_MAIN = 0, /* image item and usb_flow.tsr */
    TSR_FLOW_KIND_KEY = 1,  /* key_flow.tsr */
} TsrFlowKind;

#endif
