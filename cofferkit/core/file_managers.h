// Key managers over directories of key files (directory scheme), including
// the device-selected attestation boxes of the customer provider.
#ifndef COFFERKIT_FILE_MANAGERS_H
#define COFFERKIT_FILE_MANAGERS_H

#include <cstdint>
#include <string>
#include <vector>

#include "manager_base.h"
#include "records.h"

namespace cofferkit {

// Reads exactly len bytes at off; false on a short read (a source truncated
// under a running manager) or an error.
bool ReadExactly(int fd, int64_t off, std::size_t len, std::string* out);

// Messages and places that tell the directory managers apart.
struct KeyDirOptions {
    std::string kind;
    std::string suffix;        // "" takes every regular file, else the name must end with it
    std::string recordPath;    // fixed record path, or
    std::string recordInDir;   // a record of this name inside the directory, or (both empty)
                               // "<directory>.ini" beside the directory
    const char* createFailed;  // shown when the record cannot be created
    const char* noKeysInRecord;  // shown (with -4) when an existing record has no key left; may be null
    const char* noKeysInDir;     // shown when the directory holds no key file
};

class KeyDirManager : public KeyManagerBase {
public:
    explicit KeyDirManager(KeyDirOptions opts) : KeyManagerBase(opts.kind), opts_(std::move(opts)) {}

protected:
    int OnInit(const std::string& path) override;
    long long Count() override;
    int KeySize(int* size) override;
    void Checkpoint() override;
    int Take(const KeyRecord& request, TakenKey* out) override;
    void Rollback() override;
    void GiveBack(const KeyRecord& handle, const std::string& token) override;
    int Save(std::string* error) override;

    // The key files of the directory, sorted; false when it cannot be read.
    bool ListKeyFiles(std::vector<std::string>* names);
    // -4 after a box when the record cannot hold one of the names.
    int CheckNames(const std::vector<std::string>& names);
    // Hands out entry i (a free one) or the returned entry at position r.
    int TakeEntry(std::size_t i, TakenKey* out);
    int TakeReturned(std::size_t r, TakenKey* out);

    KeyDirOptions opts_;
    std::string dir_;  // with a trailing '/'
    std::string recordPath_;
    DirRecord record_;
    std::size_t freeCount_ = 0;
    std::size_t firstFree_ = 0;

private:
    // Undo of the last Take: a set mark or a removed returned name.
    struct Undo {
        std::size_t freeCount = 0, firstFree = 0;
        long long markIndex = -1;
        long long returnedAt = -1;
        std::string returnedName;
    } undo_;
};

// Customer attestation device-ID boxes: the key file is the one whose name
// begins with the device's serial ID.
class AttestIdManager : public KeyDirManager {
public:
    AttestIdManager();
    int NeedDeviceInfo(bool* need) override;
    int GetDeviceDependValue(int* type, char* valueName, int* nameLen) override;
    int SetKeyInfo(void** handle, const char* value, void* extra) override;
    int SetDeviceValue(intptr_t a, intptr_t b, intptr_t c, intptr_t d) override;

protected:
    int Take(const KeyRecord& request, TakenKey* out) override;
};

}  // namespace cofferkit

#endif
