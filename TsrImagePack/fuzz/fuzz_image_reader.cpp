// Feeds arbitrary bytes to the package reader and the four queries as a
// package file: open, check, counts, the item walk, lookups and reads.
#include "TsrImagePack.h"

#include <tsr/image_check.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

// Runs once per fuzzing process. If /dev/null cannot be opened, stdout stays as it was.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The reader announces every package it opens on stdout.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0)
        dup2(null, STDOUT_FILENO);
    return 0;
}

// Loops are capped at 64 items and 16 reads of 4096 bytes, so each input finishes quickly however
// large its table claims to be.
static void exercise(ImagePackReader& r)
{
    r.check();
    const int total = r.itemCnt(nullptr);
    // Sized for the wider name width plus a terminator. The buffers are re-zeroed before each
    // nextItem, as that call requires.
    std::vector<char> m(TSR_ITEM_V2_NAME + 1), s(TSR_ITEM_V2_NAME + 1);
    std::vector<uint8_t> buf(4096);
    for (int i = 0; i < total && i < 64; ++i) {
        std::fill(m.begin(), m.end(), 0);
        std::fill(s.begin(), s.end(), 0);
        if (r.nextItem(i, m.data(), s.data()) != 0)
            continue;
        r.itemCnt(m.data());
        void* item = r.itemOpen(m.data(), s.data());
        if (!item)
            continue;
        r.itemSize(item);
        for (int reads = 0; reads < 16 && r.itemRead(item, buf.data(), buf.size()) > 0; ++reads) {
        }
        r.itemClose(item);
    }
    // An index equal to the count and a 300-byte name exercise the refusal paths.
    r.nextItem(total, m.data(), s.data());
    r.itemOpen(std::string(300, 'x').c_str(), "y");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A memory file keeps inputs off the disk. The /proc/self/fd path lets the path-based open
    // reach it.
    int fd = memfd_create("pkg", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    {
        ImagePackReader r;
        if (r.open(path) >= 0)
            exercise(r);
        r.close();
    }
    int version = 0, count = 0;
    char list[TSR_IMAGE_PARTITION_LIST_SIZE] = {0};
    std::vector<uint8_t> keys(TSR_IMAGE_KEYS_BUFFER_SIZE);
    CheckImage(path);
    GetImageVersion(path, &version);
    GetImagePartitions(path, &count, list);
    GetImageKeys(path, "conf", "keys", keys.data());
    close(fd);
    return 0;
}
