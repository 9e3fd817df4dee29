/*
 * Tests ImagePackReader against packages that TestPackage builds in version 1 and version 2
 * layouts and writes into a temporary directory. The tests cover opening, the whole-file check,
 * item counting and lookup, cursor-based and positional reads, and the exact error texts. The
 * ReaderTest fixture gives each test a TempDir, a package path inside it and one reader. Tests
 * that loop create a fresh reader on each pass, because a reader keeps its first package until it
 * is closed. errMessage strips the "[ERR]f(TsrImagePack)L<line>:" prefix, so expected messages do
 * not depend on source line numbers.
 */
#include "TsrImagePack.h"
#include "package_builder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <cctype>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Returns the text after the prefix. For "[ERR]f(TsrImagePack)L42:Open item error!" it skips the
// digits "42" and the colon and returns "Open item error!". A malformed prefix yields "<no prefix>
// " plus the raw text, so a comparison fails and shows what the reader actually produced.
std::string errMessage(const ImagePackReader& r)
{
    // "[ERR]f(TsrImagePack)L<line>:" then the message.
    static const std::string head = "[ERR]f(TsrImagePack)L";
    std::string s = r.lastError();
    size_t i = head.size();
    // At least one digit must follow the fixed head directly; an empty line number counts as
    // malformed.
    if (s.compare(0, head.size(), head) != 0 || i >= s.size() || !isdigit(static_cast<unsigned char>(s[i])))
        return "<no prefix> " + s;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i])))
        ++i;
    // Anything other than a colon after the digits, including the end of the string, is also
    // malformed.
    if (i >= s.size() || s[i] != ':')
        return "<no prefix> " + s;
    return s.substr(i + 1);
}

class ReaderTest : public ::testing::Test {
protected:
    TempDir dir;
    // Initialised from dir, which works only because dir is declared first and is therefore
    // constructed first.
    std::string pkgPath = dir.file("p.img");
    ImagePackReader r;

    // A failed ASSERT here returns only from this helper, so the calling test goes on running with
    // the reader unopened.
    void openPackage(const TestPackage& p)
    {
        p.write(pkgPath);
        ASSERT_GE(r.open(pkgPath.c_str()), 0) << r.lastError();
    }
};

// Four items, two of them with main type "PARTITION". Index 2 is PARTITION/system with 5000 bytes,
// which several tests rely on.
TestPackage sample(uint32_t version)
{
    TestPackage p;
    p.version = version;
    p.add("PARTITION", "boot", std::string(1000, 'b'))
        .add("tsr", "usb_flow", "flow-bytes")
        .add("PARTITION", "system", std::string(5000, 's'))
        .add("conf", "keys", "mac\nhdcp\n");
    return p;
}

TEST_F(ReaderTest, ReadsBothLayouts)
{
    for (uint32_t version : {1u, 2u}) {
        SCOPED_TRACE(version);
        ImagePackReader reader;
        sample(version).write(pkgPath);
        ::testing::internal::CaptureStdout();
        const int fd = reader.open(pkgPath.c_str());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "[MSG]Image package version 0x" + std::to_string(version) + "\n");
        ASSERT_GE(fd, 0) << reader.lastError();
        EXPECT_EQ(reader.version(), version);
        EXPECT_EQ(reader.check(), 0) << reader.lastError();
        // A null and an empty main type both count every item, and matching is case-sensitive, so
        // "partition" finds nothing.
        EXPECT_EQ(reader.itemCnt(nullptr), 4);
        EXPECT_EQ(reader.itemCnt(""), 4);
        EXPECT_EQ(reader.itemCnt("PARTITION"), 2);
        EXPECT_EQ(reader.itemCnt("partition"), 0);

        // The extra byte keeps each buffer terminated even if a name fills the whole V2 field.
        char m[TSR_ITEM_V2_NAME + 1] = {0}, s[TSR_ITEM_V2_NAME + 1] = {0};
        ASSERT_EQ(reader.nextItem(2, m, s), 0);
        EXPECT_STREQ(m, "PARTITION");
        EXPECT_STREQ(s, "system");

        void* item = reader.itemOpen("PARTITION", "system");
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(reader.itemSize(item), 5000u);
        std::string got(5000, '\0');
        // 5000 bytes split as 4096 + 904: the second read stops at the item's end instead of
        // returning the full request.
        EXPECT_EQ(reader.itemRead(item, &got[0], 4096), 4096u);
        EXPECT_EQ(reader.itemRead(item, &got[4096], 4096), 904u);
        EXPECT_EQ(got, std::string(5000, 's'));
        EXPECT_EQ(reader.itemClose(item), 0);
        EXPECT_EQ(reader.close(), 0);
    }
}

TEST_F(ReaderTest, ReadPastTheEndOfAnItem)
{
    TestPackage p;
    p.add("xml", "cfg", std::string(140, 'x'));
    openPackage(p);
    void* item = r.itemOpen("xml", "cfg");
    ASSERT_NE(item, nullptr);
    char buf[100];
    EXPECT_EQ(r.itemRead(item, buf, 100), 100u);
    // 140 = 100 + 40; the third read returns 0 and leaves an error set.
    EXPECT_EQ(r.itemRead(item, buf, 100), 40u); // what is left
    EXPECT_EQ(r.itemRead(item, buf, 100), 0u);
    EXPECT_EQ(errMessage(r).rfind("Read item date error! Read item buffer failed! [", 0), 0u) << r.lastError();
}

TEST_F(ReaderTest, FirstReadStartsAtTheStoredCursor)
{
    TestPackage p;
    p.add("bin", "x", "0123456789");
    // The record's stored cursor is 6, so the first read starts at '6' and returns only the 4
    // bytes "6789".
    p.items[0].cursor = 6;
    openPackage(p);
    void* item = r.itemOpen("bin", "x");
    char buf[16] = {0};
    EXPECT_EQ(r.itemRead(item, buf, sizeof buf), 4u);
    EXPECT_STREQ(buf, "6789");
}

TEST_F(ReaderTest, UnknownVersionHasNoItemTableButChecks)
{
    TestPackage p = sample(2);
    // With version 3, open succeeds and the checksum still holds, but no item table is loaded, so
    // every lookup comes up empty.
    p.version = 3;
    openPackage(p);
    EXPECT_EQ(r.check(), 0) << r.lastError();
    EXPECT_EQ(r.itemCnt(nullptr), 0);
    EXPECT_EQ(r.itemCnt("PARTITION"), 0);
    EXPECT_EQ(r.itemOpen("PARTITION", "boot"), nullptr);
    EXPECT_EQ(errMessage(r), "Open item error! Invalid parameter!\n");
}

TEST_F(ReaderTest, ChecksumIsJamcrcNotCommonCrc)
{
    TestPackage p = sample(2);
    // The package is stamped with the common CRC instead of JAMCRC, and check must reject it.
    p.commonCrc = true;
    openPackage(p);
    EXPECT_EQ(r.check(), -1);
    EXPECT_EQ(errMessage(r), "Image check error! CRC check failed!\n");

    // One flipped data byte is caught as well.
    ImagePackReader second;
    std::vector<uint8_t> b = sample(2).bytes();
    // The last byte lies inside the checksummed range, so flipping one bit there is enough to
    // fail.
    b.back() ^= 1;
    TestPackage::writeBytes(pkgPath, b);
    ASSERT_GE(second.open(pkgPath.c_str()), 0);
    EXPECT_EQ(second.check(), -1);
}

TEST_F(ReaderTest, WrongMagicFailsTheCheck)
{
    TestPackage p = sample(1);
    p.magic = 0x12345678;
    openPackage(p); // open does not look at the magic number
    EXPECT_EQ(r.check(), -1);
    EXPECT_EQ(errMessage(r), "Image check error! The magic number is not match\n");
}

TEST_F(ReaderTest, ImageSizeBounds)
{
    // stamp lets the builder compute the checksum; otherwise crc is written as given. A null
    // message means only a "before image size" error is expected.
    struct Case {
        uint64_t imageSize;
        bool stamp;
        uint32_t crc;
        int result;
        const char* message;
    } cases[] = {
        // Covers no bytes: the register keeps its initial value.
        {4, false, 0xFFFFFFFFu, 0, ""},
        {4, false, 0, -1, "Image check error! CRC check failed!\n"},
        {3, false, 0xFFFFFFFFu, -1, "Image check error! Image size 3 is below 4\n"},
        {0, false, 0xFFFFFFFFu, -1, "Image check error! Image size 0 is below 4\n"},
        // The file ends before image_size: fail at once, never wait.
        {1u << 20, true, 0, -1, nullptr},
        {~0ull, true, 0, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.imageSize);
        TestPackage p = sample(2);
        // fixedImageSize stops the builder from replacing imageSize with the real length.
        p.fixedImageSize = true;
        p.imageSize = c.imageSize;
        p.stampCrc = c.stamp;
        p.crc = c.crc;
        ImagePackReader reader;
        p.write(pkgPath);
        ASSERT_GE(reader.open(pkgPath.c_str()), 0);
        EXPECT_EQ(reader.check(), c.result) << reader.lastError();
        // A passing case expects an empty message, so an empty std::string stands in for
        // errMessage.
        if (c.message)
            EXPECT_EQ(c.result == 0 ? std::string() : errMessage(reader), c.message);
        else
            EXPECT_NE(errMessage(reader).find("before image size"), std::string::npos) << reader.lastError();
    }
}

TEST_F(ReaderTest, FileShorterThanItsImageSizeWithinTheCheck)
{
    // Stamp a package correctly, then cut it: check must stop at the end.
    std::vector<uint8_t> b = sample(2).bytes();
    // The header still states the full length, so check runs into end of file 100 bytes early.
    b.resize(b.size() - 100);
    TestPackage::writeBytes(pkgPath, b);
    ASSERT_GE(r.open(pkgPath.c_str()), 0);
    EXPECT_EQ(r.check(), -1);
}

TEST_F(ReaderTest, NameWidthLimits)
{
    for (uint32_t version : {1u, 2u}) {
        SCOPED_TRACE(version);
        // The name field width differs by layout, so every limit below is checked against w.
        const size_t w = version == 1 ? TSR_ITEM_V1_NAME : TSR_ITEM_V2_NAME;
        const std::string full(w, 'm'), over(w + 1, 'm'), sub(w, 's');
        TestPackage p;
        p.version = version;
        // The second item's main type is w-1 characters, one short of the first; itemCnt(full)
        // must count only the full-width one.
        p.add(full, sub, "data").add(full.substr(0, w - 1), "short", "other");
        ImagePackReader reader;
        p.write(pkgPath);
        ASSERT_GE(reader.open(pkgPath.c_str()), 0);

        // A name that fills its field has no terminator and still matches exactly.
        void* item = reader.itemOpen(full.c_str(), sub.c_str());
        ASSERT_NE(item, nullptr) << reader.lastError();
        EXPECT_EQ(reader.itemSize(item), 4u);
        EXPECT_EQ(reader.itemCnt(full.c_str()), 1);
        // A prefix of a full-width name does not match it, nor the reverse.
        EXPECT_EQ(reader.itemOpen(full.substr(0, w - 2).c_str(), sub.c_str()), nullptr);
        // "short" exists only under the other main type, so pairing it with full finds nothing.
        EXPECT_EQ(reader.itemOpen(full.c_str(), "short"), nullptr);

        // A name longer than its field is rejected as an invalid parameter before any search.
        EXPECT_EQ(reader.itemOpen(over.c_str(), sub.c_str()), nullptr);
        EXPECT_EQ(errMessage(reader), "Open item error! Invalid parameter!\n");
        EXPECT_EQ(reader.itemOpen(full.c_str(), (sub + "s").c_str()), nullptr);
        EXPECT_EQ(errMessage(reader), "Open item error! Invalid parameter!\n");
        // itemCnt reports an over-long main type with -1 instead of 0.
        EXPECT_EQ(reader.itemCnt(over.c_str()), -1);
        EXPECT_EQ(errMessage(reader), "Get image item count error! maintype string length is large than " +
                                          std::to_string(w) + "\n");

        // Fixed-width copy: the caller's extra byte stays the terminator.
        std::vector<char> m(w + 1, 0), s(w + 1, 0);
        // Index 0 is the full-width record. The w+1 zeroed buffers end up holding exactly w
        // characters.
        ASSERT_EQ(reader.nextItem(0, m.data(), s.data()), 0);
        EXPECT_EQ(std::string(m.data()), full);
        EXPECT_EQ(std::string(s.data()), sub);
    }
}

TEST_F(ReaderTest, LookupsReturnTheFirstOfTwinRecords)
{
    TestPackage p;
    p.add("conf", "keys", "first").add("conf", "keys", "second");
    openPackage(p);
    void* a = r.itemOpen("conf", "keys");
    // The handle is the record's address in the reader's table, the same value itemAt(0) returns,
    // and the twin at index 1 is never chosen.
    EXPECT_EQ(a, r.itemAt(0));
    EXPECT_EQ(r.itemOpen("conf", "keys"), a);
    EXPECT_EQ(r.itemOpen("conf", "Keys"), nullptr);
    // Matching is case-sensitive; an unmatched pair reports "Can not find", unlike the "Invalid
    // parameter" for bad names.
    EXPECT_EQ(errMessage(r), "Open item error! Can not find specific item!\n");
}

TEST_F(ReaderTest, SecondOpenReturnsTheFirstPackage)
{
    openPackage(sample(1));
    // Opening the same path again while open returns the existing descriptor.
    const int fd = r.open(pkgPath.c_str());
    std::string other = dir.file("other.img");
    sample(2).write(other);
    // A different path is ignored as well: the descriptor and version 1 of the first package
    // remain.
    EXPECT_EQ(r.open(other.c_str()), fd);
    EXPECT_EQ(r.version(), 1u);
    EXPECT_EQ(r.close(), 0);
    // A second close has nothing left to close and returns -1.
    EXPECT_EQ(r.close(), -1);
    // Emptied: a new package can be opened.
    ASSERT_GE(r.open(other.c_str()), 0);
    EXPECT_EQ(r.version(), 2u);
}

TEST_F(ReaderTest, OpenFailures)
{
    std::string missing = dir.file("missing.img");
    EXPECT_EQ(r.open(missing.c_str()), -1);
    EXPECT_EQ(errMessage(r), "Image open error! Open file " + missing + " failed\n");
    EXPECT_FALSE(r.isOpen());

    // Shorter than the header.
    TestPackage::writeBytes(pkgPath, std::vector<uint8_t>(63, 0));
    EXPECT_EQ(r.open(pkgPath.c_str()), -1);
    EXPECT_EQ(errMessage(r), "Image open error! Read IMG_HEAD failed [unexpected end of file]\n");

    // A record cut short.
    std::vector<uint8_t> b = sample(2).bytes();
    // Header, three whole V2 records and 10 bytes of the fourth: open fails and leaves no items
    // and no open file behind.
    b.resize(TSR_IMG_HEAD_SIZE + TSR_ITEM_V2_SIZE * 3 + 10);
    TestPackage::writeBytes(pkgPath, b);
    EXPECT_EQ(r.open(pkgPath.c_str()), -1);
    EXPECT_EQ(errMessage(r), "Image open errror! Read ITEMINFO_V1 failed [file ends after 3 of 4 records]\n");
    EXPECT_EQ(r.itemTotal(), 0u);
    EXPECT_FALSE(r.isOpen());
}

TEST_F(ReaderTest, HugeItemCountFailsAtOnce)
{
    // Both counts describe tables far longer than this small file, so open refuses on the file's
    // end rather than trying an allocation.
    for (uint32_t count : {0xFFFFFFFFu, 5000000u}) {
        SCOPED_TRACE(count);
        TestPackage p = sample(1);
        p.fixedCount = true;
        p.itemCount = count;
        // A table as long as the count says would not fit this file: refused.
        p.write(pkgPath);
        ImagePackReader reader;
        EXPECT_EQ(reader.open(pkgPath.c_str()), -1);
        EXPECT_NE(errMessage(reader).find("Read ITEMINFO_V1 failed [file ends after"), std::string::npos);
    }
    // A sparse file big enough to hold the table is refused by the table cap
    // instead of being read.
    TestPackage p = sample(2);
    p.fixedCount = true;
    p.itemCount = 200000; // 115 MB of records
    p.write(pkgPath);
    // Sparse growth to header plus 576 × 200000 = 115,200,000 bytes makes the table fit the file,
    // so the table-size cap is what refuses it.
    ASSERT_EQ(truncate(pkgPath.c_str(), static_cast<off_t>(TSR_IMG_HEAD_SIZE + 576ull * 200000)), 0);
    EXPECT_EQ(r.open(pkgPath.c_str()), -1);
    EXPECT_EQ(errMessage(r), "Image open error! Allocate memory for ITEMINFO_V1 failed\n");
}

TEST_F(ReaderTest, LongPathMessageKeepsItsEndAndLimit)
{
    // The path exceeds 400 characters, so the message is clipped to fit 255 characters: its front
    // becomes "..." while its tail and " failed" remain.
    std::string longPath = dir.path + "/" + std::string(400, 'd') + "/tail-name.img";
    EXPECT_EQ(r.open(longPath.c_str()), -1);
    std::string e = r.lastError();
    EXPECT_LE(e.size(), 255u);
    EXPECT_NE(e.find("Image open error! Open file ..."), std::string::npos) << e;
    EXPECT_NE(e.find("dd/tail-name.img failed\n"), std::string::npos) << e;
}

TEST_F(ReaderTest, BadHandlesAndArguments)
{
    openPackage(sample(2));
    void* item = r.itemOpen("tsr", "usb_flow");
    ASSERT_NE(item, nullptr);
    char buf[64];
    ITEMINFO_V2 copy;
    // The copy holds the same bytes at another address. The reader accepts only addresses of its
    // own records.
    memcpy(&copy, item, sizeof copy);

    EXPECT_EQ(r.itemRead(nullptr, buf, 10), 0u);
    EXPECT_EQ(errMessage(r), "Read item data error! Invalid parameter!\n");
    EXPECT_EQ(r.itemRead(item, nullptr, 10), 0u);
    EXPECT_EQ(errMessage(r), "Read item data error! Invalid parameter!\n");
    // A copy of a record is not a handle of this reader, nor is a pointer
    // into the middle of a record.
    EXPECT_EQ(r.itemRead(&copy, buf, 10), 0u);
    EXPECT_EQ(errMessage(r), "Read item data error! Invalid item handle!\n");
    // Eight bytes into a real record is still not a record's start, so the handle is refused.
    EXPECT_EQ(r.itemRead(static_cast<char*>(item) + 8, buf, 10), 0u);
    EXPECT_EQ(errMessage(r), "Read item data error! Invalid item handle!\n");

    EXPECT_EQ(r.itemSize(nullptr), 0u);
    EXPECT_EQ(errMessage(r), "Get image item size error! Invalid parameter!\n");
    EXPECT_EQ(r.itemSize(&copy), 0u);

    EXPECT_EQ(r.itemOpen(nullptr, "x"), nullptr);
    EXPECT_EQ(errMessage(r), "Open item error! Invalid parameter!\n");

    char m[257] = {0};
    // A null sub buffer is invalid. With 4 items, index 4 is one past the last and -1 is below the
    // first.
    EXPECT_EQ(r.nextItem(0, m, nullptr), -1);
    EXPECT_EQ(errMessage(r), "Get next item error! Invalid parameter! \n");
    EXPECT_EQ(r.nextItem(4, m, m), -1);
    EXPECT_EQ(r.nextItem(-1, m, m), -1);

    // After close the old handle is no longer read.
    r.close();
    // Closing drops the table, so the old pointer is no longer a handle of this reader.
    EXPECT_EQ(r.itemRead(item, buf, 10), 0u);
}

TEST_F(ReaderTest, HostileItemRecords)
{
    TestPackage p;
    // Record 0 points 1 MiB past the file's end, record 1's offset plus its size overflows 64
    // bits, and record 2's cursor 1000 lies past its 3 bytes. Every read must return 0.
    p.add("a", "past-eof", "").add("a", "overflow", "").add("a", "cursor-past-size", "abc");
    p.items[0].fixedOffset = true;
    p.items[0].dataOffset = 1u << 20;
    p.items[0].fixedSize = true;
    p.items[0].dataSize = 100;
    p.items[1].fixedOffset = true;
    p.items[1].dataOffset = ~0ull - 5;
    p.items[1].fixedSize = true;
    p.items[1].dataSize = 100;
    p.items[2].cursor = 1000;
    openPackage(p);
    char buf[100];
    for (const char* sub : {"past-eof", "overflow", "cursor-past-size"}) {
        SCOPED_TRACE(sub);
        void* item = r.itemOpen("a", sub);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(r.itemRead(item, buf, sizeof buf), 0u);
        EXPECT_EQ(errMessage(r).rfind("Read item date error! Read item buffer failed! [", 0), 0u) << r.lastError();
    }
}

TEST_F(ReaderTest, OffsetsBeyondFourGiB)
{
    // A sparse package: the item's data lies past 4 GiB and is itself longer
    // than 4 GiB; only its last bytes are written.
    const uint64_t offset = (5ull << 30) + 3;
    // The offset, 5 GiB + 3, and the size, 4 GiB + 17, both exceed 32 bits. The cursor at size - 5
    // makes the first read return exactly the written tail.
    const uint64_t size = (4ull << 30) + 17;
    TestPackage p;
    p.add("PARTITION", "userdata", "");
    p.items[0].fixedOffset = true;
    p.items[0].dataOffset = offset;
    p.items[0].fixedSize = true;
    p.items[0].dataSize = size;
    p.items[0].cursor = size - 5;
    p.write(pkgPath);
    {
        int fd = ::open(pkgPath.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // This write extends the file to offset + size, which fileSize must report.
        ASSERT_EQ(pwrite(fd, "tail!", 5, static_cast<off_t>(offset + size - 5)), 5);
        ::close(fd);
    }
    ASSERT_GE(r.open(pkgPath.c_str()), 0);
    void* item = r.itemOpen("PARTITION", "userdata");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(r.itemSize(item), size);
    char buf[16] = {0};
    EXPECT_EQ(r.itemRead(item, buf, sizeof buf), 5u);
    EXPECT_STREQ(buf, "tail!");
    // readAt addresses the item from its start, inside the hole, and still returns the 4 bytes
    // asked for.
    EXPECT_EQ(r.readAt(item, 0, buf, 4), 4u);
    EXPECT_EQ(r.fileSize(), offset + size);
}

TEST_F(ReaderTest, ChecksumOverSparseFiles)
{
    // Holes read as zeros: the checksum over a sparse file must equal the
    // one over the same bytes written out, wherever data and holes meet and
    // also when the file ends in a hole.
    const size_t total = 9u << 20;
    std::vector<uint8_t> bytes(total, 0);
    // Byte ranges within 9 MiB: one at 0 holding the header, one at 1 MiB + 5, and one at 5 MiB -
    // 1 that spans the 5 MiB boundary. Everything after about 5 MiB + 70000 is a trailing hole.
    const std::pair<size_t, size_t> islands[] = {{0, 700}, {(1u << 20) + 5, 3000}, {(5u << 20) - 1, 70000}};
    TestPackage p;
    p.add("raw", "sparse", "");
    p.items[0].fixedOffset = true;
    p.items[0].dataOffset = 700;
    p.items[0].fixedSize = true;
    p.items[0].dataSize = total - 700;
    std::vector<uint8_t> front = p.bytes();
    memcpy(bytes.data(), front.data(), front.size());
    for (const auto& isl : islands)
        for (size_t i = isl.first + (isl.first == 0 ? front.size() : 0); i < isl.first + isl.second; ++i)
            bytes[i] = static_cast<uint8_t>(i * 31 + 1);
    IMG_HEAD h;
    memcpy(&h, bytes.data(), sizeof h);
    // image_size must cover the holes too, and it is set before the checksum because the checksum
    // includes the header from byte 4.
    h.image_size = total;
    memcpy(bytes.data(), &h, sizeof h);
    const uint32_t crc = tsr_jamcrc(bytes.data() + 4, total - 4);
    memcpy(bytes.data(), &crc, 4);

    int fd = ::open(pkgPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    for (const auto& isl : islands)
        ASSERT_EQ(pwrite(fd, bytes.data() + isl.first, isl.second, static_cast<off_t>(isl.first)),
                  static_cast<ssize_t>(isl.second));
    // Extending to the full length leaves the file ending in a hole.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(total)), 0);
    ::close(fd);

    ASSERT_GE(r.open(pkgPath.c_str()), 0) << r.lastError();
    EXPECT_EQ(r.check(), 0) << r.lastError();
    r.close();
    // One changed byte inside an island still fails.
    fd = ::open(pkgPath.c_str(), O_WRONLY);
    // Offset 5 MiB + 100 lies in the third range, where the pattern gives 100 × 31 + 1 = 3101, or
    // 29 as a byte, so writing 0xff really changes a byte.
    ASSERT_EQ(pwrite(fd, "\xff", 1, static_cast<off_t>((5u << 20) + 100)), 1);
    ::close(fd);
    ASSERT_GE(r.open(pkgPath.c_str()), 0);
    EXPECT_EQ(r.check(), -1);
}

} // namespace

// A path that names no regular file must fail at once: a FIFO with no writer
// would otherwise block the open for ever.
TEST_F(ReaderTest, OnlyRegularFilesOpen)
{
    std::string fifo = dir.file("pipe.img");
    // The FIFO has no writer. The second path, built from an empty file name, is not a regular
    // file either, and both must fail with the open-file message.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& p : {fifo, dir.file("")}) {
        ImagePackReader reader;
        EXPECT_LT(reader.open(p.c_str()), 0) << p;
        EXPECT_NE(std::string(reader.lastError()).find("Image open error! Open file"), std::string::npos);
    }
}
