// Runs the tsr-imgpack program as package authors do and reads its packages
// back with the reader.
#include "TsrImagePack.h"
#include "package_builder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Status is the tool's exit code, or -1 when popen fails or the tool did not exit normally.
struct ToolRun {
    int status;
    std::string out; // stdout and stderr together
};

// Runs tsr-imgpack through the shell with stderr folded into the pipe, reads to end of file in
// 4096-byte pieces, then lets pclose wait for the child. Arguments are pasted in unquoted, so a
// test whose names hold ';' or blanks must quote them itself.
ToolRun tool(const std::string& args)
{
    std::string cmd = std::string(TSR_TOOL_BIN_DIR "/tsr-imgpack ") + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    // Stays at -1 with empty output if the pipe could not be opened.
    ToolRun r{-1, ""};
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    // A tool killed by a signal reports -1, which matches no expected status.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

void writeFile(const std::string& path, const std::string& data)
{
    TestPackage::writeBytes(path, std::vector<uint8_t>(data.begin(), data.end()));
}

// Returns "<absent>" for an item not found and "<short>" for a partial read. A failure therefore
// differs from any expected content, including the empty string.
std::string readItem(ImagePackReader& r, const char* m, const char* s)
{
    void* item = r.itemOpen(m, s);
    if (!item)
        return "<absent>";
    std::string data(r.itemSize(item), '\0');
    // A zero-size item skips itemRead, so &data[0] is never taken on an empty string.
    if (!data.empty() && r.itemRead(item, &data[0], data.size()) != data.size())
        return "<short>";
    return data;
}

// Each test gets a fresh TempDir, and f() puts a file name inside it.
class ToolTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string f(const std::string& name) const { return dir.file(name); }
};

TEST_F(ToolTest, PacksBothLayoutsByExtensionAndExplicitName)
{
    writeFile(f("TsrKeyConfig.xml"), "<keys/>");
    writeFile(f("keys.conf"), "mac\n");
    writeFile(f("boot.bin"), std::string(3 * 1024 * 1024 + 7, 'B')); // several read chunks
    writeFile(f("flow"), "FLOW");
    writeFile(f("empty.txt"), "");
    // The same inputs are packed once per layout. SCOPED_TRACE tags each failure with the layout
    // it came from.
    for (int layout : {1, 2}) {
        SCOPED_TRACE(layout);
        std::string pkg = f("out" + std::to_string(layout) + ".img");
        // A plain path takes MAIN from its extension and SUB from its base name, as the reads
        // below show: TsrKeyConfig.xml is read back as xml/TsrKeyConfig.
        ToolRun c = tool("create -l " + std::to_string(layout) + " -o " + pkg + " " + f("TsrKeyConfig.xml") + " " +
                     f("keys.conf") + " --item PARTITION:boot=" + f("boot.bin") + " --item tsr:usb_flow=" + f("flow") +
                     " " + f("empty.txt"));
        ASSERT_EQ(c.status, 0) << c.out;

        ImagePackReader r;
        ASSERT_GE(r.open(pkg.c_str()), 0) << r.lastError();
        EXPECT_EQ(r.version(), static_cast<uint32_t>(layout));
        EXPECT_EQ(r.check(), 0) << r.lastError();
        // Five items: three plain paths and two --item entries.
        EXPECT_EQ(r.itemCnt(nullptr), 5);
        EXPECT_EQ(readItem(r, "xml", "TsrKeyConfig"), "<keys/>");
        EXPECT_EQ(readItem(r, "conf", "keys"), "mac\n");
        EXPECT_EQ(readItem(r, "PARTITION", "boot"), std::string(3 * 1024 * 1024 + 7, 'B'));
        EXPECT_EQ(readItem(r, "tsr", "usb_flow"), "FLOW");
        EXPECT_EQ(readItem(r, "txt", "empty"), "");
        char m[257] = {0}, s[257] = {0};
        // Index 2 is the third argument in command-line order (xml, conf, then the PARTITION
        // item).
        ASSERT_EQ(r.nextItem(2, m, s), 0); // command-line order
        EXPECT_STREQ(m, "PARTITION");

        ToolRun l = tool("list " + pkg);
        EXPECT_EQ(l.status, 0) << l.out;
        EXPECT_NE(l.out.find("TsrKeyConfig"), std::string::npos) << l.out;
        EXPECT_NE(l.out.find("usb_flow"), std::string::npos) << l.out;
        ToolRun k = tool("check " + pkg);
        EXPECT_EQ(k.status, 0) << k.out;
        EXPECT_NE(k.out.find("OK"), std::string::npos);
    }
}

TEST_F(ToolTest, CheckFindsDamage)
{
    writeFile(f("a.bin"), std::string(5000, 'a'));
    std::string pkg = f("p.img");
    ASSERT_EQ(tool("create -o " + pkg + " " + f("a.bin")).status, 0);
    int fd = open(pkg.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Overwrites one byte at offset 3000 of the package, and check must then fail with exit 1 and
    // the CRC message.
    ASSERT_EQ(pwrite(fd, "x", 1, 3000), 1);
    close(fd);
    ToolRun k = tool("check " + pkg);
    EXPECT_EQ(k.status, 1);
    EXPECT_NE(k.out.find("Image check error! CRC check failed!"), std::string::npos) << k.out;

    // Cutting the package to 1000 bytes leaves it shorter than its recorded size.
    ASSERT_EQ(truncate(pkg.c_str(), 1000), 0);
    k = tool("check " + pkg);
    EXPECT_EQ(k.status, 1);
    EXPECT_NE(k.out.find("before image size"), std::string::npos) << k.out;

    k = tool("check " + f("missing.img"));
    EXPECT_EQ(k.status, 1);
    EXPECT_NE(k.out.find("Open file"), std::string::npos) << k.out;
}

TEST_F(ToolTest, NameWidthLimits)
{
    // n32/n33 straddle the layout-1 width limit, and n255/n256 straddle the layout-2 limit.
    const std::string n32(32, 'n'), n33(33, 'n'), n255(255, 'w'), n256(256, 'w');
    writeFile(f("d"), "data");
    struct {
        std::string args;
        int status;
        const char* says;
    } cases[] = {
        {"-l 1 --item " + n32 + ":" + n32 + "=" + f("d"), 0, ""},
        {"-l 1 --item " + n33 + ":x=" + f("d"), 1, "layout 1 allows at most 32"},
        {"-l 1 --item x:" + n33 + "=" + f("d"), 1, "layout 1 allows at most 32"},
        // A layout-2 name keeps room for its terminator, as scripts receive
        // names in 256-byte buffers.
        {"-l 2 --item " + n255 + ":" + n255 + "=" + f("d"), 0, ""},
        {"-l 2 --item x:" + n256 + "=" + f("d"), 1, "layout 2 allows at most 255"},
        {"-l 2 --item " + n256 + ":x=" + f("d"), 1, "layout 2 allows at most 255"},
        // Names the station's partition list ("a;b;") cannot carry.
        {"--item 'PARTITION:a;b=" + f("d") + "'", 1, "holds ';' or nothing but blanks"},
        {"--item 'partition: =" + f("d") + "'", 1, "holds ';' or nothing but blanks"},
        {"--item PARTITION:=" + f("d"), 1, "empty name"},
        {"--item 'conf:a;b=" + f("d") + "'", 0, ""},  // only partition names are listed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.substr(0, 60));
        std::string pkg = f("n.img");
        // The old package is removed first, so the exists check below reflects only this run.
        unlink(pkg.c_str());
        ToolRun r = tool("create -o " + pkg + " " + c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        // A package file exists exactly when create succeeded.
        EXPECT_EQ(access(pkg.c_str(), F_OK) == 0, c.status == 0);
    }
    // A full-width name is found again by its exact text.
    ASSERT_EQ(tool("create -l 1 -o " + f("w.img") + " --item " + n32 + ":" + n32 + "=" + f("d")).status, 0);
    // The exact 32-character text finds the item, so no byte of the name was cut or padded
    // differently.
    ImagePackReader r;
    ASSERT_GE(r.open(f("w.img").c_str()), 0);
    EXPECT_EQ(readItem(r, n32.c_str(), n32.c_str()), "data");
}

TEST_F(ToolTest, UsageAndInputErrors)
{
    writeFile(f("a.bin"), "a");
    writeFile(f("noext"), "x");
    mkdir(f("dir.d").c_str(), 0700);
    struct {
        std::string args;
        int status;
        const char* says;
    } cases[] = {
        {"", 2, "usage:"},
        {"frobnicate", 2, "unknown command"},
        {"create " + f("a.bin"), 2, "needs -o"},
        {"create -o " + f("o.img") + " " + f("noext"), 2, "--item MAIN:SUB=PATH"},
        {"create -o " + f("o.img") + " --item PARTITION=" + f("a.bin"), 2, "MAIN:SUB=PATH"},
        {"create -o " + f("o.img") + " -l 3 " + f("a.bin"), 2, "layout must be 1 or 2"},
        {"create -o " + f("o.img") + " --bogus", 2, "unknown option"},
        {"create -o " + f("o.img") + " " + f("missing.bin"), 1, "cannot read"},
        {"create -o " + f("o.img") + " " + f("dir.d"), 1, "not a regular file"},
        {"create -o " + f("o.img") + " " + f("a.bin") + " --item bin:a=" + f("a.bin"), 1, "appears twice"},
        {"create -o " + f("o.img") + " --item :x=" + f("a.bin"), 1, "empty name"},
        {"create -o " + f("nodir/o.img") + " " + f("a.bin"), 1, "cannot create"},
        {"list", 2, "exactly one package"},
        {"--help", 0, "--item MAIN:SUB=PATH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    // No half-written package is left behind by a failed create.
    EXPECT_NE(access(f("o.img").c_str(), F_OK), 0);
    // An existing file that is not a package is an input error (1), not a usage error (2).
    ToolRun ls = tool("list " + f("a.bin"));
    EXPECT_EQ(ls.status, 1);
}

TEST_F(ToolTest, MarksSparseAndUbiItems)
{
    // The .simg file starts with four fixed bytes and must come out "sparse". plain.bin holds only
    // the first two of them and must stay "normal".
    writeFile(f("system.simg"), std::string("\x3a\xff\x26\xed", 4) + "rest");
    writeFile(f("rootfs.ubi"), "UBI#....");
    writeFile(f("plain.bin"), "\x3a\xff");
    std::string pkg = f("t.img");
    ASSERT_EQ(tool("create -o " + pkg + " " + f("system.simg") + " " + f("rootfs.ubi") + " " + f("plain.bin")).status, 0);
    ImagePackReader r;
    ASSERT_GE(r.open(pkg.c_str()), 0);
    // Expected types in argument order, matched to itemAt(i) by position.
    const char* want[] = {"sparse", "ubifs", "normal"};
    for (size_t i = 0; i < 3; ++i) {
        ImagePackReader::ItemView v;
        ASSERT_TRUE(r.view(r.itemAt(i), &v));
        // The first leading byte holds the item's type code, which tsr_item_file_type_name turns
        // into text.
        EXPECT_STREQ(tsr_item_file_type_name(v.leading[0]), want[i]);
    }
}

TEST_F(ToolTest, PackageLargerThanFourGiB)
{
    // A sparse 4 GiB + 4 KiB input with marks at both ends; the package
    // stays sparse, so nothing near 4 GiB is written to disk.
    const uint64_t size = (4ull << 30) + 4096;
    std::string big = f("userdata.raw");
    // Only the first and last four bytes are written, and the gap between them stays a hole.
    int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "tail", 4, static_cast<off_t>(size - 4)), 4);
    close(fd);
    writeFile(f("after.bin"), "after-the-big-one");

    std::string pkg = f("big.img");
    ToolRun c = tool("create -o " + pkg + " " + big + " " + f("after.bin"));
    ASSERT_EQ(c.status, 0) << c.out;
    struct stat st;
    ASSERT_EQ(stat(pkg.c_str(), &st), 0);
    // The package is longer than its input but uses under 64 MiB of disk blocks. This holds only
    // if the tool carried the hole over instead of writing zeros.
    EXPECT_GT(static_cast<uint64_t>(st.st_size), size);
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 64ull << 20);

    ImagePackReader r;
    ASSERT_GE(r.open(pkg.c_str()), 0);
    EXPECT_EQ(r.check(), 0) << r.lastError();
    void* item = r.itemOpen("raw", "userdata");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(r.itemSize(item), size);
    char buf[8] = {0};
    // Asking for 8 bytes at size-4 returns 4: the read stops at the item's end. buf starts zeroed,
    // so STREQ sees "tail" followed by a terminator.
    EXPECT_EQ(r.readAt(item, size - 4, buf, 8), 4u);
    EXPECT_STREQ(buf, "tail");
    EXPECT_EQ(readItem(r, "bin", "after"), "after-the-big-one");
    ImagePackReader::ItemView v;
    ASSERT_TRUE(r.view(r.itemOpen("bin", "after"), &v));
    // The item after the big one starts beyond 4 GiB, so its recorded offset must not have wrapped
    // at 32 bits.
    EXPECT_GT(v.dataOffset, 4ull << 30);
}

TEST_F(ToolTest, SparseInputsKeepTheirBytes)
{
    // Data islands at odd offsets between holes, and a trailing hole: the
    // item must read back byte for byte.
    const size_t size = (6u << 20) + 123;
    std::string expect(size, '\0');
    // Pairs of (offset, length). The first island starts at byte 1. The second starts 3 bytes
    // before 2 MiB and crosses it. The third is 1 MiB starting at 4 MiB + 77, ending well before
    // the file's end.
    const std::pair<size_t, size_t> islands[] = {{1, 10}, {(2u << 20) - 3, 9000}, {(4u << 20) + 77, 1 << 20}};
    std::string in = f("holes.raw");
    int fd = open(in.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    for (const auto& isl : islands) {
        for (size_t i = isl.first; i < isl.first + isl.second; ++i)
            expect[i] = static_cast<char>('A' + i % 23);
        ASSERT_EQ(pwrite(fd, &expect[isl.first], isl.second, static_cast<off_t>(isl.first)),
                  static_cast<ssize_t>(isl.second));
    }
    // Extends the file past the last island, leaving a trailing hole that must read back as zeros.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);

    ToolRun c = tool("create -o " + f("h.img") + " " + in);
    ASSERT_EQ(c.status, 0) << c.out;
    ImagePackReader r;
    ASSERT_GE(r.open(f("h.img").c_str()), 0);
    EXPECT_EQ(r.check(), 0) << r.lastError();
    // Compared through EXPECT_TRUE so that a failure does not print two 6 MiB strings.
    EXPECT_TRUE(readItem(r, "raw", "holes") == expect);
}

} // namespace
