// tsr-devsim: simulated burn devices on a simulated bus, reachable through
// one Unix socket. docs/sim-protocol.md describes the devices, the socket and
// the control commands.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <pthread.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "devmodel.h"
#include "simclient.h"
#include "tsr_devproto.h"
#include "tsr_simwire.h"

#ifndef TSR_USB_VENDOR_ID
#define TSR_USB_VENDOR_ID 0x1209
#endif

using tsr::sim::DeviceModel;
using tsr::sim::ModelConfig;

namespace {

// Bit flags, one per transfer kind, matched against Port::stallMask and Port::timeoutMask; F_ANY
// has all three bits set.
enum FaultKind { F_NONE = 0, F_CONTROL = 1, F_BULK_OUT = 2, F_BULK_IN = 4, F_ANY = 7 };

// Held by shared_ptr, so device sessions and delayed-return threads keep a port alive; nothing in
// the code removes a port from Sim::ports_.
struct Port {
    int hub = 0, port = 0;
    std::string name;
    uint8_t type = TSR_DP_TYPE_DNL;
    bool present = false;
    // Set to 1 on the first plug and raised by one on every departure and every arrival, so a
    // present device always has an odd value, e.g. 1, then 2 after unplug, then 3 after replug.
    uint64_t gen = 0;
    std::mutex io; // one transfer at a time on a device; taken before Sim::mu
    std::unique_ptr<DeviceModel> model;
    // guarded by Sim::mu
    int stallMask = 0, timeoutMask = 0, slowMs = 0;
    // -1 means off; otherwise the number of bulk OUT bytes still accepted before the device drops
    // off the bus.
    long long dropAfter = -1;
    bool badSum = false;
    // File descriptors of the device connections on this port, shut down by leave so that their
    // blocked reads return.
    std::set<int> sessions;
};

// Any type other than pinewick is reported as dnl.
const char* typeName(uint8_t t) { return t == TSR_DP_TYPE_PINEWICK ? "pinewick" : "dnl"; }
bool parseType(const std::string& s, uint8_t* t) {
    if (s == "dnl") { *t = TSR_DP_TYPE_DNL; return true; }
    if (s == "pinewick") { *t = TSR_DP_TYPE_PINEWICK; return true; }
    return false;
}
bool parseName(const std::string& s, int* hub, int* port) {
    char extra;
    // The trailing %c catches extra text: "1-2" converts two fields and passes, "1-2x" converts
    // three and fails, and "1-0" fails on the port check.
    return sscanf(s.c_str(), "%d-%d%c", hub, port, &extra) == 2 && *hub >= 0 && *port > 0;
}

/* A thread created detached: no moment exists in which it has finished but
 * is still joinable (the simulator ends with _exit at any time). */
void spawnDetached(std::function<void()> fn) {
    // The function moves to the heap so the new thread owns it; the thread's unique_ptr frees it,
    // and if creation fails it is freed here instead.
    auto* heap = new std::function<void()>(std::move(fn));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    // A lambda without captures converts to the plain function pointer that pthread_create needs.
    int r = pthread_create(&t, &attr, [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
        (*f)();
        return nullptr;
    }, heap);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        fprintf(stderr, "tsr-devsim: cannot start a thread: %s\n", strerror(r));
        delete heap;
    }
}

bool sendAllBlocking(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE,
        // so the caller simply sees false.
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= size_t(n);
    }
    return true;
}
bool recvAllBlocking(int fd, void* data, size_t len) {
    char* p = static_cast<char*>(data);
    while (len) {
        ssize_t n = recv(fd, p, len, 0);
        // recv returning 0 means the peer closed the stream, so a partly filled buffer counts as a
        // failure, not as a short read.
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= size_t(n);
    }
    return true;
}
// Reads a byte at a time so that no byte after the newline is taken from the socket, because on a
// device connection binary request frames follow the hello line directly. The newline is stripped,
// and a line longer than 4096 bytes fails.
bool readLine(int fd, std::string* line) {
    line->clear();
    char c;
    while (recvAllBlocking(fd, &c, 1)) {
        if (c == '\n') return true;
        line->push_back(c);
        if (line->size() > 4096) return false;
    }
    return false;
}

class Sim {
public:
    std::string dir, storeRoot;
    bool store = true;

    // Callers must hold mu_, and each call site in the code does.
    std::shared_ptr<Port> find(const std::string& name) {
        auto it = ports_.find(name);
        return it == ports_.end() ? nullptr : it->second;
    }

    /* Adds a port with a device, or brings the device of a port back. */
    std::string plug(const std::string& name, const std::string& typeText) {
        int hub, portNo;
        if (!parseName(name, &hub, &portNo)) return "ERR bad device name";
        uint8_t type = TSR_DP_TYPE_DNL;
        if (!typeText.empty() && !parseType(typeText, &type)) return "ERR bad type";
        std::shared_ptr<Port> p;
        {
            // A new port only needs mu_; an existing one is handled below, where io is taken
            // before mu_ so a returning device waits for a transfer in progress.
            std::lock_guard<std::mutex> g(mu_);
            p = find(name);
            if (!p) {
                p = std::make_shared<Port>();
                p->hub = hub;
                p->port = portNo;
                p->name = std::to_string(hub) + "-" + std::to_string(portNo);
                p->type = type;
                ModelConfig cfg;
                cfg.type = type;
                char serial[32];
                // Only the last two digits of hub and port are used: port 1-3 gets SIM0103, and so
                // would 101-3.
                snprintf(serial, sizeof serial, "SIM%02d%02d", hub % 100, portNo % 100);
                cfg.serial = serial;
                if (store) cfg.storeDir = storeRoot + "/" + p->name;
                p->model = std::make_unique<DeviceModel>(cfg);
                p->present = true;
                p->gen = 1;
                ports_[p->name] = p;
                emitLocked("add " + p->name + " " + typeName(p->type));
                return "OK";
            }
        }
        std::lock_guard<std::mutex> io(p->io);
        std::lock_guard<std::mutex> g(mu_);
        if (p->present) return "ERR already present";
        // An empty type on a replug accepts whatever type the port already holds.
        if (!typeText.empty() && type != p->type) return "ERR the port holds a " + std::string(typeName(p->type)) + " device";
        p->present = true;
        ++p->gen;
        p->model->arrive(false);
        emitLocked("add " + p->name + " " + typeName(p->type));
        return "OK";
    }

    /* Takes the device off the bus; returnMs >= 0 brings it back in stage 2. */
    void leave(const std::shared_ptr<Port>& p, int returnMs) {
        uint64_t gen;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (!p->present) return;
            p->present = false;
            gen = ++p->gen;
            for (int fd : p->sessions) shutdown(fd, SHUT_RDWR);
            emitLocked("remove " + p->name);
        }
        if (returnMs < 0) return;
        // p is captured by value to keep the port alive. The gen check below ends the thread if
        // anything changed meanwhile, e.g. a leave at gen 2 followed by a plug (3) and an unplug
        // (4) inside returnMs leaves 4 != 2.
        spawnDetached([this, p, gen, returnMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(returnMs));
            std::lock_guard<std::mutex> io(p->io);
            std::lock_guard<std::mutex> g(mu_);
            if (p->present || p->gen != gen) return; // plugged or unplugged by hand meanwhile
            p->present = true;
            ++p->gen;
            p->model->arrive(true);
            emitLocked("add " + p->name + " " + typeName(p->type));
        });
    }

    std::string unplug(const std::string& name) {
        std::shared_ptr<Port> p;
        {
            std::lock_guard<std::mutex> g(mu_);
            p = find(name);
            if (!p) return "ERR no such port";
            if (!p->present) return "ERR not present";
        }
        // leave checks present again under mu_, so an unplug racing another one between the two
        // locks just returns.
        leave(p, -1);
        return "OK";
    }

    std::string fault(const std::vector<std::string>& w) {
        // w[0] is "fault", w[1] the port and w[2] the kind. Faults can be set on a port whose
        // device is absent.
        if (w.size() < 3) return "ERR usage: fault <hub>-<port> <kind> [arg]";
        std::lock_guard<std::mutex> g(mu_);
        std::shared_ptr<Port> p = find(w[1]);
        if (!p) return "ERR no such port";
        const std::string& k = w[2];
        std::string arg = w.size() > 3 ? w[3] : "";
        if (k == "stall" || k == "timeout") {
            // With no argument or "any", the fault hits the next transfer of any kind; serveDevice
            // clears the mask after one matching transfer.
            int mask = F_ANY;
            if (arg == "control") mask = F_CONTROL;
            else if (arg == "bulk-out") mask = F_BULK_OUT;
            else if (arg == "bulk-in") mask = F_BULK_IN;
            else if (!arg.empty() && arg != "any") return "ERR bad transfer kind";
            (k == "stall" ? p->stallMask : p->timeoutMask) = mask;
        } else if (k == "badsum") {
            p->badSum = true;
        } else if (k == "drop") {
            char* end = nullptr;
            // Base 0 accepts hex and octal too ("0x10" is 16); the *end check rejects trailing
            // text.
            long long n = strtoll(arg.c_str(), &end, 0);
            if (arg.empty() || *end || n < 0) return "ERR bad byte count";
            p->dropAfter = n;
        } else if (k == "slow") {
            char* end = nullptr;
            long n = strtol(arg.c_str(), &end, 0);
            // The delay is in milliseconds, from 0 to 600000, and 0 turns it off.
            if (arg.empty() || *end || n < 0 || n > 600000) return "ERR bad delay";
            p->slowMs = int(n);
        } else if (k == "clear") {
            p->stallMask = p->timeoutMask = p->slowMs = 0;
            p->dropAfter = -1;
            p->badSum = false;
        } else {
            return "ERR unknown fault";
        }
        return "OK";
    }

    std::string stat(const std::string& name) {
        std::lock_guard<std::mutex> g(mu_);
        std::shared_ptr<Port> p = find(name);
        if (!p) return "ERR no such port";
        std::ostringstream o;
        o << "OK present=" << (p->present ? 1 : 0) << " type=" << typeName(p->type) << " stage=" << p->model->stage()
          << " boots=" << p->model->bootCount() << " gen=" << p->gen;
        return o.str();
    }

    // Only present devices are listed, sorted numerically: the map orders names as strings, which
    // would put "1-10" before "1-2".
    std::vector<std::string> list() {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<std::shared_ptr<Port>> v;
        for (auto& kv : ports_)
            if (kv.second->present) v.push_back(kv.second);
        std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return std::tie(a->hub, a->port) < std::tie(b->hub, b->port); });
        std::vector<std::string> out;
        for (auto& p : v) {
            char line[160];
            // The line is name, type, vid:pid in hex (vid 1209 by default), stage, and a serial
            // built as plug builds it; parseDeviceLine reads this format.
            snprintf(line, sizeof line, "%s %s %04x:%04x %d SIM%02d%02d", p->name.c_str(), typeName(p->type),
                     unsigned(TSR_USB_VENDOR_ID), p->type == TSR_DP_TYPE_PINEWICK ? TSR_DP_PID_PINEWICK : TSR_DP_PID_DNL,
                     stageOf(p), p->hub % 100, p->port % 100);
            out.push_back(line);
        }
        return out;
    }

    // The snapshot is sent and the watcher inserted under one hold of mu_, so no add or remove
    // event can fall between the two.
    void addWatcher(int fd) {
        std::lock_guard<std::mutex> g(mu_);
        std::string text = "OK\n";
        for (auto& kv : ports_)
            if (kv.second->present) text += "add " + kv.first + " " + typeName(kv.second->type) + "\n";
        sendAllBlocking(fd, text.data(), text.size());
        watchers_.insert(fd);
    }
    void removeWatcher(int fd) {
        std::lock_guard<std::mutex> g(mu_);
        watchers_.erase(fd);
    }

    void serveConnection(int fd);

private:
    int stageOf(const std::shared_ptr<Port>& p) {
        // Read under mu alone: the stage only changes on arrival, under mu.
        return p->model->stage();
    }
    // The caller holds mu_. MSG_DONTWAIT keeps a watcher with a full buffer from stalling every
    // command while the lock is held, and a partial send counts as a failure too.
    void emitLocked(const std::string& event) {
        std::string line = event + "\n";
        for (auto it = watchers_.begin(); it != watchers_.end();) {
            if (send(*it, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(line.size())) {
                shutdown(*it, SHUT_RDWR); // a watcher that does not read loses its connection
                it = watchers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    void serveDevice(int fd, const std::string& args);
    void serveCommands(int fd, std::string line);

    // Guards ports_, watchers_ and the Port fields marked as guarded by it.
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<Port>> ports_;
    std::set<int> watchers_;
};

std::vector<std::string> splitWords(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    std::string x;
    while (in >> x) w.push_back(x);
    return w;
}

// The first line picks the mode of the whole connection, and this function owns fd and closes it
// when either mode ends.
void Sim::serveConnection(int fd) {
    std::string line;
    if (readLine(fd, &line)) {
        // For "DEVICE 1-2 3", args becomes "1-2 3".
        if (line.compare(0, 7, "DEVICE ") == 0)
            serveDevice(fd, line.substr(7));
        else
            serveCommands(fd, line);
    }
    close(fd);
}

// One connection may send many commands; each gets a reply ending in a line that starts with OK or
// ERR, and list puts its device lines before that OK.
void Sim::serveCommands(int fd, std::string line) {
    do {
        std::vector<std::string> w = splitWords(line);
        std::string reply;
        if (w.empty()) {
            reply = "ERR empty command";
        } else if (w[0] == "list") {
            for (auto& l : list()) reply += l + "\n";
            reply += "OK";
        } else if (w[0] == "plug" && w.size() >= 2) {
            reply = plug(w[1], w.size() > 2 ? w[2] : "");
        } else if (w[0] == "unplug" && w.size() == 2) {
            reply = unplug(w[1]);
        } else if (w[0] == "fault") {
            reply = fault(w);
        } else if (w[0] == "stat" && w.size() == 2) {
            reply = stat(w[1]);
        } else if (w[0] == "watch") {
            // After the snapshot, events arrive only through emitLocked; any input is discarded,
            // and the loop ends when the peer closes or emitLocked shuts the socket.
            addWatcher(fd);
            char c;
            while (recv(fd, &c, 1, 0) > 0) {
            }
            removeWatcher(fd);
            return;
        } else if (w[0] == "quit") {
            // quit replies, removes the socket file and ends the process at once with _exit,
            // without returning through main.
            sendAllBlocking(fd, "OK\n", 3);
            unlink(tsr::sim::socketPath(dir).c_str());
            _exit(0);
        } else {
            reply = "ERR unknown command";
        }
        reply += "\n";
        if (!sendAllBlocking(fd, reply.data(), reply.size())) return;
    } while (readLine(fd, &line));
}

void Sim::serveDevice(int fd, const std::string& args) {
    std::vector<std::string> w = splitWords(args);
    std::shared_ptr<Port> p;
    uint64_t gen = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!w.empty()) p = find(w[0]);
        // A generation in the hello, as Session::reconnect sends, must equal the current one, so a
        // reconnect never reaches a later arrival of the device.
        bool ok = p && p->present && (w.size() < 2 || w[1] == std::to_string(p->gen));
        if (!ok) {
            sendAllBlocking(fd, "ERR no device\n", 14);
            return;
        }
        gen = p->gen;
        p->sessions.insert(fd);
        std::string reply = "OK " + std::to_string(gen) + "\n";
        sendAllBlocking(fd, reply.data(), reply.size());
    }
    // Bulk OUT data streams through this 1 MiB buffer in pieces; bulk IN may grow it.
    std::vector<uint8_t> buf(1 << 20);

    for (;;) {
        TsrSimRequest rq;
        if (!recvAllBlocking(fd, &rq, sizeof rq) || rq.magic != TSR_SIM_REQ_MAGIC) break;
        int kindBit = rq.kind == TSR_SIM_CONTROL ? F_CONTROL : rq.kind == TSR_SIM_BULK_OUT ? F_BULK_OUT
                    : rq.kind == TSR_SIM_BULK_IN ? F_BULK_IN : 0;
        // A control transfer carries a 16-bit wLength, so a longer length, like an unknown kind or
        // a bad magic, ends the connection.
        if (!kindBit || (rq.kind == TSR_SIM_CONTROL && rq.length > 0xFFFF)) break;
        bool stall = false, mute = false, badSum = false;
        int slowMs;
        long long dropAfter;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (!p->present || p->gen != gen) break;
            // Stall, timeout and badsum are used up by this one transfer, while slow and drop stay
            // in force.
            if (p->stallMask & kindBit) { stall = true; p->stallMask = 0; }
            if (p->timeoutMask & kindBit) { mute = true; p->timeoutMask = 0; }
            slowMs = p->slowMs;
            dropAfter = p->dropAfter;
            badSum = p->badSum;
            p->badSum = false;
        }
        TsrSimReply rep{TSR_SIM_REP_MAGIC, rq.seq, 0, 0};
        const uint8_t* inData = nullptr;
        int leaveMs = -2; // -2: stays, -1: leaves for good, >= 0: returns after that delay
        bool dropped = false;
        // Taken after mu_ is released, following the io-before-mu_ order of Port::io.
        std::unique_lock<std::mutex> io(p->io);
        if (badSum) p->model->injectBadChecksum();

        if (rq.kind == TSR_SIM_CONTROL) {
            // Bit 7 of bmRequestType set means device-to-host (IN), as in USB.
            bool in = rq.bmRequestType & 0x80;
            // OUT data is read even for a stalled or muted transfer, so the stream stays in step
            // with the next frame.
            if (!in && !recvAllBlocking(fd, buf.data(), rq.length)) break;
            if (!stall && !mute) {
                uint32_t actual = 0;
                rep.status = p->model->control(rq.bmRequestType, rq.bRequest, rq.wValue, rq.wIndex, buf.data(),
                                               uint16_t(rq.length), &actual);
                rep.actual = actual;
                if (in) inData = buf.data();
                int ms;
                if (p->model->takeLeave(&ms)) leaveMs = ms;
            }
        } else if (rq.kind == TSR_SIM_BULK_OUT) {
            // Every announced byte is read from the socket, even when it is not delivered to the
            // model.
            uint64_t left = rq.length, taken = 0;
            int status = 0;
            while (left) {
                size_t n = size_t(std::min<uint64_t>(left, buf.size()));
                if (dropAfter >= 0 && !stall && !mute) {
                    // Leave the bus after exactly dropAfter more bytes.
                    if (uint64_t(dropAfter) < n) n = size_t(dropAfter);
                    if (n == 0) { dropped = true; break; }
                }
                ssize_t got = recv(fd, buf.data(), n, 0);
                if (got <= 0) {
                    if (got < 0 && errno == EINTR) continue;
                    // A closed or failing socket ends the session at the check after the loop.
                    status = 1;
                    break;
                }
                left -= uint64_t(got);
                if (dropAfter >= 0 && !stall && !mute) dropAfter -= got;
                // After a stall, a mute or a model error, the rest of the transfer is read and
                // discarded.
                if (stall || mute || status) continue; // drained, not delivered
                size_t acc = 0;
                status = p->model->bulkOut(buf.data(), size_t(got), &acc);
                taken += acc;
            }
            if (status == 1) break;
            if (dropped) {
                io.unlock();
                {
                    std::lock_guard<std::mutex> g(mu_);
                    p->dropAfter = -1; // fires once
                }
                leave(p, -1);
                break;
            }
            if (dropAfter >= 0 && !stall && !mute) {
                std::lock_guard<std::mutex> g(mu_);
                // The remaining count is stored so a drop can span transfers: drop 1000 followed
                // by a 300-byte transfer leaves 700.
                p->dropAfter = dropAfter;
            }
            rep.status = stall ? 0 : status;
            rep.actual = uint32_t(taken);
        } else {
            if (!stall && !mute) {
                // A bulk IN reads at most TSR_DP_MAX_CHUNK bytes, whatever length the host asks
                // for.
                size_t want = std::min<size_t>(rq.length, TSR_DP_MAX_CHUNK);
                if (buf.size() < want) buf.resize(want);
                size_t actual = 0;
                rep.status = p->model->bulkIn(buf.data(), want, &actual);
                rep.actual = uint32_t(actual);
                inData = buf.data();
            }
        }
        io.unlock();
        if (stall) {
            rep.status = TSR_SIM_E_PIPE;
            rep.actual = 0;
        }
        // No reply is sent, so the host's deadline expires; Session then drops the stream and
        // reconnects with its generation.
        if (mute) continue; // the host's timeout ends this transfer
        // Only this connection sleeps, after io is released, so the delay lands between processing
        // and reply.
        if (slowMs) std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
        if (!sendAllBlocking(fd, &rep, sizeof rep)) break;
        if (inData && rep.actual && !sendAllBlocking(fd, inData, rep.actual)) break;
        // The device leaves only after its reply has been sent, so the host sees the answer to the
        // request that caused the departure.
        if (leaveMs >= -1) {
            leave(p, leaveMs);
            break;
        }
    }
    // Removes the fd so a later leave does not shut down a descriptor number that may be reused.
    std::lock_guard<std::mutex> g(mu_);
    p->sessions.erase(fd);
}

// A fixed array so the signal handler needs only unlink and _exit; main checks that the path fits
// before copying.
char g_socketPath[200];
void onSignal(int) {
    unlink(g_socketPath);
    _exit(0);
}

int usage() {
    fprintf(stderr,
            "usage: tsr-devsim --dir DIR [--devices N] [--type dnl|pinewick] [--device H-P[:TYPE]]...\n"
            "                  [--store DIR | --no-store] [--exit-with-stdin]\n"
            "       tsr-devsim ctl --dir DIR <command> [args...]\n");
    return 2;
}

// Every argument except --dir and its value is joined with spaces, e.g. "fault 1-2 stall bulk-in",
// and the exit status is 0 only on an OK status line.
int runCtl(int argc, char** argv) {
    std::string dir, cmd;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc) dir = argv[++i];
        else cmd += (cmd.empty() ? "" : " ") + a;
    }
    if (dir.empty() || cmd.empty()) return usage();
    std::vector<std::string> lines;
    std::string status;
    if (!tsr::sim::command(dir, cmd, &lines, &status, 10000)) {
        fprintf(stderr, "tsr-devsim ctl: no simulator at %s\n", tsr::sim::socketPath(dir).c_str());
        return 1;
    }
    for (auto& l : lines) printf("%s\n", l.c_str());
    printf("%s\n", status.c_str());
    return status.compare(0, 2, "OK") == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "ctl") return runCtl(argc, argv);
    Sim sim;
    int devices = 0;
    std::string type = "dnl";
    std::vector<std::string> explicitDevices;
    bool exitWithStdin = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A missing value reads as an empty string, which then fails as a bad name, type or count.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--dir") sim.dir = next();
        else if (a == "--devices") devices = atoi(next().c_str());
        else if (a == "--type") type = next();
        else if (a == "--device") explicitDevices.push_back(next());
        else if (a == "--store") sim.storeRoot = next();
        else if (a == "--no-store") sim.store = false;
        else if (a == "--exit-with-stdin") exitWithStdin = true;
        else return usage();
    }
    // atoi gives 0 for a non-number, so "--devices x" starts with no devices.
    if (sim.dir.empty() || devices < 0 || devices > 1000) return usage();
    // Errors from mkdir are ignored; an existing directory is the common case.
    mkdir(sim.dir.c_str(), 0755);
    if (sim.storeRoot.empty()) sim.storeRoot = sim.dir + "/store";
    if (sim.store) mkdir(sim.storeRoot.c_str(), 0755);

    std::string path = tsr::sim::socketPath(sim.dir);
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path || path.size() >= sizeof g_socketPath) {
        fprintf(stderr, "tsr-devsim: socket path too long: %s\n", path.c_str());
        return 1;
    }
    // Devices first, so that the first client already sees them.
    for (int i = 0; i < devices; ++i) {
        // Four ports per hub: i from 0 to 3 gives 1-1 to 1-4, and i = 5 gives 2-2.
        std::string r = sim.plug(std::to_string(1 + i / 4) + "-" + std::to_string(1 + i % 4), type);
        if (r != "OK") { fprintf(stderr, "tsr-devsim: %s\n", r.c_str()); return 1; }
    }
    for (auto& d : explicitDevices) {
        size_t colon = d.find(':');
        // "2-3:pinewick" picks a type; without a colon, substr(0, npos) keeps the whole text and
        // the type is dnl.
        std::string r = sim.plug(d.substr(0, colon), colon == std::string::npos ? "dnl" : d.substr(colon + 1));
        if (r != "OK") { fprintf(stderr, "tsr-devsim: %s: %s\n", d.c_str(), r.c_str()); return 1; }
    }

    strcpy(g_socketPath, path.c_str());
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    // Removes a socket file left by an earlier run, which would otherwise make bind fail.
    unlink(path.c_str());
    int ls = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 64) != 0) {
        fprintf(stderr, "tsr-devsim: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    // Covers any write not made with MSG_NOSIGNAL; the handlers above remove the socket file on
    // SIGTERM or SIGINT.
    signal(SIGPIPE, SIG_IGN);
    if (exitWithStdin) {
        // For harnesses: the simulator ends with its parent, however the parent ends.
        spawnDetached([] {
            char c;
            // read returns 0 at end of file, when every writer to stdin has gone, and the
            // simulator then leaves as on a signal.
            while (read(0, &c, 1) > 0) {
            }
            onSignal(0);
        });
    }
    printf("tsr-devsim: ready on %s\n", path.c_str());
    fflush(stdout);
    for (;;) {
        int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // EMFILE is retried instead of ending the accept loop.
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
            fprintf(stderr, "tsr-devsim: accept: %s\n", strerror(errno));
            return 1;
        }
        // One detached thread per connection. sim is captured by reference, which holds because
        // main never leaves this loop except by returning from the process.
        spawnDetached([&sim, fd] { sim.serveConnection(fd); });
    }
}
