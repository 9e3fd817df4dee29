/*
 * Implements ImagePackReader, which opens an image package file, loads its fixed header and its
 * table of item records into memory, verifies a checksum over the file, and serves item lookups
 * and reads. open() has to come first. It sets fd_, head_ and version_, and fills v1_ or v2_
 * according to the header version, and every later query dispatches on version_ to the matching
 * vector. Item handles are pointers into those vectors, checked by address through recordIn before
 * any field is read. itemRead advances the cursor stored in the record itself. Every failure
 * writes lastError_ through FAIL, which tags the text with the source line.
 */
#include "TsrImagePack.h"

#include "tsr_crypto.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Passes the caller's own source line to fail(), so the "L<line>" part of the error text points at
// the check that failed rather than at fail() itself.
#define FAIL(...) fail(__LINE__, __VA_ARGS__)

namespace {

// Unit name placed in the "[ERR]f(...)" prefix of every error text.
const char kUnit[] = "TsrImagePack";
// Shown by errText when preadFull stopped without an errno, that is, when the file ended early.
const char kEndOfFile[] = "unexpected end of file";

// Reads exactly len bytes at off unless the file ends or fails first.
// Returns the bytes read; *err is 0 at end of file, errno otherwise.
size_t preadFull(int fd, void* buf, size_t len, uint64_t off, int* err)
{
    // done counts the bytes already in buf. Each call reads at buf + done from off + done, so a
    // short read resumes exactly where it stopped.
    size_t done = 0;
    *err = 0;
    while (done < len) {
        // pread takes at most SSIZE_MAX; keep each call well below it.
        size_t want = len - done;
        if (want > (size_t(1) << 30))
            want = size_t(1) << 30;
        // pread leaves the descriptor's file offset alone, so no call on the reader depends on or
        // disturbs a shared position.
        ssize_t n = ::pread(fd, static_cast<uint8_t*>(buf) + done, want, static_cast<off_t>(off + done));
        if (n < 0) {
            // A signal interrupted the call before any byte arrived, so it is retried without
            // counting anything.
            if (errno == EINTR)
                continue;
            *err = errno;
            break;
        }
        // Zero bytes means end of file. *err stays 0, so errText reports the unexpected end rather
        // than an errno text.
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    // Callers compare this with len, and any smaller count is treated as a failure of the whole
    // read.
    return done;
}

const char* errText(int err)
{
    return err == 0 ? kEndOfFile : strerror(err);
}

// A name field equals a terminated string when the string fits the field and
// the field ends right after it (or the string fills the field exactly).
bool nameEquals(const char* field, size_t width, const char* name)
{
    // strnlen is capped at width + 1, so an over-long name is recognised without scanning it to
    // the end. With width 32, a 40-byte name gives len 33, which is above the width and never
    // matches.
    size_t len = strnlen(name, width + 1);
    if (len > width)
        return false;
    // A full-width field has no terminator, so field[len] is read only when len < width. For
    // example, "boot" against a field holding "bootloader" passes memcmp but fails because
    // field[4] is 'l'.
    return memcmp(field, name, len) == 0 && (len == width || field[len] == '\0');
}

// Accepts a pointer only when it lies inside the vector's storage and on a record boundary,
// comparing addresses without dereferencing. With storage at 1000, 64-byte records and 3 entries,
// 1064 is accepted, while 1070 (remainder 6) and 1192 (one past the end) are refused.
template <typename Rec>
const Rec* recordIn(const std::vector<Rec>& list, const void* p)
{
    if (list.empty() || p == nullptr)
        return nullptr;
    auto a = reinterpret_cast<uintptr_t>(p);
    auto lo = reinterpret_cast<uintptr_t>(list.data());
    auto hi = lo + list.size() * sizeof(Rec);
    if (a < lo || a >= hi || (a - lo) % sizeof(Rec) != 0)
        return nullptr;
    return static_cast<const Rec*>(p);
}

} // namespace

const char* tsr_item_file_type_name(uint8_t type)
{
    switch (type) {
    case TSR_ITEM_TYPE_NORMAL:
        return "normal";
    case TSR_ITEM_TYPE_SPARSE:
        return "sparse";
    case TSR_ITEM_TYPE_UBIFS:
        return "ubifs";
    }
    return "errType";
}

// Zeroing head_ makes header() return an all-zero header before any open. fd_ and version_ start
// at -1 and 1 from their member initialisers.
ImagePackReader::ImagePackReader()
{
    lastError_[0] = '\0';
    memset(&head_, 0, sizeof head_);
}

// Only the descriptor needs releasing here; the record vectors free themselves.
ImagePackReader::~ImagePackReader()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void ImagePackReader::fail(int line, const char* fmt, ...)
{
    // The buffer is cleared first so that nothing from an earlier, longer message survives past
    // the new terminator.
    memset(lastError_, 0, sizeof lastError_);
    int n = snprintf(lastError_, sizeof lastError_, "[ERR]f(%s)L%d:", kUnit, line);
    // If the prefix alone failed or filled the buffer, lastError_ + n would lie outside it, so the
    // message part is dropped and only the prefix remains.
    if (n < 0 || static_cast<size_t>(n) >= sizeof lastError_)
        return;
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf cuts the message to the room left after the prefix and always terminates it.
    vsnprintf(lastError_ + n, sizeof lastError_ - n, fmt, ap);
    va_end(ap);
}

// Returns the reader to its just-constructed state, except for fd_ and lastError_. It invalidates
// every item handle given out so far.
void ImagePackReader::reset()
{
    // Swapping with an empty vector releases the storage; clear() would keep the capacity of a
    // large table.
    std::vector<ITEMINFO_V1>().swap(v1_);
    std::vector<ITEMINFO_V2>().swap(v2_);
    memset(&head_, 0, sizeof head_);
    version_ = 1;
}

// Returns 0 for versions without a table, and itemOpen uses that 0 to refuse every lookup.
size_t ImagePackReader::nameWidth() const
{
    if (version_ == 1)
        return TSR_ITEM_V1_NAME;
    if (version_ == 2)
        return TSR_ITEM_V2_NAME;
    return 0;
}

size_t ImagePackReader::itemTotal() const
{
    return version_ == 1 ? v1_.size() : version_ == 2 ? v2_.size() : 0;
}

// Returns null for an index past the end or an unknown version, and view() then reports false for
// it.
void* ImagePackReader::itemAt(size_t index)
{
    if (version_ == 1 && index < v1_.size())
        return &v1_[index];
    if (version_ == 2 && index < v2_.size())
        return &v2_[index];
    return nullptr;
}

bool ImagePackReader::isItem(const void* item) const
{
    return (version_ == 1 && recordIn(v1_, item)) || (version_ == 2 && recordIn(v2_, item));
}

// Fills out with the record's scalar fields and with pointers into the record itself. The name and
// leading-byte pointers therefore stay valid only until reset().
bool ImagePackReader::view(const void* item, ItemView* out) const
{
    if (out == nullptr)
        return false;
    if (version_ == 1) {
        if (const ITEMINFO_V1* r = recordIn(v1_, item)) {
            *out = {r->reserved0, r->cursor, r->data_offset, r->data_size, r->main_type, r->sub_type, TSR_ITEM_V1_NAME};
            return true;
        }
    } else if (version_ == 2) {
        if (const ITEMINFO_V2* r = recordIn(v2_, item)) {
            *out = {r->reserved0, r->cursor, r->data_offset, r->data_size, r->main_type, r->sub_type, TSR_ITEM_V2_NAME};
            return true;
        }
    }
    return false;
}

// Calls fstat on every call, so the size follows a file that grows or shrinks after open. A
// failing fstat or a negative size gives 0.
uint64_t ImagePackReader::fileSize() const
{
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0 || st.st_size < 0)
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

int ImagePackReader::open(const char* path)
{
    // The path is ignored here: the reader keeps the package it already has, with its header and
    // table as read at that time.
    if (fd_ >= 0)
        return fd_;
    if (path == nullptr) {
        FAIL("Image open error! Open file %s failed\n", "(null)");
        return -1;
    }
    // Non-blocking open: a FIFO or a device node must not hold the caller
    // (the station's GUI thread) for ever. Only regular files are packages.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        struct stat kind;
        if (fstat(fd, &kind) != 0 || !S_ISREG(kind.st_mode)) {
            ::close(fd);
            fd = -1;
        } else {
            // Blocking mode is restored once the file is known to be regular, so that the later
            // reads behave as ordinary reads.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        }
    }
    if (fd < 0) {
        // Keep the end of an over-long path: it names the file, and the whole
        // message must fit the 256-byte text with its line end.
        char probe[256];
        // Formats the fixed part of the message with an empty path only to measure it. room is
        // then what remains of lastError_ for the path, after the terminator.
        int fixed = snprintf(probe, sizeof probe, "[ERR]f(%s)L%d:Image open error! Open file  failed\n", kUnit, __LINE__);
        size_t room = sizeof lastError_ - 1 - static_cast<size_t>(fixed);
        size_t len = strlen(path);
        const char* shown = path;
        const char* dots = "";
        // For example, if the fixed part takes 60 bytes, room is 195. A 300-byte path is then
        // shown as "..." followed by its last 192 bytes, from offset 108.
        if (len > room) {
            dots = "...";
            shown = path + (len - (room - 3));
        }
        FAIL("Image open error! Open file %s%s failed\n", dots, shown);
        return -1;
    }

    struct stat st;
    // A failed fstat or an empty file gives size 0, which makes fits 0 below. Any nonzero
    // item_count is then refused.
    uint64_t size = (fstat(fd, &st) == 0 && st.st_size > 0) ? static_cast<uint64_t>(st.st_size) : 0;
    int err = 0;
    if (preadFull(fd, &head_, sizeof head_, 0, &err) != sizeof head_) {
        FAIL("Image open error! Read IMG_HEAD failed [%s]\n", errText(err));
        ::close(fd);
        // reset() clears whatever partial header bytes the short read left in head_.
        reset();
        return -1;
    }
    // A version other than 1 or 2 skips the table entirely. open still succeeds, and the reader
    // then has no items: itemTotal() is 0, nameWidth() is 0.
    version_ = head_.version;
    printf("[MSG]Image package version 0x%x\n", version_);
    fflush(stdout);

    if (version_ == 1 || version_ == 2) {
        const size_t rec = version_ == 1 ? TSR_ITEM_V1_SIZE : TSR_ITEM_V2_SIZE;
        const uint64_t count = head_.item_count;
        const uint64_t tableBytes = count * rec;
        // The number of whole records the file could hold after the header. A file of header + 3
        // records + 10 bytes gives 3, so an item_count of 4 is refused before anything is
        // allocated.
        const uint64_t fits = size > TSR_IMG_HEAD_SIZE ? (size - TSR_IMG_HEAD_SIZE) / rec : 0;
        if (count > fits) {
            char why[96];
            snprintf(why, sizeof why, "file ends after %" PRIu64 " of %" PRIu64 " records", fits, count);
            FAIL("Image open errror! Read ITEMINFO_V1 failed [%s]\n", why);
            ::close(fd);
            reset();
            return -1;
        }
        // The cap applies even when the file really holds that many records, which bounds the
        // allocation below.
        if (tableBytes > TSR_IMG_MAX_TABLE_BYTES) {
            FAIL("Image open error! Allocate memory for ITEMINFO_V1 failed\n");
            ::close(fd);
            reset();
            return -1;
        }
        // resize can throw bad_alloc. It is caught here so that open keeps the reader's no-throw
        // rule.
        try {
            void* dst;
            if (version_ == 1) {
                v1_.resize(count);
                dst = v1_.data();
            } else {
                v2_.resize(count);
                dst = v2_.data();
            }
            // The table starts directly after the header and is read straight into the vector's
            // storage, one record after another.
            if (preadFull(fd, dst, tableBytes, TSR_IMG_HEAD_SIZE, &err) != tableBytes) {
                FAIL("Image open errror! Read ITEMINFO_V1 failed [%s]\n", errText(err));
                ::close(fd);
                reset();
                return -1;
            }
        } catch (const std::bad_alloc&) {
            FAIL("Image open error! Allocate memory for ITEMINFO_V1 failed\n");
            ::close(fd);
            reset();
            return -1;
        }
    }
    // fd_ is set only after every step has succeeded. A failed open therefore leaves the reader
    // closed and ready for another open.
    fd_ = fd;
    return fd_;
}

int ImagePackReader::close()
{
    if (fd_ < 0)
        return -1;
    int rc = ::close(fd_);
    fd_ = -1;
    // reset() frees the table, so every handle from itemOpen or itemAt becomes invalid.
    reset();
    return rc;
}

int ImagePackReader::check()
{
    if (fd_ < 0) {
        FAIL("Image check error! No image is open\n");
        return -1;
    }
    if (head_.magic != TSR_IMG_MAGIC) {
        FAIL("Image check error! The magic number is not match\n");
        return -1;
    }
    // The checked range is [4, image_size). The first 4 bytes hold the stored checksum itself and
    // are not fed.
    const uint64_t end = head_.image_size;
    if (end < 4) {
        FAIL("Image check error! Image size %" PRIu64 " is below 4\n", end);
        return -1;
    }
    const uint64_t have = fileSize();
    // A file shorter than image_size is refused before any data is read.
    if (have < end) {
        FAIL("Image check error! File ends at %" PRIu64 " before image size %" PRIu64 "\n", have, end);
        return -1;
    }

    // Uses the non-throwing new, so an allocation failure becomes an error result like every other
    // failure.
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[TSR_IMG_CHECK_CHUNK]);
    if (!buf) {
        FAIL("Image check error! Allocate memory for the check buffer failed\n");
        return -1;
    }
    // Only a read-ahead hint; its result is ignored.
    posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    tsr_jamcrc_ctx crc;
    tsr_jamcrc_init(&crc);
    uint64_t pos = 4;
    // Starting dataEnd at pos means no data run is known yet, which forces a hole probe on the
    // first pass.
    uint64_t dataEnd = pos; // end of the data run known to start at or before pos
    while (pos < end) {
        // The sparse-file probe runs only when pos reaches the end of the current data run, not on
        // every chunk.
        if (pos >= dataEnd) {
            // Holes of a sparse package read as zeros; feeding zeros from
            // memory gives the same checksum without making the kernel
            // zero-fill page after page.
            uint64_t holeEnd = tsr_sparse_hole_end(fd_, pos, end, have, &dataEnd);
            // holeEnd above pos means pos sits in a hole. Otherwise pos is in data, and the call
            // has set dataEnd to the end of that run.
            if (holeEnd > pos) {
                tsr_jamcrc_feed_zeros(&crc, holeEnd - pos);
                pos = holeEnd;
                continue;
            }
        }
        // Each read stays inside the current data run and below end. For example, pos 4 with
        // dataEnd 4096 gives left 4092 and one read of 4092 bytes.
        uint64_t left = (dataEnd < end ? dataEnd : end) - pos;
        size_t want = left < TSR_IMG_CHECK_CHUNK ? static_cast<size_t>(left) : TSR_IMG_CHECK_CHUNK;
        ssize_t n = ::pread(fd_, buf.get(), want, static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The file shrank under us, or the device failed: never wait for
            // bytes that will not come.
            if (n == 0)
                FAIL("Image check error! File ends at %" PRIu64 " before image size %" PRIu64 "\n", pos, end);
            else
                FAIL("Image check error! Read failed at %" PRIu64 " [%s]\n", pos, strerror(errno));
            return -1;
        }
        // A short read is simply fed and the loop continues from the new pos, so chunk boundaries
        // do not change the checksum.
        tsr_jamcrc_feed(&crc, buf.get(), static_cast<size_t>(n));
        pos += static_cast<uint64_t>(n);
    }
    if (tsr_jamcrc_value(&crc) != head_.crc) {
        FAIL("Image check error! CRC check failed!\n");
        return -1;
    }
    return 0;
}

int ImagePackReader::itemCnt(const char* mainType)
{
    if (version_ != 1 && version_ != 2)
        return 0;
    const size_t width = nameWidth();
    // A null or empty mainType counts every record without comparing names.
    if (mainType == nullptr || mainType[0] == '\0')
        return static_cast<int>(itemTotal());
    if (strnlen(mainType, width + 1) > width) {
        FAIL("Get image item count error! maintype string length is large than %zu\n", width);
        return -1;
    }
    int n = 0;
    for (size_t i = 0, total = itemTotal(); i < total; ++i) {
        ItemView v;
        // itemAt(i) is always in range here, so view() succeeds and v is filled.
        view(itemAt(i), &v);
        if (nameEquals(v.mainType, width, mainType))
            ++n;
    }
    return n;
}

int ImagePackReader::nextItem(int index, char* mainBuf, char* subBuf)
{
    ItemView v;
    // index is checked for negativity before the cast. A too-large index makes itemAt return null,
    // and view() then fails.
    if (mainBuf == nullptr || subBuf == nullptr || index < 0 || !view(itemAt(static_cast<size_t>(index)), &v)) {
        FAIL("Get next item error! Invalid parameter! \n");
        return -1;
    }
    // strncpy stops at the first NUL of the field and pads the rest of the width with NULs. A full
    // field is copied without a terminator.
    strncpy(mainBuf, v.mainType, v.nameWidth);
    strncpy(subBuf, v.subType, v.nameWidth);
    return 0;
}

void* ImagePackReader::itemOpen(const char* mainType, const char* subType)
{
    const size_t width = nameWidth();
    if (mainType == nullptr || subType == nullptr || width == 0 || strnlen(mainType, width + 1) > width ||
        strnlen(subType, width + 1) > width) {
        FAIL("Open item error! Invalid parameter!\n");
        return nullptr;
    }
    // Records are searched in file order, and the first match wins. A later record with the same
    // pair of names cannot be reached through itemOpen.
    for (size_t i = 0, total = itemTotal(); i < total; ++i) {
        void* item = itemAt(i);
        ItemView v;
        view(item, &v);
        if (nameEquals(v.mainType, width, mainType) && nameEquals(v.subType, width, subType))
            return item;
    }
    FAIL("Open item error! Can not find specific item!\n");
    return nullptr;
}

// Handles own nothing of their own, so closing one changes nothing. They stay usable until
// close().
int ImagePackReader::itemClose(void*)
{
    return 0;
}

uint64_t ImagePackReader::itemSize(void* item)
{
    ItemView v;
    if (!view(item, &v)) {
        FAIL("Get image item size error! Invalid parameter!\n");
        return 0;
    }
    return v.dataSize;
}

size_t ImagePackReader::readAt(const void* item, uint64_t pos, void* buffer, size_t length)
{
    ItemView v;
    if (!view(item, &v) || buffer == nullptr) {
        FAIL("Read item data error! Invalid item handle!\n");
        return 0;
    }
    // This also covers an item with data_size 0: every read of it returns 0 at once.
    if (pos >= v.dataSize) {
        FAIL("Read item date error! Read item buffer failed! [%s]\n", "end of item");
        return 0;
    }
    const uint64_t left = v.dataSize - pos;
    // For example, dataSize 10, pos 6 and length 100 give left 4 and amount 4.
    const size_t amount = length < left ? length : static_cast<size_t>(left);
    uint64_t at = v.dataOffset + pos;
    // at < dataOffset catches a wrap of dataOffset + pos. The second test keeps at + amount inside
    // the positive range of a signed 64-bit offset.
    if (at < v.dataOffset || at > static_cast<uint64_t>(INT64_MAX) - amount) {
        FAIL("Read item date error! Read item buffer failed! [%s]\n", "offset out of range");
        return 0;
    }
    if (amount == 0)
        return 0;
    int err = 0;
    // A short read fails the whole call and returns 0, even if some bytes arrived. itemRead then
    // leaves the cursor where it was.
    if (preadFull(fd_, buffer, amount, at, &err) != amount) {
        FAIL("Read item date error! Read item buffer failed! [%s]\n", errText(err));
        return 0;
    }
    return amount;
}

size_t ImagePackReader::itemRead(void* item, void* buffer, size_t length)
{
    if (item == nullptr || buffer == nullptr) {
        FAIL("Read item data error! Invalid parameter!\n");
        return 0;
    }
    // The address test comes before view() and the cursor update, so a foreign pointer is never
    // written through.
    if (!isItem(item)) {
        FAIL("Read item data error! Invalid item handle!\n");
        return 0;
    }
    ItemView v;
    view(item, &v);
    // The cursor starts at the value stored in the package's record, not at zero.
    size_t n = readAt(item, v.cursor, buffer, length);
    if (n > 0) {
        // The cursor lives in the reader's copy of the record, so it persists per item between
        // calls until close().
        if (version_ == 1)
            static_cast<ITEMINFO_V1*>(item)->cursor += n;
        else
            static_cast<ITEMINFO_V2*>(item)->cursor += n;
    }
    return n;
}

uint64_t tsr_sparse_hole_end(int fd, uint64_t pos, uint64_t limit, uint64_t fileSize, uint64_t* dataEnd)
{
    // SEEK_DATA finds the first data at or after pos. ENXIO means no data up to end of file, so
    // the rest reads as a hole up to fileSize. Any other failure treats pos as data.
    off_t d = lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
    uint64_t data = d >= 0 ? static_cast<uint64_t>(d) : (errno == ENXIO ? fileSize : pos);
    // For data at [0, 8192) and a hole up to 65536: at pos 8192 this returns 65536, or limit if
    // that is smaller.
    if (data > pos)
        return data < limit ? data : limit;
    // In the same file, at pos 4, SEEK_HOLE gives 8192, which becomes *dataEnd, and pos is
    // returned. A failed or non-advancing SEEK_HOLE assumes the data runs to limit.
    off_t h = lseek(fd, static_cast<off_t>(pos), SEEK_HOLE);
    *dataEnd = h > static_cast<off_t>(pos) ? static_cast<uint64_t>(h) : limit;
    return pos;
}
