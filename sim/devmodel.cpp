/*
 * Implements the device side of the burn protocol as a state machine driven by control and bulk
 * transfers, plus the streaming additive checksum it uses. A control OUT request goes through
 * handleOut, which either acts at once (erase, reset, end of write) or arms a pending bulk phase;
 * bulkOut and bulkIn then move exactly the announced bytes and feed running_, and finishChunk,
 * finishKey or the last bulkIn record the outcome. Each result lands in
 * statusCode_/statusSum_/statusCount_, which the host reads with GET_STATUS. A partition upload
 * needs WRITE_BEGIN, then for each chunk a WRITE_CHUNK followed by its bulk OUT bytes, then
 * WRITE_END; every new command first abandons any unfinished bulk phase.
 */
#include "devmodel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include "tsr_addsum.h"
#include "tsr_devproto.h"
#include "tsr_simwire.h"

namespace tsr::sim {

// First completes a word left unfinished by an earlier call, then sums whole words, then parks up
// to 3 leftover bytes in tail_. Example: feeding 01 02 03 leaves tail_ 0x030201 with tailBytes_ 3;
// feeding 04 next completes 0x04030201 and adds it to sum_, as feeding all four at once would.
void AddSum::feed(const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (len && tailBytes_) {
        tail_ |= uint32_t(*p++) << (8 * tailBytes_);
        --len;
        if (++tailBytes_ == 4) {
            sum_ += tail_;
            tail_ = 0;
            tailBytes_ = 0;
        }
    }
    // Here either len is 0 or tailBytes_ is 0, so the remaining bytes start on a word boundary of
    // the stream.
    size_t words = len / 4;
    sum_ += tsr_sum_words(p, words);
    p += words * 4;
    len -= words * 4;
    // At most 3 bytes remain; value() adds tail_ without waiting for the word to fill, which gives
    // the trailing-bytes rule.
    for (size_t i = 0; i < len; ++i)
        tail_ |= uint32_t(p[i]) << (8 * tailBytes_++);
}

uint32_t addSum(const void* data, size_t len) {
    AddSum s;
    s.feed(data, len);
    return s.value();
}

namespace {

// A field with no NUL within TSR_DP_NAME_MAX bytes gives n equal to the maximum and is rejected.
// The character set excludes '/', and with "." and ".." refused, partPath and keyPath always name
// an entry directly inside part/ or key/.
bool validName(const char* raw, std::string* out) {
    size_t n = strnlen(raw, TSR_DP_NAME_MAX);
    if (n == 0 || n == TSR_DP_NAME_MAX)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char c = raw[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    out->assign(raw, n);
    return *out != "." && *out != "..";
}

// Positional writes leave the descriptor's file offset untouched; short writes resume at the
// advanced offset and EINTR retries the same piece.
bool writeAll(int fd, const void* data, size_t len, off_t offset) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (len) {
        ssize_t n = pwrite(fd, p, len, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        len -= size_t(n);
        offset += n;
    }
    return true;
}

// Creates each prefix ending before a '/' and then the whole path, ignoring mkdir errors such as
// an existing directory. Example: "s/part" gives mkdir("s") then mkdir("s/part"); a leading '/'
// yields an empty prefix, which is skipped.
void makeDirs(const std::string& path) {
    std::string cur;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (!cur.empty())
                mkdir(cur.c_str(), 0755);
        }
        if (i < path.size())
            cur.push_back(path[i]);
    }
}

} // namespace

// With an empty storeDir nothing is created and nothing is ever written to disk.
DeviceModel::DeviceModel(ModelConfig config) : cfg_(std::move(config)) {
    if (!cfg_.storeDir.empty()) {
        makeDirs(cfg_.storeDir + "/part");
        makeDirs(cfg_.storeDir + "/key");
    }
}

// An unfinished upload is discarded: its .partial file is removed, never renamed into place.
DeviceModel::~DeviceModel() { endWriteSession(false); }

std::string DeviceModel::partPath(const std::string& name) const { return cfg_.storeDir + "/part/" + name; }
std::string DeviceModel::keyPath(const std::string& name) const { return cfg_.storeDir + "/key/" + name; }

void DeviceModel::setStatus(uint32_t code, uint32_t sum, uint64_t count) {
    statusCode_ = code;
    statusSum_ = sum;
    statusCount_ = count;
}

// The write session is left open, so an abandoned chunk leaves writeNext_ unchanged and the host
// can resend from the same offset.
void DeviceModel::abandonPending() {
    pending_ = Pending::None;
    keyBuf_.clear();
    readBuf_.clear();
}

// keep=true publishes the upload under its final name, where READ_BEGIN finds it. Without a store
// directory writeFd_ is already -1 and only writing_ is cleared.
void DeviceModel::endWriteSession(bool keep) {
    if (writeFd_ >= 0) {
        close(writeFd_);
        writeFd_ = -1;
        std::string tmp = partPath(writeName_) + ".partial";
        if (keep)
            rename(tmp.c_str(), partPath(writeName_).c_str());
        else
            unlink(tmp.c_str());
    }
    writing_ = false;
}

// Models a fresh enumeration: bootCount_ grows and is reported by IDENTIFY, and any leave request
// is dropped.
void DeviceModel::arrive(bool secondStage) {
    abandonPending();
    endWriteSession(false);
    stage_ = secondStage ? 2 : 1;
    ++bootCount_;
    setStatus(TSR_DP_OK, 0, 0);
    leave_ = 0;
}

// One-shot: RESET (leave_ 1) yields -1, SECOND_STAGE (leave_ 2) yields returnMs_.
bool DeviceModel::takeLeave(int* returnMs) {
    if (!leave_)
        return false;
    *returnMs = leave_ == 2 ? returnMs_ : -1;
    leave_ = 0;
    return true;
}

// Only IDENTIFY and GET_STATUS are served on IN, and a buffer shorter than their struct stalls;
// index is ignored.
int DeviceModel::control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                         uint8_t* data, uint16_t length, uint32_t* actual) {
    (void)index;
    *actual = 0;
    if (requestType == TSR_DP_RT_IN) {
        if (request == TSR_DP_IDENTIFY && length >= sizeof(TsrDpIdentify)) {
            TsrDpIdentify id{};
            std::memcpy(id.magic, "TSRD", 4);
            id.version = TSR_DP_VERSION;
            id.type = cfg_.type;
            id.stage = uint8_t(stage_);
            // A serial longer than the field is cut; a shorter one leaves the rest zero from the
            // value-initialised struct.
            std::memcpy(id.serial, cfg_.serial.data(), std::min(cfg_.serial.size(), sizeof id.serial));
            id.bootCount = bootCount_;
            id.maxChunk = TSR_DP_MAX_CHUNK;
            std::memcpy(data, &id, sizeof id);
            *actual = sizeof id;
            return 0;
        }
        if (request == TSR_DP_GET_STATUS && length >= sizeof(TsrDpStatus)) {
            TsrDpStatus st{};
            st.code = statusCode_;
            st.sum = statusSum_;
            st.count = statusCount_;
            // While a bulk phase is pending the last result is hidden: the host sees BUSY and the
            // bytes moved so far.
            if (pending_ != Pending::None) {
                st.code = TSR_DP_BUSY;
                st.count = pendDone_;
            }
            std::memcpy(data, &st, sizeof st);
            *actual = sizeof st;
            return 0;
        }
        return TSR_SIM_E_PIPE;
    }
    if (requestType != TSR_DP_RT_OUT)
        return TSR_SIM_E_PIPE;
    int r = handleOut(request, value, data, length);
    // On success the whole OUT payload counts as accepted.
    if (r == 0)
        *actual = length;
    return r;
}

// Malformed lengths stall without touching any state; well-formed but refused requests return 0
// and leave their error code in the status.
int DeviceModel::handleOut(uint8_t request, uint16_t value, const uint8_t* data, uint16_t length) {
    std::string name;
    switch (request) {
    case TSR_DP_ERASE: {
        // value 0 with a name erases one partition; value 1 with no payload erases all of them.
        if (!((value == 0 && length == sizeof(TsrDpName)) || (value == 1 && length == 0)))
            return TSR_SIM_E_PIPE;
        abandonPending();
        endWriteSession(false);
        if (value == 0) {
            TsrDpName n;
            std::memcpy(&n, data, sizeof n);
            if (!validName(n.name, &name)) {
                setStatus(TSR_DP_BAD_REQUEST, 0, 0);
                return 0;
            }
            if (!cfg_.storeDir.empty())
                unlink(partPath(name).c_str());
        } else if (!cfg_.storeDir.empty()) {
            std::string dir = cfg_.storeDir + "/part";
            if (DIR* d = opendir(dir.c_str())) {
                while (dirent* e = readdir(d)) {
                    // Entries starting with '.' are skipped, which covers "." and ".."; leftover
                    // name.partial files do not start with '.', so they go too.
                    if (e->d_name[0] != '.')
                        unlink((dir + "/" + e->d_name).c_str());
                }
                closedir(d);
            }
        }
        setStatus(TSR_DP_OK, 0, 0);
        return 0;
    }
    case TSR_DP_WRITE_BEGIN: {
        if (length != sizeof(TsrDpWriteBegin))
            return TSR_SIM_E_PIPE;
        TsrDpWriteBegin wb;
        std::memcpy(&wb, data, sizeof wb);
        abandonPending();
        endWriteSession(false);
        if (!validName(wb.name, &name)) {
            setStatus(TSR_DP_BAD_REQUEST, 0, 0);
            return 0;
        }
        if (!cfg_.storeDir.empty()) {
            // Bytes land in name.partial until WRITE_END, so an existing partition of that name
            // stays readable until the rename replaces it.
            std::string tmp = partPath(name) + ".partial";
            writeFd_ = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (writeFd_ < 0) {
                setStatus(TSR_DP_IO_ERROR, 0, 0);
                return 0;
            }
        }
        // Without a store directory the session is still tracked, so offsets, sizes and checksums
        // are checked while the bytes are dropped.
        writing_ = true;
        writeName_ = name;
        writeSize_ = wb.size;
        writeNext_ = 0;
        setStatus(TSR_DP_OK, 0, 0);
        return 0;
    }
    case TSR_DP_WRITE_CHUNK: {
        if (length != sizeof(TsrDpChunk))
            return TSR_SIM_E_PIPE;
        TsrDpChunk ch;
        std::memcpy(&ch, data, sizeof ch);
        abandonPending();
        if (!writing_) {
            setStatus(TSR_DP_BAD_STATE, 0, 0);
            return 0;
        }
        if (ch.length == 0 || ch.length > TSR_DP_MAX_CHUNK) {
            setStatus(TSR_DP_BAD_REQUEST, 0, writeNext_);
            return 0;
        }
        // Chunks must arrive strictly in order and fit the declared size; the subtraction cannot
        // wrap since writeNext_ never exceeds writeSize_. Example: size 10, next 8, length 4 gives
        // 4 > 2, so OUT_OF_RANGE with count 8.
        if (ch.offset != writeNext_ || ch.length > writeSize_ - writeNext_) {
            setStatus(TSR_DP_OUT_OF_RANGE, 0, writeNext_);
            return 0;
        }
        // bulkOut now expects exactly ch.length bytes; writeNext_ advances only when finishChunk
        // sees a matching checksum.
        pending_ = Pending::Chunk;
        pendOffset_ = ch.offset;
        pendLength_ = ch.length;
        pendSum_ = ch.sum;
        pendDone_ = 0;
        ioFailed_ = false;
        running_.reset();
        return 0;
    }
    case TSR_DP_WRITE_END: {
        if (length != 0)
            return TSR_SIM_E_PIPE;
        abandonPending();
        if (!writing_) {
            setStatus(TSR_DP_BAD_STATE, 0, 0);
            return 0;
        }
        // The session stays open after INCOMPLETE, so the host can send the missing chunks and end
        // again.
        if (writeNext_ != writeSize_) {
            setStatus(TSR_DP_INCOMPLETE, 0, writeNext_);
            return 0;
        }
        uint64_t n = writeNext_;
        endWriteSession(true);
        setStatus(TSR_DP_OK, 0, n);
        return 0;
    }
    case TSR_DP_WRITE_KEY: {
        if (length != sizeof(TsrDpKey))
            return TSR_SIM_E_PIPE;
        TsrDpKey k;
        std::memcpy(&k, data, sizeof k);
        abandonPending();
        // A key must arrive in a single bulk phase of at most TSR_DP_MAX_CHUNK bytes.
        if (!validName(k.name, &name) || k.length == 0 || k.length > TSR_DP_MAX_CHUNK) {
            setStatus(TSR_DP_BAD_REQUEST, 0, 0);
            return 0;
        }
        pending_ = Pending::Key;
        keyName_ = name;
        pendLength_ = k.length;
        pendSum_ = k.sum;
        pendDone_ = 0;
        keyBuf_.clear();
        keyBuf_.reserve(k.length);
        running_.reset();
        return 0;
    }
    case TSR_DP_READ_BEGIN: {
        if (length != sizeof(TsrDpRead))
            return TSR_SIM_E_PIPE;
        TsrDpRead rd;
        std::memcpy(&rd, data, sizeof rd);
        abandonPending();
        // kind 0 reads a partition, kind 1 a key; larger reads need several READ_BEGINs at
        // increasing offsets.
        if (!validName(rd.name, &name) || rd.kind > 1 || rd.length == 0 || rd.length > TSR_DP_MAX_CHUNK) {
            setStatus(TSR_DP_BAD_REQUEST, 0, 0);
            return 0;
        }
        std::vector<uint8_t> whole;
        bool found = false;
        // Keys are found only in keys_, which is filled by finishKey.
        if (rd.kind == 1 && keys_.count(name)) {
            whole = keys_[name];
            found = true;
        } else if (rd.kind == 0 && !cfg_.storeDir.empty()) {
            int fd = open(partPath(name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                found = true;
                struct stat st {};
                fstat(fd, &st);
                uint64_t size = uint64_t(st.st_size);
                // Written as a subtraction so offset plus length cannot overflow. Example: size
                // 100, offset 90, length 20 gives 20 > 10, so OUT_OF_RANGE with count 100.
                if (rd.offset > size || rd.length > size - rd.offset) {
                    close(fd);
                    setStatus(TSR_DP_OUT_OF_RANGE, 0, size);
                    return 0;
                }
                readBuf_.resize(rd.length);
                size_t got = 0;
                // End of file or an error stops the loop; a short result becomes IO_ERROR and
                // nothing is pending.
                while (got < rd.length) {
                    ssize_t n = pread(fd, readBuf_.data() + got, rd.length - got, off_t(rd.offset + got));
                    if (n <= 0)
                        break;
                    got += size_t(n);
                }
                close(fd);
                if (got != rd.length) {
                    readBuf_.clear();
                    setStatus(TSR_DP_IO_ERROR, 0, 0);
                    return 0;
                }
            }
        }
        if (!found) {
            setStatus(TSR_DP_NOT_FOUND, 0, 0);
            return 0;
        }
        if (rd.kind == 1) {
            if (rd.offset > whole.size() || rd.length > whole.size() - rd.offset) {
                setStatus(TSR_DP_OUT_OF_RANGE, 0, whole.size());
                return 0;
            }
            readBuf_.assign(whole.begin() + long(rd.offset), whole.begin() + long(rd.offset + rd.length));
        }
        pending_ = Pending::Read;
        pendLength_ = rd.length;
        pendDone_ = 0;
        running_.reset();
        return 0;
    }
    case TSR_DP_RESET:
    case TSR_DP_SECOND_STAGE:
        if (length != 0)
            return TSR_SIM_E_PIPE;
        abandonPending();
        endWriteSession(false);
        setStatus(TSR_DP_OK, 0, 0);
        leave_ = request == TSR_DP_RESET ? 1 : 2;
        // value 0 selects the default return delay.
        returnMs_ = value ? value : TSR_DP_DEFAULT_RETURN_MS;
        return 0;
    default:
        return TSR_SIM_E_PIPE;
    }
}

uint64_t DeviceModel::bulkOutExpected() const {
    // Only chunk and key phases consume bulk OUT; a pending read or nothing pending expects zero
    // bytes.
    if (pending_ == Pending::Chunk || pending_ == Pending::Key)
        return pendLength_ - pendDone_;
    return 0;
}

// Takes at most the bytes still expected and stalls on any excess, keeping what it took. Example:
// 100 expected, 150 offered: 100 accepted, the phase finishes, and TSR_SIM_E_PIPE is returned.
int DeviceModel::bulkOut(const uint8_t* data, size_t len, size_t* accepted) {
    uint64_t want = bulkOutExpected();
    size_t take = len < want ? len : size_t(want);
    *accepted = take;
    if (take) {
        running_.feed(data, take);
        if (pending_ == Pending::Chunk) {
            // After the first failed write later pieces are still consumed and summed but not
            // written, so the failure surfaces once, as IO_ERROR, when the chunk completes.
            if (writeFd_ >= 0 && !ioFailed_ && !writeAll(writeFd_, data, take, off_t(pendOffset_ + pendDone_)))
                ioFailed_ = true;
        } else {
            keyBuf_.insert(keyBuf_.end(), data, data + take);
        }
        pendDone_ += uint32_t(take);
        if (pendDone_ == pendLength_) {
            if (pending_ == Pending::Chunk)
                finishChunk();
            else
                finishKey();
        }
    }
    return take < len ? TSR_SIM_E_PIPE : 0;
}

void DeviceModel::finishChunk() {
    pending_ = Pending::None;
    uint32_t sum = running_.value();
    if (badSumArmed_) {
        badSumArmed_ = false;
        // The fault is one-shot and alters only the computed sum, so the next chunk or key reports
        // BAD_CHECKSUM.
        sum ^= 0x5A5A5A5Au;
    }
    if (ioFailed_) {
        setStatus(TSR_DP_IO_ERROR, sum, writeNext_);
    } else if (sum != pendSum_) {
        setStatus(TSR_DP_BAD_CHECKSUM, sum, writeNext_);
    } else {
        writeNext_ += pendLength_;
        setStatus(TSR_DP_OK, sum, writeNext_);
    }
}

void DeviceModel::finishKey() {
    pending_ = Pending::None;
    uint32_t sum = running_.value();
    if (badSumArmed_) {
        badSumArmed_ = false;
        sum ^= 0x5A5A5A5Au;
    }
    if (sum != pendSum_) {
        setStatus(TSR_DP_BAD_CHECKSUM, sum, pendLength_);
        keyBuf_.clear();
        return;
    }
    if (!cfg_.storeDir.empty()) {
        // The key goes to a .partial file and is renamed over the old one, so the key file is
        // replaced whole or left unchanged.
        std::string tmp = keyPath(keyName_) + ".partial";
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = fd >= 0 && writeAll(fd, keyBuf_.data(), keyBuf_.size(), 0);
        if (fd >= 0)
            close(fd);
        if (!ok || rename(tmp.c_str(), keyPath(keyName_).c_str()) != 0) {
            unlink(tmp.c_str());
            setStatus(TSR_DP_IO_ERROR, sum, pendLength_);
            keyBuf_.clear();
            return;
        }
    }
    // keys_ is updated only after the disk copy succeeded, or at once when no store directory is
    // set.
    keys_[keyName_] = std::move(keyBuf_);
    keyBuf_.clear();
    setStatus(TSR_DP_OK, sum, pendLength_);
}

// Hands out the next slice of readBuf_ and sums exactly the bytes sent; the final status carries
// that sum and the length so the host can check what it received.
int DeviceModel::bulkIn(uint8_t* data, size_t len, size_t* actual) {
    *actual = 0;
    if (pending_ != Pending::Read)
        return TSR_SIM_E_PIPE;
    size_t left = pendLength_ - pendDone_;
    size_t n = len < left ? len : left;
    std::memcpy(data, readBuf_.data() + pendDone_, n);
    running_.feed(data, n);
    pendDone_ += uint32_t(n);
    *actual = n;
    if (pendDone_ == pendLength_) {
        pending_ = Pending::None;
        readBuf_.clear();
        setStatus(TSR_DP_OK, running_.value(), pendLength_);
    }
    return 0;
}

} // namespace tsr::sim
