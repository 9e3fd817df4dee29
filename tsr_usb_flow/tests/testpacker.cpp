// A test double of the image packer: the "package" at a path is a file whose
// whole content is the flow item ("tsr", "usb_flow"). The control record
// lets a test break the instance or any step of reading.
#include "testlibs.h"

#include <tsr/image_packer.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Every packer function and tsr_image_packer_new read this record; the counters are atomic.
TestPackerControl g_control;

struct Pkg {
    // The whole file, read at open; items read from it.
    std::vector<unsigned char> data;
};
struct Item {
    Pkg* pkg;
    // Offset of the next byte p_itemRead returns.
    size_t pos;
};

void* p_open(const char* path)
{
    if (g_control.openFails)
        return nullptr;
    FILE* f = fopen(path, "rb");
    if (!f)
        return nullptr;
    auto* pkg = new Pkg;
    unsigned char buf[65536];
    size_t n;
    // Reads in 64 KiB pieces until fread returns 0; a read error ends the loop like end of file.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        pkg->data.insert(pkg->data.end(), buf, buf + n);
    fclose(f);
    // Only successful opens are counted; openFails or a failed fopen returns null uncounted.
    ++g_control.opens;
    return pkg;
}
int p_check(void*)
{
    ++g_control.checks;
    return g_control.checkRc;
}
int p_close(void* pkg)
{
    ++g_control.closes;
    delete static_cast<Pkg*>(pkg);
    return 0;
}
uint64_t p_imgSize(void* pkg) { return static_cast<Pkg*>(pkg)->data.size(); }
void* p_itemOpen(void* pkg, const char* mainType, const char* subType)
{
    // Only the item ("tsr", "usb_flow") exists; any other type, or itemMissing, gives null.
    if (g_control.itemMissing || strcmp(mainType, "tsr") != 0 || strcmp(subType, "usb_flow") != 0)
        return nullptr;
    ++g_control.itemOpens;
    return new Item{static_cast<Pkg*>(pkg), 0};
}
int p_itemClose(void* item)
{
    ++g_control.itemCloses;
    delete static_cast<Item*>(item);
    return 0;
}
uint64_t p_itemSize(void* item)
{
    // A nonzero itemSize replaces the real size, so a test can report a size the reads will not
    // deliver.
    return g_control.itemSize ? g_control.itemSize : static_cast<Item*>(item)->pkg->data.size();
}
int p_itemRead(void* h, void* buf, int len)
{
    auto* item = static_cast<Item*>(h);
    size_t left = item->pkg->data.size() - item->pos;
    // A negative len reads nothing; otherwise at most what is left: with 10 bytes and len 4, reads
    // return 4, 4, 2, then 0.
    size_t n = len < 0 ? 0 : std::min(left, size_t(len));
    // Drops one byte from every non-empty read, so len 4 returns 3 while data is left.
    if (g_control.shortRead && n > 0)
        --n;
    memcpy(buf, item->pkg->data.data() + item->pos, n);
    item->pos += n;
    return int(n);
}

ImagePacker g_packer;

} // namespace

extern "C" TSR_EXPORT TestPackerControl* testpacker_control() { return &g_control; }

extern "C" TSR_EXPORT ImagePacker* tsr_image_packer_new(int)
{
    if (g_control.newReturnsNull)
        return nullptr;
    // Each call refills the same static instance, so every returned pointer is one object.
    g_packer = ImagePacker();
    memcpy(g_packer.magic, TSR_PACKER_MAGIC, 6);
    g_packer.version = TSR_PACKER_VERSION;
    g_packer.structSize = sizeof(ImagePacker);
    // Each flag spoils one header field after it was set right, so a test can break exactly one
    // check.
    if (g_control.badMagic)
        g_packer.magic[0] = 'X';
    if (g_control.badVersion)
        g_packer.version = 2;
    if (g_control.badSize)
        g_packer.structSize = 76;
    g_packer.open = p_open;
    g_packer.check = p_check;
    g_packer.close = p_close;
    g_packer.imgSize = p_imgSize;
    g_packer.itemOpen = p_itemOpen;
    g_packer.itemClose = p_itemClose;
    g_packer.itemSize = p_itemSize;
    g_packer.itemRead = p_itemRead;
    return &g_packer;
}
