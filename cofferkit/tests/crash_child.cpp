// Child of the crash test: runs from a copy inside the test's program
// directory and takes keys until it is killed.
//
//   crash_child <journal> run    take keys forever, journaling each one
//   crash_child <journal> check  Key_Init must succeed; prints the counts
//
// Journal lines, each appended and flushed to disk before the next step:
//   "G <name> <hex key>"  written after the library handed the key out
//   "R <name> <hex key>"  written before the key is reported as failed
// So a key journaled "G" twice without an "R" between was handed out twice.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "tsr/key_provider.h"

namespace {

const char* kNames[] = {"mac", "usid", "hwid", "fixed", "dir", "enc"};
constexpr unsigned kCount = sizeof(kNames) / sizeof(kNames[0]);

void Journal(int fd, char kind, const char* name, const KeyRecord* h) {
    std::string line(1, kind);
    line += ' ';
    line += name;
    line += ' ';
    const unsigned char* p = static_cast<const unsigned char*>(h->data);
    char hex[3];
    for (int i = 0; i < h->length; ++i) {
        std::snprintf(hex, sizeof(hex), "%02x", p[i]);
        line += hex;
    }
    line += '\n';
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0) std::_Exit(4);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    KeyInitParam p{nullptr, nullptr, static_cast<int32_t>(kCount), kNames};
    if (Key_Init(&p) != 0) return 3;
    if (std::strcmp(argv[2], "check") == 0) {
        for (const char* n : kNames) std::printf("%s %lld\n", n, Key_GetKeyCount(n));
        Key_UnInit();
        return 0;
    }
    int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 5;
    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    for (unsigned round = rng();; ++round) {
        // Rotate the order so that every manager is hit by the kills.
        for (unsigned k = 0; k < kCount; ++k) {
            const char* name = kNames[(round + k) % kCount];
            char buf[64];
            KeyRecord* h = nullptr;
            if (Key_GetKeyValue(name, &h, buf, sizeof(buf)) != 0) return 6;  // used up or broken
            Journal(fd, 'G', name, h);
            bool ok = rng() % 3 != 0;
            if (!ok) Journal(fd, 'R', name, h);
            if (Key_UpdateState(name, &h, ok) != 0) return 7;
        }
    }
}
