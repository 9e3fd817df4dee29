// A station process for the tests of shared usage records: runs from a copy
// inside its own program directory (CofferkitCfg.ini names the database)
// and takes keys on several threads, as the devices of a station do.
//
//   shared_station <out> <threads> <fail percent> [<stop file>]
//
// Each thread takes "mac", "usid" and "fixed" (or the comma-separated names
// of SHARED_STATION_KEYS) in turn and reports each key, failing the given
// share of the burns, until no name gives a key any more or the stop file
// exists.
// Lines appended to <out> (one write each, so threads never mix them):
//   "G <name> <hex key>"  after the library handed the key out
//   "R <name> <hex key>"  before the key is reported as failed
//   "B <name> <hex key>"  after the key was reported as burned
// Exit: 0 when every name is used up, 3 when Key_Init fails, 7 when a
// report fails.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tsr/key_provider.h"

namespace {

std::vector<std::string> gNames;
int gOut = -1;
std::atomic<int> gExit{0};
const char* gStop = nullptr;

std::string Hex(const KeyRecord* h) {
    std::string out;
    const unsigned char* p = static_cast<const unsigned char*>(h->data);
    char hex[3];
    for (int i = 0; i < h->length; ++i) {
        std::snprintf(hex, sizeof(hex), "%02x", p[i]);
        out += hex;
    }
    return out;
}

void Line(char kind, const char* name, const std::string& key) {
    std::string line(1, kind);
    line += ' ';
    line += name;
    line += ' ';
    line += key;
    line += '\n';
    if (::write(gOut, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(4);
}

void Device(unsigned seed, int failPercent) {
    std::mt19937 rng(seed);
    const std::size_t count = gNames.size();
    std::vector<bool> done(count);
    std::size_t left = count;
    for (unsigned round = 0; left > 0 && gExit == 0; ++round) {
        if (gStop && ::access(gStop, F_OK) == 0) return;
        const std::size_t k = (round + seed) % count;
        if (done[k]) continue;
        const char* name = gNames[k].c_str();
        char buf[64];
        KeyRecord* h = nullptr;
        if (Key_GetKeyValue(name, &h, buf, sizeof(buf)) != 0) {
            done[k] = true;
            --left;
            continue;
        }
        const std::string key = Hex(h);
        Line('G', name, key);
        const bool ok = static_cast<int>(rng() % 100) >= failPercent;
        if (!ok) Line('R', name, key);
        if (Key_UpdateState(name, &h, ok) != 0) {
            gExit = 7;
            return;
        }
        if (ok) Line('B', name, key);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const int threads = std::atoi(argv[2]);
    const int failPercent = std::atoi(argv[3]);
    if (argc > 4) gStop = argv[4];
    const char* list = std::getenv("SHARED_STATION_KEYS");
    std::string names = list && *list ? list : "mac,usid,fixed";
    for (std::size_t at = 0; at <= names.size();) {
        std::size_t comma = names.find(',', at);
        if (comma == std::string::npos) comma = names.size();
        if (comma > at) gNames.push_back(names.substr(at, comma - at));
        at = comma + 1;
    }
    std::vector<const char*> cnames;
    for (const std::string& n : gNames) cnames.push_back(n.c_str());
    KeyInitParam p{nullptr, nullptr, static_cast<int>(cnames.size()), cnames.data()};
    if (Key_Init(&p) != 0) return 3;
    gOut = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (gOut < 0) return 5;
    std::vector<std::thread> devices;
    for (int i = 0; i < threads; ++i)
        devices.emplace_back(Device, static_cast<unsigned>(::getpid()) * 131u + static_cast<unsigned>(i), failPercent);
    for (auto& t : devices) t.join();
    Key_UnInit();
    return gExit.load();
}
