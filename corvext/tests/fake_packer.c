/* A stand-in for libTsrImagePack that presents a packer instance with one
 * identification flaw per variant (compile definition). It opens no package. */
#include <tsr/image_packer.h>

#include <stddef.h>
#include <string.h>

static void* pk_open(const char* path)
{
    (void)path;
    return NULL;
}

static ImagePacker g_packer;

TSR_EXPORT ImagePacker* tsr_image_packer_new(int reserved)
{
    (void)reserved;
#if defined(PK_VARIANT_nullinstance)
    (void)g_packer;
    (void)pk_open;
    return NULL;
#else
    memcpy(g_packer.magic, TSR_PACKER_MAGIC, sizeof g_packer.magic);
    g_packer.version = TSR_PACKER_VERSION;
    g_packer.structSize = sizeof(ImagePacker);
#if defined(PK_VARIANT_badmagic)
    g_packer.magic[5] = 'H';
#elif defined(PK_VARIANT_badversion)
    g_packer.version = 2;
#elif defined(PK_VARIANT_badsize)
    g_packer.structSize = 76;
#endif
    g_packer.open = pk_open;
    return &g_packer;
#endif
}
