// Key managers over files of key records prepared by the key supplier:
// fixed-length and encrypted fixed-length files, HDCP 2 files,
// length-prefixed records and the two text-line sources. All keep their source open and read one key per
// hand-out at its position; a returned key is read again from its position.
#ifndef COFFERKIT_RECORD_MANAGERS_H
#define COFFERKIT_RECORD_MANAGERS_H

#include <cstdint>
#include <string>
#include <vector>

#include "durable.h"
#include "manager_base.h"
#include "records.h"

namespace cofferkit {

// JAMCRC of len bytes of an open file from off, read in chunks of 16384
// bytes. False (after a line on the error stream) when the range exceeds the
// file or a read fails.
bool FileJamCrc(int fd, uint64_t off, uint64_t len, uint64_t fileSize, uint32_t* crc);

// Shared shape of the managers whose keys sit at computable positions of one
// file and whose record is the general scheme.
struct PositionalState {
    int64_t current = 0;
    std::vector<int64_t> returned;
};

class PositionalManager : public SnapshotManager<PositionalState> {
public:
    using SnapshotManager::SnapshotManager;

protected:
    void OnClose() override;
    long long Count() override;
    int Take(const KeyRecord& request, TakenKey* out) override;
    void GiveBack(const KeyRecord& handle, const std::string& token) override;
    int Save(std::string* error) override;

    // Reads key pos; false when it cannot be read whole.
    virtual bool ReadKey(int64_t pos, std::string* key) = 0;
    // Opens the record and takes its position; count_ must be set.
    int OpenRecord(const std::string& recordPath);

    int fd_ = -1;
    int64_t count_ = 0;
    std::string source_;
    GeneralRecord record_;
};

// A header of headSize bytes, then keys of keyLength bytes.
class FixLengthBinManager : public PositionalManager {
public:
    FixLengthBinManager(int keyLength, int headSize)
        : PositionalManager("FixLengthBinManager"), keyLength_(keyLength), headSize_(headSize) {}

protected:
    int OnInit(const std::string& path) override;
    int KeySize(int* size) override;
    bool ReadKey(int64_t pos, std::string* key) override;

private:
    const int keyLength_, headSize_;
};

class EncryptFixLengthManager : public PositionalManager {
public:
    EncryptFixLengthManager() : PositionalManager("EncryptFixLengthManager") {}

protected:
    int OnInit(const std::string& path) override;
    int KeySize(int* size) override;
    bool ReadKey(int64_t pos, std::string* key) override;

private:
    std::string head_;
    uint32_t bodyLength_ = 0;
};

class Hdcp2Manager : public PositionalManager {
public:
    Hdcp2Manager() : PositionalManager("Hdcp2Manager") {}
    static constexpr int kHeadSize = 40;
    static constexpr int kKeySize = 902;

protected:
    int OnInit(const std::string& path) override;
    int KeySize(int* size) override;
    bool ReadKey(int64_t pos, std::string* key) override;

private:
    std::string head_;
};

// A 32-bit count, then records of a 16-bit length and that many bytes.
class SslManager : public PositionalManager {
public:
    SslManager() : PositionalManager("SSLManager") {}

protected:
    int OnInit(const std::string& path) override;
    int KeySize(int* size) override;
    bool ReadKey(int64_t pos, std::string* key) override;

private:
    // Offset of record i, walking the lengths as far as needed; -1 when the
    // file ends before it.
    int64_t Offset(int64_t i);
    std::vector<int64_t> offsets_;
};

// One key per line. ACS lines hold 16 key characters; NFAND lines all have
// the length of the first one. Record "<source>.ini": [ACS] (or [NFAND])
// total and current, for NFAND [Size] size, and [fragment] fragment.
// Returned ACS keys are saved as "<position>:<key> " pairs: the key text
// shows that the line read again at that position is still the same key.
struct TextLineReturned {
    int64_t pos;
    std::string key;
};
struct TextLineState {
    int64_t current = 0;
    std::vector<TextLineReturned> returned;
};

class TextLineManager : public SnapshotManager<TextLineState> {
public:
    enum class Format { Acs, Nfand };
    explicit TextLineManager(Format kind)
        : SnapshotManager(kind == Format::Acs ? "ACSManager" : "NFANDManager"), kind_(kind) {}

protected:
    int OnInit(const std::string& path) override;
    void OnClose() override;
    long long Count() override;
    int KeySize(int* size) override;
    int Take(const KeyRecord& request, TakenKey* out) override;
    void GiveBack(const KeyRecord& handle, const std::string& token) override;
    int Save(std::string* error) override;

private:
    bool ReadLine(int64_t pos, std::string* key);
    using Returned = TextLineReturned;
    const Format kind_;
    int fd_ = -1;
    int64_t total_ = 0, lineLength_ = 0, keyLength_ = 0;
    std::string recordPath_;
    IniDoc doc_;
};

}  // namespace cofferkit

#endif
