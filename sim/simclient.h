/* Client side of the simulator socket, shared by libtsrfastboot (device
 * sessions) and libTsrDevManage (listing and watching devices). */
#ifndef TSR_SIM_SIMCLIENT_H
#define TSR_SIM_SIMCLIENT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tsr_simwire.h"

namespace tsr::sim {

std::string socketPath(const std::string& dir);
/* A connected stream socket (close-on-exec), or -1 with errno set. */
int connectEndpoint(const std::string& dir);

/* Sends one command line and collects the reply: the data lines go to
 * *lines, the final "OK ..." / "ERR ..." line to *status. False when the
 * simulator cannot be reached or does not answer in time. */
bool command(const std::string& dir, const std::string& line, std::vector<std::string>* lines,
             std::string* status, int timeoutMs);

struct SimDevice {
    int hub = 0;
    int port = 0;
    std::string name;   /* "<hub>-<port>" */
    std::string type;   /* "dnl" or "pinewick" */
    uint16_t vid = 0;
    uint16_t pid = 0;
    int stage = 1;
    std::string serial;
};
/* Parses one line of "list": "<hub>-<port> <type> <vid>:<pid> <stage> <serial>". */
bool parseDeviceLine(const std::string& line, SimDevice* out);
/* The devices present on the simulator's bus. */
bool listDevices(const std::string& dir, std::vector<SimDevice>* out, int timeoutMs);

/* Splits "sim:<dir>/<hub>-<port>" into its endpoint directory and device. */
bool parseSimPath(const char* path, std::string* dir, std::string* device);

/* One open device. Calls on one session must not overlap (the caller locks);
 * sessions are independent of each other. Results are TsrSimStatus codes. */
class Session {
public:
    /* nullptr when the simulator is not there or the device is not present. */
    static std::unique_ptr<Session> open(const std::string& dir, const std::string& device);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /* timeoutMs 0 waits without limit. */
    int control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, void* data,
                uint16_t length, uint32_t timeoutMs, uint32_t* transferred);
    int bulkOut(const void* data, uint32_t length, uint32_t timeoutMs, uint32_t* transferred);
    int bulkIn(void* data, uint32_t length, uint32_t timeoutMs, uint32_t* transferred);

private:
    Session(std::string dir, std::string device, int fd, uint64_t generation);
    int transfer(TsrSimRequest& rq, const void* out, uint32_t outLen, void* in, uint32_t* transferred);
    bool reconnect();
    void drop();

    std::string dir_;
    std::string device_;
    int fd_;
    uint64_t generation_;
    uint32_t seq_ = 0;
    bool gone_ = false; /* the device left the bus: every call fails */
    int64_t armedSend_ = -1, armedRecv_ = -1; /* socket timeouts set now, ms (-1: unknown) */
};

/* A "watch" connection: arrival and removal lines as the simulator reports
 * them ("add <hub>-<port> <type>", "remove <hub>-<port>"). */
class Watch {
public:
    static std::unique_ptr<Watch> open(const std::string& dir);
    ~Watch();
    /* One line, waiting at most timeoutMs (below 0: no limit). 1: got a
     * line, 0: timeout or wakeFd readable, -1: the connection ended. A
     * wakeFd (-1 for none) lets another thread end the wait; it is only
     * polled, never read, so it stays readable for every later call. Lines
     * already received are returned before a wake is noticed. */
    int readLine(std::string* line, int timeoutMs, int wakeFd = -1);

private:
    explicit Watch(int fd) : fd_(fd) {}
    int fd_;
    std::string buf_;
};

} // namespace tsr::sim

#endif
