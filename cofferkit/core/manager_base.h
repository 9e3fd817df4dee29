// The machinery every key manager of both keys providers shares: the lock,
// the handle rules and the order in which a hand-out is made durable.
//
// A hand-out (GetKeyValue) runs entirely under the manager's lock:
//   1. Checkpoint() remembers the in-memory state;
//   2. Take() picks the key (last returned first, else the next new one) and
//      advances the in-memory state;
//   3. Save() writes the whole usage record atomically and flushes it;
//   4. only then are the bytes copied to the caller and a handle issued.
// When any step fails, Rollback() restores the state of step 1 and the call
// fails with -1: a key either is recorded as used on disk before anybody sees
// it, or it was never handed out. A crash at any point can lose a key (taken
// and saved but never reported), never hand one out twice.
//
// UpdateState and UnInit save under the same lock, so saves of one manager
// never interleave.
//
// Handles: each hand-out allocates its own KeyRecord, so any number of devices
// may hold handles of one manager at once. The handle is released by the
// UpdateState call that reports it (and *handle is set to NULL); a handle that
// was never reported is released by UnInit or by a later Init of the same
// manager (its key then counts as used). A handle the manager does not know -
// already reported, released, or never issued - is refused with -1 and
// changes nothing, so a double report can never return a key twice. No
// handle address is ever issued twice in a process (see manager_base.cpp), so
// a stale handle can never stand for another device's live one.
//
// Key sources and usage records: a manager claims each of them in OnInit
// (ClaimSource, ClaimRecord) and holds them until it is closed; a file held
// by another open manager, of this process or of another station process,
// is refused with -4, so two managers never count into one file nor serve
// one key twice, and no record is ever written over a key source.
//
// Shared records: when Key_Init configured a shared database, the manager
// keeps its usage records there (pg_store.h) instead of in files. Every
// hand-out, report and final save is then one transaction: the manager's
// rows are locked, its state is loaded again from them when another station
// moved them (OnInit over the rows: the managers' own rules, never a second
// copy of them), the step runs, the rows and the hand-out log are written
// and committed, and only then does a key leave. A transaction that fails
// leaves the state as before and hands nothing out.
//
// The request's length field carries the capacity of the caller's buffer
// (0: unknown); a key longer than the capacity is not handed out.
#ifndef COFFERKIT_MANAGER_BASE_H
#define COFFERKIT_MANAGER_BASE_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "tsr/key_provider.h"

namespace cofferkit {

class PgRecordStore;
struct JournalEvent;

struct TakenKey {
    std::string bytes;
    int32_t index = 0;
    std::string token;  // what the manager needs to take the key back (a file name)
};

class KeyManagerBase : public CKeyManager {
public:
    explicit KeyManagerBase(std::string kind);
    // Only for managers never handed to a caller (their Init failed).
    virtual ~KeyManagerBase();
    KeyManagerBase(const KeyManagerBase&) = delete;
    KeyManagerBase& operator=(const KeyManagerBase&) = delete;

    int Init(const char* path) final;
    int UnInit() final;
    long long GetKeyCount() final;
    int GetKeySize(int* size) final;
    int GetKeyValue(KeyRecord** handle, KeyRecord* request) final;
    int UpdateState(KeyRecord** handle, bool success) final;
    int NeedDeviceInfo(bool* need) override;
    int GetDeviceDependValue(int* type, char* valueName, int* nameLen) override;
    int SetKeyInfo(void** handle, const char* value, void* extra) override;
    int SetDeviceValue(intptr_t a, intptr_t b, intptr_t c, intptr_t d) override;

    // The key name the operator knows this manager by (in boxes and the
    // journal); set before Init.
    void SetKeyName(const std::string& name);
    const std::string& KeyName() const { return keyName_; }
    // Put before the key name in shared records and their hand-out log, so
    // that the customer keys provider's keys never meet standard keys of the
    // same name in one database; set before Init.
    void SetSharedNamePrefix(const std::string& prefix);

    // Handles issued and not yet released (for tests and diagnostics).
    std::size_t OutstandingHandles();

protected:
    // All of these are called with the lock held.
    // Loads the source and the record; resets every member first.
    virtual int OnInit(const std::string& path) = 0;
    virtual void OnClose() {}
    virtual long long Count() = 0;
    virtual int KeySize(int* size) = 0;
    virtual void Checkpoint() = 0;
    // Fills *out and advances the in-memory state; on failure (-1, or another
    // negative code) the state must be as before the call. out->index is
    // copied to the request also on failure.
    virtual int Take(const KeyRecord& request, TakenKey* out) = 0;
    virtual void Rollback() = 0;
    // Puts the handle's key on the returned list; token as given by Take.
    virtual void GiveBack(const KeyRecord& handle, const std::string& token) = 0;
    // Writes the usage record durably from the in-memory state.
    virtual int Save(std::string* error) = 0;

    // Keys that are text (MAC addresses, serial IDs): the journal shows them
    // as they are, other keys by their SHA-256.
    virtual bool TextKeys() const { return false; }
    // Remembers the device value the calling thread gave, for the journal;
    // every SetKeyInfo / SetDeviceValue calls it.
    void NoteDevice(const char* value);

    // The device value set by the calling thread (SetKeyInfo / SetDeviceValue).
    // Each device burns on its own thread, so a value set by one device never
    // selects the key of another one that burns at the same time.
    void SetThreadValue(const std::string& value);
    // Claims a file or directory for this manager (see record_registry.h);
    // shows a box and returns -4 when another open manager or station holds
    // it, or when it is already this manager's record or source.
    int ClaimSource(const std::string& path, bool directory = false);
    // A source every device gets the same key from: other readers may share it.
    int ClaimSharedSource(const std::string& path);
    int ClaimRecord(const std::string& path);
    // A file that is both the keys and their record (the counter sources).
    int ClaimSourceRecord(const std::string& path);
    std::string ThreadValue() const;
    // True while OnInit loads shared records again that another station
    // moved: a pool used up meanwhile is no reason to refuse, as it is at
    // the start of the keys.
    bool Reloading() const { return reloading_; }

    const std::string& Kind() const { return kind_; }
    std::mutex mu_;

private:
    void ReleaseAllHandles();
    void Close();

    int Claim(const std::string& path, int flags);
    // Opens the shared store's transaction, locks the manager's rows and
    // loads the state again when another station moved them: 0, or -1
    // (nothing open) after a debug line.
    int BeginShared(const char* what);
    JournalEvent MakeEvent(const char* event, const std::string& bytes, int32_t index);
    // Appends one event of this key to the journal; 0, 1 without a journal,
    // -1 when it cannot be written.
    int Journal(const char* event, const std::string& bytes, int32_t index);

    std::string kind_;
    std::string keyName_;
    std::string sharedPrefix_;
    bool reloading_ = false;
    std::string initPath_;  // as given to Init, to load the state again
    std::unique_ptr<PgRecordStore> shared_;
    std::unordered_map<KeyRecord*, long long> logIds_;  // handle -> its hand-out log row
    bool open_ = false;
    void Release(KeyRecord* h);
    std::unordered_map<KeyRecord*, std::string> handles_;  // handle -> token
    std::map<std::thread::id, std::string> threadValues_;
    std::mutex deviceLock_;
    std::map<std::thread::id, std::string> devices_;
};

// A manager whose whole changing state is one copyable value: a checkpoint
// copies it and a rollback puts the copy back, so a manager that keeps
// everything a hand-out changes in st_ cannot forget a field in either.
template <class S>
class SnapshotManager : public KeyManagerBase {
public:
    using KeyManagerBase::KeyManagerBase;

protected:
    using State = S;

    void Checkpoint() final { saved_ = st_; }
    void Rollback() final { st_ = saved_; }

    State st_;

private:
    State saved_;
};

// The box for a record that someone else changed while the manager ran.
void ShowChangedOutside(const std::string& path);

// Copies at most cap-1 characters and a terminator; returns the length copied.
int CopyName(char* dst, const char* src, int cap);

}  // namespace cofferkit

#endif
