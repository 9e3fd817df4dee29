// Control records of the test libraries (test packer and test keys
// providers), reached by the tests through an exported accessor.
#ifndef TSR_FLOW_TESTLIBS_H
#define TSR_FLOW_TESTLIBS_H

#include <tsr/export.h>
#include <tsr/key_provider.h>

#include <atomic>
#include <cstdint>

struct TestPackerControl {
    bool newReturnsNull = false;
    bool badMagic = false;
    bool badVersion = false;
    bool badSize = false;
    bool openFails = false;
    int checkRc = 0;
    bool itemMissing = false;
    uint64_t itemSize = 0; // reported instead of the real size when not 0
    bool shortRead = false;
    std::atomic<int> opens{0}, checks{0}, closes{0}, itemOpens{0}, itemCloses{0};
    void reset()
    {
        newReturnsNull = badMagic = badVersion = badSize = openFails = itemMissing = shortRead = false;
        checkRc = 0;
        itemSize = 0;
        opens = checks = closes = itemOpens = itemCloses = 0;
    }
};
typedef TestPackerControl* (*testpacker_control_fn)();

// The test keys provider: fixed answers, every call counted. Used from one
// thread at a time.
struct TestKeysControl {
    int rc = 0;                           // result of every int export
    long long keyCount = (1ll << 33) | 5; // low 32 bits: 5
    int keySize = 4;
    char keyValue[16] = "KEY1";
    bool needDevInfo = true;
    int devInfType = 1;
    char devInfName[128] = "chipid_reg";
    int devInfNameSize = -2; // -2: the length of devInfName
    KeyRecord record{7, nullptr, 4};
    int initCount = 0;
    char initNames[64][64] = {};
    void* lastExtra = nullptr;
    char lastInfo[128] = {};
    int lastOk = -1;
    void* lastHandle = nullptr;
    int calls = 0;
    int valueCalls = 0;
    void reset() { *this = TestKeysControl(); }
};
typedef TestKeysControl* (*testkeys_control_fn)();

#endif
