#include "simclient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace tsr::sim {

namespace {

int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

/* Deadline of a call: 0 means none. */
int64_t deadlineFor(uint32_t timeoutMs) { return timeoutMs ? nowMs() + timeoutMs : 0; }

/* 1 ready, 0 deadline passed, -1 error. */
int waitFd(int fd, short events, int64_t deadline) {
    for (;;) {
        int wait = -1;
        if (deadline) {
            int64_t left = deadline - nowMs();
            if (left <= 0)
                return 0;
            wait = int(left);
        }
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, wait);
        if (r > 0)
            return 1;
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

/* As waitFd for POLLIN, but 0 as well once wake is readable. */
int waitFdOrWake(int fd, int wake, int64_t deadline) {
    for (;;) {
        int wait = -1;
        if (deadline) {
            int64_t left = deadline - nowMs();
            if (left <= 0)
                return 0;
            wait = int(left);
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        int r = poll(p, 2, wait);
        if (r > 0)
            return p[1].revents ? 0 : 1;
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

/* Blocking calls bounded by the socket's own timeouts: one system call moves
 * a whole bulk transfer, where a poll loop would wake per socket buffer.
 * *armed is the timeout the socket holds now in ms (0: none, -1: unknown).
 * A device's calls follow each other within a millisecond, so the timeout
 * already armed is mostly kept and a transfer costs no setsockopt per call:
 * - when it exceeds the time left by at most a twentieth of that (50 ms at
 *   most), the call may end that much after the deadline;
 * - when it is shorter than the time left but at least 100 ms, a call that
 *   waits that long returns early and the caller's loop waits again. */
bool armTimeout(int fd, int opt, int64_t deadline, int64_t* armed) {
    int64_t left = 0;
    if (deadline) {
        left = deadline - nowMs();
        if (left <= 0)
            return false;
    }
    if (armed && *armed >= 0) {
        const int64_t a = *armed;
        if (left == 0 ? a == 0 : (a != 0 && a <= left + std::min<int64_t>(left / 20, 50) && (a >= left || a >= 100)))
            return true;
    }
    timeval tv{time_t(left / 1000), suseconds_t((left % 1000) * 1000)};
    if (setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) != 0) {
        if (armed)
            *armed = -1;
        return true; /* the call then waits without the bound, as before */
    }
    if (armed)
        *armed = left;
    return true;
}

/* Sends the iovecs completely. 0, TSR_SIM_E_TIMEOUT or TSR_SIM_E_NO_DEVICE. */
int sendAll(int fd, iovec* iov, int iovcnt, int64_t deadline, int64_t* armed = nullptr) {
    while (iovcnt > 0) {
        if (!armTimeout(fd, SO_SNDTIMEO, deadline, armed))
            return TSR_SIM_E_TIMEOUT;
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = size_t(iovcnt);
        ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue; /* the deadline check above ends it */
            return TSR_SIM_E_NO_DEVICE;
        }
        size_t done = size_t(n);
        while (iovcnt > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov;
            --iovcnt;
        }
        if (iovcnt > 0) {
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
    return 0;
}

int recvAll(int fd, void* buf, size_t len, int64_t deadline, int64_t* armed = nullptr) {
    uint8_t* p = static_cast<uint8_t*>(buf);
    while (len) {
        if (!armTimeout(fd, SO_RCVTIMEO, deadline, armed))
            return TSR_SIM_E_TIMEOUT;
        ssize_t n = recv(fd, p, len, MSG_WAITALL);
        if (n > 0) {
            p += n;
            len -= size_t(n);
            continue;
        }
        if (n == 0)
            return TSR_SIM_E_NO_DEVICE;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
            continue;
        return TSR_SIM_E_NO_DEVICE;
    }
    return 0;
}

/* Reads one line a byte at a time (nothing may be read past it). */
bool readLineExact(int fd, std::string* line, int64_t deadline) {
    line->clear();
    for (;;) {
        char c;
        if (recvAll(fd, &c, 1, deadline) != 0)
            return false;
        if (c == '\n')
            return true;
        line->push_back(c);
        if (line->size() > 4096)
            return false;
    }
}

bool sendText(int fd, const std::string& text, int64_t deadline) {
    iovec iov{const_cast<char*>(text.data()), text.size()};
    return sendAll(fd, &iov, 1, deadline) == 0;
}

bool startsWith(const std::string& s, const char* p) { return s.compare(0, strlen(p), p) == 0; }

int openDeviceConnection(const std::string& dir, const std::string& hello, std::string* reply) {
    int fd = connectEndpoint(dir);
    if (fd < 0)
        return -1;
    int64_t deadline = nowMs() + 5000;
    if (!sendText(fd, hello, deadline) || !readLineExact(fd, reply, deadline) || !startsWith(*reply, "OK")) {
        close(fd);
        return -1;
    }
    /* Default socket buffers on purpose: small ones keep the copied bytes in
     * the cache between sender and receiver; large ones cost CPU time. */
    return fd;
}

} // namespace

std::string socketPath(const std::string& dir) { return dir + "/" TSR_SIM_SOCKET_NAME; }

constexpr int64_t kConnectTimeoutMs = 2000;

int connectEndpoint(const std::string& dir) {
    std::string path = socketPath(dir);
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // A simulator that stopped accepting (a full backlog) makes a blocking
    // connect wait for ever; a local connect either succeeds at once or
    // answers EAGAIN, so it is retried until the deadline.
    const int64_t deadline = nowMs() + kConnectTimeoutMs;
    while (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        if ((e == EAGAIN || e == EINTR) && nowMs() < deadline) {
            usleep(10 * 1000);
            continue;
        }
        close(fd);
        errno = e == EAGAIN ? ETIMEDOUT : e;
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool command(const std::string& dir, const std::string& line, std::vector<std::string>* lines,
             std::string* status, int timeoutMs) {
    int fd = connectEndpoint(dir);
    if (fd < 0)
        return false;
    int64_t deadline = nowMs() + timeoutMs;
    bool ok = sendText(fd, line + "\n", deadline);
    std::string buf;
    bool done = false;
    while (ok && !done) {
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            buf.append(chunk, size_t(n));
            size_t pos;
            while ((pos = buf.find('\n')) != std::string::npos) {
                std::string l = buf.substr(0, pos);
                buf.erase(0, pos + 1);
                if (startsWith(l, "OK") || startsWith(l, "ERR")) {
                    if (status)
                        *status = l;
                    done = true;
                    break;
                }
                if (lines)
                    lines->push_back(l);
            }
        } else if (n == 0) {
            ok = false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            ok = waitFd(fd, POLLIN, deadline) == 1;
        } else if (errno != EINTR) {
            ok = false;
        }
    }
    close(fd);
    return ok && done;
}

bool parseDeviceLine(const std::string& line, SimDevice* out) {
    char name[64], type[32], serial[64] = "";
    unsigned vid = 0, pid = 0;
    int stage = 0, hub = 0, port = 0;
    if (sscanf(line.c_str(), "%63s %31s %x:%x %d %63s", name, type, &vid, &pid, &stage, serial) < 5)
        return false;
    if (sscanf(name, "%d-%d", &hub, &port) != 2 || hub < 0 || port < 0)
        return false;
    out->hub = hub;
    out->port = port;
    out->name = name;
    out->type = type;
    out->vid = uint16_t(vid);
    out->pid = uint16_t(pid);
    out->stage = stage;
    out->serial = serial;
    return true;
}

bool listDevices(const std::string& dir, std::vector<SimDevice>* out, int timeoutMs) {
    std::vector<std::string> lines;
    std::string status;
    if (!command(dir, "list", &lines, &status, timeoutMs) || !startsWith(status, "OK"))
        return false;
    for (const auto& l : lines) {
        SimDevice d;
        if (parseDeviceLine(l, &d))
            out->push_back(d);
    }
    return true;
}

bool parseSimPath(const char* path, std::string* dir, std::string* device) {
    if (!path || strncmp(path, "sim:", 4) != 0)
        return false;
    std::string rest(path + 4);
    size_t slash = rest.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 >= rest.size())
        return false;
    *dir = rest.substr(0, slash);
    *device = rest.substr(slash + 1);
    int hub, port;
    char extra;
    return sscanf(device->c_str(), "%d-%d%c", &hub, &port, &extra) == 2;
}

Session::Session(std::string dir, std::string device, int fd, uint64_t generation)
    : dir_(std::move(dir)), device_(std::move(device)), fd_(fd), generation_(generation) {}

Session::~Session() { drop(); }

std::unique_ptr<Session> Session::open(const std::string& dir, const std::string& device) {
    std::string reply;
    int fd = openDeviceConnection(dir, "DEVICE " + device + "\n", &reply);
    if (fd < 0)
        return nullptr;
    unsigned long long gen = 0;
    sscanf(reply.c_str(), "OK %llu", &gen);
    return std::unique_ptr<Session>(new Session(dir, device, fd, gen));
}

void Session::drop() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    armedSend_ = armedRecv_ = -1;
}

bool Session::reconnect() {
    /* The connection was cut in the middle of a frame (a timeout): a new one
     * to the same device is fine, but never to a later arrival of it. */
    std::string reply;
    fd_ = openDeviceConnection(dir_, "DEVICE " + device_ + " " + std::to_string(generation_) + "\n", &reply);
    if (fd_ < 0)
        gone_ = true;
    return fd_ >= 0;
}

int Session::transfer(TsrSimRequest& rq, const void* out, uint32_t outLen, void* in, uint32_t* transferred) {
    *transferred = 0;
    if (gone_ || (fd_ < 0 && !reconnect()))
        return TSR_SIM_E_NO_DEVICE;
    rq.magic = TSR_SIM_REQ_MAGIC;
    rq.seq = ++seq_;
    int64_t deadline = deadlineFor(rq.timeoutMs);
    iovec iov[2] = {{&rq, sizeof rq}, {const_cast<void*>(out), outLen}};
    int r = sendAll(fd_, iov, outLen ? 2 : 1, deadline, &armedSend_);
    TsrSimReply rep{};
    if (r == 0)
        r = recvAll(fd_, &rep, sizeof rep, deadline, &armedRecv_);
    if (r == 0 && (rep.magic != TSR_SIM_REP_MAGIC || rep.seq != rq.seq ||
                   (in && rep.actual > rq.length) || (!in && rep.actual > outLen)))
        r = TSR_SIM_E_IO;
    if (r == 0 && in && rep.actual)
        r = recvAll(fd_, in, rep.actual, deadline, &armedRecv_);
    if (r != 0) {
        /* The stream is out of step now; the next call starts a new one. */
        drop();
        if (r == TSR_SIM_E_NO_DEVICE)
            gone_ = true;
        return r;
    }
    *transferred = rep.actual;
    return rep.status;
}

int Session::control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, void* data,
                     uint16_t length, uint32_t timeoutMs, uint32_t* transferred) {
    TsrSimRequest rq{};
    rq.kind = TSR_SIM_CONTROL;
    rq.bmRequestType = requestType;
    rq.bRequest = request;
    rq.wValue = value;
    rq.wIndex = index;
    rq.length = length;
    rq.timeoutMs = timeoutMs;
    if (length && !data)
        return TSR_SIM_E_INVALID;
    if (requestType & 0x80)
        return transfer(rq, nullptr, 0, data ? data : this, transferred);
    return transfer(rq, data, length, nullptr, transferred);
}

int Session::bulkOut(const void* data, uint32_t length, uint32_t timeoutMs, uint32_t* transferred) {
    if (length && !data)
        return TSR_SIM_E_INVALID;
    TsrSimRequest rq{};
    rq.kind = TSR_SIM_BULK_OUT;
    rq.endpoint = 0x01;
    rq.length = length;
    rq.timeoutMs = timeoutMs;
    return transfer(rq, data, length, nullptr, transferred);
}

int Session::bulkIn(void* data, uint32_t length, uint32_t timeoutMs, uint32_t* transferred) {
    if (!data)
        return TSR_SIM_E_INVALID;
    TsrSimRequest rq{};
    rq.kind = TSR_SIM_BULK_IN;
    rq.endpoint = 0x81;
    rq.length = length;
    rq.timeoutMs = timeoutMs;
    return transfer(rq, nullptr, 0, data, transferred);
}

std::unique_ptr<Watch> Watch::open(const std::string& dir) {
    int fd = connectEndpoint(dir);
    if (fd < 0)
        return nullptr;
    std::string reply;
    int64_t deadline = nowMs() + 5000;
    if (!sendText(fd, "watch\n", deadline) || !readLineExact(fd, &reply, deadline) || !startsWith(reply, "OK")) {
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<Watch>(new Watch(fd));
}

Watch::~Watch() { close(fd_); }

int Watch::readLine(std::string* line, int timeoutMs, int wakeFd) {
    const int64_t deadline = timeoutMs < 0 ? 0 : nowMs() + timeoutMs;
    for (;;) {
        size_t pos = buf_.find('\n');
        if (pos != std::string::npos) {
            *line = buf_.substr(0, pos);
            buf_.erase(0, pos + 1);
            return 1;
        }
        char chunk[1024];
        ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            buf_.append(chunk, size_t(n));
            continue;
        }
        if (n == 0)
            return -1;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        int w = wakeFd < 0 ? waitFd(fd_, POLLIN, deadline) : waitFdOrWake(fd_, wakeFd, deadline);
        if (w == 0)
            return 0;
        if (w < 0)
            return -1;
    }
}

} // namespace tsr::sim
