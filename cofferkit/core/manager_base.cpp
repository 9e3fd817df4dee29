/*
 * Carries the public key calls of every manager under mu_ and drives the subclass hooks OnInit,
 * Checkpoint, Take, Rollback, GiveBack, Save and Count. Each key handed out is a KeyRecord in a
 * never-reused arena slot, tracked in handles_ with its token, and in logIds_ with its shared log
 * row. GetKeyValue takes a key, saves the record and writes the "taken" journal line before it
 * copies the key out; UpdateState records "burned" or "returned". With shared records enabled,
 * each step runs inside a PgRecordStore transaction that locks all rows and reruns OnInit when
 * another station changed them.
 */
#include "manager_base.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <openssl/sha.h>

#include "durable.h"
#include "journal.h"
#include "key_log.h"
#include "pg_store.h"
#include "record_store.h"
#include "record_registry.h"

namespace cofferkit {

namespace {

// Handles live in slots of address space reserved for them alone and taken in
// order, never reused: a released handle's address is never issued again,
// so a stale handle reported late (or twice) is unknown to every manager and
// refused. Freed slots cost no memory once their whole page is released: the
// page is given back to the system while its addresses stay reserved.
struct HandleSlot {
    // Zeroed by Give once the handle is released.
    KeyRecord record;
    // Counts up from 1 across all regions.
    uint64_t serial;  // the slot's number, for diagnostics
};

// A bump allocator over reserved regions. Take only ever moves forward, and Give only clears slots
// and counts them per page.
class HandleArena {
public:
    // A new region is mapped when there is none yet or the current one is full. The index i is
    // never handed out again, even after Give. mmap failure throws std::bad_alloc to the caller.
    KeyRecord* Take() {
        std::lock_guard<std::mutex> g(lock_);
        if (!base_ || next_ == slotsPerRegion_) NewRegion();
        const std::size_t i = next_++;
        HandleSlot* s = reinterpret_cast<HandleSlot*>(base_) + i;
        s->serial = serial_++;
        return &s->record;
    }

    // The region holding h is found by its address range; an address in no region is ignored. The
    // slot is zeroed, and the page's release count goes up by one. Once the count reaches
    // slotsPerPage_, the page's memory is handed back with MADV_DONTNEED, while its addresses stay
    // mapped and unused.
    void Give(KeyRecord* h) {
        std::lock_guard<std::mutex> g(lock_);
        const uintptr_t at = reinterpret_cast<uintptr_t>(h);
        for (Region& r : regions_) {
            const uintptr_t b = reinterpret_cast<uintptr_t>(r.base);
            if (at < b || at >= b + kRegionBytes) continue;
            std::memset(h, 0, sizeof(HandleSlot));
            const std::size_t page = (at - b) / pageBytes_;
            if (++r.released[page] == slotsPerPage_)
                ::madvise(r.base + page * pageBytes_, pageBytes_, MADV_DONTNEED);
            return;
        }
    }

private:
    // 64 MiB of address space per region.
    static constexpr std::size_t kRegionBytes = std::size_t(64) << 20;
    struct Region {
        char* base;
        std::vector<uint16_t> released;  // per page
    };

    // The page size and slot counts are worked out once, with 4096 when sysconf fails.
    // MAP_NORESERVE lets the 64 MiB be reserved without committing memory for it. Earlier regions
    // stay in regions_, so Give still finds handles issued from them.
    void NewRegion() {
        if (pageBytes_ == 0) {
            long p = ::sysconf(_SC_PAGESIZE);
            pageBytes_ = p > 0 ? static_cast<std::size_t>(p) : 4096;
            slotsPerPage_ = pageBytes_ / sizeof(HandleSlot);
            slotsPerRegion_ = kRegionBytes / pageBytes_ * slotsPerPage_;
        }
        void* m = ::mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                         -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        Region r{static_cast<char*>(m), std::vector<uint16_t>(kRegionBytes / pageBytes_, 0)};
        regions_.push_back(std::move(r));
        base_ = static_cast<char*>(m);
        next_ = 0;
    }

    std::mutex lock_;
    std::vector<Region> regions_;  // never unmapped
    char* base_ = nullptr;
    std::size_t next_ = 0, pageBytes_ = 0, slotsPerPage_ = 0, slotsPerRegion_ = 0;
    uint64_t serial_ = 1;
};

HandleArena& Arena() {
    static HandleArena* a = new HandleArena;  // handles may outlive static destruction
    return *a;
}

// Copies the key bytes and a terminating NUL into a buffer that the handle owns. The buffer is
// allocated first and freed again if the arena throws, so nothing leaks.
KeyRecord* NewHandle(const TakenKey& key) {
    char* data = new char[key.bytes.size() + 1];
    KeyRecord* h = nullptr;
    try {
        h = Arena().Take();
    } catch (...) {
        delete[] data;
        throw;
    }
    std::memcpy(data, key.bytes.data(), key.bytes.size());
    data[key.bytes.size()] = '\0';
    h->index = key.index;
    h->data = data;
    h->length = static_cast<int32_t>(key.bytes.size());
    return h;
}

// The key buffer is freed before the slot is zeroed, because Give wipes the pointer to it.
void FreeHandle(KeyRecord* h) {
    delete[] static_cast<char*>(h->data);
    Arena().Give(h);
}

// Resolves symbolic links and relative parts, so two spellings of one file claim the same lock. A
// file not created yet gets its directory's real path plus its own name. When even the directory
// cannot be resolved, the path comes back unchanged.
std::string RealRecordPath(const std::string& path) {
    if (char* r = ::realpath(path.c_str(), nullptr)) {
        std::string out(r);
        std::free(r);
        return out;
    }
    // Not there yet: the directory's real path and the name.
    const std::string dir = DirOf(path);
    if (char* r = ::realpath(dir.empty() ? "." : dir.c_str(), nullptr)) {
        std::string out(r);
        std::free(r);
        return out + "/" + path.substr(dir.size());
    }
    return path;
}

}  // namespace

KeyManagerBase::KeyManagerBase(std::string kind) : kind_(std::move(kind)) {}

// Frees the handles still out and releases every claim this manager holds.
KeyManagerBase::~KeyManagerBase() {
    ReleaseAllHandles();
    CofferkitReleaseRecords(this);
}

void KeyManagerBase::Release(KeyRecord* h) { FreeHandle(h); }

// The handles stay issued here; Init and UnInit release them separately.
void KeyManagerBase::Close() {
    OnClose();
    CofferkitReleaseRecords(this);
    open_ = false;
}

void KeyManagerBase::SetKeyName(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    keyName_ = name;
}

void KeyManagerBase::SetSharedNamePrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> g(mu_);
    sharedPrefix_ = prefix;
}

// The lock goes by real path, and the owner is named by the key name or, failing that, the kind.
// For shared records, the record is registered with the store under prefix + owner + "/" + file
// name, built from the path as given. other receives the current holder's name. A fresh claim on a
// record drops its guard, so the next save starts from what is on disk.
int KeyManagerBase::Claim(const std::string& path, int flags) {
    const std::string real = RealRecordPath(path);
    const std::string me = keyName_.empty() ? kind_ : keyName_;
    if (shared_ && (flags & kClaimRecord)) {
        std::size_t slash = path.rfind('/');
        shared_->Register(path, sharedPrefix_ + me + "/" + (slash == std::string::npos ? path : path.substr(slash + 1)));
    }
    char other[256] = {};
    const int claimed = CofferkitClaim(real.c_str(), flags, this, me.c_str(), other, sizeof(other));
    // Stations sharing records may also share the key files (a network
    // share): the database, not the lock file, keeps them apart.
    if (claimed == kClaimHeldElsewhere && shared_) return 0;
    switch (claimed) {
        case kClaimed:
            if (flags & kClaimRecord) ForgetGuard(path);
            return 0;
        case kClaimHeldHere:
            if (me == other)
                KeyBox("Key %s uses %s as key source and usage record!", me.c_str(), real.c_str());
            else
                KeyBox("Key %s and key %s both use %s!", other, me.c_str(), real.c_str());
            return -4;
        case kClaimHeldElsewhere:
            KeyBox("Another station holds %s!", real.c_str());
            return -4;
        default:
            KeyBox("Create %s failed!", (DirOf(real) + COFFERKIT_LOCK_FILE).c_str());
            return -4;
    }
}

// Trailing slashes are stripped, but a lone "/" is kept; "/keys//" becomes "/keys".
int KeyManagerBase::ClaimSource(const std::string& path, bool directory) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return Claim(p, kClaimSource | (directory ? kClaimDirectory : 0));
}

int KeyManagerBase::ClaimSharedSource(const std::string& path) { return Claim(path, kClaimSource | kClaimShared); }

int KeyManagerBase::ClaimRecord(const std::string& path) { return Claim(path, kClaimRecord); }

int KeyManagerBase::ClaimSourceRecord(const std::string& path) { return Claim(path, kClaimSource | kClaimRecord); }

// Re-initialising an open manager closes the old record first (saving it unless shared) and frees
// all its handles, so reports on those handles later fail as unknown. The shared-records setting
// is read on every Init. OnInit runs inside one transaction that is committed only on success and
// aborted otherwise, and any failure closes the manager, releasing its claims.
int KeyManagerBase::Init(const char* path) {
    try {
        std::lock_guard<std::mutex> g(mu_);
        if (open_) {
            // A shared manager given a new source: the old record is closed
            // as by UnInit first.
            std::string error;
            if (!shared_ && Save(&error) != 0) KeyErr("%s save failed: %s\n", kind_.c_str(), error.c_str());
            Close();
        }
        ReleaseAllHandles();
        threadValues_.clear();
        initPath_ = path ? path : "";
        shared_.reset();
        const SharedRecordsConfig cfg = SharedRecordsConfigNow();
        if (cfg.enabled) {
            shared_.reset(new PgRecordStore(cfg));
            std::string error;
            if (shared_->Begin(&error) != 0) {
                KeyErr("%s Init: %s\n", kind_.c_str(), error.c_str());
                shared_.reset();
                return -1;
            }
        }
        int rc;
        {
            RecordStoreScope scope(shared_.get());
            rc = OnInit(initPath_);
        }
        if (shared_) {
            std::string error;
            if (rc == 0 && shared_->Commit(&error) != 0) {
                KeyErr("%s Init: records not committed: %s\n", kind_.c_str(), error.c_str());
                rc = -1;
            }
            if (rc != 0) shared_->Abort();
        }
        open_ = rc == 0;
        if (!open_) Close();
        return rc;
    } catch (...) {
        if (!open_) CofferkitReleaseRecords(this);
        KeyErr("%s Init failed: out of memory\n", kind_.c_str());
        return -1;
    }
}

// Returns 0 and does nothing when not open. The record is closed and every outstanding handle
// freed even when the final save fails; only the result shows -1.
int KeyManagerBase::UnInit() {
    try {
        std::lock_guard<std::mutex> g(mu_);
        if (!open_) return 0;
        std::string error;
        // Shared records were committed at every step: nothing is left to save.
        int rc = shared_ ? 0 : Save(&error);
        if (rc != 0) KeyErr("%s final save failed: %s\n", kind_.c_str(), error.c_str());
        Close();
        ReleaseAllHandles();
        return rc == 0 ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

// With shared records, BeginShared reloads the state if the rows changed, and the transaction is
// then aborted because nothing is written. A negative Count is reported as 0.
long long KeyManagerBase::GetKeyCount() {
    try {
        std::lock_guard<std::mutex> g(mu_);
        if (!open_) return 0;
        // Another station may have taken keys since: count from the rows.
        if (shared_ && BeginShared("GetKeyCount") == 0) shared_->Abort();
        if (!open_) return 0;
        long long n = Count();
        return n < 0 ? 0 : n;
    } catch (...) {
        return 0;
    }
}

int KeyManagerBase::GetKeySize(int* size) {
    if (!size) return -1;
    try {
        std::lock_guard<std::mutex> g(mu_);
        if (!open_) return -1;
        return KeySize(size);
    } catch (...) {
        return -1;
    }
}

// On success the transaction stays open with every row locked, so the caller must Commit or Abort.
// When nothing changed, the state in memory is current. When something changed, claims are
// released and OnInit rebuilds the state, with reloading_ set while it runs.
int KeyManagerBase::BeginShared(const char* what) {
    std::string error;
    if (shared_->Begin(&error) != 0) {
        KeyErr("%s %s: %s\n", kind_.c_str(), what, error.c_str());
        return -1;
    }
    bool changed = false;
    if (shared_->LockAll(&changed, &error) != 0) {
        shared_->Abort();
        KeyErr("%s %s: %s\n", kind_.c_str(), what, error.c_str());
        return -1;
    }
    if (!changed) return 0;
    // Another station moved the records: the state is loaded again from the
    // locked rows by the manager's own OnInit. Handles issued before stay
    // valid: their tokens name keys, not places in the state.
    CofferkitReleaseRecords(this);
    int rc;
    {
        RecordStoreScope scope(shared_.get());
        reloading_ = true;
        rc = OnInit(initPath_);
        reloading_ = false;
    }
    if (rc != 0) {
        shared_->Abort();
        shared_->ForgetSeen();
        KeyErr("%s %s: shared records could not be loaded again\n", kind_.c_str(), what);
        return -1;
    }
    shared_->MarkSeen();
    return 0;
}

// request->data must be non-null and request->length at least 0; a length of 0 skips the fit
// check. The steps are Take, fit check, new handle, record save, then (shared) LogTaken and
// Commit, then the journal, and only then the copy out. Every failure before the commit undoes the
// Take with Rollback.
int KeyManagerBase::GetKeyValue(KeyRecord** handle, KeyRecord* request) {
    if (!handle || !request || !request->data || request->length < 0) return -1;
    try {
        std::lock_guard<std::mutex> g(mu_);
        if (!open_) return -1;
        if (shared_ && BeginShared("GetKeyValue") != 0) return -1;
        RecordStoreScope scope(shared_.get());
        // Ends a failed shared transaction; the state is as at Checkpoint.
        auto abort = [&] {
            if (shared_) shared_->Abort();
        };
        Checkpoint();
        TakenKey key;
        int rc = Take(*request, &key);
        // request->index still receives what Take set, for example -1 from AttestIdManager. A
        // positive code is turned into -1.
        if (rc != 0) {
            abort();
            request->index = key.index;
            return rc < 0 ? rc : -1;
        }
        // For example, a 32-byte key with a 16-byte buffer is rolled back and refused.
        if (request->length > 0 && key.bytes.size() > static_cast<std::size_t>(request->length)) {
            Rollback();
            abort();
            KeyErr("%s key of %zu bytes does not fit a buffer of %d\n", kind_.c_str(), key.bytes.size(),
                   request->length);
            return -1;
        }
        KeyRecord* h = nullptr;
        try {
            h = NewHandle(key);
            handles_.emplace(h, key.token);
        } catch (...) {
            if (h) FreeHandle(h);
            Rollback();
            abort();
            return -1;
        }
        std::string error;
        // On kChangedOutside, error holds the record path, which the box names.
        if (int src = Save(&error)) {
            handles_.erase(h);
            FreeHandle(h);
            Rollback();
            abort();
            if (src == kChangedOutside) ShowChangedOutside(error);
            KeyErr("%s usage record not written, key not handed out: %s\n", kind_.c_str(), error.c_str());
            return -1;
        }
        // The key name in the shared log carries sharedPrefix_. The returned row id is kept in
        // logIds_, so UpdateState can attach the report to it.
        if (shared_) {
            JournalEvent taken = MakeEvent("taken", key.bytes, key.index);
            taken.key.insert(0, sharedPrefix_);
            const long long id = shared_->LogTaken(taken, &error);
            if (id < 0 || shared_->Commit(&error) != 0) {
                handles_.erase(h);
                FreeHandle(h);
                Rollback();
                abort();
                KeyErr("%s shared record not committed, key not handed out: %s\n", kind_.c_str(), error.c_str());
                return -1;
            }
            logIds_[h] = id;
            // Committed: the key is used in the database whatever follows. A
            // journal that cannot be written now loses the key, never doubles it.
            if (Journal("taken", key.bytes, key.index) < 0) {
                handles_.erase(h);
                logIds_.erase(h);
                FreeHandle(h);
                KeyErr("%s key journal not written, key not handed out (counted as used)\n", kind_.c_str());
                return -1;
            }
        } else if (Journal("taken", key.bytes, key.index) < 0) {
            // The journal shows every key that left, before it leaves.
            handles_.erase(h);
            FreeHandle(h);
            Rollback();
            // The record was already saved with the key used, so it is saved once more after the
            // Rollback to free it again.
            if (Save(&error) != 0) KeyErr("%s usage record not restored: %s\n", kind_.c_str(), error.c_str());
            KeyErr("%s key journal not written, key not handed out\n", kind_.c_str());
            return -1;
        }
        // request->data must hold key.bytes.size() bytes, which is checked only when length is
        // non-zero.
        std::memcpy(request->data, key.bytes.data(), key.bytes.size());
        request->index = key.index;
        request->length = static_cast<int32_t>(key.bytes.size());
        *handle = h;
        return 0;
    } catch (...) {
        return -1;
    }
}

// A handle not in handles_, whether never issued, already reported or freed by Init or UnInit, is
// refused. The key's bytes, index and token are copied before Release frees the handle, and
// *handle is nulled. The report is journalled even when the save failed; a failed journal write is
// only logged.
int KeyManagerBase::UpdateState(KeyRecord** handle, bool success) {
    if (!handle || !*handle) return -1;
    try {
        std::lock_guard<std::mutex> g(mu_);
        KeyRecord* h = *handle;
        auto it = handles_.find(h);
        if (it == handles_.end()) {
            KeyErr("%s UpdateState with an unknown handle\n", kind_.c_str());
            return -1;
        }
        const std::string bytes(static_cast<const char*>(h->data), static_cast<std::size_t>(h->length));
        const int32_t index = h->index;
        const std::string token = it->second;
        const auto logged = logIds_.find(h);
        const long long logId = logged == logIds_.end() ? -1 : logged->second;
        handles_.erase(it);
        logIds_.erase(h);
        Release(h);
        *handle = nullptr;
        std::string error;
        int rc;
        if (shared_) {
            // Whatever fails here, the row still shows the key as used: it
            // may be lost, never handed out twice.
            rc = BeginShared("UpdateState");
            if (rc == 0) {
                RecordStoreScope scope(shared_.get());
                KeyRecord copy{};
                copy.index = index;
                copy.data = const_cast<char*>(bytes.data());
                copy.length = static_cast<int32_t>(bytes.size());
                Checkpoint();
                if (!success) GiveBack(copy, token);
                rc = Save(&error);
                if (rc == 0 && logId >= 0) rc = shared_->LogReport(logId, success ? "burned" : "returned", &error);
                if (rc == 0) rc = shared_->Commit(&error);
                if (rc != 0) {
                    Rollback();
                    shared_->Abort();
                }
            }
        } else {
            KeyRecord copy{};
            copy.index = index;
            copy.data = const_cast<char*>(bytes.data());
            copy.length = static_cast<int32_t>(bytes.size());
            if (!success) GiveBack(copy, token);
            rc = Save(&error);
        }
        if (Journal(success ? "burned" : "returned", bytes, index) < 0)
            KeyErr("%s key journal not written for a report\n", kind_.c_str());
        if (rc != 0) {
            // The record still shows the key as used: the worst a crash now
            // does is lose the returned key, never reuse it twice.
            if (rc == kChangedOutside) ShowChangedOutside(error);
            KeyErr("%s usage record not written: %s\n", kind_.c_str(), error.c_str());
            return -1;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

int KeyManagerBase::NeedDeviceInfo(bool* need) {
    if (need) *need = false;
    return 0;
}

int KeyManagerBase::GetDeviceDependValue(int*, char*, int*) { return 0; }

int KeyManagerBase::SetKeyInfo(void**, const char* value, void*) {
    NoteDevice(value);
    return 0;
}

// Keyed by thread, so each station thread's device shows in its own journal lines. Any exception
// is dropped, because the device field is only for the journal.
void KeyManagerBase::NoteDevice(const char* value) {
    try {
        std::lock_guard<std::mutex> g(deviceLock_);
        devices_[std::this_thread::get_id()] = value ? value : "";
    } catch (...) {
    }
}

// Returns what CofferkitJournalWrite returns; callers treat a negative value as a failed write.
int KeyManagerBase::Journal(const char* event, const std::string& bytes, int32_t index) {
    const std::string line = FormatJournalLine(MakeEvent(event, bytes, index));
    return CofferkitJournalWrite(line.data(), line.size());
}

// The host name is looked up once per process and stays "" if gethostname fails; the 255-byte
// limit keeps it terminated. Text keys log their bytes as value, and others log the SHA-256 as 64
// lower-case hex digits. device is the value this thread last noted, if any.
JournalEvent KeyManagerBase::MakeEvent(const char* event, const std::string& bytes, int32_t index) {
    static const std::string host = [] {
        char name[256] = {};
        if (::gethostname(name, sizeof(name) - 1) != 0) return std::string();
        return std::string(name);
    }();
    JournalEvent e;
    e.time = JournalTimeNow();
    e.pid = static_cast<long long>(::getpid());
    e.host = host;
    e.key = keyName_.empty() ? kind_ : keyName_;
    e.index = index;
    if (TextKeys()) {
        e.value = bytes;
    } else {
        unsigned char md[SHA256_DIGEST_LENGTH];
        ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
        static const char* hex = "0123456789abcdef";
        for (unsigned char c : md) {
            e.sha256.push_back(hex[c >> 4]);
            e.sha256.push_back(hex[c & 15]);
        }
    }
    {
        std::lock_guard<std::mutex> g(deviceLock_);
        auto it = devices_.find(std::this_thread::get_id());
        if (it != devices_.end()) e.device = it->second;
    }
    e.event = event;
    return e;
}

int KeyManagerBase::SetDeviceValue(intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }

std::size_t KeyManagerBase::OutstandingHandles() {
    std::lock_guard<std::mutex> g(mu_);
    return handles_.size();
}

// Not locked here: callers hold mu_, as SetKeyInfo, SetDeviceValue and Init do.
void KeyManagerBase::SetThreadValue(const std::string& value) {
    threadValues_[std::this_thread::get_id()] = value;
}

std::string KeyManagerBase::ThreadValue() const {
    auto it = threadValues_.find(std::this_thread::get_id());
    return it == threadValues_.end() ? std::string() : it->second;
}

// Callers hold mu_, except the destructor.
void KeyManagerBase::ReleaseAllHandles() {
    for (auto& e : handles_) Release(e.first);
    handles_.clear();
    logIds_.clear();
}

void ShowChangedOutside(const std::string& path) {
    KeyBox("%s changed outside the station: not overwritten, restart the station to use it!", path.c_str());
}

// Copies at most cap - 1 bytes and always terminates the result; "usid" with cap 5 gives 4. A null
// dst or a cap of 0 or less writes nothing and returns 0. src must not be null.
int CopyName(char* dst, const char* src, int cap) {
    if (!dst || cap <= 0) return 0;
    int n = static_cast<int>(std::strlen(src));
    if (n > cap - 1) n = cap - 1;
    std::memcpy(dst, src, static_cast<std::size_t>(n));
    dst[n] = '\0';
    return n;
}

}  // namespace cofferkit
