// The packer instance as the flow engine and the extension module get it:
// loaded from the run tree by name, checked by its identification values.
#include "package_builder.h"
#include "TsrImagePack.h"

#include <tsr/image_packer.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

// Loads the library only once per process, through the function-local static. A failed load is
// cached as null, so every later test fails in its SetUp as well. tsr_image_packer_new ignores its
// argument and always returns the address of the same static instance, so all tests share one
// registry of handles.
ImagePacker* loadPacker()
{
    static ImagePacker* packer = [] {
        void* lib = dlopen(TSR_RUN_DIR "/usb_flow/libTsrImagePack.so", RTLD_NOW | RTLD_LOCAL);
        if (!lib)
            return static_cast<ImagePacker*>(nullptr);
        auto fn = reinterpret_cast<tsr_image_packer_new_fn>(dlsym(lib, "tsr_image_packer_new"));
        return fn ? fn(0) : nullptr;
    }();
    return packer;
}

class PackerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pk = loadPacker();
        ASSERT_NE(pk, nullptr) << dlerror();
    }
    ImagePacker* pk = nullptr;
    // Each test constructs a fresh fixture, so every test gets its own temporary directory for the
    // packages it writes.
    TempDir dir;
};

TEST_F(PackerTest, IdentifiesItself)
{
    EXPECT_EQ(std::string(pk->magic, 6), "TSRIMG");
    EXPECT_EQ(pk->version, 1);
    EXPECT_EQ(pk->structSize, sizeof(ImagePacker));
    for (auto entry : {(void*)pk->open, (void*)pk->check, (void*)pk->close, (void*)pk->imgSize,
                       (void*)pk->itemOpen, (void*)pk->itemClose, (void*)pk->itemSize, (void*)pk->itemType,
                       (void*)pk->itemCnt, (void*)pk->itemRead, (void*)pk->itemSeek, (void*)pk->nextItem})
        EXPECT_NE(entry, nullptr);
}

TEST_F(PackerTest, TwoPackagesOpenAtOnce)
{
    // Package a holds two items and b holds three. The "odd" item of b is given type value 9,
    // which nextItem later names "errType".
    TestPackage a, b;
    a.version = 1;
    a.add("PARTITION", "boot", "aaaa", TSR_ITEM_TYPE_NORMAL).add("tsr", "usb_flow", "flow-a");
    b.add("PARTITION", "boot", "bbbbbbbb", TSR_ITEM_TYPE_SPARSE).add("img", "rootfs", "r", TSR_ITEM_TYPE_UBIFS);
    b.add("img", "odd", "o", 9);
    a.write(dir.file("a.img"));
    b.write(dir.file("b.img"));

    void* pa = pk->open(dir.file("a.img").c_str());
    void* pb = pk->open(dir.file("b.img").c_str());
    ASSERT_NE(pa, nullptr);
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(pk->check(pa), 0);
    EXPECT_EQ(pk->check(pb), 0);
    // imgSize gives the image size that the header records, and here it must equal the whole file
    // the builder wrote.
    EXPECT_EQ(pk->imgSize(pa), a.bytes().size());
    // A null main type counts every item of the package.
    EXPECT_EQ(pk->itemCnt(pa, nullptr), 2);
    EXPECT_EQ(pk->itemCnt(pb, "img"), 2);
    EXPECT_EQ(pk->itemCnt(pb, "none"), 0);

    void* ia = pk->itemOpen(pa, "PARTITION", "boot");
    void* ib = pk->itemOpen(pb, "PARTITION", "boot");
    ASSERT_NE(ia, nullptr);
    ASSERT_NE(ib, nullptr);
    EXPECT_EQ(pk->itemSize(ia), 4u);
    EXPECT_EQ(pk->itemSize(ib), 8u);
    char buf[16] = {0};
    // Asking for 16 bytes from the 8-byte item returns only 8, and the handle's position then sits
    // at the item's size.
    EXPECT_EQ(pk->itemRead(ib, buf, 16), 8);
    EXPECT_STREQ(buf, "bbbbbbbb");
    EXPECT_STREQ(pk->itemType(ia), "normal");
    EXPECT_STREQ(pk->itemType(ib), "sparse");

    char m[256], s[256], t[256];
    // The index counts items in package order from 0, so index 1 of b is img/rootfs. Index 3 is
    // one past b's three items and fails.
    ASSERT_EQ(pk->nextItem(pb, 1, m, s, t), 0);
    EXPECT_STREQ(m, "img");
    EXPECT_STREQ(s, "rootfs");
    EXPECT_STREQ(t, "ubifs");
    ASSERT_EQ(pk->nextItem(pb, 2, m, s, t), 0);
    EXPECT_STREQ(t, "errType");
    EXPECT_EQ(pk->nextItem(pb, 3, m, s, t), -1);

    // Closing one leaves the other working; the closed one's handles die.
    EXPECT_EQ(pk->close(pb), 0);
    // Closing b erased every item handle of b from the registry, so ib is no longer found: a read
    // gives -1 and the size gives 0.
    EXPECT_EQ(pk->itemRead(ib, buf, 16), -1);
    EXPECT_EQ(pk->itemSize(ib), 0u);
    EXPECT_EQ(pk->check(pb), -1);
    // The package handle was erased by the first close, so the second close finds nothing.
    EXPECT_EQ(pk->close(pb), -1);
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(pk->itemRead(ia, buf, 16), 4);
    EXPECT_STREQ(buf, "aaaa");
    EXPECT_EQ(pk->itemClose(ia), 0);
    // The first itemClose erased ia's entry, so the second erase removes nothing and returns -1.
    EXPECT_EQ(pk->itemClose(ia), -1);
    EXPECT_EQ(pk->close(pa), 0);
}

// A handle kept after its close must never reach what is opened next, even
// when the allocator hands the next package the freed memory.
TEST_F(PackerTest, StaleHandlesNeverReachTheNextPackage)
{
    TestPackage a, b;
    a.add("bin", "data", "aaaa");
    b.add("bin", "data", "bbbbbbbb");
    a.write(dir.file("a.img"));
    b.write(dir.file("b.img"));
    // Collects every handle of all 20 rounds. Handles come from a counter that only grows, so no
    // value may ever repeat, even when the allocator reuses the freed package's memory.
    std::set<void*> seen;
    for (int round = 0; round < 20; ++round) {
        void* pa = pk->open(dir.file("a.img").c_str());
        ASSERT_NE(pa, nullptr);
        void* ia = pk->itemOpen(pa, "bin", "data");
        ASSERT_NE(ia, nullptr);
        EXPECT_EQ(pk->itemClose(ia), 0);
        EXPECT_EQ(pk->close(pa), 0);
        void* pb = pk->open(dir.file("b.img").c_str());
        ASSERT_NE(pb, nullptr);
        void* ib = pk->itemOpen(pb, "bin", "data");
        ASSERT_NE(ib, nullptr);
        EXPECT_TRUE(seen.insert(pa).second && seen.insert(pb).second && seen.insert(ia).second &&
                    seen.insert(ib).second)
            << "a handle was given out twice";
        // The stale handles of A are refused and leave B untouched.
        EXPECT_EQ(pk->close(pa), -1);
        EXPECT_EQ(pk->itemClose(ia), -1);
        char buf[16] = {0};
        EXPECT_EQ(pk->itemRead(ia, buf, 16), -1);
        EXPECT_EQ(pk->imgSize(pa), 0u);
        EXPECT_EQ(pk->itemRead(ib, buf, 16), 8);
        EXPECT_STREQ(buf, "bbbbbbbb");
        EXPECT_EQ(pk->close(pb), 0);
    }
}

TEST_F(PackerTest, ReadAndSeek)
{
    TestPackage p;
    p.add("bin", "data", "0123456789");
    p.write(dir.file("p.img"));
    void* pkg = pk->open(dir.file("p.img").c_str());
    ASSERT_NE(pkg, nullptr);
    void* it = pk->itemOpen(pkg, "bin", "data");
    void* twin = pk->itemOpen(pkg, "bin", "data");
    ASSERT_NE(it, nullptr);
    ASSERT_NE(twin, it);
    char buf[8] = {0};
    // The item is 10 bytes. Reading 4 leaves the position at 4, reading 8 then gets the remaining
    // 6, and the third read starts at the size and returns 0.
    EXPECT_EQ(pk->itemRead(it, buf, 4), 4);
    EXPECT_EQ(pk->itemRead(it, buf, 8), 6); // the last, shorter part
    EXPECT_EQ(pk->itemRead(it, buf, 8), 0); // consumed
    // Each handle has its own position.
    EXPECT_EQ(pk->itemRead(twin, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "012");

    struct {
        int64_t offset;
        int whence;
        int result;
        // After each successful seek the loop reads 3 bytes, then seeks back by what it read. The
        // next row therefore starts from the seek target: SET 2 reads "234", END -4 puts the
        // position at 6 and reads "678", CUR -2 moves from 6 to 4 and reads "456", and END 0 puts
        // it at 10 and reads nothing.
        const char* next; // what a read of 3 bytes then yields
    } seeks[] = {
        {2, TSR_ITEM_SEEK_SET, 0, "234"},  {-4, TSR_ITEM_SEEK_END, 0, "678"},
        {-2, TSR_ITEM_SEEK_CUR, 0, "456"}, {0, TSR_ITEM_SEEK_END, 0, ""},
        {11, TSR_ITEM_SEEK_SET, -1, ""},   {-11, TSR_ITEM_SEEK_END, -1, ""},
        {INT64_MIN, TSR_ITEM_SEEK_CUR, -1, ""}, {INT64_MAX, TSR_ITEM_SEEK_CUR, -1, ""},
        {0, 7, -1, ""},                    {0, TSR_ITEM_SEEK_SET, 0, "012"},
    };
    for (const auto& c : seeks) {
        SCOPED_TRACE(c.offset);
        ASSERT_EQ(pk->itemSeek(twin, c.offset, c.whence), c.result);
        if (c.result == 0) {
            memset(buf, 0, sizeof buf);
            int n = pk->itemRead(twin, buf, 3);
            EXPECT_EQ(std::string(buf, n > 0 ? n : 0), c.next);
            pk->itemSeek(twin, -n, TSR_ITEM_SEEK_CUR);
        }
    }
    EXPECT_EQ(pk->close(pkg), 0);

    // A stored cursor past the end starts the item consumed, at its size:
    // no position above the size is ever reached.
    TestPackage far;
    far.add("bin", "data", "0123456789");
    // A stored cursor of 100 lies past the 10-byte item. pkItemOpen clamps it to 10, so the first
    // read gives 0.
    far.items[0].cursor = 100;
    far.write(dir.file("far.img"));
    pkg = pk->open(dir.file("far.img").c_str());
    ASSERT_NE(pkg, nullptr);
    it = pk->itemOpen(pkg, "bin", "data");
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(pk->itemRead(it, buf, 8), 0);
    EXPECT_EQ(pk->itemSeek(it, 1, TSR_ITEM_SEEK_CUR), -1);
    // From position 10, +1 would pass the size and -95 would go below 0. -5 lands on 5, and the
    // next read gets the last 5 bytes.
    EXPECT_EQ(pk->itemSeek(it, -95, TSR_ITEM_SEEK_CUR), -1);
    EXPECT_EQ(pk->itemSeek(it, -5, TSR_ITEM_SEEK_CUR), 0);  // from 10 back to 5
    EXPECT_EQ(pk->itemRead(it, buf, 8), 5);
    EXPECT_EQ(std::string(buf, 5), "56789");
    EXPECT_EQ(pk->close(pkg), 0);
}

TEST_F(PackerTest, RefusesBadHandlesAndInput)
{
    EXPECT_EQ(pk->open(dir.file("missing.img").c_str()), nullptr);
    EXPECT_EQ(pk->open(nullptr), nullptr);
    // A 20-byte file of ones is refused by the reader's open, so no handle is registered.
    TestPackage::writeBytes(dir.file("short.img"), std::vector<uint8_t>(20, 1));
    EXPECT_EQ(pk->open(dir.file("short.img").c_str()), nullptr);

    int junk = 0;
    char buf[256];
    // The address of a local int was never registered, so every call's map lookup misses and the
    // value is never dereferenced.
    EXPECT_EQ(pk->check(&junk), -1);
    EXPECT_EQ(pk->close(&junk), -1);
    EXPECT_EQ(pk->close(nullptr), -1);
    EXPECT_EQ(pk->imgSize(&junk), 0u);
    EXPECT_EQ(pk->itemOpen(&junk, "a", "b"), nullptr);
    EXPECT_EQ(pk->itemClose(&junk), -1);
    EXPECT_EQ(pk->itemSize(&junk), 0u);
    EXPECT_EQ(pk->itemType(&junk), nullptr);
    EXPECT_EQ(pk->itemCnt(&junk, nullptr), -1);
    EXPECT_EQ(pk->itemRead(&junk, buf, 1), -1);
    EXPECT_EQ(pk->itemSeek(&junk, 0, TSR_ITEM_SEEK_SET), -1);
    EXPECT_EQ(pk->nextItem(&junk, 0, buf, buf, buf), -1);

    // A layout-2 name filling its 256 bytes cannot be handed out terminated.
    TestPackage p;
    // The first main type fills all 256 bytes of its field. The second item's 255-byte sub type
    // still leaves room for a terminator.
    p.add(std::string(256, 'M'), "sub", "x").add("ok", std::string(255, 'S'), "y");
    p.write(dir.file("wide.img"));
    void* pkg = pk->open(dir.file("wide.img").c_str());
    ASSERT_NE(pkg, nullptr);
    char m[257], s[257], t[257];
    memset(m, 'x', sizeof m);
    // copyName zeroes 256 bytes and copies only 255 of them, so m ends in a terminator at index
    // 255 even though all 257 bytes were prefilled with 'x'. The call reports -1 because the name
    // did not fit.
    EXPECT_EQ(pk->nextItem(pkg, 0, m, s, t), -1);
    EXPECT_EQ(strlen(m), 255u); // still terminated inside 256 bytes
    EXPECT_EQ(pk->nextItem(pkg, 1, m, s, t), 0);
    EXPECT_EQ(strlen(s), 255u);
    EXPECT_EQ(pk->itemCnt(pkg, std::string(257, 'M').c_str()), -1);
    // Opening by the full 256-byte name still finds the item, since the lookup never needs the
    // terminated copy.
    EXPECT_EQ(pk->itemOpen(pkg, std::string(256, 'M').c_str(), "sub") != nullptr, true);
    void* it = pk->itemOpen(pkg, "ok", std::string(255, 'S').c_str());
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(pk->itemRead(it, nullptr, 1), -1);
    EXPECT_EQ(pk->itemRead(it, buf, -1), -1);
    EXPECT_EQ(pk->nextItem(pkg, 0, nullptr, s, t), -1);
    EXPECT_EQ(pk->nextItem(pkg, -1, m, s, t), -1);
    EXPECT_EQ(pk->close(pkg), 0);
}

TEST_F(PackerTest, DeviceThreadsReadOnePackageAtOnce)
{
    // Each device thread opens its own item handle on a shared package and
    // must get the whole item, whatever the other threads do meanwhile.
    std::string data(300000, '\0');
    // Each byte depends on its position, so a chunk delivered from the wrong offset shows up as a
    // mismatch.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 251);
    TestPackage p;
    p.add("PARTITION", "system", data);
    p.write(dir.file("p.img"));
    void* pkg = pk->open(dir.file("p.img").c_str());
    ASSERT_NE(pkg, nullptr);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                void* it = pk->itemOpen(pkg, "PARTITION", "system");
                std::string got;
                // The buffer sizes are 1000, 4000, 7000 and 10000 bytes, so the four threads'
                // reads end at different boundaries and interleave on the package lock.
                std::vector<char> buf(1000 + 3000 * t);
                int n;
                while ((n = pk->itemRead(it, buf.data(), static_cast<int>(buf.size()))) > 0)
                    got.append(buf.data(), static_cast<size_t>(n));
                // gtest assertions are not used inside the threads; failures are counted in the
                // atomic instead and checked after the join.
                if (n < 0 || got != data)
                    ++wrong;
                pk->itemClose(it);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(pk->close(pkg), 0);
}

} // namespace
