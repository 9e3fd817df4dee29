// The ways devices reach libTsrDevManage, behind one interface: libusb for
// real devices (usb_transport.cpp), tsr-devsim for simulated ones
// (sim_transport.cpp). devmanage.cpp merges what they find and numbers the
// hubs; a transport only enumerates and watches.
#ifndef TSRDEV_TRANSPORT_H
#define TSRDEV_TRANSPORT_H

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tsrdev {

struct Found {
    std::string path;   // "usb:..." or "sim:..."
    std::string hubKey; // the hub's place, for transports whose hubs devmanage numbers ("" otherwise)
    int hub = 0;        // the hub number, for transports that number their own hubs
    int port = 0;
};

// Queues one arrival or removal (TSR_DEV_ARRIVAL / TSR_DEV_REMOVE_COMPLETE);
// never runs a station callback itself.
using PostFn = std::function<void(int event, std::string path)>;

class Transport {
public:
    virtual ~Transport() = default;

    // The present devices with this vendor and product ID. For hubKey
    // transports, in the order of their place on the bus.
    virtual std::vector<Found> scan(unsigned vid, unsigned pid) = 0;

    // Starts watching for arrivals and removals until *stop is set, posting
    // every event. Returns the threads the watch runs on (none when the
    // transport cannot watch).
    virtual std::vector<std::thread> startWatch(const PostFn& post, std::shared_ptr<std::atomic<bool>> stop) = 0;
    // Wakes the watch threads after *stop was set, before they are joined.
    virtual void stopWatch() = 0;
};

// The libusb transport: devices of the build's vendor ID.
Transport& usbTransport();
// The simulator transport; simDir() names the simulator directory to use
// now ("" for none) and is asked again while watching.
Transport& simTransport(std::function<std::string()> simDir);

} // namespace tsrdev

#endif
