/* On-disk layout of an image package (*.img). Declared once here; the reader,
 * the packer library and the packing tool all read and write through these
 * records. All integers are little-endian; no padding anywhere. */
#ifndef TSR_IMAGE_FORMAT_H
#define TSR_IMAGE_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#define TSR_IMG_MAGIC 0x27B51956u
#define TSR_IMG_HEAD_SIZE 64
#define TSR_ITEM_V1_SIZE 128
#define TSR_ITEM_V2_SIZE 576
#define TSR_ITEM_V1_NAME 32
#define TSR_ITEM_V2_NAME 256

#pragma pack(push, 1)
typedef struct IMG_HEAD {
    uint32_t crc;          /* JAMCRC of bytes [4, image_size) */
    uint32_t version;      /* 1: ITEMINFO_V1 table, 2: ITEMINFO_V2, other: no table */
    uint32_t magic;        /* TSR_IMG_MAGIC */
    uint64_t image_size;   /* bytes covered by the checksum, from file start */
    uint32_t reserved20;
    uint32_t item_count;
    uint8_t reserved28[36];
} IMG_HEAD;

typedef struct ITEMINFO_V1 {
    uint8_t reserved0[8];
    uint64_t cursor;       /* read position inside the item */
    uint64_t data_offset;
    uint64_t data_size;
    char main_type[TSR_ITEM_V1_NAME];
    char sub_type[TSR_ITEM_V1_NAME];
    uint8_t reserved96[32];
} ITEMINFO_V1;

typedef struct ITEMINFO_V2 {
    uint8_t reserved0[8];
    uint64_t cursor;
    uint64_t data_offset;
    uint64_t data_size;
    char main_type[TSR_ITEM_V2_NAME];
    char sub_type[TSR_ITEM_V2_NAME];
    uint8_t reserved544[32];
} ITEMINFO_V2;
#pragma pack(pop)

#ifdef __cplusplus
#define TSR_STATIC_ASSERT static_assert
#else
#define TSR_STATIC_ASSERT _Static_assert
#endif
TSR_STATIC_ASSERT(sizeof(IMG_HEAD) == TSR_IMG_HEAD_SIZE, "IMG_HEAD size");
TSR_STATIC_ASSERT(offsetof(IMG_HEAD, image_size) == 12, "IMG_HEAD.image_size");
TSR_STATIC_ASSERT(offsetof(IMG_HEAD, item_count) == 24, "IMG_HEAD.item_count");
TSR_STATIC_ASSERT(sizeof(ITEMINFO_V1) == TSR_ITEM_V1_SIZE, "ITEMINFO_V1 size");
TSR_STATIC_ASSERT(offsetof(ITEMINFO_V1, main_type) == 32, "ITEMINFO_V1.main_type");
TSR_STATIC_ASSERT(offsetof(ITEMINFO_V1, sub_type) == 64, "ITEMINFO_V1.sub_type");
TSR_STATIC_ASSERT(sizeof(ITEMINFO_V2) == TSR_ITEM_V2_SIZE, "ITEMINFO_V2 size");
TSR_STATIC_ASSERT(offsetof(ITEMINFO_V2, sub_type) == 288, "ITEMINFO_V2.sub_type");

#endif
