/* The image packer instance handed out by libTsrImagePack.so.
 *
 * The field order and the non-pointer widths are fixed; on a 32-bit build the
 * record is 76 bytes, on this build it is sizeof(ImagePacker), which is the
 * value structSize carries and both sides check. */
#ifndef TSR_IMAGE_PACKER_H
#define TSR_IMAGE_PACKER_H

#include <stdint.h>
#include "export.h"

#define TSR_PACKER_MAGIC "TSRIMG" /* 6 bytes, no terminator in the record */
#define TSR_PACKER_VERSION 1

/* Entry contracts of libTsrImagePack.so:
 * - open: one reader per package, any number open at once; NULL on failure.
 *   close: 0, -1 for an unknown handle; it also releases the package's items.
 * - imgSize: the package's image_size header field; 0 on a bad handle.
 * - itemOpen: a new item handle on every call, each with its own position
 *   (starting at the position the package records for the item); itemClose
 *   releases it (0, -1 for an unknown handle).
 * - itemRead: bytes read, fewer than len only on the last part, 0 once the
 *   item is consumed, -1 on a bad handle or argument or a read failure.
 * - itemSeek: whence TSR_ITEM_SEEK_SET (from the item's start), _CUR (from
 *   the current position), _END (from the item's end); the new position must
 *   lie within [0, item size]; 0 on success, -1 otherwise (position kept).
 * - itemType and the third name of nextItem: the item file type, one of
 *   "normal", "sparse", "ubifs", or "errType" for an unknown value.
 * - itemCnt: count of items of that main type (all for NULL or ""); -1 on a
 *   bad handle or an over-long name.
 * - nextItem: buffers of TSR_PACKER_NAME_BUFFER bytes, always terminated; -1
 *   for a bad handle, a NULL buffer or an index outside the table, and for a
 *   name that fills all 256 bytes of its field (it cannot be terminated; the
 *   buffer then holds its first 255 bytes). */
#define TSR_ITEM_SEEK_SET 0
#define TSR_ITEM_SEEK_CUR 1
#define TSR_ITEM_SEEK_END 2
#define TSR_PACKER_NAME_BUFFER 256

typedef struct ImagePacker {
    char magic[6];
    uint16_t version;
    uint32_t structSize;
    void* reserved12;
    void* (*open)(const char* path);                                   /* package handle or NULL */
    int (*check)(void* pkg);                                           /* 0: magic and checksum right */
    int (*close)(void* pkg);
    uint64_t (*imgSize)(void* pkg);
    void* (*itemOpen)(void* pkg, const char* mainType, const char* subType); /* NULL when absent */
    int (*itemClose)(void* item);
    uint64_t (*itemSize)(void* item);
    const char* (*itemType)(void* item);                               /* owned by the packer */
    void* reserved48;
    void* reserved52;
    void* reserved56;
    int (*itemCnt)(void* pkg, const char* mainType);                   /* NULL main type: all */
    int (*itemRead)(void* item, void* buf, int len);                   /* bytes read, advances */
    int (*itemSeek)(void* item, int64_t offset, int whence);           /* 0 on success */
    /* Fills three 256-byte buffers (main type, sub type, item file type), each
     * NUL-terminated; 0 on success. */
    int (*nextItem)(void* pkg, int index, char* a, char* b, char* c);
} ImagePacker;

#ifdef __cplusplus
static_assert(sizeof(ImagePacker) == (sizeof(void*) == 4 ? 76 : 144), "ImagePacker layout");
#endif

typedef ImagePacker* (*tsr_image_packer_new_fn)(int reserved);

TSR_BEGIN_C
TSR_EXPORT ImagePacker* tsr_image_packer_new(int reserved);
TSR_END_C

#endif
