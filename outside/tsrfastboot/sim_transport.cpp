// Devices of tsr-devsim: each handle is its own connection to the simulator,
// so handles of different devices never wait for each other.
#include <string>

#include "simclient.h"
#include "transport.h"
#include "tsr/platform.h"

namespace tsrfb {
namespace {

// Hands every transfer straight to its session, so results and transferred counts are the
// simulator's own. The session is owned here and is destroyed with the device.
class SimDevice : public Device {
public:
    explicit SimDevice(std::unique_ptr<tsr::sim::Session> s) : session_(std::move(s)) {}
    int control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, void* data, uint16_t length,
                uint32_t timeoutMs, uint32_t* transferred) override {
        return session_->control(requestType, request, value, index, data, length, timeoutMs, transferred);
    }
    int bulkOut(const void* data, uint32_t length, uint32_t timeoutMs, uint32_t* transferred) override {
        return session_->bulkOut(data, length, timeoutMs, transferred);
    }
    int bulkIn(void* data, uint32_t length, uint32_t timeoutMs, uint32_t* transferred) override {
        return session_->bulkIn(data, length, timeoutMs, transferred);
    }

private:
    std::unique_ptr<tsr::sim::Session> session_;
};

} // namespace

// Splits the path into the simulator directory and the device name, then opens a session there.
// Either failure is logged and yields null, which fbOpen turns into a null handle.
std::unique_ptr<Device> openSimDevice(const char* path) {
    std::string dir, device;
    if (!tsr::sim::parseSimPath(path, &dir, &device)) {
        tsr_debug_printf("ERR[USB] open: bad simulator path \"%s\"", path);
        return nullptr;
    }
    // A null session is what signals that the named device is absent from that simulator.
    auto session = tsr::sim::Session::open(dir, device);
    if (!session) {
        tsr_debug_printf("ERR[USB] open: device %s not present at simulator %s", device.c_str(), dir.c_str());
        return nullptr;
    }
    return std::make_unique<SimDevice>(std::move(session));
}

} // namespace tsrfb
