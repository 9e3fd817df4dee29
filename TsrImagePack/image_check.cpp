// The four queries of libTsrImageCheck.so. Each builds its own reader, opens
// the package, answers and closes it again on every path; nothing is kept
// between calls, so calls from different threads share nothing.
#include "TsrImagePack.h"

#include <tsr/image_check.h>

#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

namespace {

const char kFlowMain[] = "tsr";
const char kFlowSub[] = "usb_flow";
const char kPartitionMain[] = "PARTITION";

// Paths cross from the station as at most 255 bytes; anything longer (or
// unterminated within 256 bytes) is refused rather than trusted.
bool pathOk(const char* path)
{
    return path != nullptr && strnlen(path, TSR_IMAGE_PATH_MAX + 1) <= TSR_IMAGE_PATH_MAX;
}

// Opens the package or reports why not; the reader closes itself on scope exit.
struct Query {
    ImagePackReader reader;
    bool open(const char* path) { return pathOk(path) && reader.open(path) >= 0; }
    ~Query() { reader.close(); }
};

// Names of the record at index, terminated (the fields may fill their width).
struct Names {
    char mainType[TSR_ITEM_V2_NAME + 1];
    char subType[TSR_ITEM_V2_NAME + 1];
    bool fetch(ImagePackReader& r, int index)
    {
        memset(mainType, 0, sizeof mainType);
        memset(subType, 0, sizeof subType);
        return r.nextItem(index, mainType, subType) == 0;
    }
};

int checkImage(const char* path)
{
    Query q;
    if (!q.open(path))
        return -1;
    return q.reader.check() == 0 ? 0 : -1;
}

int getImageVersion(const char* path, int* version)
{
    if (version == nullptr)
        return -1;
    Query q;
    if (!q.open(path))
        return -1;
    ImagePackReader& r = q.reader;
    const int total = static_cast<int>(r.itemTotal());
    for (int i = 0; i < total; ++i) {
        Names n;
        if (!n.fetch(r, i))
            continue;
        if (strcmp(n.mainType, kFlowMain) == 0 && strcmp(n.subType, kFlowSub) == 0) {
            void* item = r.itemOpen(kFlowMain, kFlowSub);
            if (item == nullptr)
                return -1;
            r.itemClose(item);
            *version = 2;
            return 0;
        }
    }
    *version = 1;
    return 0;
}

int getImagePartitions(const char* path, int* count, char* list)
{
    if (count == nullptr || list == nullptr)
        return -1;
    Query q;
    if (!q.open(path))
        return -1;
    const size_t have = strnlen(list, TSR_IMAGE_PARTITION_LIST_SIZE);
    if (have >= TSR_IMAGE_PARTITION_LIST_SIZE)
        return -1; // the caller's list is not terminated inside its buffer
    ImagePackReader& r = q.reader;
    std::string added;
    int found = 0;
    const int total = static_cast<int>(r.itemTotal());
    for (int i = 0; i < total; ++i) {
        Names n;
        if (!n.fetch(r, i) || strcasecmp(n.mainType, kPartitionMain) != 0)
            continue;
        ++found;
        added += n.subType;
        added += ';';
        if (have + added.size() + 1 > TSR_IMAGE_PARTITION_LIST_SIZE)
            return -1; // would not fit: leave count and list as they were
    }
    memcpy(list + have, added.c_str(), added.size() + 1);
    *count = found;
    return 0;
}

int getImageKeys(const char* path, const char* mainType, const char* subType, void* buffer)
{
    if (mainType == nullptr || subType == nullptr || buffer == nullptr)
        return -1;
    Query q;
    if (!q.open(path))
        return -1;
    ImagePackReader& r = q.reader;
    const int total = static_cast<int>(r.itemTotal());
    for (int i = 0; i < total; ++i) {
        Names n;
        if (!n.fetch(r, i) || strcmp(n.mainType, mainType) != 0 || strcmp(n.subType, subType) != 0)
            continue;
        void* item = r.itemOpen(mainType, subType);
        if (item == nullptr)
            return -1;
        std::unique_ptr<uint8_t[]> data(new uint8_t[TSR_IMAGE_KEYS_BUFFER_SIZE]());
        size_t got = r.itemRead(item, data.get(), TSR_IMAGE_KEYS_BUFFER_SIZE);
        memcpy(buffer, data.get(), got);
        r.itemClose(item);
        return 0;
    }
    return 1;
}

} // namespace

extern "C" {

TSR_EXPORT int CheckImage(const char* path)
{
    try {
        return checkImage(path);
    } catch (...) {
        return -1;
    }
}

TSR_EXPORT int GetImageVersion(const char* path, int* version)
{
    try {
        return getImageVersion(path, version);
    } catch (...) {
        return -1;
    }
}

TSR_EXPORT int GetImagePartitions(const char* path, int* count, char* list)
{
    try {
        return getImagePartitions(path, count, list);
    } catch (...) {
        return -1;
    }
}

TSR_EXPORT int GetImageKeys(const char* path, const char* mainType, const char* subType, void* buffer)
{
    try {
        return getImageKeys(path, mainType, subType, buffer);
    } catch (...) {
        return -1;
    }
}

} // extern "C"
