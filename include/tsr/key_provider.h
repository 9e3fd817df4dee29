/* The keys provider contract: the argument record of Key_Init, the key handle,
 * the key manager interface shared by libcofferkit.so and libCofferkitCustom.so,
 * and the exports of both libraries. */
#ifndef TSR_KEY_PROVIDER_H
#define TSR_KEY_PROVIDER_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif
#include "export.h"

typedef struct KeyInitParam {
    const char* reserved1;   /* may be NULL */
    const char* reserved2;   /* may be NULL */
    int32_t keyCount;
    const char** keyNames;   /* keyCount NUL-terminated names */
} KeyInitParam;

/* As a request: index 0, data = caller's buffer, length 0 or the capacity of
 * that buffer (libcofferkit.so passes the capacity; no key longer than it is
 * handed out).
 * As a handle: owned by the manager; data holds length+1 bytes, NUL-terminated. */
typedef struct KeyRecord {
    int32_t index;
    void* data;
    int32_t length;
} KeyRecord;

#ifdef __cplusplus
/* Called by slot position across the two libraries: never reorder. No virtual
 * destructor on purpose: managers are never deleted. */
class CKeyManager {
public:
    virtual int Init(const char* path) = 0;                                        /* slot 0 */
    virtual int UnInit() = 0;                                                      /* slot 1 */
    virtual long long GetKeyCount() = 0;                                           /* slot 2 */
    virtual int GetKeySize(int* size) = 0;                                         /* slot 3 */
    virtual int GetKeyValue(KeyRecord** handle, KeyRecord* request) = 0;           /* slot 4 */
    virtual int UpdateState(KeyRecord** handle, bool success) = 0;                 /* slot 5 */
    virtual int NeedDeviceInfo(bool* need) = 0;                                    /* slot 6 */
    virtual int GetDeviceDependValue(int* type, char* valueName, int* nameLen) = 0; /* slot 7 */
    virtual int SetKeyInfo(void** handle, const char* value, void* extra) = 0;     /* slot 8 */
    /* Four word-sized arguments; the device-dependent customer managers write
     * the value name into the first and keep the text of the fourth. */
    virtual int SetDeviceValue(intptr_t a, intptr_t b, intptr_t c, intptr_t d) = 0; /* slot 9 */
};
#endif

/* Exports of libcofferkit.so, bound by name by the flow engine. */
typedef int (*Key_GetVersion_fn)(char* buf);
typedef int (*Key_GetCustomVersion_fn)(char* buf);
typedef int (*Key_Init_fn)(const KeyInitParam* param);
typedef int (*Key_UnInit_fn)(void);
typedef long long (*Key_GetKeyCount_fn)(const char* name);
typedef int (*Key_GetKeySize_fn)(const char* name, void* handle, int* size);
typedef int (*Key_GetKeyValue_fn)(const char* name, KeyRecord** handle, void* buf, int bufSize);
typedef int (*Key_UpdateState_fn)(const char* name, KeyRecord** handle, bool success);
typedef int (*Key_need_device_info_fn)(const char* name, bool* need);
typedef int (*Key_get_device_depend_value_fn)(const char* name, int* type, char* valueName, int* valueNameLen);
typedef int (*Key_SetKeyInfo_fn)(const char* name, void** handle, const char* info, void* extra);

TSR_BEGIN_C
/* Result codes of both keys providers. -1 to -4 are the codes the engine and
 * the scripts already know; they keep their values even where one value
 * covers several faults (-1 is both "no manager for the name" and "the
 * manager failed"). Every other code has a value of its own. */
enum KeyResult {
    KEY_SUCCESS = 0,
    KEY_ERROR_FAILED = -1, /* no manager, no key, no buffer, read error */
    KEY_ERROR_NAME = -2, /* name not configured / without a manager */
    KEY_ERROR_SOURCE = -3, /* key source cannot be opened */
    KEY_ERROR_FORMAT = -4, /* source format, size or usage record */
    KEY_ERROR_INVALID_ARGUMENT = -20, /* a null parameter or output pointer */
    KEY_ERROR_INTERNAL = -21, /* out of memory or another C++ failure */
    KEY_ERROR_DATABASE = -22, /* shared usage records unreachable */
};

TSR_EXPORT int Key_GetVersion(char* buf);
TSR_EXPORT int Key_GetCustomVersion(char* buf);
TSR_EXPORT int Key_Init(const KeyInitParam* param);
TSR_EXPORT int Key_UnInit(void);
TSR_EXPORT long long Key_GetKeyCount(const char* name);
TSR_EXPORT int Key_GetKeySize(const char* name, void* handle, int* size);
TSR_EXPORT int Key_GetKeyValue(const char* name, KeyRecord** handle, void* buf, int bufSize);
TSR_EXPORT int Key_UpdateState(const char* name, KeyRecord** handle, bool success);
TSR_EXPORT int Key_need_device_info(const char* name, bool* need);
TSR_EXPORT int Key_get_device_depend_value(const char* name, int* type, char* valueName, int* valueNameLen);
TSR_EXPORT int Key_SetKeyInfo(const char* name, void** handle, const char* info, void* extra);

/* The name of a code, as libusb_error_name does for libusb's: one per
 * library, so a host that loads only one of them can name its results;
 * "KEY_ERROR_UNKNOWN" for a code of neither, never null. */
TSR_EXPORT const char* cofferkit_error_name(int code);
TSR_EXPORT const char* cofferkit_custom_error_name(int code);
TSR_END_C

#endif
