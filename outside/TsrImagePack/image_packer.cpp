// libTsrImagePack.so: the image packer instance that the flow engine and the
// extension module read packages through.
//
// Every open package has a reader of its own, so any number of packages can
// be open at once. Package and item handles are registered here and looked up
// before use: a stale or foreign handle is refused without being touched.
// Each item handle keeps its own read position, starting at the position the
// package records for the item, so opening an item twice gives two
// independent readers of it.
#include "TsrImagePack.h"

#include <tsr/image_packer.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace {

struct Package {
    std::mutex lock; // one thread at a time inside the reader
    ImagePackReader reader;
    bool closed = false;
};

struct Item {
    std::shared_ptr<Package> pkg;
    void* record;
    uint64_t pos;
};

std::mutex gLock; // guards the two registries and the handle counter
std::map<void*, std::shared_ptr<Package>> gPackages;
std::map<void*, std::shared_ptr<Item>> gItems;
uintptr_t gLastHandle = 0;

// Handles are numbers that are never given out twice, not the records'
// addresses: the allocator reuses those, and a handle kept after its close
// would then reach (and could close) the package or item opened next.
// Odd values only, so a handle never looks like an aligned pointer.
// Called with gLock held.
void* newHandle()
{
    gLastHandle += 2;
    return reinterpret_cast<void*>(gLastHandle | 1);
}

std::shared_ptr<Package> findPackage(void* handle)
{
    std::lock_guard<std::mutex> g(gLock);
    auto it = gPackages.find(handle);
    return it == gPackages.end() ? nullptr : it->second;
}

std::shared_ptr<Item> findItem(void* handle)
{
    std::lock_guard<std::mutex> g(gLock);
    auto it = gItems.find(handle);
    return it == gItems.end() ? nullptr : it->second;
}

void* pkOpen(const char* path)
{
    try {
        auto pkg = std::make_shared<Package>();
        if (pkg->reader.open(path) < 0)
            return nullptr;
        std::lock_guard<std::mutex> g(gLock);
        void* handle = newHandle();
        gPackages[handle] = pkg;
        return handle;
    } catch (...) {
        return nullptr;
    }
}

int pkCheck(void* handle)
{
    try {
        auto pkg = findPackage(handle);
        if (!pkg)
            return -1;
        std::lock_guard<std::mutex> g(pkg->lock);
        return pkg->closed ? -1 : pkg->reader.check();
    } catch (...) {
        return -1;
    }
}

int pkClose(void* handle)
{
    try {
        std::shared_ptr<Package> pkg;
        {
            std::lock_guard<std::mutex> g(gLock);
            auto it = gPackages.find(handle);
            if (it == gPackages.end())
                return -1;
            pkg = it->second;
            gPackages.erase(it);
            for (auto i = gItems.begin(); i != gItems.end();) {
                if (i->second->pkg == pkg)
                    i = gItems.erase(i);
                else
                    ++i;
            }
        }
        std::lock_guard<std::mutex> g(pkg->lock);
        pkg->closed = true;
        return pkg->reader.close();
    } catch (...) {
        return -1;
    }
}

uint64_t pkImgSize(void* handle)
{
    try {
        auto pkg = findPackage(handle);
        if (!pkg)
            return 0;
        std::lock_guard<std::mutex> g(pkg->lock);
        return pkg->closed ? 0 : pkg->reader.header().image_size;
    } catch (...) {
        return 0;
    }
}

void* pkItemOpen(void* handle, const char* mainType, const char* subType)
{
    try {
        auto pkg = findPackage(handle);
        if (!pkg)
            return nullptr;
        auto item = std::make_shared<Item>();
        {
            std::lock_guard<std::mutex> g(pkg->lock);
            if (pkg->closed)
                return nullptr;
            void* rec = pkg->reader.itemOpen(mainType, subType);
            ImagePackReader::ItemView v;
            if (rec == nullptr || !pkg->reader.view(rec, &v))
                return nullptr;
            item->pkg = pkg;
            item->record = rec;
            // A stored cursor past the end starts the item consumed: every
            // position stays within [0, size].
            item->pos = v.cursor < v.dataSize ? v.cursor : v.dataSize;
        }
        std::lock_guard<std::mutex> g(gLock);
        if (gPackages.find(handle) == gPackages.end())
            return nullptr; // closed meanwhile
        void* itemHandle = newHandle();
        gItems[itemHandle] = item;
        return itemHandle;
    } catch (...) {
        return nullptr;
    }
}

int pkItemClose(void* handle)
{
    try {
        std::lock_guard<std::mutex> g(gLock);
        return gItems.erase(handle) == 1 ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

uint64_t pkItemSize(void* handle)
{
    try {
        auto item = findItem(handle);
        if (!item)
            return 0;
        std::lock_guard<std::mutex> g(item->pkg->lock);
        return item->pkg->closed ? 0 : item->pkg->reader.itemSize(item->record);
    } catch (...) {
        return 0;
    }
}

const char* pkItemType(void* handle)
{
    try {
        auto item = findItem(handle);
        if (!item)
            return nullptr;
        std::lock_guard<std::mutex> g(item->pkg->lock);
        ImagePackReader::ItemView v;
        if (item->pkg->closed || !item->pkg->reader.view(item->record, &v))
            return nullptr;
        return tsr_item_file_type_name(v.leading[0]);
    } catch (...) {
        return nullptr;
    }
}

int pkItemCnt(void* handle, const char* mainType)
{
    try {
        auto pkg = findPackage(handle);
        if (!pkg)
            return -1;
        std::lock_guard<std::mutex> g(pkg->lock);
        return pkg->closed ? -1 : pkg->reader.itemCnt(mainType);
    } catch (...) {
        return -1;
    }
}

int pkItemRead(void* handle, void* buf, int len)
{
    try {
        auto item = findItem(handle);
        if (!item || buf == nullptr || len < 0)
            return -1;
        std::lock_guard<std::mutex> g(item->pkg->lock);
        ImagePackReader::ItemView v;
        if (item->pkg->closed || !item->pkg->reader.view(item->record, &v))
            return -1;
        if (len == 0 || item->pos >= v.dataSize)
            return 0;
        size_t n = item->pkg->reader.readAt(item->record, item->pos, buf, static_cast<size_t>(len));
        if (n == 0)
            return -1;
        item->pos += n;
        return static_cast<int>(n);
    } catch (...) {
        return -1;
    }
}

int pkItemSeek(void* handle, int64_t offset, int whence)
{
    try {
        auto item = findItem(handle);
        if (!item)
            return -1;
        std::lock_guard<std::mutex> g(item->pkg->lock);
        ImagePackReader::ItemView v;
        if (item->pkg->closed || !item->pkg->reader.view(item->record, &v))
            return -1;
        uint64_t base;
        switch (whence) {
        case TSR_ITEM_SEEK_SET:
            base = 0;
            break;
        case TSR_ITEM_SEEK_CUR:
            base = item->pos;
            break;
        case TSR_ITEM_SEEK_END:
            base = v.dataSize;
            break;
        default:
            return -1;
        }
        // The new position must stay inside [0, size]; computed without overflow.
        uint64_t to;
        if (offset < 0) {
            uint64_t back = static_cast<uint64_t>(-(offset + 1)) + 1;
            if (back > base)
                return -1;
            to = base - back;
        } else {
            uint64_t fwd = static_cast<uint64_t>(offset);
            if (base > v.dataSize || fwd > v.dataSize - base)
                return -1;
            to = base + fwd;
        }
        item->pos = to;
        return 0;
    } catch (...) {
        return -1;
    }
}

// Copies a name field into a 256-byte buffer; false when it does not fit
// with its terminator (a layout-2 name that fills all 256 bytes).
bool copyName(char* dst, const char* field, size_t width)
{
    const size_t cap = TSR_PACKER_NAME_BUFFER;
    size_t len = strnlen(field, width);
    memset(dst, 0, cap);
    memcpy(dst, field, len < cap ? len : cap - 1);
    return len < cap;
}

int pkNextItem(void* handle, int index, char* a, char* b, char* c)
{
    try {
        auto pkg = findPackage(handle);
        if (!pkg || a == nullptr || b == nullptr || c == nullptr || index < 0)
            return -1;
        std::lock_guard<std::mutex> g(pkg->lock);
        ImagePackReader::ItemView v;
        if (pkg->closed || !pkg->reader.view(pkg->reader.itemAt(static_cast<size_t>(index)), &v))
            return -1;
        bool whole = copyName(a, v.mainType, v.nameWidth);
        whole = copyName(b, v.subType, v.nameWidth) && whole;
        memset(c, 0, TSR_PACKER_NAME_BUFFER);
        strcpy(c, tsr_item_file_type_name(v.leading[0]));
        return whole ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

ImagePacker makeInstance()
{
    ImagePacker p;
    memset(&p, 0, sizeof p);
    memcpy(p.magic, TSR_PACKER_MAGIC, sizeof p.magic);
    p.version = TSR_PACKER_VERSION;
    p.structSize = sizeof(ImagePacker);
    p.open = pkOpen;
    p.check = pkCheck;
    p.close = pkClose;
    p.imgSize = pkImgSize;
    p.itemOpen = pkItemOpen;
    p.itemClose = pkItemClose;
    p.itemSize = pkItemSize;
    p.itemType = pkItemType;
    p.itemCnt = pkItemCnt;
    p.itemRead = pkItemRead;
    p.itemSeek = pkItemSeek;
    p.nextItem = pkNextItem;
    return p;
}

ImagePacker gInstance = makeInstance();

} // namespace

extern "C" TSR_EXPORT ImagePacker* tsr_image_packer_new(int)
{
    return &gInstance;
}
