/* The USB entry table handed out by libtsrfastboot.so. Field order and the
 * non-pointer widths are fixed; all integers are 32-bit. */
#ifndef TSR_FBUSB_APIS_H
#define TSR_FBUSB_APIS_H

#include <stdint.h>
#include "export.h"

/* The guid field carries exactly these 32 characters and no terminator, filling all of guid[32].
   Compare it over 32 bytes, not as a C string. */
#define TSR_FBUSB_GUID "C6BA26E702CD430B96D5A5AD0B33A005" /* 32 characters, no terminator compared */
#define TSR_FBUSB_ALIGN 64

typedef struct UsbInitParam {
    int32_t p1;
    int32_t p2;
} UsbInitParam;

/* The static asserts fix guid at 0, apiVersion at 32, align at 36 and init at 40. The function
   pointers that follow sit at the build's pointer width. */
typedef struct FbusbApis {
    char guid[32];
    int32_t apiVersion;
    int32_t align;
    int (*init)(const UsbInitParam* p);
    void* (*open)(const char* devicePath, void* extra);
    int (*close)(void* device);
    int (*control)(void* device, int requestType, int request, int value, int index,
                   void* data, int length, int timeout, int* transferred);
    int (*bulkOut)(void* device, void* data, int length, int arg4, int* transferred);
    int (*bulkIn)(void* device, void* data, int length, int arg4, int* transferred);
} FbusbApis;

#ifdef __cplusplus
#include <cstddef>
static_assert(offsetof(FbusbApis, apiVersion) == 32, "FbusbApis.apiVersion");
static_assert(offsetof(FbusbApis, align) == 36, "FbusbApis.align");
static_assert(offsetof(FbusbApis, init) == 40, "FbusbApis.init");
#endif

/* Pointer type for the entry export, so a loader can bind tsr_Fbusb_apis_get_entry by name. */
typedef const FbusbApis* (*tsr_Fbusb_apis_get_entry_fn)(int reserved);

TSR_BEGIN_C
TSR_EXPORT const FbusbApis* tsr_Fbusb_apis_get_entry(int reserved);
TSR_END_C

#endif
