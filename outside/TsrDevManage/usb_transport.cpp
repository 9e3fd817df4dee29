// Real devices through libusb: enumeration by descriptor and libusb hotplug.
#include "transport.h"

#include <libusb.h>

#include "tsr/dev_manage.h"
#include "tsr/platform.h"

#include <algorithm>
#include <mutex>

#ifndef TSR_USB_VENDOR_ID
#error "TSR_USB_VENDOR_ID must be defined by the build"
#endif

namespace tsrdev {
namespace {

/* "usb:<bus>-<p1>.<p2>..." and the key of the hub the device hangs on:
 * "<bus>" for the root hub, "<bus>-<p1>..." for the others. */
bool usbNames(libusb_device* dev, std::string* path, std::string* hubKey, int* port)
{
    uint8_t ports[8];
    int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    if (n <= 0)
        return false; /* a root hub */
    int bus = libusb_get_bus_number(dev);
    std::string chain;
    std::string parent = std::to_string(bus);
    for (int i = 0; i < n; ++i) {
        if (i)
            chain += ".";
        chain += std::to_string(ports[i]);
        if (i == n - 2)
            parent = std::to_string(bus) + "-" + chain;
    }
    *path = "usb:" + std::to_string(bus) + "-" + chain;
    *hubKey = parent;
    *port = ports[n - 1];
    return true;
}

class UsbTransport final : public Transport {
public:
    std::vector<Found> scan(unsigned vid, unsigned pid) override
    {
        std::vector<Found> out;
        libusb_context* ctx = context();
        if (!ctx)
            return out;
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(ctx, &list);
        if (n < 0) {
            tsr_debug_printf("ERR[DEV] libusb_get_device_list: %s", libusb_error_name(int(n)));
            return out;
        }
        struct Candidate {
            std::vector<int> where; /* bus, then the port chain */
            Found f;
        };
        std::vector<Candidate> cands;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != vid || d.idProduct != pid)
                continue;
            Candidate c;
            if (!usbNames(list[i], &c.f.path, &c.f.hubKey, &c.f.port))
                continue;
            uint8_t ports[8];
            int np = libusb_get_port_numbers(list[i], ports, sizeof ports);
            c.where.push_back(libusb_get_bus_number(list[i]));
            c.where.insert(c.where.end(), ports, ports + np);
            cands.push_back(std::move(c));
        }
        libusb_free_device_list(list, 1);
        /* New hubs are numbered in the order of their place on the bus, not in
         * libusb's list order, so a fixed set-up always gets the same numbers. */
        std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) { return a.where < b.where; });
        for (auto& c : cands)
            out.push_back(std::move(c.f));
        return out;
    }

    std::vector<std::thread> startWatch(const PostFn& post, std::shared_ptr<std::atomic<bool>> stop) override
    {
        std::vector<std::thread> threads;
        ctx_ = context();
        post_ = post;
        if (ctx_ && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
            int r = libusb_hotplug_register_callback(
                ctx_, libusb_hotplug_event(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                libusb_hotplug_flag(0), TSR_USB_VENDOR_ID, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                &UsbTransport::onHotplug, this, &hotplugHandle_);
            hotplugRegistered_ = r == LIBUSB_SUCCESS;
            if (!hotplugRegistered_)
                tsr_debug_printf("ERR[DEV] libusb hotplug: %s", libusb_error_name(r));
        }
        if (hotplugRegistered_) {
            libusb_context* ctx = ctx_;
            threads.emplace_back([ctx, stop] {
                while (!*stop) {
                    timeval tv{0, 200000};
                    libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
                }
            });
        }
        return threads;
    }

    void stopWatch() override
    {
        if (hotplugRegistered_) {
            libusb_hotplug_deregister_callback(ctx_, hotplugHandle_);
            hotplugRegistered_ = false;
            libusb_interrupt_event_handler(ctx_);
        }
    }

private:
    libusb_context* context()
    {
        std::lock_guard<std::mutex> g(ctxMutex_);
        if (!ctxTried_) {
            ctxTried_ = true;
            int r = libusb_init(&ctxShared_);
            if (r != 0) {
                ctxShared_ = nullptr;
                tsr_debug_printf("ERR[DEV] libusb_init: %s", libusb_error_name(r));
            }
        }
        return ctxShared_;
    }

    static int LIBUSB_CALL onHotplug(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void* self)
    {
        /* libusb's thread: name the device and queue the event, nothing more. */
        std::string path, hubKey;
        int port;
        if (usbNames(dev, &path, &hubKey, &port))
            static_cast<UsbTransport*>(self)->post_(
                event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? TSR_DEV_ARRIVAL : TSR_DEV_REMOVE_COMPLETE, path);
        return 0;
    }

    std::mutex ctxMutex_;
    bool ctxTried_ = false;
    libusb_context* ctxShared_ = nullptr;

    // Watch state: set up and torn down by the notifier under its own lock.
    libusb_context* ctx_ = nullptr;
    PostFn post_;
    bool hotplugRegistered_ = false;
    libusb_hotplug_callback_handle hotplugHandle_{};
};

} // namespace

Transport& usbTransport()
{
    static UsbTransport* t = new UsbTransport; /* never destroyed: libusb threads may outlive static destruction */
    return *t;
}

} // namespace tsrdev
