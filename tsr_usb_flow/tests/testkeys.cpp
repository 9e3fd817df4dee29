// A test keys provider with the eleven Key_* exports. Built a second time
// with TESTKEYS_LACK_SET_KEY_INFO to lack the last export the engine binds.
#include "testlibs.h"

#include <cstring>

namespace {
// The one record every export reads its answers from and writes the arguments it saw into; reset()
// in testlibs.h restores its defaults.
TestKeysControl g_keys;
}

extern "C" {

// Tests reach the record through this export, typed as testkeys_control_fn.
TSR_EXPORT TestKeysControl* testkeys_control() { return &g_keys; }

TSR_EXPORT int Key_GetVersion(char* buf)
{
    ++g_keys.calls;
    // Copies exactly 12 bytes, the version text plus zero padding, so buf must hold at least 12.
    memcpy(buf, "V1.0.0.3\0\0\0\0", 12);
    return g_keys.rc;
}

TSR_EXPORT int Key_GetCustomVersion(char* buf)
{
    ++g_keys.calls;
    strcpy(buf, "C2.0");
    return g_keys.rc;
}

TSR_EXPORT int Key_Init(const KeyInitParam* param)
{
    ++g_keys.calls;
    // initCount keeps the caller's count even above 64, while at most 64 names are copied.
    g_keys.initCount = param->keyCount;
    for (int i = 0; i < param->keyCount && i < 64; ++i) {
        // Each name is cut to 63 characters and terminated by hand, as strncpy leaves no
        // terminator on a long source.
        strncpy(g_keys.initNames[i], param->keyNames[i], 63);
        g_keys.initNames[i][63] = '\0';
    }
    return g_keys.rc;
}

TSR_EXPORT int Key_UnInit(void)
{
    ++g_keys.calls;
    return -5; // not looked at by the engine
}

TSR_EXPORT long long Key_GetKeyCount(const char*)
{
    ++g_keys.calls;
    return g_keys.keyCount;
}

TSR_EXPORT int Key_GetKeySize(const char*, void*, int* size)
{
    ++g_keys.calls;
    *size = g_keys.keySize;
    return g_keys.rc;
}

TSR_EXPORT int Key_GetKeyValue(const char*, KeyRecord** handle, void* buf, int bufSize)
{
    ++g_keys.calls;
    // Counted before the rc check, so failed value requests are counted too.
    ++g_keys.valueCalls;
    if (g_keys.rc != 0)
        return g_keys.rc;
    // Copies min(keySize, bufSize): with the defaults 4 and a 16-byte buffer, the four bytes
    // "KEY1" without a terminator.
    memcpy(buf, g_keys.keyValue, size_t(g_keys.keySize < bufSize ? g_keys.keySize : bufSize));
    *handle = &g_keys.record;
    return 0;
}

TSR_EXPORT int Key_UpdateState(const char*, KeyRecord** handle, bool success)
{
    ++g_keys.calls;
    // lastOk starts at -1, so a test can tell that no call came from a call with false.
    g_keys.lastHandle = *handle;
    g_keys.lastOk = success;
    return g_keys.rc;
}

TSR_EXPORT int Key_need_device_info(const char*, bool* need)
{
    ++g_keys.calls;
    *need = g_keys.needDevInfo;
    return g_keys.rc;
}

TSR_EXPORT int Key_get_device_depend_value(const char*, int* type, char* name, int* nameLen)
{
    ++g_keys.calls;
    *type = g_keys.devInfType;
    const size_t n = strlen(g_keys.devInfName);
    memcpy(name, g_keys.devInfName, n < 96 ? n + 1 : 96);
    *nameLen = g_keys.devInfNameSize == -2 ? int(n) : g_keys.devInfNameSize;
    return g_keys.rc;
}

#ifndef TESTKEYS_LACK_SET_KEY_INFO
TSR_EXPORT int Key_SetKeyInfo(const char*, void** handle, const char* info, void* extra)
{
    ++g_keys.calls;
    // lastInfo's last byte is never written, so it keeps the terminator the record was built with.
    strncpy(g_keys.lastInfo, info, sizeof g_keys.lastInfo - 1);
    g_keys.lastExtra = extra;
    *handle = &g_keys.record;
    return g_keys.rc;
}
#endif

} // extern "C"
