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

/* whence values of itemSeek */
#define TSR_ITEM_SEEK_SET 0
#define TSR_ITEM_SEEK_CUR 1
#define TSR_ITEM_SEEK_END 2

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
