// Device enumeration and hot-plug notifications for the station: real
// devices through libusb, simulated ones through tsr-devsim.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <libusb.h>

#include "simclient.h"
#include "tsr/dev_manage.h"
#include "tsr/platform.h"

#ifndef TSR_USB_VENDOR_ID
#error "TSR_USB_VENDOR_ID must be defined by the build"
#endif

namespace {

constexpr int kSimTimeoutMs = 2000;

struct Found {
    std::string path;
    int hub = 0;
    int port = 0;
};

/* ---- shared state ------------------------------------------------------- */

std::mutex g_lock; /* guards everything below */
libusb_context* g_ctx = nullptr;
bool g_ctxTried = false;
bool g_simSet = false;
std::string g_simDir;
/* Hub numbers: a hub (bus and port chain of the hub) keeps the number it got
 * when first seen, for the life of the process. */
std::map<std::string, int> g_hubNumbers;
std::set<int> g_simHubs;

libusb_context* usbContextLocked() {
    if (!g_ctxTried) {
        g_ctxTried = true;
        int r = libusb_init(&g_ctx);
        if (r != 0) {
            g_ctx = nullptr;
            tsr_debug_printf("ERR[DEV] libusb_init: %s", libusb_error_name(r));
        }
    }
    return g_ctx;
}

std::string simDirLocked() {
    if (!g_simSet) {
        const char* env = getenv("TSR_DEVSIM");
        return env ? env : "";
    }
    return g_simDir;
}

int hubNumberLocked(const std::string& key) {
    auto it = g_hubNumbers.find(key);
    if (it != g_hubNumbers.end())
        return it->second;
    std::set<int> used;
    for (auto& kv : g_hubNumbers)
        used.insert(kv.second);
    int n = 1;
    while (used.count(n) || g_simHubs.count(n))
        ++n;
    g_hubNumbers[key] = n;
    return n;
}

/* "usb:<bus>-<p1>.<p2>..." and the key of the hub the device hangs on:
 * "<bus>" for the root hub, "<bus>-<p1>..." for the others. */
bool usbNames(libusb_device* dev, std::string* path, std::string* hubKey, int* port) {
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

bool parseFilter(const char* text, unsigned* vid, unsigned* pid) {
    if (!text)
        return false;
    auto hex4 = [](const char* p, unsigned* out) {
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            if (!isxdigit(static_cast<unsigned char>(p[i])))
                return false;
            v = v * 16 + unsigned(isdigit(static_cast<unsigned char>(p[i])) ? p[i] - '0' : (tolower(p[i]) - 'a' + 10));
        }
        *out = v;
        return true;
    };
    /* USB\VID_xxxx&PID_yyyy, letters in any case */
    const char* a = "usb\\vid_";
    for (int i = 0; a[i]; ++i)
        if (tolower(static_cast<unsigned char>(text[i])) != a[i])
            return false;
    if (!hex4(text + 8, vid))
        return false;
    const char* b = "&pid_";
    for (int i = 0; b[i]; ++i)
        if (tolower(static_cast<unsigned char>(text[12 + i])) != b[i])
            return false;
    return hex4(text + 17, pid) && text[21] == 0;
}

std::vector<Found> scanUsbLocked(unsigned vid, unsigned pid) {
    std::vector<Found> out;
    libusb_context* ctx = usbContextLocked();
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
        std::string hubKey;
    };
    std::vector<Candidate> cands;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != vid || d.idProduct != pid)
            continue;
        Candidate c;
        if (!usbNames(list[i], &c.f.path, &c.hubKey, &c.f.port))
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
    for (auto& c : cands) {
        c.f.hub = hubNumberLocked(c.hubKey);
        out.push_back(c.f);
    }
    std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) {
        return std::tie(a.hub, a.port) < std::tie(b.hub, b.port);
    });
    return out;
}

std::vector<Found> scanSim(const std::string& dir, unsigned vid, unsigned pid) {
    std::vector<Found> out;
    if (dir.empty())
        return out;
    std::vector<tsr::sim::SimDevice> devices;
    if (!tsr::sim::listDevices(dir, &devices, kSimTimeoutMs)) {
        tsr_debug_printf("DBG[DEV] no device simulator answers at %s", dir.c_str());
        return out;
    }
    for (auto& d : devices) {
        if (d.vid != vid || d.pid != pid)
            continue;
        Found f;
        f.path = "sim:" + dir + "/" + d.name;
        f.hub = d.hub;
        f.port = d.port;
        out.push_back(f);
    }
    return out;
}

void fillRecord(UsbDeviceInfo* r, const Found& f) {
    memset(r, 0, sizeof *r);
    snprintf(r->devicePath, sizeof r->devicePath, "%s", f.path.c_str());
    snprintf(r->location, sizeof r->location, "Port_#%04d.Hub_#%04d", f.port, f.hub);
    r->hub = f.hub;
    r->port = f.port;
}

/* ---- notifications ------------------------------------------------------ */

struct Event {
    int kind;
    std::string path;
};

class Notifier {
public:
    int add(TsrDevNotifyFn fn, void* ctx) {
        std::lock_guard<std::mutex> g(mu_);
        int id = nextId_++;
        callbacks_[id] = {fn, ctx};
        if (!running_)
            start();
        return id;
    }

    int remove(int id) {
        std::vector<std::thread> toJoin;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (!callbacks_.erase(id))
                return -1;
            if (callbacks_.empty() && running_ && std::this_thread::get_id() != dispatcher_.get_id())
                toJoin = stopLocked();
        }
        for (auto& t : toJoin)
            t.join();
        /* Wait for a callback that is running now, unless we are inside it. */
        if (std::this_thread::get_id() != dispatcherId_.load())
            std::lock_guard<std::mutex> wait(dispatchMu_);
        return 0;
    }

    /* From libusb's event handling and from the simulator watcher: queue only. */
    void post(int kind, std::string path) {
        std::lock_guard<std::mutex> g(qmu_);
        queue_.push_back({kind, std::move(path)});
        qcv_.notify_one();
    }

private:
    struct Callback {
        TsrDevNotifyFn fn;
        void* ctx;
    };

    void start() {
        // Each start has its own stop flag: threads of an earlier start that a
        // concurrent remove() is still joining must not be revived by it.
        stop_ = std::make_shared<std::atomic<bool>>(false);
        running_ = true;
        {
            std::lock_guard<std::mutex> g(qmu_);
            queue_.clear();
        }
        {
            std::lock_guard<std::mutex> g(g_lock);
            ctx_ = usbContextLocked();
        }
        if (ctx_ && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
            int r = libusb_hotplug_register_callback(
                ctx_, libusb_hotplug_event(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                libusb_hotplug_flag(0), TSR_USB_VENDOR_ID, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                &Notifier::onHotplug, this, &hotplugHandle_);
            hotplugRegistered_ = r == LIBUSB_SUCCESS;
            if (!hotplugRegistered_)
                tsr_debug_printf("ERR[DEV] libusb hotplug: %s", libusb_error_name(r));
        }
        std::shared_ptr<std::atomic<bool>> stop = stop_;
        if (hotplugRegistered_)
            usbThread_ = std::thread([this, stop] { usbLoop(*stop); });
        simThread_ = std::thread([this, stop] { simLoop(*stop); });
        dispatcher_ = std::thread([this, stop] { dispatchLoop(*stop); });
    }

    std::vector<std::thread> stopLocked() {
        *stop_ = true;
        running_ = false;
        {
            std::lock_guard<std::mutex> g(qmu_);
            qcv_.notify_all();
        }
        if (hotplugRegistered_) {
            libusb_hotplug_deregister_callback(ctx_, hotplugHandle_);
            hotplugRegistered_ = false;
            libusb_interrupt_event_handler(ctx_);
        }
        std::vector<std::thread> v;
        for (std::thread* t : {&usbThread_, &simThread_, &dispatcher_})
            if (t->joinable())
                v.push_back(std::move(*t));
        return v;
    }

    static int LIBUSB_CALL onHotplug(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void* self) {
        /* libusb's thread: name the device and queue the event, nothing more. */
        std::string path, hubKey;
        int port;
        if (usbNames(dev, &path, &hubKey, &port))
            static_cast<Notifier*>(self)->post(
                event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? TSR_DEV_ARRIVAL : TSR_DEV_REMOVE_COMPLETE, path);
        return 0;
    }

    void usbLoop(const std::atomic<bool>& stop) {
        while (!stop) {
            timeval tv{0, 200000};
            libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
        }
    }

    void simLoop(const std::atomic<bool>& stop) {
        std::unique_ptr<tsr::sim::Watch> watch;
        std::string dir;
        /* Devices this watch reported present: when the simulator goes away
         * (or another one is chosen) they are reported removed. */
        std::set<std::string> present;
        auto lost = [&] {
            watch.reset();
            for (const auto& path : present)
                post(TSR_DEV_REMOVE_COMPLETE, path);
            present.clear();
        };
        while (!stop) {
            std::string want;
            {
                std::lock_guard<std::mutex> g(g_lock);
                want = simDirLocked();
            }
            if (want != dir) {
                lost();
                dir = want;
            }
            if (dir.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                continue;
            }
            if (!watch) {
                watch = tsr::sim::Watch::open(dir);
                if (!watch) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    continue;
                }
            }
            std::string line;
            int r = watch->readLine(&line, 200);
            if (r < 0) {
                lost();
                continue;
            }
            if (r == 0)
                continue;
            char verb[16], name[64];
            if (sscanf(line.c_str(), "%15s %63s", verb, name) != 2)
                continue;
            std::string path = "sim:" + dir + "/" + name;
            if (!strcmp(verb, "add")) {
                present.insert(path);
                post(TSR_DEV_ARRIVAL, path);
            } else if (!strcmp(verb, "remove")) {
                present.erase(path);
                post(TSR_DEV_REMOVE_COMPLETE, path);
            }
        }
    }

    void dispatchLoop(const std::atomic<bool>& stop) {
        dispatcherId_ = std::this_thread::get_id();
        for (;;) {
            Event ev;
            {
                std::unique_lock<std::mutex> g(qmu_);
                qcv_.wait(g, [this, &stop] { return stop || !queue_.empty(); });
                if (stop)
                    break;
                ev = std::move(queue_.front());
                queue_.pop_front();
            }
            std::lock_guard<std::mutex> d(dispatchMu_);
            std::vector<Callback> cbs;
            {
                std::lock_guard<std::mutex> g(mu_);
                for (auto& kv : callbacks_)
                    cbs.push_back(kv.second);
            }
            for (auto& cb : cbs) {
                try {
                    cb.fn(ev.kind, ev.path.c_str(), cb.ctx);
                } catch (...) {
                }
            }
        }
        // A newer dispatcher may already have taken over.
        std::thread::id me = std::this_thread::get_id();
        dispatcherId_.compare_exchange_strong(me, std::thread::id());
    }

    std::mutex mu_; /* callbacks and start/stop */
    std::map<int, Callback> callbacks_;
    int nextId_ = 1;
    bool running_ = false;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false); /* under mu_ */
    std::thread usbThread_, simThread_, dispatcher_;
    std::atomic<std::thread::id> dispatcherId_{};
    std::mutex dispatchMu_; /* held while callbacks run */
    libusb_context* ctx_ = nullptr;
    bool hotplugRegistered_ = false;
    libusb_hotplug_callback_handle hotplugHandle_{};

    std::mutex qmu_;
    std::condition_variable qcv_;
    std::deque<Event> queue_;
};

Notifier& notifier() {
    static Notifier* n = new Notifier; /* never destroyed: its threads may outlive static destruction */
    return *n;
}

} // namespace

TSR_EXTERN_C TSR_EXPORT int ScanUSBDevice(const char* hardwareId, TsrGuid /*interfaceGuid*/,
                                          UsbDeviceInfo* records[TSR_SCAN_MAX], int* count) {
    try {
        if (count)
            *count = 0;
        unsigned vid = 0, pid = 0;
        if (!count || !records || !parseFilter(hardwareId, &vid, &pid)) {
            tsr_debug_printf("ERR[DEV] ScanUSBDevice: bad arguments (filter \"%s\")", hardwareId ? hardwareId : "(null)");
            return -1;
        }
        std::string dir;
        {
            std::lock_guard<std::mutex> g(g_lock);
            dir = simDirLocked();
        }
        // The simulator's hubs are learnt before USB hubs get numbers, so that
        // no USB hub is given a simulated hub's number: two devices with one
        // "Hub%d-%d" would share a device object and a script state.
        std::vector<Found> sim = scanSim(dir, vid, pid);
        std::vector<Found> found;
        {
            std::lock_guard<std::mutex> g(g_lock);
            std::set<int> usbHubs;
            for (auto& kv : g_hubNumbers)
                usbHubs.insert(kv.second);
            std::vector<Found> kept;
            for (auto& f : sim) {
                if (usbHubs.count(f.hub)) {
                    // Only when a simulator joins after USB devices were seen.
                    tsr_debug_printf("ERR[DEV] %s left out: hub %d is a USB hub's number", f.path.c_str(), f.hub);
                    continue;
                }
                g_simHubs.insert(f.hub);
                kept.push_back(f);
            }
            found = scanUsbLocked(vid, pid);
            found.insert(found.end(), kept.begin(), kept.end());
        }
        int n = 0;
        for (const Found& f : found) {
            if (n == TSR_SCAN_MAX)
                break;
            if (!records[n])
                break;
            fillRecord(records[n], f);
            ++n;
        }
        if (found.size() > size_t(n))
            tsr_debug_printf("ERR[DEV] ScanUSBDevice: %zu devices found, %d reported", found.size(), n);
        *count = n;
        return 0;
    } catch (...) {
        return -1;
    }
}

TSR_EXTERN_C TSR_EXPORT int TsrDevRegisterNotify(TsrDevNotifyFn fn, void* ctx) {
    try {
        if (!fn)
            return -1;
        return notifier().add(fn, ctx);
    } catch (...) {
        return -1;
    }
}

TSR_EXTERN_C TSR_EXPORT int TsrDevUnregisterNotify(int id) {
    try {
        return notifier().remove(id);
    } catch (...) {
        return -1;
    }
}

TSR_EXTERN_C TSR_EXPORT int TsrDevSetSimulator(const char* dir) {
    try {
        std::lock_guard<std::mutex> g(g_lock);
        g_simSet = true;
        g_simDir = dir ? dir : "";
        while (g_simDir.size() > 1 && g_simDir.back() == '/')
            g_simDir.pop_back();
        return 0;
    } catch (...) {
        return -1;
    }
}
