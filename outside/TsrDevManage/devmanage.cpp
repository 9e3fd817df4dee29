// Device enumeration and hot-plug notifications for the station, over the
// transports of transport.h (libusb and tsr-devsim): merging their devices,
// numbering hubs and dispatching their events.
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

#include "transport.h"
#include "tsr/dev_manage.h"
#include "tsr/platform.h"
#include "tsr_guard.h"

namespace {

using tsrdev::Found;
using tsrdev::Transport;

/* ---- shared state ------------------------------------------------------- */

std::mutex g_lock; /* guards everything below */
bool g_simSet = false;
std::string g_simDir;
/* Hub numbers: a hub (bus and port chain of the hub) keeps the number it got
 * when first seen, for the life of the process. */
std::map<std::string, int> g_hubNumbers;
/* Hubs that a transport numbers itself (the simulator's). */
std::set<int> g_fixedHubs;

std::string simDirLocked()
{
    if (!g_simSet) {
        const char* env = getenv("TSR_DEVSIM");
        return env ? env : "";
    }
    return g_simDir;
}

int hubNumberLocked(const std::string& key)
{
    auto it = g_hubNumbers.find(key);
    if (it != g_hubNumbers.end())
        return it->second;
    std::set<int> used;
    for (auto& kv : g_hubNumbers)
        used.insert(kv.second);
    int n = 1;
    while (used.count(n) || g_fixedHubs.count(n))
        ++n;
    g_hubNumbers[key] = n;
    return n;
}

bool parseFilter(const char* text, unsigned* vid, unsigned* pid)
{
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

std::string simDirNow()
{
    std::lock_guard<std::mutex> g(g_lock);
    return simDirLocked();
}

/* Every transport, in scan order: the simulator first, so that its hubs are
 * known before USB hubs get numbers and no USB hub is given a simulated hub's
 * number (two devices with one "Hub%d-%d" would share a device object and a
 * script state). */
std::vector<Transport*> transports()
{
    return {&tsrdev::simTransport(simDirNow), &tsrdev::usbTransport()};
}

void fillRecord(UsbDeviceInfo* r, const Found& f)
{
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
    int add(TsrDevNotifyFn fn, void* ctx)
    {
        std::lock_guard<std::mutex> g(mu_);
        int id = nextId_++;
        callbacks_[id] = {fn, ctx};
        if (!running_)
            start();
        return id;
    }

    int remove(int id)
    {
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

    /* From the transports' watch threads (libusb's event handling among them): queue only. */
    void post(int kind, std::string path)
    {
        std::lock_guard<std::mutex> g(qmu_);
        queue_.push_back({kind, std::move(path)});
        qcv_.notify_one();
    }

private:
    struct Callback {
        TsrDevNotifyFn fn;
        void* ctx;
    };

    void start()
    {
        // Each start has its own stop flag: threads of an earlier start that a
        // concurrent remove() is still joining must not be revived by it.
        stop_ = std::make_shared<std::atomic<bool>>(false);
        running_ = true;
        {
            std::lock_guard<std::mutex> g(qmu_);
            queue_.clear();
        }
        std::shared_ptr<std::atomic<bool>> stop = stop_;
        auto post = [this](int kind, std::string path) { this->post(kind, std::move(path)); };
        for (Transport* t : transports()) {
            for (std::thread& th : t->startWatch(post, stop))
                watchers_.push_back(std::move(th));
        }
        dispatcher_ = std::thread([this, stop] { dispatchLoop(*stop); });
    }

    std::vector<std::thread> stopLocked()
    {
        *stop_ = true;
        running_ = false;
        {
            std::lock_guard<std::mutex> g(qmu_);
            qcv_.notify_all();
        }
        for (Transport* t : transports())
            t->stopWatch();
        std::vector<std::thread> v;
        for (std::thread& t : watchers_)
            v.push_back(std::move(t));
        watchers_.clear();
        if (dispatcher_.joinable())
            v.push_back(std::move(dispatcher_));
        return v;
    }

    void dispatchLoop(const std::atomic<bool>& stop)
    {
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
    std::vector<std::thread> watchers_; /* the transports' watch threads */
    std::thread dispatcher_;
    std::atomic<std::thread::id> dispatcherId_{};
    std::mutex dispatchMu_; /* held while callbacks run */

    std::mutex qmu_;
    std::condition_variable qcv_;
    std::deque<Event> queue_;
};

Notifier& notifier()
{
    static Notifier* n = new Notifier; /* never destroyed: its threads may outlive static destruction */
    return *n;
}

} // namespace

namespace {

// Nothing thrown leaves an export: a failure becomes -1 and an error line.
template <class Fn>
int guarded(const char* op, Fn fn)
{
    return tsrguard::run<tsrguard::Catch::Everything>(fn, [op](const char* why) {
        tsr_debug_printf("ERR[DEV] %s: %s", op, why);
        return -1;
    });
}

} // namespace

TSR_EXTERN_C TSR_EXPORT int ScanUSBDevice(const char* hardwareId, TsrGuid /*interfaceGuid*/,
                                          UsbDeviceInfo* records[TSR_SCAN_MAX], int* count)
{
    return guarded("ScanUSBDevice", [&] {
        if (count)
            *count = 0;
        unsigned vid = 0, pid = 0;
        if (!count || !records || !parseFilter(hardwareId, &vid, &pid)) {
            tsr_debug_printf("ERR[DEV] ScanUSBDevice: bad arguments (filter \"%s\")",
                             hardwareId ? hardwareId : "(null)");
            return -1;
        }
        std::vector<std::vector<Found>> lists;
        for (Transport* t : transports())
            lists.push_back(t->scan(vid, pid));
        std::vector<Found> found;
        {
            std::lock_guard<std::mutex> g(g_lock);
            std::set<int> keyedHubs;
            for (auto& kv : g_hubNumbers)
                keyedHubs.insert(kv.second);
            std::vector<Found> fixed, keyed;
            for (auto& list : lists) {
                for (auto& f : list) {
                    if (!f.hubKey.empty())
                        continue;
                    if (keyedHubs.count(f.hub)) {
                        // Only when a simulator joins after USB devices were seen.
                        tsr_debug_printf("ERR[DEV] %s left out: hub %d is a USB hub's number", f.path.c_str(), f.hub);
                        continue;
                    }
                    g_fixedHubs.insert(f.hub);
                    fixed.push_back(f);
                }
            }
            for (auto& list : lists) {
                for (auto& f : list) {
                    if (f.hubKey.empty())
                        continue;
                    f.hub = hubNumberLocked(f.hubKey);
                    keyed.push_back(f);
                }
            }
            std::sort(keyed.begin(), keyed.end(),
                      [](const Found& a, const Found& b) { return std::tie(a.hub, a.port) < std::tie(b.hub, b.port); });
            found = std::move(keyed);
            found.insert(found.end(), fixed.begin(), fixed.end());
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
    });
}

TSR_EXTERN_C TSR_EXPORT int TsrDevRegisterNotify(TsrDevNotifyFn fn, void* ctx)
{
    return guarded("TsrDevRegisterNotify", [&] {
        if (!fn)
            return -1;
        return notifier().add(fn, ctx);
    });
}

TSR_EXTERN_C TSR_EXPORT int TsrDevUnregisterNotify(int id)
{
    return guarded("TsrDevUnregisterNotify", [&] { return notifier().remove(id); });
}

TSR_EXTERN_C TSR_EXPORT int TsrDevSetSimulator(const char* dir)
{
    return guarded("TsrDevSetSimulator", [&] {
        std::lock_guard<std::mutex> g(g_lock);
        g_simSet = true;
        g_simDir = dir ? dir : "";
        while (g_simDir.size() > 1 && g_simDir.back() == '/')
            g_simDir.pop_back();
        return 0;
    });
}
