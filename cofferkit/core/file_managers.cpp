/*
 * Key managers over a directory of key files that all have the same size. KeyDirManager claims the
 * directory and its usage record, then either loads the existing DirRecord or builds a new one
 * with every listed file marked free and saves it. Take hands out the most recently returned name
 * first, then the first free mark, and reads the whole file as the key. Checkpoint and Rollback
 * undo exactly one Take, GiveBack queues a name as returned, and Save writes the record.
 * AttestIdManager instead picks the file whose name begins with the serial value that the calling
 * thread set.
 */
#include "file_managers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "key_log.h"
#include "record_registry.h"

namespace cofferkit {

// out is sized to len up front and filled by pread calls at off plus what has arrived so far, so a
// short read simply continues. EINTR retries the call; end of file (0) or any other error gives
// false. len 0 returns true with an empty out.
bool ReadExactly(int fd, int64_t off, std::size_t len, std::string* out) {
    out->assign(len, '\0');
    std::size_t got = 0;
    while (got < len) {
        ssize_t n = ::pread(fd, &(*out)[got], len - got, static_cast<off_t>(off + static_cast<int64_t>(got)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// ------------------------------------------------------------ key directory

namespace {

bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "a/b/k1.bin" gives "k1.bin"; a path with no '/' comes back whole.
std::string Basename(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Names are appended to whatever *names already holds. The usage record, its ".tmp" twin and the
// lock file are skipped, so a record kept inside the directory is never counted as a key. The sort
// fixes the order of marks, and so the order keys are handed out, by name.
bool KeyDirManager::ListKeyFiles(std::vector<std::string>* names) {
    DIR* d = ::opendir(dir_.c_str());
    if (!d) return false;
    const std::string recordName = Basename(recordPath_);
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || name == recordName || name == recordName + ".tmp" ||
            name == COFFERKIT_LOCK_FILE)
            continue;
        if (!FileExists(dir_ + name)) continue;  // sub-directories and the like
        if (!opts_.suffix.empty() && !EndsWith(name, opts_.suffix)) continue;
        names->push_back(name);
    }
    ::closedir(d);
    std::sort(names->begin(), names->end());
    return true;
}

// Returns 0 for an empty list, or when FirstUnrecordableName finds no bad name. Otherwise it shows
// one box, naming only the first bad file, and returns -4.
int KeyDirManager::CheckNames(const std::vector<std::string>& names) {
    const std::string bad = FirstUnrecordableName(names, ';');
    if (names.empty() || bad.empty()) return 0;
    KeyBox("Key file name %s%s can not be recorded!", dir_.c_str(), bad.c_str());
    return -4;
}

int KeyDirManager::OnInit(const std::string& path) {
    record_ = DirRecord();
    freeCount_ = firstFree_ = 0;
    dir_ = path;
    if (dir_.empty() || dir_.back() != '/') dir_ += '/';
    std::string bare = dir_.substr(0, dir_.size() - 1);
    if (!opts_.recordPath.empty())
        recordPath_ = opts_.recordPath;
    else if (!opts_.recordInDir.empty())
        recordPath_ = dir_ + opts_.recordInDir;
    else
        recordPath_ = bare + ".ini";
    // The source is claimed before the record, and a failed claim is returned as is (-4 after its
    // box).
    if (int rc = ClaimSource(bare, true)) return rc;
    if (int rc = ClaimRecord(recordPath_)) return rc;

    if (FileExists(recordPath_)) {
        // A record written before such names were refused may have merged
        // two files into one mark; it is not trusted either.
        std::vector<std::string> present;
        // A directory that cannot be listed does not stop loading here; only a listing that holds
        // a bad name does.
        if (ListKeyFiles(&present) && CheckNames(present) != 0) return -4;
        if (int rc = record_.Load(recordPath_)) return rc;
        // A returned name must be one that was handed out, and only once.
        std::vector<std::string> ok;
        // A returned name survives only if a mark of that name exists with state 1 (handed out).
        // Names the record returns but never gave out are dropped with a message instead of
        // becoming keys.
        for (const std::string& n : Unique(record_.returned)) {
            auto it = std::find_if(record_.marks.begin(), record_.marks.end(),
                                   [&](const std::pair<std::string, int>& m) { return m.first == n; });
            if (it != record_.marks.end() && it->second == 1)
                ok.push_back(n);
            else
                KeyErr("%s: returned key %s dropped\n", recordPath_.c_str(), n.c_str());
        }
        record_.returned.swap(ok);
        // Free keys are the marks still at 0. Returned names are counted apart from these and
        // added in Count.
        for (const auto& m : record_.marks)
            if (m.second == 0) ++freeCount_;
        // When noKeysInRecord is null, an exhausted record still opens, and Take then fails with
        // -1.
        if (freeCount_ == 0 && record_.returned.empty() && opts_.noKeysInRecord) {
            KeyBox(opts_.noKeysInRecord, recordPath_.c_str());
            return -4;
        }
        return 0;
    }

    // With no record yet, the directory must list at least one file, every name must be
    // recordable, and every file must have the size of the first one. With sizes 32, 32 and 31,
    // for example, the third file is refused with -4.
    std::vector<std::string> names;
    if (!ListKeyFiles(&names)) {
        KeyBox("Load key Dir: %s find keys failed!", dir_.c_str());
        return -4;
    }
    if (names.empty()) {
        KeyBox(opts_.noKeysInDir, dir_.c_str());
        return -4;
    }
    if (CheckNames(names) != 0) return -4;
    int64_t size = -1;
    for (const std::string& name : names) {
        struct stat st;
        if (::stat((dir_ + name).c_str(), &st) != 0) {
            KeyBox("Load key Dir: %s find keys failed!", dir_.c_str());
            return -4;
        }
        if (size < 0) size = st.st_size;
        if (st.st_size != size) {
            KeyBox("Key file: %s%s is not %d size!", dir_.c_str(), name.c_str(), static_cast<int>(size));
            return -4;
        }
    }
    // Every file starts free (mark 0). The record is saved at once, so a second Init finds it and
    // goes down the load path.
    record_.size = size;
    for (const std::string& name : names) record_.marks.emplace_back(name, 0);
    freeCount_ = names.size();
    std::string error;
    if (record_.Save(recordPath_, &error) != 0) {
        KeyErr("%s\n", error.c_str());
        KeyBox(opts_.createFailed, recordPath_.c_str());
        return -4;
    }
    return 0;
}

// Free marks plus returned names, which are the keys Take can still hand out.
long long KeyDirManager::Count() { return static_cast<long long>(freeCount_ + record_.returned.size()); }

// The record's size is narrowed to int.
int KeyDirManager::KeySize(int* size) {
    *size = static_cast<int>(record_.size);
    return 0;
}

// markIndex and returnedAt are reset to -1, meaning nothing to undo, and the counters are saved so
// Rollback can restore them.
void KeyDirManager::Checkpoint() {
    undo_ = Undo();
    undo_.freeCount = freeCount_;
    undo_.firstFree = firstFree_;
}

// The mark is reset to free, and the returned name is put back at the very position it was erased
// from, so the list order is as before Take. undo_ is cleared afterwards.
void KeyDirManager::Rollback() {
    if (undo_.markIndex >= 0) record_.marks[static_cast<std::size_t>(undo_.markIndex)].second = 0;
    if (undo_.returnedAt >= 0)
        record_.returned.insert(record_.returned.begin() + undo_.returnedAt, undo_.returnedName);
    freeCount_ = undo_.freeCount;
    firstFree_ = undo_.firstFree;
    undo_ = Undo();
}

// Reads record_.size bytes from the start of the named file. A missing or short file gives -1 with
// the mark, counters and undo_ untouched. firstFree_ is not moved here; Take's scan skips the
// now-used mark next time.
int KeyDirManager::TakeEntry(std::size_t i, TakenKey* out) {
    const std::string& name = record_.marks[i].first;
    int fd = ::open((dir_ + name).c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ReadExactly(fd, 0, static_cast<std::size_t>(record_.size), &out->bytes);
    if (fd >= 0) ::close(fd);
    if (!ok) {
        KeyErr("%s%s cannot be read\n", dir_.c_str(), name.c_str());
        return -1;
    }
    out->token = name;
    record_.marks[i].second = 1;
    undo_.markIndex = static_cast<long long>(i);
    --freeCount_;
    return 0;
}

// The name is copied, not referenced, because the erase below would otherwise leave it dangling.
// freeCount_ stays as it is, since the name's mark has been 1 since it was first handed out.
int KeyDirManager::TakeReturned(std::size_t r, TakenKey* out) {
    const std::string name = record_.returned[r];
    int fd = ::open((dir_ + name).c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ReadExactly(fd, 0, static_cast<std::size_t>(record_.size), &out->bytes);
    if (fd >= 0) ::close(fd);
    if (!ok) {
        KeyErr("%s%s cannot be read\n", dir_.c_str(), name.c_str());
        return -1;
    }
    out->token = name;
    record_.returned.erase(record_.returned.begin() + static_cast<long>(r));
    undo_.returnedAt = static_cast<long long>(r);
    undo_.returnedName = name;
    return 0;
}

// Directory keys always report index 0. Returned names go out last-in, first-out. firstFree_ only
// moves forward past used marks; for example, with marks [1,1,0,0] and firstFree_ 0, it stops at 2
// and entry 2 is taken. When every mark is used, the result is -1.
int KeyDirManager::Take(const KeyRecord&, TakenKey* out) {
    out->index = 0;
    if (!record_.returned.empty()) return TakeReturned(record_.returned.size() - 1, out);
    while (firstFree_ < record_.marks.size() && record_.marks[firstFree_].second != 0) ++firstFree_;
    if (firstFree_ >= record_.marks.size()) return -1;
    return TakeEntry(firstFree_, out);
}

// An empty token is ignored. The name's mark stays at 1, which is exactly what OnInit requires of
// a returned name.
void KeyDirManager::GiveBack(const KeyRecord&, const std::string& token) {
    if (!token.empty()) record_.returned.push_back(token);
}

int KeyDirManager::Save(std::string* error) { return record_.Save(recordPath_, error); }

// ------------------------------------------------------ attestation device ID

AttestIdManager::AttestIdManager()
    : KeyDirManager(KeyDirOptions{"AttestIDManager", "", "", "", "Open %s failed!", nullptr,
                                  "Load key Dir: %s find keys failed!"}) {}

// Always asks for device information, since the key file is chosen by the device's serial value.
int AttestIdManager::NeedDeviceInfo(bool* need) {
    if (need) *need = true;
    return 0;
}

// Reports type 0 and the name "usid". The cap of 5 is four characters plus the terminator, so
// *nameLen is 4, or 0 when valueName is null.
int AttestIdManager::GetDeviceDependValue(int* type, char* valueName, int* nameLen) {
    if (type) *type = 0;
    int n = CopyName(valueName, "usid", 5);
    if (nameLen) *nameLen = n;
    return 0;
}

// The value is noted for the journal and kept as this thread's serial under mu_. A null value is
// stored as "", which makes this thread's Take fail.
int AttestIdManager::SetKeyInfo(void**, const char* value, void*) {
    NoteDevice(value);
    std::lock_guard<std::mutex> g(mu_);
    SetThreadValue(value ? value : "");
    return 0;
}

// Only a and d are used: a, when non-null, receives "usid", and d is the serial string. A zero d
// counts as "".
int AttestIdManager::SetDeviceValue(intptr_t a, intptr_t, intptr_t, intptr_t d) {
    if (a) CopyName(reinterpret_cast<char*>(a), "usid", 5);
    NoteDevice(d ? reinterpret_cast<const char*>(d) : "");
    std::lock_guard<std::mutex> g(mu_);
    SetThreadValue(d ? reinterpret_cast<const char*>(d) : "");
    return 0;
}

// A name matches when it begins with the whole serial. Returned names are searched from the
// newest, then free marks in file order; firstFree_ plays no part. out->index is the mark position
// of the chosen name, or -1 when nothing matches or the read fails. An empty serial fails at once,
// without a message.
int AttestIdManager::Take(const KeyRecord&, TakenKey* out) {
    out->index = -1;
    const std::string serial = ThreadValue();
    if (serial.empty()) return -1;
    auto matches = [&](const std::string& name) { return name.compare(0, serial.size(), serial) == 0; };
    for (std::size_t r = record_.returned.size(); r-- > 0;) {
        if (!matches(record_.returned[r])) continue;
        for (std::size_t i = 0; i < record_.marks.size(); ++i)
            if (record_.marks[i].first == record_.returned[r]) out->index = static_cast<int32_t>(i);
        int rc = TakeReturned(r, out);
        if (rc != 0) out->index = -1;
        return rc;
    }
    for (std::size_t i = 0; i < record_.marks.size(); ++i) {
        if (record_.marks[i].second != 0 || !matches(record_.marks[i].first)) continue;
        out->index = static_cast<int32_t>(i);
        int rc = TakeEntry(i, out);
        if (rc != 0) out->index = -1;
        return rc;
    }
    KeyErr("AttestIDManager: no free key file for serial ID %s\n", serial.c_str());
    return -1;
}

}  // namespace cofferkit
