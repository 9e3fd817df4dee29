/* A stand-in for libtsrfastboot that presents an entry table and records what
 * it was given. The variant (compile definition) picks the table's flaw. */
#include <tsr/fbusb_apis.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* What the last calls received; read by the tests through fbtest_state. */
typedef struct FbTestState {
    int entryCalls;
    int initCalls;
    int32_t p1, p2;
    int openCalls;
    void* lastExtra;
    int closeCalls;
    int ctrlArgs[6]; /* requestType, request, value, index, length, timeout */
    int lastArg4;
    uint32_t bulkOutSum; /* sum of the bytes of the last bulk-out */
} FbTestState;

static FbTestState g_state;

typedef struct FakeDev {
    char path[64];
} FakeDev;

static int fb_init(const UsbInitParam* p)
{
    g_state.initCalls++;
    g_state.p1 = p->p1;
    g_state.p2 = p->p2;
    return p->p1 < 0 ? -5 : 0;
}

/* Opens paths that start with "usb:"; anything else is "no such device". */
static void* fb_open(const char* devicePath, void* extra)
{
    g_state.openCalls++;
    g_state.lastExtra = extra;
    if (strncmp(devicePath, "usb:", 4) != 0)
        return NULL;
    FakeDev* d = (FakeDev*)calloc(1, sizeof *d);
    if (d)
        strncpy(d->path, devicePath, sizeof d->path - 1);
    return d;
}

static int fb_close(void* device)
{
    g_state.closeCalls++;
    free(device);
    return 0;
}

/* Request 0xFF fails with -9 after moving 3 bytes. A device-to-host request
 * fills the data with index + i. */
static int fb_control(void* device, int requestType, int request, int value, int index, void* data,
                      int length, int timeout, int* transferred)
{
    (void)device;
    int args[6] = {requestType, request, value, index, length, timeout};
    memcpy(g_state.ctrlArgs, args, sizeof args);
    if (request == 0xFF) {
        *transferred = 3;
        return -9;
    }
    if (requestType & 0x80) {
        for (int i = 0; i < length; ++i)
            ((uint8_t*)data)[i] = (uint8_t)(index + i);
    }
    *transferred = length;
    return 0;
}

/* arg4 99 makes the transfer fail with -7 after half the bytes went out. */
static int fb_bulk_out(void* device, void* data, int length, int arg4, int* transferred)
{
    (void)device;
    g_state.lastArg4 = arg4;
    uint32_t sum = 0;
    for (int i = 0; i < length; ++i)
        sum += ((const uint8_t*)data)[i];
    g_state.bulkOutSum = sum;
    if (arg4 == 99) {
        *transferred = length / 2;
        return -7;
    }
    *transferred = length;
    return 0;
}

/* Delivers at most arg4 bytes (all when arg4 is 0), 0xA0 + i. */
static int fb_bulk_in(void* device, void* data, int length, int arg4, int* transferred)
{
    (void)device;
    g_state.lastArg4 = arg4;
    int n = arg4 > 0 && arg4 < length ? arg4 : length;
    for (int i = 0; i < n; ++i)
        ((uint8_t*)data)[i] = (uint8_t)(0xA0 + i);
    *transferred = n;
    return 0;
}

static FbusbApis g_apis = {
#if defined(FB_VARIANT_align32)
    /* another layout and, where this build looks for it, no identifier */
    "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX", 7, 32,
#elif defined(FB_VARIANT_badguid)
    "C6BA26E702CD430B96D5A5AD0B33A006", 7, TSR_FBUSB_ALIGN,
#else
    "C6BA26E702CD430B96D5A5AD0B33A005", 7, TSR_FBUSB_ALIGN,
#endif
    fb_init, fb_open, fb_close, fb_control, fb_bulk_out, fb_bulk_in,
};

TSR_EXPORT const FbusbApis* tsr_Fbusb_apis_get_entry(int reserved)
{
    (void)reserved;
    g_state.entryCalls++;
#if defined(FB_VARIANT_nullentry)
    (void)g_apis;
    return NULL;
#else
    return &g_apis;
#endif
}

TSR_EXPORT FbTestState* fbtest_state(void) { return &g_state; }
