// Real devices through libusb-1.0. A device is named by where it is plugged
// ("usb:<bus>-<port chain>"), the same name ScanUSBDevice hands out, so a
// device that re-enumerates on the same port is opened by the same path.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <libusb.h>

#include "transport.h"
#include "tsr/platform.h"

namespace tsrfb {
namespace {

// Guards the lazily created libusb context and the error of the first failed libusb_init. Once
// that error is stored, no further init is attempted.
std::mutex g_ctxLock;
libusb_context* g_ctx = nullptr;
int g_ctxError = 0;

// Returns the shared context, creating it on first use. After a failed init it keeps returning
// null, and usbInit reports the stored error instead.
libusb_context* context() {
    std::lock_guard<std::mutex> g(g_ctxLock);
    if (!g_ctx && !g_ctxError) {
        int r = libusb_init(&g_ctx);
        if (r != 0) {
            g_ctxError = r;
            g_ctx = nullptr;
            tsr_debug_printf("ERR[USB] libusb_init: %s", libusb_error_name(r));
        }
    }
    return g_ctx;
}

// Skips the four-character scheme that fbOpen already matched. For example, "usb:3-1.4.2" gives
// bus 3 and ports {1,4,2}. Bus and ports must be 1 to 255, at most seven ports are accepted, and
// any other character after a number fails the parse.
bool parseUsbPath(const char* path, int* bus, std::vector<uint8_t>* ports) {
    const char* p = path + 4;
    char* end = nullptr;
    long b = strtol(p, &end, 10);
    if (end == p || *end != '-' || b < 1 || b > 255)
        return false;
    *bus = int(b);
    p = end + 1;
    for (;;) {
        long port = strtol(p, &end, 10);
        if (end == p || port < 1 || port > 255 || ports->size() >= 7)
            return false;
        ports->push_back(uint8_t(port));
        if (*end == 0)
            return true;
        if (*end != '.')
            return false;
        p = end + 1;
    }
}

// Owns an open handle with interface iface_ claimed, and the destructor releases the interface
// before closing the handle. An endpoint address of 0 means that direction has no bulk endpoint.
class UsbDevice : public Device {
public:
    UsbDevice(libusb_device_handle* h, int iface, uint8_t epOut, uint8_t epIn)
        : h_(h), iface_(iface), epOut_(epOut), epIn_(epIn) {}
    ~UsbDevice() override {
        libusb_release_interface(h_, iface_);
        libusb_close(h_);
    }
    int control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, void* data, uint16_t length,
                uint32_t timeoutMs, uint32_t* transferred) override {
        // libusb returns either the byte count or a negative error. On success the count goes into
        // transferred and 0 is returned, as the interface requires. On error, transferred keeps
        // whatever value the caller set.
        int r = libusb_control_transfer(h_, requestType, request, value, index, static_cast<unsigned char*>(data),
                                        length, timeoutMs);
        if (r < 0)
            return r;
        *transferred = uint32_t(r);
        return 0;
    }
    int bulkOut(const void* data, uint32_t length, uint32_t timeoutMs, uint32_t* transferred) override {
        return bulk(epOut_, const_cast<void*>(data), length, timeoutMs, transferred);
    }
    int bulkIn(void* data, uint32_t length, uint32_t timeoutMs, uint32_t* transferred) override {
        return bulk(epIn_, data, length, timeoutMs, transferred);
    }

private:
    // With no endpoint in this direction, the call fails before touching the device. The count is
    // written even when r is an error, so a timeout still reports the bytes moved before it.
    int bulk(uint8_t ep, void* data, uint32_t length, uint32_t timeoutMs, uint32_t* transferred) {
        if (!ep)
            return LIBUSB_ERROR_NOT_SUPPORTED;
        int n = 0;
        int r = libusb_bulk_transfer(h_, ep, static_cast<unsigned char*>(data), int(length), &n, timeoutMs);
        *transferred = uint32_t(n);
        return r;
    }

    libusb_device_handle* h_;
    int iface_;
    uint8_t epOut_, epIn_;
};

#ifndef TSR_USB_VENDOR_ID
#error "the transport needs the build's TSR_USB_VENDOR_ID"
#endif

/* The devices the station burns: the build's vendor ID, product C003
 * (second stage) or C004 (download mode). */
bool isBurnDevice(const libusb_device_descriptor& d) {
    return d.idVendor == uint16_t(TSR_USB_VENDOR_ID) && (d.idProduct == 0xC003 || d.idProduct == 0xC004);
}

/* The first bulk OUT and bulk IN endpoints of interface 0. */
void findBulkEndpoints(libusb_device* dev, uint8_t* epOut, uint8_t* epIn) {
    *epOut = *epIn = 0;
    // Tries the active configuration first and falls back to configuration 0. If neither can be
    // read, both endpoints stay 0.
    libusb_config_descriptor* cfg = nullptr;
    if (libusb_get_active_config_descriptor(dev, &cfg) != 0 &&
        libusb_get_config_descriptor(dev, 0, &cfg) != 0)
        return;
    if (cfg->bNumInterfaces > 0 && cfg->interface[0].num_altsetting > 0) {
        const libusb_interface_descriptor& alt = cfg->interface[0].altsetting[0];
        for (int i = 0; i < alt.bNumEndpoints; ++i) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[i];
            if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
                continue;
            // The direction bit picks the slot, and only the first bulk endpoint of each direction
            // is kept.
            uint8_t& slot = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) ? *epIn : *epOut;
            if (!slot)
                slot = ep.bEndpointAddress;
        }
    }
    libusb_free_config_descriptor(cfg);
}

} // namespace

int usbInit(int logLevel) {
    libusb_context* ctx = context();
    if (!ctx)
        return g_ctxError;
    libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, logLevel);
    return 0;
}

// Finds the device by bus and port chain, checks that it is a burn device, opens it and claims
// interface 0. Every failure is logged and returns null.
std::unique_ptr<Device> openUsbDevice(const char* path) {
    int bus = 0;
    std::vector<uint8_t> want;
    if (!parseUsbPath(path, &bus, &want)) {
        tsr_debug_printf("ERR[USB] open: bad device path \"%s\"", path);
        return nullptr;
    }
    libusb_context* ctx = context();
    if (!ctx)
        return nullptr;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0) {
        tsr_debug_printf("ERR[USB] open %s: device list: %s", path, libusb_error_name(int(n)));
        return nullptr;
    }
    libusb_device* found = nullptr;
    // Only the same bus with the identical port chain matches: wanting {1,4} matches 1.4 but not
    // 1.4.2. A negative count from libusb_get_port_numbers never equals the wanted size, which is
    // at least 1.
    for (ssize_t i = 0; i < n && !found; ++i) {
        uint8_t ports[8];
        int np = libusb_get_port_numbers(list[i], ports, sizeof ports);
        if (libusb_get_bus_number(list[i]) == bus && np == int(want.size()) &&
            memcmp(ports, want.data(), want.size()) == 0)
            found = list[i];
    }
    std::unique_ptr<Device> result;
    libusb_device_descriptor desc;
    if (!found) {
        tsr_debug_printf("ERR[USB] open %s: no device on that port", path);
    } else if (libusb_get_device_descriptor(found, &desc) != 0 || !isBurnDevice(desc)) {
        // A path kept across a re-plug may now name a keyboard or a stick:
        // its driver must not be detached nor its interface claimed.
        tsr_debug_printf("ERR[USB] open %s: no burn device on that port (found %04x:%04x)", path,
                         unsigned(desc.idVendor), unsigned(desc.idProduct));
    } else {
        libusb_device_handle* h = nullptr;
        int r = libusb_open(found, &h);
        if (r != 0) {
            tsr_debug_printf("ERR[USB] open %s: %s", path, libusb_error_name(r));
        } else {
            // Lets libusb detach a kernel driver bound to interface 0 when claiming it, and
            // reattach that driver when the interface is released.
            libusb_set_auto_detach_kernel_driver(h, 1);
            r = libusb_claim_interface(h, 0);
            if (r != 0) {
                tsr_debug_printf("ERR[USB] open %s: claim interface 0: %s", path, libusb_error_name(r));
                // No UsbDevice took the handle, so it is closed here.
                libusb_close(h);
            } else {
                uint8_t epOut, epIn;
                findBulkEndpoints(found, &epOut, &epIn);
                result = std::make_unique<UsbDevice>(h, 0, epOut, epIn);
            }
        }
    }
    // Freed with unref on every path, since the opened handle keeps its own reference to the
    // device.
    libusb_free_device_list(list, 1);
    return result;
}

} // namespace tsrfb
