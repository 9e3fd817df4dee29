// The entry table of libtsrfastboot and the handle registry shared by both
// transports.
#include <climits>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include <libusb.h>

#include "transport.h"
#include "tsr/fbusb_apis.h"
#include "tsr/platform.h"

namespace {

/* Bumped when the meaning of an operation changes. */
constexpr int32_t kApiVersion = 1;

/* Handles are numbers that are never given out twice (not the devices'
 * addresses, which the allocator reuses: a stale handle would then reach the
 * device opened next, on another port). A closed or foreign handle is
 * refused instead of being used, and a close racing with a transfer on
 * another thread leaves the device alive until that transfer returns. */
std::mutex g_registryLock;
std::map<void*, std::shared_ptr<tsrfb::Device>> g_devices;
uintptr_t g_lastHandle = 0; /* guarded by g_registryLock */

std::shared_ptr<tsrfb::Device> lookup(void* handle) {
    std::lock_guard<std::mutex> g(g_registryLock);
    auto it = g_devices.find(handle);
    return it == g_devices.end() ? nullptr : it->second;
}

int fbInit(const UsbInitParam* p) {
    try {
        int level = p ? p->p1 : 0;
        if (level < LIBUSB_LOG_LEVEL_NONE || level > LIBUSB_LOG_LEVEL_DEBUG)
            return LIBUSB_ERROR_INVALID_PARAM;
        tsrfb::usbInit(level);
        return 0; /* the simulator transport works without libusb */
    } catch (...) {
        return LIBUSB_ERROR_OTHER;
    }
}

void* fbOpen(const char* path, void* /*extra*/) {
    try {
        if (!path)
            return nullptr;
        std::unique_ptr<tsrfb::Device> dev;
        if (strncmp(path, "usb:", 4) == 0)
            dev = tsrfb::openUsbDevice(path);
        else if (strncmp(path, "sim:", 4) == 0)
            dev = tsrfb::openSimDevice(path);
        else
            tsr_debug_printf("ERR[USB] open: unknown device path \"%s\"", path);
        if (!dev)
            return nullptr;
        std::shared_ptr<tsrfb::Device> shared(std::move(dev));
        std::lock_guard<std::mutex> g(g_registryLock);
        /* Odd values only, so a handle never looks like an aligned pointer. */
        g_lastHandle += 2;
        void* handle = reinterpret_cast<void*>(g_lastHandle | 1);
        g_devices[handle] = std::move(shared);
        return handle;
    } catch (...) {
        return nullptr;
    }
}

int fbClose(void* handle) {
    try {
        std::shared_ptr<tsrfb::Device> dev;
        {
            std::lock_guard<std::mutex> g(g_registryLock);
            auto it = g_devices.find(handle);
            if (it == g_devices.end())
                return LIBUSB_ERROR_INVALID_PARAM;
            dev = std::move(it->second);
            g_devices.erase(it);
        }
        /* Waits for a transfer in progress on another thread. */
        std::lock_guard<std::mutex> g(dev->lock);
        return 0;
    } catch (...) {
        return LIBUSB_ERROR_OTHER;
    }
}

void setTransferred(int* transferred, uint32_t n) {
    if (transferred)
        *transferred = int(n > INT_MAX ? INT_MAX : n);
}

int fbControl(void* handle, int requestType, int request, int value, int index, void* data, int length,
              int timeout, int* transferred) {
    try {
        setTransferred(transferred, 0);
        if (requestType < 0 || requestType > 0xFF || request < 0 || request > 0xFF || value < 0 ||
            value > 0xFFFF || index < 0 || index > 0xFFFF || length < 0 || length > 0xFFFF || timeout < 0 ||
            (length > 0 && !data))
            return LIBUSB_ERROR_INVALID_PARAM;
        auto dev = lookup(handle);
        if (!dev)
            return LIBUSB_ERROR_INVALID_PARAM;
        std::lock_guard<std::mutex> g(dev->lock);
        uint32_t n = 0;
        int r = dev->control(uint8_t(requestType), uint8_t(request), uint16_t(value), uint16_t(index), data,
                             uint16_t(length), uint32_t(timeout), &n);
        setTransferred(transferred, n);
        return r;
    } catch (...) {
        return LIBUSB_ERROR_OTHER;
    }
}

/* arg4 of the bulk transfers is the timeout in milliseconds, 0 for none. */
int fbBulk(bool out, void* handle, void* data, int length, int timeout, int* transferred) {
    try {
        setTransferred(transferred, 0);
        if (length < 0 || timeout < 0 || (length > 0 && !data) || (!out && !data))
            return LIBUSB_ERROR_INVALID_PARAM;
        auto dev = lookup(handle);
        if (!dev)
            return LIBUSB_ERROR_INVALID_PARAM;
        std::lock_guard<std::mutex> g(dev->lock);
        uint32_t n = 0;
        int r = out ? dev->bulkOut(data, uint32_t(length), uint32_t(timeout), &n)
                    : dev->bulkIn(data, uint32_t(length), uint32_t(timeout), &n);
        setTransferred(transferred, n);
        return r;
    } catch (...) {
        return LIBUSB_ERROR_OTHER;
    }
}

int fbBulkOut(void* handle, void* data, int length, int timeout, int* transferred) {
    return fbBulk(true, handle, data, length, timeout, transferred);
}
int fbBulkIn(void* handle, void* data, int length, int timeout, int* transferred) {
    return fbBulk(false, handle, data, length, timeout, transferred);
}

FbusbApis makeTable() {
    FbusbApis t{};
    static_assert(sizeof TSR_FBUSB_GUID - 1 == sizeof t.guid, "identifier length");
    memcpy(t.guid, TSR_FBUSB_GUID, sizeof t.guid);
    t.apiVersion = kApiVersion;
    t.align = TSR_FBUSB_ALIGN;
    t.init = fbInit;
    t.open = fbOpen;
    t.close = fbClose;
    t.control = fbControl;
    t.bulkOut = fbBulkOut;
    t.bulkIn = fbBulkIn;
    return t;
}

const FbusbApis g_table = makeTable();

} // namespace

TSR_EXTERN_C TSR_EXPORT const FbusbApis* tsr_Fbusb_apis_get_entry(int /*reserved*/) { return &g_table; }
