// The four exports of libTsrImageCheck.so, linked as the station links them.
#include "package_builder.h"

#include <tsr/image_check.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <sys/stat.h>
#include <vector>

namespace {

// path is declared after dir, so dir is constructed first and its directory already exists when
// path is built.
class ImageCheckTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("pkg.img");
};

// Holds three partition items whose main type differs only in case, the flow item, a keys item and
// one unrelated item.
TestPackage burnPackage(uint32_t version = 2)
{
    TestPackage p;
    p.version = version;
    p.add("PARTITION", "boot", "B").add("tsr", "usb_flow", "F").add("partition", "system", "S");
    p.add("Partition", "vendor", "V").add("conf", "keys", "mac\nsn\n").add("xml", "TsrKeyConfig", "<k/>");
    return p;
}

TEST_F(ImageCheckTest, CheckImage)
{
    burnPackage().write(path);
    EXPECT_EQ(CheckImage(path.c_str()), 0);

    std::vector<uint8_t> b = burnPackage().bytes();
    // Flips one bit inside the checked range, after the checksum was stamped, so the stored value
    // no longer matches.
    b[200] ^= 0x40;
    TestPackage::writeBytes(path, b);
    EXPECT_EQ(CheckImage(path.c_str()), -1);

    TestPackage wrongMagic = burnPackage();
    wrongMagic.magic = 0;
    wrongMagic.write(path);
    EXPECT_EQ(CheckImage(path.c_str()), -1);

    TestPackage cut = burnPackage();
    cut.fixedImageSize = true;
    // An image size far beyond the file fails the file-length test in check() before any checksum
    // is computed.
    cut.imageSize = 1ull << 40;
    cut.write(path);
    EXPECT_EQ(CheckImage(path.c_str()), -1);
}

TEST_F(ImageCheckTest, VersionFollowsTheFlowItem)
{
    int version = 0;
    burnPackage().write(path);
    EXPECT_EQ(GetImageVersion(path.c_str(), &version), 0);
    EXPECT_EQ(version, 2);

    // A damaged package still reports its version.
    TestPackage damaged = burnPackage();
    // GetImageVersion never runs check(), so a bad checksum does not hide the version.
    damaged.stampCrc = false;
    damaged.crc = 1;
    damaged.write(path);
    version = 0;
    EXPECT_EQ(GetImageVersion(path.c_str(), &version), 0);
    EXPECT_EQ(version, 2);

    // Names match exactly: "TSR"/"usb_flow" is not the flow item.
    TestPackage older;
    older.version = 1;
    // One record differs in case, the other in its sub name. Neither matches exactly, so the
    // package reports 1.
    older.add("TSR", "usb_flow", "F").add("tsr", "usb_flow2", "F");
    older.write(path);
    EXPECT_EQ(GetImageVersion(path.c_str(), &version), 0);
    EXPECT_EQ(version, 1);

    TestPackage noTable = burnPackage();
    // Version 7 opens without a table, so no flow item can be found and the answer is 1.
    noTable.version = 7;
    noTable.write(path);
    version = 0;
    EXPECT_EQ(GetImageVersion(path.c_str(), &version), 0);
    EXPECT_EQ(version, 1);
}

TEST_F(ImageCheckTest, PartitionsAppendWithCaseInsensitiveMainType)
{
    burnPackage(1).write(path);
    char list[TSR_IMAGE_PARTITION_LIST_SIZE] = {0};
    int count = -1;
    ASSERT_EQ(GetImagePartitions(path.c_str(), &count, list), 0);
    EXPECT_EQ(count, 3);
    // Matches are found case-insensitively and listed in file order, each followed by ';'.
    EXPECT_STREQ(list, "boot;system;vendor;");
    // A second call appends again.
    ASSERT_EQ(GetImagePartitions(path.c_str(), &count, list), 0);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(list, "boot;system;vendor;boot;system;vendor;");

    TestPackage noTable = burnPackage();
    // Version 0 has no table. The call succeeds with count 0 and leaves the existing text as it
    // was.
    noTable.version = 0;
    noTable.write(path);
    strcpy(list, "keep;");
    count = -1;
    ASSERT_EQ(GetImagePartitions(path.c_str(), &count, list), 0);
    EXPECT_EQ(count, 0);
    EXPECT_STREQ(list, "keep;");
}

TEST_F(ImageCheckTest, PartitionListNeverPassesItsBuffer)
{
    // 8 names of 120 bytes: 968 bytes with separators, fits an empty list.
    TestPackage p;
    for (char c = 'a'; c < 'a' + 8; ++c)
        p.add("PARTITION", std::string(120, c), "x");
    p.write(path);

    // The buffer is followed by a guard that must stay untouched.
    struct {
        char list[TSR_IMAGE_PARTITION_LIST_SIZE];
        char guard[64];
    } buf;
    memset(&buf, 0x5A, sizeof buf);
    buf.list[0] = '\0';
    int count = -1;
    ASSERT_EQ(GetImagePartitions(path.c_str(), &count, buf.list), 0);
    EXPECT_EQ(count, 8);
    EXPECT_EQ(strlen(buf.list), 968u);

    // Existing text of 55 bytes + 968 + terminator = 1024: still fits.
    memset(buf.list, 'z', 55);
    buf.list[55] = '\0';
    ASSERT_EQ(GetImagePartitions(path.c_str(), &count, buf.list), 0);
    EXPECT_EQ(strlen(buf.list), 1023u);

    // One byte more would not: refused, list and count untouched.
    std::string before(56, 'z');
    memcpy(buf.list, before.c_str(), before.size() + 1);
    count = -1;
    EXPECT_EQ(GetImagePartitions(path.c_str(), &count, buf.list), -1);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(std::string(buf.list), before);

    // A list with no terminator inside its 1,024 bytes is not appended to.
    memset(buf.list, 'q', sizeof buf.list);
    EXPECT_EQ(GetImagePartitions(path.c_str(), &count, buf.list), -1);

    for (char g : buf.guard)
        ASSERT_EQ(g, 0x5A);
}

TEST_F(ImageCheckTest, KeysCopyTheItemBytes)
{
    TestPackage p = burnPackage();
    // The item is 5000 bytes longer than the keys buffer, so the copy must stop at the buffer
    // size.
    std::string big(TSR_IMAGE_KEYS_BUFFER_SIZE + 5000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    p.add("bin", "big", big).add("bin", "empty", "");
    p.write(path);

    std::vector<char> buf(TSR_IMAGE_KEYS_BUFFER_SIZE + 64, '#');
    ASSERT_EQ(GetImageKeys(path.c_str(), "conf", "keys", buf.data()), 0);
    // Only the 7 item bytes are copied; the eighth byte keeps its '#'.
    EXPECT_EQ(std::string(buf.data(), 8), "mac\nsn\n#"); // no terminator written

    // At most 65,536 bytes: the rest of the caller's buffer keeps its bytes.
    std::fill(buf.begin(), buf.end(), '#');
    ASSERT_EQ(GetImageKeys(path.c_str(), "bin", "big", buf.data()), 0);
    EXPECT_EQ(std::string(buf.data(), TSR_IMAGE_KEYS_BUFFER_SIZE), big.substr(0, TSR_IMAGE_KEYS_BUFFER_SIZE));
    EXPECT_EQ(buf[TSR_IMAGE_KEYS_BUFFER_SIZE], '#');

    std::fill(buf.begin(), buf.end(), '#');
    // An empty item reads 0 bytes. The call still succeeds and the buffer is not touched.
    EXPECT_EQ(GetImageKeys(path.c_str(), "bin", "empty", buf.data()), 0);
    EXPECT_EQ(buf[0], '#');

    // Names are compared exactly; absent items give 1.
    EXPECT_EQ(GetImageKeys(path.c_str(), "CONF", "keys", buf.data()), 1);
    // A 300-byte sub name is longer than any stored name, so no record equals it and the result is
    // 1.
    EXPECT_EQ(GetImageKeys(path.c_str(), "conf", std::string(300, 'k').c_str(), buf.data()), 1);
    TestPackage noTable = burnPackage();
    noTable.version = 9;
    noTable.write(path);
    // Version 9 has no table, so the lookup finds nothing and returns 1 rather than -1.
    EXPECT_EQ(GetImageKeys(path.c_str(), "conf", "keys", buf.data()), 1);
}

TEST_F(ImageCheckTest, UnopenablePackagesAndBadArguments)
{
    int version = 0, count = 0;
    char list[TSR_IMAGE_PARTITION_LIST_SIZE] = "x;";
    char buf[64];
    std::string missing = dir.file("none.img");
    // A path over 255 bytes is refused even though the file exists.
    std::string longDir = dir.path + "/" + std::string(250, 'd');
    ASSERT_EQ(mkdir(longDir.c_str(), 0700), 0);
    std::string longPath = longDir + "/p.img";
    burnPackage().write(longPath);
    ASSERT_GT(longPath.size(), 255u);
    // Ten bytes cannot hold a header, so open fails at the header read.
    TestPackage::writeBytes(path, std::vector<uint8_t>(10, 0)); // shorter than a header

    for (const std::string& p : {missing, longPath, path}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(CheckImage(p.c_str()), -1);
        EXPECT_EQ(GetImageVersion(p.c_str(), &version), -1);
        EXPECT_EQ(GetImagePartitions(p.c_str(), &count, list), -1);
        EXPECT_EQ(GetImageKeys(p.c_str(), "conf", "keys", buf), -1);
    }
    // After all twelve failing calls, the output arguments still hold their starting values.
    EXPECT_EQ(version, 0);
    EXPECT_EQ(count, 0);
    EXPECT_STREQ(list, "x;");

    burnPackage().write(path);
    EXPECT_EQ(CheckImage(nullptr), -1);
    EXPECT_EQ(GetImageVersion(path.c_str(), nullptr), -1);
    EXPECT_EQ(GetImagePartitions(path.c_str(), nullptr, list), -1);
    EXPECT_EQ(GetImagePartitions(path.c_str(), &count, nullptr), -1);
    EXPECT_EQ(GetImageKeys(path.c_str(), nullptr, "keys", buf), -1);
    EXPECT_EQ(GetImageKeys(path.c_str(), "conf", "keys", nullptr), -1);
}

TEST_F(ImageCheckTest, OverlappingCallsShareNothing)
{
    // The station checks on a worker thread while its main thread asks the
    // other queries; every call must see only its own package.
    TestPackage good = burnPackage();
    TestPackage bad = burnPackage();
    bad.stampCrc = false;
    good.write(dir.file("good.img"));
    bad.write(dir.file("bad.img"));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Odd threads check the good package, and even threads check the bad one, whose stamped
    // checksum is the default 0. Every thread also asks for the partitions of the good package.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                if (CheckImage(dir.file(t % 2 ? "good.img" : "bad.img").c_str()) != (t % 2 ? 0 : -1))
                    ++wrong;
                char list[TSR_IMAGE_PARTITION_LIST_SIZE] = {0};
                int count = 0;
                if (GetImagePartitions(dir.file("good.img").c_str(), &count, list) != 0 || count != 3 ||
                    strcmp(list, "boot;system;vendor;") != 0)
                    ++wrong;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
