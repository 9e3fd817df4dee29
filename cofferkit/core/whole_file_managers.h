// Key managers whose key is a whole file: one key for every device (binary
// or hex text), a file chosen by a value the flow supplies, and PlayReady
// key boxes made by an outside generator library.
#ifndef COFFERKIT_WHOLE_FILE_MANAGERS_H
#define COFFERKIT_WHOLE_FILE_MANAGERS_H

#include <string>
#include <vector>

#include "manager_base.h"
#include "records.h"

namespace cofferkit {

// Every device receives the same key; nothing is recorded.
class OnlyOneManager : public KeyManagerBase {
public:
    explicit OnlyOneManager(bool hex) : KeyManagerBase(hex ? "OnlyOneHexManager" : "OnlyOneManager"), hex_(hex) {}

protected:
    int OnInit(const std::string& path) override;
    long long Count() override { return 1; }
    int KeySize(int* size) override;
    void Checkpoint() override {}
    int Take(const KeyRecord& request, TakenKey* out) override;
    void Rollback() override {}
    void GiveBack(const KeyRecord&, const std::string&) override {}
    int Save(std::string*) override { return 0; }

private:
    const bool hex_;
    std::string key_;
};

// Decodes hex text: two characters per byte, any non-digit counts as 0.
std::string DecodeHexKey(const std::string& text);

// The key is the first 1024 bytes of the file named exactly by the value the
// calling device passed last with SetKeyInfo (its extra argument). Record
// "<directory>.ini": [Key] total, used; [KeyDir] <file> = 0 free / 1 used.
// A file is marked used at hand-out and never handed out again unless its
// burn is reported failed, which frees it.
class InputKeyManager : public KeyManagerBase {
public:
    InputKeyManager() : KeyManagerBase("InputKeyManager") {}
    int SetKeyInfo(void** handle, const char* value, void* extra) override;
    static constexpr int kKeySize = 1024;

protected:
    int OnInit(const std::string& path) override;
    long long Count() override;
    int KeySize(int* size) override;
    void Checkpoint() override { undoMark_ = -1; }
    int Take(const KeyRecord& request, TakenKey* out) override;
    void Rollback() override;
    void GiveBack(const KeyRecord& handle, const std::string& token) override;
    int Save(std::string* error) override;

private:
    std::string dir_, recordPath_;
    std::vector<std::pair<std::string, int>> marks_;
    long long total_ = 0, used_ = 0;
    long long undoMark_ = -1;
};

// PlayReady key boxes. The generator library (genDevCert / gendevcert25) is
// loaded by name; its entry takes no arguments and writes the key box into
// "<program directory>/license/". The classic manager generates a fresh box
// for every request; the 2.5 manager generates once at Init and hands out
// that box. The box is read where the generator writes it. The old box is
// removed before each generation, so a generator that writes nothing fails
// the request instead of handing out the previous device's box again.
class PlayReadyManager : public KeyManagerBase {
public:
    PlayReadyManager(bool v25, std::string outputDir)
        : KeyManagerBase(v25 ? "Playreadykeybox25Manager" : "PlayreadykeyboxManager"),
          v25_(v25),
          outputDir_(std::move(outputDir)) {}

protected:
    int OnInit(const std::string& path) override;
    void OnClose() override;
    long long Count() override { return 1; }
    int KeySize(int* size) override;
    void Checkpoint() override {}
    int Take(const KeyRecord& request, TakenKey* out) override;
    void Rollback() override {}
    void GiveBack(const KeyRecord&, const std::string&) override {}
    int Save(std::string*) override { return 0; }

private:
    using Generator = void (*)();
    Generator Resolve();
    const bool v25_;
    const std::string outputDir_;
    void* lib_ = nullptr;
    long long keySize_ = 0;
};

}  // namespace cofferkit

#endif
