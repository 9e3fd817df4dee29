// tsr-imgpack: writes, lists and checks image packages (*.img).
//
// Files are streamed in 1 MiB pieces and never held whole, so inputs and
// packages of any size (also past 4 GiB) are fine. Runs of zeros are left as
// holes in the output, so sparse inputs stay sparse.
#include "TsrImagePack.h"
#include "tsr_crypto.h"

#include <tsr/image_format.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every tool message starts with this name, and it is the %s in the usage text and in each error
// line.
const char* gProg = "tsr-imgpack";
// Size of the one copy buffer that Writer allocates; every pread of item data asks for at most
// this many bytes.
const size_t kChunk = 1u << 20;

void usage(FILE* to)
{
    fprintf(to,
            "usage: %s create -o OUT.img [-l 1|2] [--item MAIN:SUB=PATH]... [FILE]...\n"
            "       %s list PACKAGE\n"
            "       %s check PACKAGE\n"
            "\n"
            "create  packs the files into a new package, in the order given.\n"
            "        A FILE is named by its file name: the extension is the main type,\n"
            "        the rest the sub type (TsrKeyConfig.xml -> xml / TsrKeyConfig).\n"
            "        --item MAIN:SUB=PATH names an item explicitly, e.g.\n"
            "        --item PARTITION:boot=out/boot.img or --item tsr:usb_flow=flow.tsr.\n"
            "        -l, --layout 1|2  item table layout: 1 allows names of up to 32\n"
            "                          bytes, 2 (the default) up to 255.\n"
            "        Partition names (main type PARTITION) may not hold ';' or be blank.\n"
            "        -o, --output PATH the package to write (replaced if it exists).\n"
            "        Items whose data starts with an Android sparse header are marked\n"
            "        \"sparse\", with a UBI header \"ubifs\", all others \"normal\".\n"
            "list    prints the header and the item table.\n"
            "check   verifies the magic number and the checksum; exit status 0 if right.\n"
            "\n"
            "Exit status: 0 success, 1 failure, 2 usage error.\n",
            gProg, gProg, gProg);
}

// Prints one error with at most one string argument, then a pointer to --help. It returns 2, so
// callers can return its result straight as the usage-error exit status.
int usageError(const char* fmt, const char* arg = "")
{
    fprintf(stderr, "%s: ", gProg);
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\nTry '%s --help'.\n", gProg);
    return 2;
}

// One package item. Parsing fills the names and path; Writer::run later fills size and fileType,
// then offset.
struct Input {
    std::string mainType;
    std::string subType;
    std::string path;
    uint64_t size = 0;
    uint64_t offset = 0;
    uint8_t fileType = TSR_ITEM_TYPE_NORMAL;
};

// Writes at an absolute offset with pwrite, so the order of calls does not matter and holes may be
// left between writes. It retries on EINTR and loops over partial writes; a zero-byte write counts
// as failure.
bool writeAll(int fd, const void* buf, size_t len, uint64_t off)
{
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    while (len > 0) {
        ssize_t n = pwrite(fd, p, len, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        off += static_cast<uint64_t>(n);
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool allZero(const uint8_t* p, size_t len)
{
    // When the first byte is zero and every byte equals the next one, all bytes are zero. For
    // {0,0,0}, p[0] is 0 and memcmp({0,0},{0,0}) is 0, so the result is true. An empty buffer
    // counts as zero.
    return len == 0 || (p[0] == 0 && memcmp(p, p + 1, len - 1) == 0);
}

uint8_t detectType(const uint8_t* head, size_t len)
{
    static const uint8_t sparse[4] = {0x3A, 0xFF, 0x26, 0xED}; // 0xED26FF3A little-endian
    // Only the first four bytes decide the type; data shorter than four bytes is always normal.
    if (len >= 4 && memcmp(head, sparse, 4) == 0)
        return TSR_ITEM_TYPE_SPARSE;
    if (len >= 4 && memcmp(head, "UBI#", 4) == 0)
        return TSR_ITEM_TYPE_UBIFS;
    return TSR_ITEM_TYPE_NORMAL;
}

// Names an item from its file name: extension -> main type, rest -> sub type.
bool nameFromFile(const std::string& path, Input* in)
{
    // Only the last path component is used. For "dir/a.tar.gz", base is "a.tar.gz", the main type
    // is "gz" and the sub type is "a.tar". Names with no dot, a leading dot (".rc") or a trailing
    // dot ("a.") are rejected.
    size_t slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = base.find_last_of('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == base.size())
        return false;
    in->mainType = base.substr(dot + 1);
    in->subType = base.substr(0, dot);
    in->path = path;
    return true;
}

bool parseItemSpec(const std::string& spec, Input* in)
{
    // The first ':' ends the main type, and the first '=' after it ends the sub type. So
    // "tsr:usb_flow=flow.tsr" gives tsr / usb_flow / flow.tsr, and a path may itself hold '='. An
    // empty main or sub type passes here and is rejected later by run.
    size_t colon = spec.find(':');
    if (colon == std::string::npos)
        return false;
    size_t eq = spec.find('=', colon + 1);
    if (eq == std::string::npos)
        return false;
    in->mainType = spec.substr(0, colon);
    in->subType = spec.substr(colon + 1, eq - colon - 1);
    in->path = spec.substr(eq + 1);
    return !in->path.empty();
}

// Builds a package in a temporary file beside the output and renames it over the output only after
// everything is written. If run fails, the destructor removes the temporary file.
class Writer {
public:
    Writer(uint32_t version, std::string out) : version_(version), out_(std::move(out))
    {
        // The process id in the name keeps two concurrent runs from sharing one temporary file.
        // Keeping it in the output's directory lets rename replace the output in one step.
        tmp_ = out_ + ".part" + std::to_string(getpid());
    }
    ~Writer()
    {
        if (fd_ >= 0)
            ::close(fd_);
        // done_ is set only after the rename, so any earlier failure leaves no partial package
        // behind.
        if (!done_)
            unlink(tmp_.c_str());
    }

    // The steps run in a fixed order: validate each item and take its size and type, lay out the
    // offsets, write the header and table, stream the data, size the file, then store the checksum
    // last. Returns 0 on success or 1 after printing an error.
    int run(std::vector<Input>& items)
    {
        // width is the size of each name field in a table record, and rec is the size of a whole
        // record. Both depend on the layout.
        const size_t width = version_ == 1 ? TSR_ITEM_V1_NAME : TSR_ITEM_V2_NAME;
        const size_t rec = version_ == 1 ? TSR_ITEM_V1_SIZE : TSR_ITEM_V2_SIZE;
        std::set<std::pair<std::string, std::string>> seen;
        for (Input& in : items) {
            for (const std::string* name : {&in.mainType, &in.subType}) {
                if (name->empty())
                    return fail("item from '%s' has an empty name", in.path.c_str());
                // A layout-2 name keeps room for its terminator: the packer
                // hands names to scripts in 256-byte buffers.
                const size_t most = version_ == 1 ? width : width - 1;
                if (name->size() > most) {
                    fprintf(stderr, "%s: name '%s' of '%s' is %zu bytes; layout %u allows at most %zu\n", gProg,
                            name->c_str(), in.path.c_str(), name->size(), version_, most);
                    return 1;
                }
                if (name->find('\0') != std::string::npos)
                    return fail("name of '%s' holds a NUL byte", in.path.c_str());
            }
            // The station lists partitions as "name;name;" and drops empty
            // parts: such a name would show as other partitions or none.
            if (strcasecmp(in.mainType.c_str(), "PARTITION") == 0 &&
                (in.subType.find(';') != std::string::npos ||
                 in.subType.find_first_not_of(" \t") == std::string::npos))
                return fail("partition name '%s' holds ';' or nothing but blanks", in.subType.c_str());
            // Duplicates are caught on the exact (main, sub) pair, byte for byte.
            if (!seen.insert({in.mainType, in.subType}).second) {
                fprintf(stderr, "%s: item %s:%s appears twice (from '%s')\n", gProg, in.mainType.c_str(),
                        in.subType.c_str(), in.path.c_str());
                return 1;
            }
            struct stat st;
            if (stat(in.path.c_str(), &st) != 0)
                return fail("cannot read '%s': %s", in.path.c_str(), strerror(errno));
            if (!S_ISREG(st.st_mode))
                return fail("'%s' is not a regular file", in.path.c_str());
            in.size = static_cast<uint64_t>(st.st_size);
            // The type must be known now, because the table that holds it is written before any
            // data.
            if (peekType(&in) != 0)
                return 1;
        }
        // Checked once all items are validated, before any file is created.
        if (items.size() > (TSR_IMG_MAX_TABLE_BYTES / rec))
            return fail("too many items (%s)", std::to_string(items.size()).c_str());

        // Data starts right after the header and table, and items follow each other with no gaps.
        // For example, with two items of 10 and 20 bytes, the offsets are base and base+10, and
        // total is base+30.
        uint64_t pos = TSR_IMG_HEAD_SIZE + rec * items.size();
        for (Input& in : items) {
            in.offset = pos;
            pos += in.size;
        }
        const uint64_t total = pos;

        fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0)
            return fail("cannot create '%s': %s", tmp_.c_str(), strerror(errno));

        // Header and table first: the checksum runs in file order, from
        // offset 4 through the table and on through the item data.
        std::vector<uint8_t> front(TSR_IMG_HEAD_SIZE + rec * items.size(), 0);
        IMG_HEAD head;
        memset(&head, 0, sizeof head);
        head.version = version_;
        head.magic = TSR_IMG_MAGIC;
        // image_size counts the whole file, header and table included.
        head.image_size = total;
        head.item_count = static_cast<uint32_t>(items.size());
        memcpy(front.data(), &head, sizeof head);
        for (size_t i = 0; i < items.size(); ++i) {
            // Record layout: type byte at 0, data offset at 16, data size at 24, main name at 32,
            // sub name at 32+width. Unused bytes stay zero from the vector, so a name shorter than
            // width ends with a NUL.
            uint8_t* r = front.data() + TSR_IMG_HEAD_SIZE + i * rec;
            const Input& in = items[i];
            r[0] = in.fileType;
            memcpy(r + 16, &in.offset, 8);
            memcpy(r + 24, &in.size, 8);
            memcpy(r + 32, in.mainType.data(), in.mainType.size());
            memcpy(r + 32 + width, in.subType.data(), in.subType.size());
        }
        tsr_jamcrc_init(&crc_);
        // The first four bytes of the header hold the crc field, which is written at offset 0 at
        // the end. They are left out of the checksum.
        tsr_jamcrc_feed(&crc_, front.data() + 4, front.size() - 4);
        if (!writeAll(fd_, front.data(), front.size(), 0))
            return fail("cannot write '%s': %s", tmp_.c_str(), strerror(errno));

        buf_.reset(new uint8_t[kChunk]);
        for (Input& in : items) {
            if (copyItem(in) != 0)
                return 1;
        }
        // Trailing holes are not written: give the file its full length.
        if (ftruncate(fd_, static_cast<off_t>(total)) != 0)
            return fail("cannot size '%s': %s", tmp_.c_str(), strerror(errno));
        head.crc = tsr_jamcrc_value(&crc_);
        // Only the crc field is rewritten; the rest of the header on disk is already final.
        if (!writeAll(fd_, &head.crc, 4, 0))
            return fail("cannot write '%s': %s", tmp_.c_str(), strerror(errno));
        // Write errors can first show up at close, so its result decides success. fd_ is cleared
        // either way so the destructor does not close it again.
        if (::close(fd_) != 0) {
            fd_ = -1;
            return fail("cannot write '%s': %s", tmp_.c_str(), strerror(errno));
        }
        fd_ = -1;
        if (rename(tmp_.c_str(), out_.c_str()) != 0)
            return fail("cannot create '%s': %s", out_.c_str(), strerror(errno));
        done_ = true;
        printf("%s: %zu items, %" PRIu64 " bytes, layout %u, crc 0x%08x\n", out_.c_str(), items.size(), total,
               version_, head.crc);
        return 0;
    }

private:
    // Prints an error with up to two string arguments and returns 1, so callers can `return
    // fail(...)`.
    int fail(const char* fmt, const char* a, const char* b = nullptr)
    {
        fprintf(stderr, "%s: ", gProg);
        fprintf(stderr, fmt, a, b);
        fputc('\n', stderr);
        return 1;
    }

    // The file type goes into the table, which is written before the data.
    int peekType(Input* in)
    {
        int fd = ::open(in->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return fail("cannot read '%s': %s", in->path.c_str(), strerror(errno));
        uint8_t head[4];
        // A failed or short read leaves fewer than four valid bytes, and detectType then reports
        // normal.
        ssize_t n = pread(fd, head, sizeof head, 0);
        ::close(fd);
        in->fileType = detectType(head, n > 0 ? static_cast<size_t>(n) : 0);
        return 0;
    }

    // Streams one item into the package at in.offset and feeds the running checksum in file order.
    // Holes found in the input, and chunks read as all zeros, are checksummed but not written;
    // they stay holes in the output. Returns 0, or 1 after an error.
    int copyItem(const Input& in)
    {
        int fd = ::open(in.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return fail("cannot read '%s': %s", in.path.c_str(), strerror(errno));
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        uint64_t done = 0;
        uint64_t dataEnd = 0; // end of the data run that done lies in
        int rc = 0;
        while (rc == 0 && done < in.size) {
            // dataEnd is refreshed only when done has left the current data run, so a long run
            // costs one hole probe.
            if (done >= dataEnd) {
                // Skip holes of sparse inputs: checksum zeros from memory and
                // leave the hole in the package too.
                uint64_t holeEnd = tsr_sparse_hole_end(fd, done, in.size, in.size, &dataEnd);
                if (holeEnd > done) {
                    tsr_jamcrc_feed_zeros(&crc_, holeEnd - done);
                    done = holeEnd;
                    continue;
                }
            }
            // The read is capped at the end of the current data run, so a single read never spans
            // into the next hole.
            uint64_t left = (dataEnd < in.size ? dataEnd : in.size) - done;
            ssize_t n = pread(fd, buf_.get(), left < kChunk ? static_cast<size_t>(left) : kChunk,
                              static_cast<off_t>(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                rc = fail("cannot read '%s': %s", in.path.c_str(), strerror(errno));
                break;
            }
            // End of file before in.size. The loop stops, and the shrink check below reports it.
            if (n == 0)
                break;
            tsr_jamcrc_feed(&crc_, buf_.get(), static_cast<size_t>(n));
            // A failed write still lets done advance, but rc ends the loop at the next test.
            if (!allZero(buf_.get(), static_cast<size_t>(n)) &&
                !writeAll(fd_, buf_.get(), static_cast<size_t>(n), in.offset + done))
                rc = fail("cannot write '%s': %s", tmp_.c_str(), strerror(errno));
            done += static_cast<uint64_t>(n);
        }
        // The size was taken before packing; a file that changed meanwhile
        // would give a package whose table lies about it.
        struct stat st;
        // Done while fd is still open, so the size is that of the file actually read.
        if (rc == 0 && (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != in.size))
            rc = fail("'%s' changed size while it was packed", in.path.c_str());
        ::close(fd);
        if (rc == 0 && done != in.size)
            rc = fail("'%s' shrank while it was packed", in.path.c_str());
        return rc;
    }

    uint32_t version_;
    std::string out_;
    std::string tmp_;
    int fd_ = -1;
    bool done_ = false;
    std::unique_ptr<uint8_t[]> buf_;
    // The running checksum. run starts it, and copyItem continues it item by item in table order,
    // so items must be copied in the order the table lists them.
    tsr_jamcrc_ctx crc_;
};

int create(int argc, char** argv)
{
    uint32_t version = 2;
    std::string out;
    std::vector<Input> items;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after an option and moves i past it; it returns null if the option is
        // the last argument.
        auto value = [&](const char* opt) -> const char* {
            if (i + 1 >= argc)
                return nullptr;
            (void)opt;
            return argv[++i];
        };
        if (a == "-o" || a == "--output") {
            const char* v = value("-o");
            if (!v)
                return usageError("%s needs a path", a.c_str());
            out = v;
        } else if (a == "-l" || a == "--layout") {
            const char* v = value("-l");
            if (!v || (strcmp(v, "1") != 0 && strcmp(v, "2") != 0))
                return usageError("layout must be 1 or 2");
            // atoi is used only after v has been checked to be exactly "1" or "2".
            version = static_cast<uint32_t>(atoi(v));
        } else if (a == "--item") {
            const char* v = value("--item");
            Input in;
            if (!v || !parseItemSpec(v, &in))
                return usageError("--item needs MAIN:SUB=PATH, got '%s'", v ? v : "");
            items.push_back(in);
        } else if (a.size() > 1 && a[0] == '-') {
            return usageError("unknown option '%s'", a.c_str());
        } else {
            Input in;
            if (!nameFromFile(a, &in))
                return usageError("cannot name an item after '%s' (no extension): use --item MAIN:SUB=PATH",
                                  a.c_str());
            items.push_back(in);
        }
    }
    if (out.empty())
        return usageError("create needs -o OUT.img");
    Writer w(version, out);
    return w.run(items);
}

std::string field(const char* p, size_t width)
{
    // A name that fills its field has no terminator; strnlen stops at width instead of reading
    // into the next field.
    return std::string(p, strnlen(p, width));
}

int list(const char* path)
{
    ImagePackReader r;
    if (r.open(path) < 0) {
        fprintf(stderr, "%s: %s", gProg, r.lastError());
        return 1;
    }
    const IMG_HEAD& h = r.header();
    printf("package %s\n", path);
    // The layout and magic are printed even when wrong, marked so, because list still shows a
    // header that check would reject.
    printf("layout %u%s, magic 0x%08x%s, image size %" PRIu64 ", file size %" PRIu64 ", crc 0x%08x, items %u\n",
           h.version, (h.version == 1 || h.version == 2) ? "" : " (no item table)", h.magic,
           h.magic == TSR_IMG_MAGIC ? "" : " (wrong)", h.image_size, r.fileSize(), h.crc, h.item_count);
    if (r.itemTotal() > 0)
        printf("%5s  %-20s %-28s %14s %14s  %s\n", "index", "main type", "sub type", "offset", "size", "type");
    for (size_t i = 0; i < r.itemTotal(); ++i) {
        ImagePackReader::ItemView v;
        r.view(r.itemAt(i), &v);
        printf("%5zu  %-20s %-28s %14" PRIu64 " %14" PRIu64 "  %s\n", i, field(v.mainType, v.nameWidth).c_str(),
               field(v.subType, v.nameWidth).c_str(), v.dataOffset, v.dataSize, tsr_item_file_type_name(v.leading[0]));
    }
    return 0;
}

int check(const char* path)
{
    ImagePackReader r;
    // lastError describes whichever of open or check failed.
    if (r.open(path) < 0 || r.check() != 0) {
        fprintf(stderr, "%s: %s: %s", gProg, path, r.lastError());
        return 1;
    }
    printf("%s: OK (crc 0x%08x over %" PRIu64 " bytes)\n", path, r.header().crc, r.header().image_size);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage(stderr), 2;
    std::string cmd = argv[1];
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        usage(stdout);
        return 0;
    }
    // Exceptions such as those from string or vector operations end the run with status 1 instead
    // of terminating the program.
    try {
        if (cmd == "create")
            return create(argc - 2, argv + 2);
        if (cmd == "list" || cmd == "check") {
            if (argc != 3)
                return usageError("%s needs exactly one package", cmd.c_str());
            return cmd == "list" ? list(argv[2]) : check(argv[2]);
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "%s: %s\n", gProg, e.what());
        return 1;
    }
    return usageError("unknown command '%s'", cmd.c_str());
}
