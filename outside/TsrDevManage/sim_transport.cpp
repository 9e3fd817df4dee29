// Simulated devices of tsr-devsim: its device list and its event stream.
#include "transport.h"

#include "simclient.h"
#include "tsr/dev_manage.h"
#include "tsr/platform.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tsrdev {
namespace {

constexpr int kSimTimeoutMs = 2000;

class SimTransport final : public Transport {
public:
    explicit SimTransport(std::function<std::string()> simDir) : simDir_(std::move(simDir)) { }

    std::vector<Found> scan(unsigned vid, unsigned pid) override
    {
        std::vector<Found> out;
        const std::string dir = simDir_();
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

    std::vector<std::thread> startWatch(const PostFn& post, std::shared_ptr<std::atomic<bool>> stop) override
    {
        auto wake = std::make_shared<Wake>();
        {
            std::lock_guard<std::mutex> g(wakeMu_);
            wake_ = wake;
        }
        std::vector<std::thread> threads;
        threads.emplace_back([this, post, stop, wake] { watch(post, *stop, wake->fd); });
        return threads;
    }

    // The watch waits up to 200 ms at a time (it asks simDir_() again after
    // each wait); the wake ends that wait at once, so that stopping does not
    // take as long.
    void stopWatch() override
    {
        std::lock_guard<std::mutex> g(wakeMu_);
        if (wake_)
            wake_->signal();
        wake_.reset();
    }

private:
    /* An eventfd that stays readable once signalled. Shared by the watch
     * thread and the transport, so it is closed only when neither can use it
     * any more: a late signal never reaches a descriptor number that was
     * reused. Without one (eventfd failed), the watch sees its stop flag at
     * the end of its current wait, as it would without waking. */
    struct Wake {
        int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        Wake()
        {
            if (fd < 0)
                tsr_debug_printf("ERR[DEV] no wake for the simulator watch: %s", strerror(errno));
        }
        ~Wake()
        {
            if (fd >= 0)
                close(fd);
        }
        Wake(const Wake&) = delete;
        Wake& operator=(const Wake&) = delete;
        void signal() const
        {
            uint64_t one = 1;
            if (fd >= 0 && write(fd, &one, sizeof one) < 0)
                tsr_debug_printf("ERR[DEV] cannot wake the simulator watch: %s", strerror(errno));
        }
    };

    /* Waits ms or until woken. */
    static void pause(int wakeFd, int ms)
    {
        if (wakeFd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return;
        }
        pollfd p{wakeFd, POLLIN, 0};
        poll(&p, 1, ms);
    }

    void watch(const PostFn& post, const std::atomic<bool>& stop, int wakeFd)
    {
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
            const std::string want = simDir_();
            if (want != dir) {
                lost();
                dir = want;
            }
            if (dir.empty()) {
                pause(wakeFd, 200);
                continue;
            }
            if (!watch) {
                watch = tsr::sim::Watch::open(dir);
                if (!watch) {
                    pause(wakeFd, 200);
                    continue;
                }
            }
            std::string line;
            int r = watch->readLine(&line, 200, wakeFd);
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

    std::function<std::string()> simDir_;
    std::mutex wakeMu_;
    std::shared_ptr<Wake> wake_; /* of the running watch */
};

} // namespace

Transport& simTransport(std::function<std::string()> simDir)
{
    static SimTransport* t = new SimTransport(std::move(simDir)); /* never destroyed, as the USB one */
    return *t;
}

} // namespace tsrdev
