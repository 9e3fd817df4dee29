// Simulated devices of tsr-devsim: its device list and its event stream.
#include "transport.h"

#include "simclient.h"
#include "tsr/dev_manage.h"
#include "tsr/platform.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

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
        std::vector<std::thread> threads;
        threads.emplace_back([this, post, stop] { watch(post, *stop); });
        return threads;
    }

    // The watch polls its stop flag every 200 ms: nothing to wake.
    void stopWatch() override { }

private:
    void watch(const PostFn& post, const std::atomic<bool>& stop)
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

    std::function<std::string()> simDir_;
};

} // namespace

Transport& simTransport(std::function<std::string()> simDir)
{
    static SimTransport* t = new SimTransport(std::move(simDir)); /* never destroyed, as the USB one */
    return *t;
}

} // namespace tsrdev
