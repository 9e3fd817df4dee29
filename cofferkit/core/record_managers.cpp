/*
 * Implements key managers that hand out keys read from supplier files. Each OnInit checks its
 * source file's layout, derives the key count and opens a record of how far hand-outs got and
 * which keys came back. The positional managers share Take, GiveBack and Save through
 * PositionalManager: st_ holds the next fresh position and a stack of returned indexes, and it is
 * copied into record_ only on Save. TextLineManager keeps its own INI record with total, current
 * and returned positions, counting the source's lines when no record exists yet. OnInit must
 * succeed before Take; Save makes the state in st_ durable.
 */
#include "record_managers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "file_managers.h"
#include "key_log.h"
#include "tsr_crypto.h"

namespace cofferkit {

namespace {

// Little-endian value of the four bytes starting at at; b must hold at least at+4 bytes. Example:
// bytes 01 02 00 00 give 0x0201 = 513.
uint32_t Le32(const std::string& b, std::size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24);
}

// Size of the open file in bytes, or -1 when fstat fails; callers compare it with sizes derived
// from headers.
int64_t FileSize(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

}  // namespace

bool FileJamCrc(int fd, uint64_t off, uint64_t len, uint64_t fileSize, uint32_t* crc) {
    // Written as len > fileSize - off so that off + len cannot overflow. Example: fileSize 100,
    // off 96, len 8 fails because 8 > 4.
    if (off > fileSize || len > fileSize - off) {
        std::fprintf(stderr, "checkSz %u > max %u\n", static_cast<unsigned>(len),
                     static_cast<unsigned>(off > fileSize ? 0 : fileSize - off));
        return false;
    }
    tsr_jamcrc_ctx ctx;
    tsr_jamcrc_init(&ctx);
    // One 16384-byte buffer is reused for every read; each pass asks for at most the bytes still
    // left in the range.
    std::vector<char> chunk(16384);
    while (len > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(len, chunk.size()));
        ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(off));
        // An interrupted read is retried. A short read just advances off and loops for the rest.
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before len bytes, so the range was not read whole.
        if (n <= 0) {
            std::fprintf(stderr, "%d:read %d.\n", static_cast<int>(want), static_cast<int>(n));
            return false;
        }
        tsr_jamcrc_feed(&ctx, chunk.data(), static_cast<std::size_t>(n));
        off += static_cast<uint64_t>(n);
        len -= static_cast<uint64_t>(n);
    }
    *crc = tsr_jamcrc_value(&ctx);
    return true;
}

// ------------------------------------------------------------ positional base

void PositionalManager::OnClose() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Refuses counts beyond INT32_MAX, claims and opens the record, then copies its position and
// returned list into st_.
int PositionalManager::OpenRecord(const std::string& recordPath) {
    // Returned keys travel back as the handle's 32-bit index.
    if (count_ > INT32_MAX) {
        KeyBox("%s holds more than 2147483647 keys!", source_.c_str());
        return -4;
    }
    int rc = ClaimRecord(recordPath);
    if (rc != 0) return rc;
    rc = record_.Open(recordPath);
    if (rc != 0) return rc;
    // The bound is the smaller of the recorded position and the key count. Example: current 120 in
    // the record but only 100 keys in the source gives 100.
    record_.CleanReturned(std::min<int64_t>(record_.current, count_));
    st_.current = record_.current;
    st_.returned = record_.returned;
    return 0;
}

long long PositionalManager::Count() {
    // current can pass count_ when the source holds fewer keys than the record reached; that
    // yields no fresh keys instead of a negative number. Example: count 100, current 40, 3
    // returned gives 63.
    int64_t fresh = st_.current < count_ ? count_ - st_.current : 0;
    return fresh + static_cast<int64_t>(st_.returned.size());
}

// The most recently returned key goes out first, before any fresh one.
int PositionalManager::Take(const KeyRecord&, TakenKey* out) {
    bool returned = !st_.returned.empty();
    int64_t pos;
    if (returned)
        pos = st_.returned.back();
    else if (st_.current < count_)
        pos = st_.current;
    else
        return -1;
    if (!ReadKey(pos, &out->bytes)) {
        KeyErr("%s: key %lld of %s cannot be read\n", Kind().c_str(), static_cast<long long>(pos),
               record_.Path().c_str());
        return -1;
    }
    out->index = static_cast<int32_t>(pos);
    // State moves only after ReadKey succeeded, so a failed read leaves that key available and
    // Count unchanged.
    if (returned)
        st_.returned.pop_back();
    else
        ++st_.current;
    return 0;
}

// Only the handle's index is kept; the token is not used here.
void PositionalManager::GiveBack(const KeyRecord& h, const std::string&) { st_.returned.push_back(h.index); }

// record_ mirrors st_ only from this point on; its Save decides the result.
int PositionalManager::Save(std::string* error) {
    record_.current = st_.current;
    record_.returned = st_.returned;
    return record_.Save(error);
}

// ------------------------------------------------------------- fixed length

int FixLengthBinManager::OnInit(const std::string& path) {
    // State and count are reset before any step can fail, so a failed init keeps nothing from an
    // earlier source.
    st_ = State();
    count_ = 0;
    source_ = path;
    if (int rc = ClaimSource(path)) return rc;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        KeyBox("Open %s failed!", path.c_str());
        return -3;
    }
    const int64_t size = FileSize(fd_);
    // keyLength_ <= 0 also keeps the division below from running with zero. Example: head 16, key
    // length 32, size 336 gives 10 keys; size 340 is refused.
    if (keyLength_ <= 0 || headSize_ < 0 || size < headSize_ || (size - headSize_) % keyLength_ != 0) {
        KeyBox("%s size not equal (keynum*keyLength +head)!", path.c_str());
        return -4;
    }
    count_ = (size - headSize_) / keyLength_;
    return OpenRecord(RecordPathReplacingExtension(path));
}

int FixLengthBinManager::KeySize(int* size) {
    *size = keyLength_;
    return 0;
}

bool FixLengthBinManager::ReadKey(int64_t pos, std::string* key) {
    // Example with head 16 and key length 32: key 3 starts at 16 + 96 = 112.
    return ReadExactly(fd_, headSize_ + pos * keyLength_, static_cast<std::size_t>(keyLength_), key);
}

// ------------------------------------------------------ encrypted fixed length

int EncryptFixLengthManager::OnInit(const std::string& path) {
    st_ = State();
    head_.clear();
    count_ = 0;
    source_ = path;
    if (int rc = ClaimSource(path)) return rc;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        KeyBox("Open %s failed!", path.c_str());
        return -3;
    }
    const int64_t size = FileSize(fd_);
    std::string header;
    uint32_t crc = 0;
    // The first 4 bytes must equal the JAMCRC of everything after them; size < 4 is tested first
    // so no read happens on a shorter file.
    if (size < 4 || !ReadExactly(fd_, 0, 4, &header) ||
        !FileJamCrc(fd_, 4, static_cast<uint64_t>(size - 4), static_cast<uint64_t>(size), &crc) ||
        crc != Le32(header, 0)) {
        KeyBox("calc_img_crc file:%s Head CRC error!", path.c_str());
        return -4;
    }
    if (size < 128 || !ReadExactly(fd_, 0, 128, &header)) {
        KeyBox("Cale FileSize not equal file %s size!", path.c_str());
        return -4;
    }
    // As used below: n is the key count, h the length of the head common to every key, b the
    // length of each body. They are widened to 64 bits, so n * b cannot overflow. Example: h 10, n
    // 5, b 20 requires size 128 + 10 + 100 = 238.
    const uint64_t n = Le32(header, 12), h = Le32(header, 16), b = Le32(header, 20);
    // Empty bodies would make every key the common head alone.
    if (b == 0 || 128 + h + n * b != static_cast<uint64_t>(size)) {
        KeyBox("Cale FileSize not equal file %s size!", path.c_str());
        return -4;
    }
    // The common head is read once here; ReadKey prefixes it to every body.
    if (!ReadExactly(fd_, 128, static_cast<std::size_t>(h), &head_)) {
        KeyBox("Cale FileSize not equal file %s size!", path.c_str());
        return -4;
    }
    bodyLength_ = static_cast<uint32_t>(b);
    count_ = static_cast<int64_t>(n);
    return OpenRecord(RecordPathReplacingExtension(path));
}

int EncryptFixLengthManager::KeySize(int* size) {
    *size = static_cast<int>(head_.size() + bodyLength_);
    return 0;
}

bool EncryptFixLengthManager::ReadKey(int64_t pos, std::string* key) {
    std::string body;
    // Example: head 10, body 20, pos 2 gives 128 + 10 + 40 = 178.
    int64_t off = 128 + static_cast<int64_t>(head_.size()) + pos * static_cast<int64_t>(bodyLength_);
    if (!ReadExactly(fd_, off, bodyLength_, &body)) return false;
    *key = head_ + body;
    return true;
}

// ------------------------------------------------------------------- HDCP 2

int Hdcp2Manager::OnInit(const std::string& path) {
    st_ = State();
    head_.clear();
    count_ = 0;
    source_ = path;
    if (int rc = ClaimSource(path)) return rc;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        KeyBox("Open %s failed!", path.c_str());
        return -3;
    }
    const int64_t size = FileSize(fd_);
    // Each stored record is 862 bytes; a key is the 40-byte head plus that record, 902 bytes.
    // Example: size 40 + 3 * 862 = 2626 gives 3 keys.
    const int64_t record = kKeySize - kHeadSize;
    if (size < kHeadSize || (size - kHeadSize) % record != 0 || !ReadExactly(fd_, 0, kHeadSize, &head_)) {
        KeyBox("Key file %s size is not equal HEAD_SIZE+KeyNumber*(KEYSIZE-HEAD_SIZE)!", path.c_str());
        return -4;
    }
    count_ = (size - kHeadSize) / record;
    return OpenRecord(RecordPathAppendingIni(path));
}

int Hdcp2Manager::KeySize(int* size) {
    *size = kKeySize;
    return 0;
}

bool Hdcp2Manager::ReadKey(int64_t pos, std::string* key) {
    std::string body;
    const int64_t record = kKeySize - kHeadSize;
    if (!ReadExactly(fd_, kHeadSize + pos * record, static_cast<std::size_t>(record), &body)) return false;
    *key = head_ + body;
    return true;
}

// ----------------------------------------------------------- length-prefixed

int SslManager::OnInit(const std::string& path) {
    st_ = State();
    count_ = 0;
    // offsets_ starts at 4: record 0 begins right after the 32-bit count.
    offsets_.assign(1, 4);
    source_ = path;
    if (int rc = ClaimSource(path)) return rc;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        KeyBox("Open key %s failed!", path.c_str());
        return -3;
    }
    std::string head;
    // A file shorter than 4 bytes yields 0 keys here rather than an error.
    count_ = ReadExactly(fd_, 0, 4, &head) ? static_cast<int64_t>(Le32(head, 0)) : 0;
    int rc = OpenRecord(RecordPathAppendingIni(path));
    if (rc != 0) return rc;
    // Walking the lengths up to the resumed position checks that the records chain at least that
    // far; the min keeps a position past count_ from walking further.
    if (Offset(std::min(st_.current, count_)) < 0) {
        KeyBox("Read %s 2byte key length failed!", path.c_str());
        return -4;
    }
    return 0;
}

// offsets_[i] caches the start of record i; each missing entry is derived from the previous one's
// 2-byte little-endian length. Example: record 0 at 4 with length 16 puts record 1 at 22.
int64_t SslManager::Offset(int64_t i) {
    while (static_cast<int64_t>(offsets_.size()) <= i) {
        std::string len;
        int64_t at = offsets_.back();
        if (!ReadExactly(fd_, at, 2, &len)) return -1;
        uint16_t l = static_cast<uint16_t>(static_cast<unsigned char>(len[0]) |
                                           (static_cast<unsigned char>(len[1]) << 8));
        offsets_.push_back(at + 2 + l);
    }
    return offsets_[static_cast<std::size_t>(i)];
}

int SslManager::KeySize(int* size) {
    int64_t pos;
    // Picks the same position Take would hand out next, so the size is that key's length.
    if (!st_.returned.empty())
        pos = st_.returned.back();
    else if (st_.current < count_)
        pos = st_.current;
    else
        return -1;
    int64_t at = Offset(pos);
    std::string len;
    if (at < 0 || !ReadExactly(fd_, at, 2, &len)) return -1;
    *size = static_cast<unsigned char>(len[0]) | (static_cast<unsigned char>(len[1]) << 8);
    return 0;
}

bool SslManager::ReadKey(int64_t pos, std::string* key) {
    // A key ends where the next record starts. For the last record, Offset(pos + 1) only reads
    // that record's own length, not past it.
    int64_t at = Offset(pos), next = at < 0 ? -1 : Offset(pos + 1);
    if (next < 0) return false;
    return ReadExactly(fd_, at + 2, static_cast<std::size_t>(next - at - 2), key);
}

// ---------------------------------------------------------------- text lines

int TextLineManager::OnInit(const std::string& path) {
    const bool acs = kind_ == Format::Acs;
    const char* section = acs ? "ACS" : "NFAND";
    st_ = State();
    total_ = lineLength_ = keyLength_ = 0;
    recordPath_ = RecordPathAppendingIni(path);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        KeyBox(acs ? "Open %s failed!" : "Open key %s failed!", path.c_str());
        return -3;
    }
    if (int rc = ClaimSource(path)) return rc;
    if (int rc = ClaimRecord(recordPath_)) return rc;
    // The first line gives the length of every line.
    const int64_t size = FileSize(fd_);
    std::string first;
    // The line length includes the '\n'. Example: a first line "ABCD\r\n" gives lineLength_ 6 and
    // key "ABCD", so keyLength_ 4. With no newline in the first 4096 bytes, the whole read counts
    // as one line.
    ReadExactly(fd_, 0, static_cast<std::size_t>(std::min<int64_t>(size, 4096)), &first);
    std::size_t lf = first.find('\n');
    lineLength_ = lf == std::string::npos ? static_cast<int64_t>(first.size()) : static_cast<int64_t>(lf + 1);
    std::string key = first.substr(0, static_cast<std::size_t>(lineLength_));
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    // Keys are cut to at most 31 characters for ACS and 259 for NFAND.
    keyLength_ = std::min<int64_t>(static_cast<int64_t>(key.size()), acs ? 31 : 259);

    // An existing record is resumed as is; the source is not counted again.
    if (FileExists(recordPath_)) {
        if (int rc = LoadRecordChecked(&doc_, recordPath_, {section, "Size", "fragment"})) return rc;
        // Both values must be decimal, otherwise the record is refused as a whole.
        for (const char* k : {"total", "current"})
            if (!IsDecimal(doc_.Get(section, k, "0")))
                return RefuseRecord(recordPath_, std::string(k) + " = " + doc_.Get(section, k));
        total_ = std::atoll(doc_.Get(section, "total", "0").c_str());
        st_.current = std::atoll(doc_.Get(section, "current", "0").c_str());
        if (total_ > INT32_MAX) {
            KeyBox("%s holds more than 2147483647 keys!", path.c_str());
            return -4;
        }
        // Items are "<pos>" or "<pos>:<key>". A position is kept only below both current and
        // total, that is, handed out and still inside the source. Example: current 50, total 40
        // drops pos 45.
        for (const std::string& item : Unique(SplitList(doc_.Get("fragment", "fragment"), ' '))) {
            Returned r;
            std::size_t colon = item.find(':');
            r.pos = std::atoll(item.substr(0, colon).c_str());
            if (acs && colon != std::string::npos) r.key = item.substr(colon + 1);
            // Every returned ACS entry is written with its key: one without
            // is a piece of another entry and names no key of its own.
            if (acs && r.key.empty())
                KeyErr("%s: returned line %s dropped\n", recordPath_.c_str(), item.c_str());
            else if (r.pos >= 0 && r.pos < std::min(st_.current, total_))
                st_.returned.push_back(r);
            else
                KeyErr("%s: returned line %s dropped\n", recordPath_.c_str(), item.c_str());
        }
        return 0;
    }
    // No record yet: total is the number of '\n' bytes in the file, read 64 KiB at a time, so a
    // last line without a newline is not counted. The loop ends at end of file or on a read error.
    std::vector<char> buf(65536);
    for (int64_t off = 0;;) {
        ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(off));
        if (n <= 0) break;
        total_ += std::count(buf.begin(), buf.begin() + n, '\n');
        off += n;
    }
    if (total_ > INT32_MAX) {
        KeyBox("%s holds more than 2147483647 keys!", path.c_str());
        return -4;
    }
    // The new record is written at once with current 0 and no returned entries.
    doc_.Clear();
    std::string error;
    if (Save(&error) != 0) {
        KeyErr("%s\n", error.c_str());
        KeyBox(acs ? "Create %s failed!" : "Open %s failed!", recordPath_.c_str());
        return -4;
    }
    return 0;
}

void TextLineManager::OnClose() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

long long TextLineManager::Count() {
    int64_t fresh = st_.current < total_ ? total_ - st_.current : 0;
    return fresh + static_cast<int64_t>(st_.returned.size());
}

int TextLineManager::KeySize(int* size) {
    *size = static_cast<int>(keyLength_);
    return 0;
}

bool TextLineManager::ReadLine(int64_t pos, std::string* key) {
    // Line pos starts at pos * lineLength_. Example: lineLength_ 6, pos 3 gives 18.
    if (lineLength_ <= 0) return false;
    const int64_t off = pos * lineLength_;
    const int64_t size = FileSize(fd_);
    if (off >= size) return false;
    std::string line;
    if (!ReadExactly(fd_, off, static_cast<std::size_t>(std::min(lineLength_, size - off)), &line)) return false;
    // Every line must end where the first one did; otherwise the positions
    // no longer name lines and the bytes are not a key.
    std::size_t lf = line.find('\n');
    // A '\n' before the end means this line is shorter than the first one. A line with no newline,
    // such as a last line, passes.
    if (lf != std::string::npos && lf + 1 != line.size()) return false;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) return false;
    *key = line.substr(0, static_cast<std::size_t>(keyLength_));
    // Returned ACS keys are saved in a list separated by blanks: a key
    // holding one would come back as two other entries.
    if (kind_ == Format::Acs && key->find_first_of(" \t") != std::string::npos) {
        KeyErr("%s: line %lld holds a blank, not handed out\n", Kind().c_str(), static_cast<long long>(pos));
        return false;
    }
    return true;
}

// Returned entries are tried newest first. Stale ones are discarded in the loop until one still
// matches or none is left; only then is a fresh line taken.
int TextLineManager::Take(const KeyRecord&, TakenKey* out) {
    while (!st_.returned.empty()) {
        const Returned r = st_.returned.back();
        // NFAND entries carry no key text, so for them only the read itself is checked.
        if (!ReadLine(r.pos, &out->bytes) || (!r.key.empty() && r.key != out->bytes)) {
            // The source no longer holds that key there: drop the entry
            // rather than hand out other bytes or block every request.
            KeyErr("%s: returned line %lld changed in the source, dropped\n", Kind().c_str(),
                   static_cast<long long>(r.pos));
            st_.returned.pop_back();
            continue;
        }
        out->index = static_cast<int32_t>(r.pos);
        st_.returned.pop_back();
        return 0;
    }
    if (st_.current >= total_) return -1;
    if (!ReadLine(st_.current, &out->bytes)) {
        KeyErr("%s: line %lld cannot be read\n", Kind().c_str(), static_cast<long long>(st_.current));
        return -1;
    }
    out->index = static_cast<int32_t>(st_.current);
    ++st_.current;
    return 0;
}

void TextLineManager::GiveBack(const KeyRecord& h, const std::string&) {
    Returned r;
    r.pos = h.index;
    // For ACS the handed-out bytes are kept so Take can check later that the line still holds the
    // same key.
    if (kind_ == Format::Acs) r.key.assign(static_cast<const char*>(h.data), static_cast<std::size_t>(h.length));
    st_.returned.push_back(r);
}

// Every Save rewrites all sections from st_. Example: returned {3,"K1"} and {7,"K2"} for ACS give
// fragment "3:K1 7:K2 ".
int TextLineManager::Save(std::string* error) {
    const char* section = kind_ == Format::Acs ? "ACS" : "NFAND";
    doc_.Set(section, "total", std::to_string(total_));
    doc_.Set(section, "current", std::to_string(st_.current));
    if (kind_ == Format::Nfand) doc_.Set("Size", "size", std::to_string(lineLength_));
    std::string frag;
    for (const Returned& r : st_.returned) {
        frag += std::to_string(r.pos);
        if (kind_ == Format::Acs) frag += ":" + r.key;
        frag += " ";
    }
    doc_.Set("fragment", "fragment", frag);
    return doc_.Save(recordPath_, error);
}

}  // namespace cofferkit
