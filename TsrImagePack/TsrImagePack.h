/* ImagePackReader: opens, verifies and reads one image package (*.img).
 *
 * The layout lives in include/tsr/image_format.h. A reader serves one package
 * at a time and has no locks: one thread uses it at a time. Nothing here
 * throws; every failure is reported by the result and by the 256-byte
 * last-error text "[ERR]f(TsrImagePack)L<line>:<message>".
 *
 * Item handles are the addresses of the reader's own copies of the item
 * records; they stay valid until close(). A handle is recognised by its
 * address only, so a stale or foreign pointer is rejected without being read.
 */
#ifndef TSR_IMAGE_PACK_READER_H
#define TSR_IMAGE_PACK_READER_H

#include <tsr/image_format.h>

#include <cstddef>
#include <cstdint>
#include <vector>

/* Bytes of the 8-byte leading area of an item record that our packing tool
 * fills (the reader itself ignores them; the packer library reports them):
 * byte 0 is the item file type, byte 1 the verify flag, byte 2 the backup
 * flag. Packages written elsewhere may hold anything there. */
enum TsrItemFileType : uint8_t {
    TSR_ITEM_TYPE_NORMAL = 0,
    TSR_ITEM_TYPE_SPARSE = 1,
    TSR_ITEM_TYPE_UBIFS = 2,
};
const char* tsr_item_file_type_name(uint8_t type); /* "normal", "sparse", "ubifs", "errType" */

/* The item table may take at most this many bytes (524,288 layout-1 or
 * 116,508 layout-2 records). A larger item_count is refused at open instead
 * of reading (or allocating) gigabytes of records. */
#define TSR_IMG_MAX_TABLE_BYTES (64u * 1024u * 1024u)

/* Size of one read of the checksum pass. The result does not depend on it
 * (the checksum streams). On a cached 1 GiB package, best of 9 rounds,
 * 16 KiB reads ran the pass at 0.94 of the speed of cat, 256 KiB reads at
 * 0.96-0.97 (bench/image_check). */
#define TSR_IMG_CHECK_CHUNK (256u * 1024u)

/* Walking a possibly sparse file from pos (below limit): returns the end of
 * the hole that starts at pos, or pos itself when pos lies in data; then sets
 * *dataEnd to the end of that data run (at most limit). fileSize is where the
 * file ends (all beyond it reads as a hole). */
uint64_t tsr_sparse_hole_end(int fd, uint64_t pos, uint64_t limit, uint64_t fileSize, uint64_t* dataEnd);

class ImagePackReader {
public:
    ImagePackReader();
    ~ImagePackReader();
    ImagePackReader(const ImagePackReader&) = delete;
    ImagePackReader& operator=(const ImagePackReader&) = delete;

    /* Opens the package and reads its header and item table. Returns the open
     * file descriptor, or -1. With a package already open, returns that one's
     * descriptor and reads nothing. Writes the version line to stdout. */
    int open(const char* path);
    /* Frees the table and closes the file: the close result, -1 if none open. */
    int close();
    /* 0 when the magic number and the checksum over [4, image_size) are right. */
    int check();

    /* Records whose main type equals mainType; all records for NULL or "".
     * -1 when mainType is longer than the name width; 0 for a package whose
     * version is neither 1 nor 2. */
    int itemCnt(const char* mainType);
    /* Fixed-width copy (32 or 256 bytes, NUL padded) of the names of the
     * record at index. The buffers must hold width + 1 bytes and be zero
     * filled for the result to be terminated. 0, or -1 on a missing buffer or
     * an index outside the table. */
    int nextItem(int index, char* mainBuf, char* subBuf);
    /* First record, in file order, named (mainType, subType); NULL when none
     * or on a NULL or over-long name. */
    void* itemOpen(const char* mainType, const char* subType);
    int itemClose(void* item);
    /* data_size of the item; 0 on an invalid handle. */
    uint64_t itemSize(void* item);
    /* Reads min(length, what is left) bytes at the item's cursor and advances
     * it. Returns the bytes read; 0 on failure (also at the end of the item). */
    size_t itemRead(void* item, void* buffer, size_t length);
    const char* lastError() const { return lastError_; }

    /* ---- for the packer library and the tools -------------------------- */

    /* Plain view of one record, whatever its layout. Names are NOT terminated
     * when they fill the width. */
    struct ItemView {
        const uint8_t* leading; /* the 8 leading bytes */
        uint64_t cursor;
        uint64_t dataOffset;
        uint64_t dataSize;
        const char* mainType;
        const char* subType;
        size_t nameWidth;
    };
    bool isOpen() const { return fd_ >= 0; }
    uint32_t version() const { return version_; }
    const IMG_HEAD& header() const { return head_; }
    size_t itemTotal() const; /* records in the table */
    void* itemAt(size_t index);
    bool view(const void* item, ItemView* out) const;
    /* Positioned read of item data independent of the item's cursor: reads
     * min(length, dataSize - pos) bytes at pos. Returns the count, 0 on
     * failure (pos at or past the end, or a short file). */
    size_t readAt(const void* item, uint64_t pos, void* buffer, size_t length);
    /* Total length of the open file, 0 when none is open. */
    uint64_t fileSize() const;

private:
    void fail(int line, const char* fmt, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 3, 4)))
#endif
        ;
    size_t nameWidth() const;
    bool isItem(const void* item) const;
    void reset();

    char lastError_[256];
    uint32_t version_ = 1;
    IMG_HEAD head_;
    std::vector<ITEMINFO_V1> v1_;
    std::vector<ITEMINFO_V2> v2_;
    int fd_ = -1;
};

#endif
