// tsr-usbemu: runs a program against emulated USB burn devices. The devices
// live in a umockdev testbed of this process and answer the reference burn
// protocol; the program runs under umockdev's preload and sees them through
// real libusb as "usb:<bus>-<ports>" devices. A device that leaves the bus on
// request (RESET, SECOND_STAGE) is taken off and, for SECOND_STAGE, put back
// on the same port after its delay. The exit status is the program's.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "usbbed.h"

#ifndef TSR_USB_VENDOR_ID
#define TSR_USB_VENDOR_ID 0x1209
#endif

extern char** environ;

namespace {

int usage() {
    fprintf(stderr,
            "usage: tsr-usbemu [--store DIR] [--devices N] [--type dnl|pinewick]\n"
            "                  [--device BUS-PORTS[:TYPE]]... -- PROGRAM [ARGS...]\n"
            "  --devices N   N devices on bus 1 behind 4-port hubs: usb:1-1.1 .. usb:1-1.4, usb:1-2.1, ...\n"
            "  --device      one device, e.g. 1-1.4:pinewick (hubs on the way are added)\n"
            "  --store DIR   keep what is written in DIR/<BUS-PORTS>/part|key (default: keep nothing)\n");
    return 2;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

struct Spec {
    int bus;
    std::string chain;
    uint8_t type;
};

bool parseSpec(const std::string& text, Spec* s) {
    std::string where = text, type = "dnl";
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        where = text.substr(0, colon);
        type = text.substr(colon + 1);
    }
    if (type != "dnl" && type != "pinewick")
        return false;
    s->type = type == "dnl" ? TSR_DP_TYPE_DNL : TSR_DP_TYPE_PINEWICK;
    size_t dash = where.find('-');
    if (dash == std::string::npos)
        return false;
    s->bus = atoi(where.substr(0, dash).c_str());
    s->chain = where.substr(dash + 1);
    if (s->bus < 1 || s->bus > 127 || s->chain.empty())
        return false;
    for (char c : s->chain)
        if (!(c == '.' || (c >= '0' && c <= '9')))
            return false;
    return s->chain.front() != '.' && s->chain.back() != '.' && s->chain.find("..") == std::string::npos;
}

} // namespace

int main(int argc, char** argv) {
    /* The testbed is driven from inside the emulated environment (its sysfs
     * paths are only valid there), so run under the preload, which the
     * program then inherits. Any runtime preloaded already stays first. */
    const char* pre = getenv("LD_PRELOAD");
    if (!pre || !strstr(pre, "libumockdev-preload")) {
        std::string preload = std::string(pre && *pre ? std::string(pre) + ":" : "") + "libumockdev-preload.so.0";
        setenv("LD_PRELOAD", preload.c_str(), 1);
        execv("/proc/self/exe", argv);
        perror("tsr-usbemu: exec under umockdev's preload");
        return 1;
    }
    std::string store;
    std::vector<Spec> specs;
    int devices = 0;
    std::string type = "dnl";
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--") {
            ++i;
            break;
        } else if (a == "--store") {
            store = next();
        } else if (a == "--devices") {
            devices = atoi(next().c_str());
        } else if (a == "--type") {
            type = next();
        } else if (a == "--device") {
            Spec s;
            if (!parseSpec(next(), &s))
                return usage();
            specs.push_back(s);
        } else {
            return usage();
        }
    }
    if (i >= argc || devices < 0 || devices > 100 || (type != "dnl" && type != "pinewick"))
        return usage();
    for (int d = 0; d < devices; ++d) {
        Spec s{1, std::to_string(1 + d / 4) + "." + std::to_string(1 + d % 4),
               uint8_t(type == "dnl" ? TSR_DP_TYPE_DNL : TSR_DP_TYPE_PINEWICK)};
        specs.insert(specs.begin() + d, s);
    }

    /* The testbed directory goes into a private temporary directory. */
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tsr-usbemu-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) {
        perror("tsr-usbemu: mkdtemp");
        return 1;
    }
    std::string tmp = buf.data();
    setenv("TMPDIR", tmp.c_str(), 1);

    int status = 1;
    {
        tsr::usbemu::UsbBed bed(store);
        for (const Spec& s : specs) {
            std::string name = std::to_string(s.bus) + "-" + s.chain;
            auto box = bed.makeModel(s.type, name);
            if (store.empty()) {
                tsr::sim::ModelConfig cfg;
                cfg.type = s.type;
                cfg.serial = "UMD" + name;
                box = std::make_shared<tsr::usbemu::ModelBox>(cfg);
            }
            uint16_t pid = s.type == TSR_DP_TYPE_DNL ? TSR_DP_PID_DNL : TSR_DP_PID_PINEWICK;
            if (!bed.plug(s.bus, s.chain, TSR_USB_VENDOR_ID, pid, box)) {
                fprintf(stderr, "tsr-usbemu: cannot add usb:%s\n", name.c_str());
                return 1;
            }
        }

        /* The program inherits UMOCKDEV_DIR and the preload. */
        pid_t child = -1;
        int r = posix_spawnp(&child, argv[i], nullptr, nullptr, argv + i, environ);
        if (r != 0) {
            fprintf(stderr, "tsr-usbemu: cannot start %s: %s\n", argv[i], strerror(r));
        } else {
            struct Return {
                std::chrono::steady_clock::time_point at;
                tsr::usbemu::UsbBed::Plugged dev;
            };
            std::vector<Return> returns;
            for (;;) {
                int ws = 0;
                if (waitpid(child, &ws, WNOHANG) == child) {
                    status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
                    break;
                }
                auto now = std::chrono::steady_clock::now();
                for (auto& [dev, ms] : bed.takeLeaves()) {
                    /* Let the reply of the request reach the program first. */
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    bed.remove(dev.bus, dev.chain);
                    if (ms >= 0)
                        returns.push_back({now + std::chrono::milliseconds(ms), dev});
                }
                for (auto it = returns.begin(); it != returns.end();) {
                    if (it->at > now) {
                        ++it;
                        continue;
                    }
                    {
                        std::lock_guard<std::mutex> g(it->dev.box->mu);
                        it->dev.box->model.arrive(true);
                    }
                    bed.plug(it->dev.bus, it->dev.chain, it->dev.vid, it->dev.pid, it->dev.box);
                    it = returns.erase(it);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    nftw(tmp.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    return status;
}
