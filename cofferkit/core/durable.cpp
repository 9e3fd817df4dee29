/*
 * Durable, change-guarded file I/O for INI records, plus a thin IniDoc wrapper over CSimpleIniA.
 * WriteFileDurable writes a temporary file, fsyncs it, renames it over the target and fsyncs the
 * directory. ReadFileGuarded and each successful write record the file's device, inode, size and
 * modification time, and a later write is refused with kChangedOutside once that stamp no longer
 * matches, so outside edits are not overwritten. Paths that StoreFor maps to a RecordStore skip
 * both the file system and the guard.
 */
#include "durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <map>
#include <memory>
#include <mutex>

#include "record_store.h"

namespace cofferkit {

namespace {

// Open managers never share a record (record_registry.h), but a manager
// being closed and its successor, or a test, may still write one path from
// two threads: their writes must not share the temporary file at once.
std::mutex& PathLock(const std::string& path) {
    // Entries are never erased, so the returned mutex reference stays valid after tableLock is
    // released.
    static std::mutex tableLock;
    static std::map<std::string, std::unique_ptr<std::mutex>> table;
    std::lock_guard<std::mutex> g(tableLock);
    auto& slot = table[path];
    if (!slot) slot.reset(new std::mutex);
    return *slot;
}

// What this process last read from or wrote to each guarded file.
struct Stamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    long long mtimeNs;
    bool operator==(const Stamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs;
    }
};

std::mutex& StampLock() {
    // Heap-allocated and never deleted, so it is not destroyed during static destruction and stays
    // usable by late callers.
    static std::mutex* m = new std::mutex;
    return *m;
}

std::map<std::string, Stamp>& Stamps() {
    static auto* m = new std::map<std::string, Stamp>;
    return *m;
}

Stamp StampOf(const struct stat& st) {
    // The modification time is folded into nanoseconds, e.g. 5 s and 7 ns give 5000000007.
    return Stamp{st.st_dev, st.st_ino, st.st_size,
                 static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

void Remember(const std::string& path, const struct stat& st) {
    std::lock_guard<std::mutex> g(StampLock());
    Stamps()[path] = StampOf(st);
}

// False when the file is guarded and is no longer what was last seen.
bool Unchanged(const std::string& path) {
    std::lock_guard<std::mutex> g(StampLock());
    auto it = Stamps().find(path);
    // A path this process never read or wrote is unguarded, so its write proceeds.
    if (it == Stamps().end()) return true;
    struct stat st;
    // A file that can no longer be stat'ed counts as changed.
    return ::stat(path.c_str(), &st) == 0 && StampOf(st) == it->second;
}

int Fail(std::string* error, const char* what, const std::string& path) {
    // Callers invoke this before close or unlink, so errno still holds the failing call's code.
    if (error) *error = std::string(what) + " " + path + ": " + std::strerror(errno);
    return -1;
}

}  // namespace

int WriteFileDurable(const std::string& path, const std::string& data, std::string* error) {
    if (RecordStore* store = StoreFor(path)) {
        std::string ignored;
        // The store always receives a non-null error pointer, even when the caller passed none.
        return store->Write(path, data, error ? error : &ignored);
    }
    // Held across the guard check, the temporary file and the rename.
    std::lock_guard<std::mutex> g(PathLock(path));
    if (!Unchanged(path)) {
        // Here the error text is only the path, with no errno message.
        if (error) *error = path;
        return kChangedOutside;
    }
    const std::string tmp = path + ".tmp";
    // The new file keeps the permissions of the one it replaces.
    struct stat old;
    const mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    // fchmod is not subject to the umask, so the final mode is exactly the computed one.
    if (fd >= 0) ::fchmod(fd, mode);  // an existing stale temporary file keeps its own mode otherwise
    if (fd < 0) return Fail(error, "create", tmp);
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write is treated as failure, which keeps the loop from spinning.
        if (n <= 0) {
            int rc = Fail(error, "write", tmp);
            ::close(fd);
            ::unlink(tmp.c_str());
            return rc;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    struct stat written;
    // Stat after fsync captures the stamp of exactly these bytes; rename keeps the inode, so it
    // matches the renamed target.
    if (::fsync(fd) != 0 || ::fstat(fd, &written) != 0) {
        int rc = Fail(error, "fsync", tmp);
        ::close(fd);
        ::unlink(tmp.c_str());
        return rc;
    }
    if (::close(fd) != 0) {
        int rc = Fail(error, "close", tmp);
        ::unlink(tmp.c_str());
        return rc;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int rc = Fail(error, "rename", tmp);
        ::unlink(tmp.c_str());
        return rc;
    }
    // The guard is updated before the directory fsync, so a later directory failure returns -1
    // even though the file was already replaced.
    Remember(path, written);
    std::string dir = DirOf(path);
    // DirOf keeps the trailing slash and is empty for a bare file name.
    if (dir.empty()) dir = ".";
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return Fail(error, "open directory", dir);
    int rc = 0;
    if (::fsync(dfd) != 0) rc = Fail(error, "fsync directory", dir);
    ::close(dfd);
    return rc;
}

bool ReadFileGuarded(const std::string& path, std::string* data) {
    // Cleared first, so any failure leaves data empty.
    data->clear();
    if (RecordStore* store = StoreFor(path)) {
        bool exists = false;
        // A record the store does not hold reads as failure.
        return store->Read(path, data, &exists) && exists;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // Directories and other non-regular files fail without reading.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buf[65536];
    while (ok) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        data->append(buf, static_cast<std::size_t>(n));
    }
    // A write racing the read shows as a new size or time; then the next
    // save is refused rather than trusted.
    if (ok) Remember(path, st);
    ::close(fd);
    return ok;
}

// After this the path is unguarded until it is read or written again.
void ForgetGuard(const std::string& path) {
    std::lock_guard<std::mutex> g(StampLock());
    Stamps().erase(path);
}

// Returns the 1-based number of the first malformed line, or 0. With sections {"A"}, the text
// "x=1\n[A]\nk=v" returns 1, because the key precedes any header and "" is not allowed.
int FirstBadRecordLine(const std::string& text, const std::vector<std::string>& sections) {
    auto allowed = [&](const std::string& name) {
        for (const std::string& s : sections)
            if (::strcasecmp(s.c_str(), name.c_str()) == 0) return true;
        return false;
    };
    // Keys before the first header are accepted only when "" is among the sections.
    bool inSection = allowed("");
    int line = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        ++line;
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string l = text.substr(at, end - at);
        // For a last line without a newline, at becomes size + 1 and the loop ends.
        at = end + 1;
        for (unsigned char c : l)
            if (c < 0x20 && c != '\t' && c != '\r') return line;
        std::size_t b = l.find_first_not_of(" \t\r");
        if (b == std::string::npos) continue;
        l = l.substr(b);
        while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.pop_back();
        if (l[0] == ';' || l[0] == '#') continue;
        if (l[0] == '[') {
            // The name between the brackets is trimmed and matched case-insensitively, so "[ a ]"
            // matches "A".
            if (l.back() != ']') return line;
            std::string name = l.substr(1, l.size() - 2);
            std::size_t nb = name.find_first_not_of(" \t"), ne = name.find_last_not_of(" \t");
            name = nb == std::string::npos ? std::string() : name.substr(nb, ne - nb + 1);
            if (!allowed(name)) return line;
            inSection = true;
            continue;
        }
        const std::size_t eq = l.find('=');
        // A key line needs '=' after at least one character and must follow an accepted header.
        if (eq == std::string::npos || eq == 0 || !inSection) return line;
    }
    return 0;
}

bool FileExists(const std::string& path) {
    if (RecordStore* store = StoreFor(path)) {
        std::string text;
        bool exists = false;
        return store->Read(path, &text, &exists) && exists;
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string DirOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Reset happens first, so a failed read leaves the document empty.
SI_Error IniDoc::Load(const std::string& path) {
    ini_.Reset();
    std::string text;
    if (!ReadFileGuarded(path, &text)) return SI_FILE;
    return ini_.LoadData(text.data(), text.size());
}

SI_Error IniDoc::LoadRecord(const std::string& path, const std::vector<std::string>& sections, int* badLine) {
    ini_.Reset();
    std::string text;
    if (!ReadFileGuarded(path, &text)) return SI_FILE;
    const int bad = FirstBadRecordLine(text, sections);
    if (bad != 0) {
        if (badLine) *badLine = bad;
        // The document stays empty and nothing is parsed when any line is rejected.
        return SI_FAIL;
    }
    return ini_.LoadData(text.data(), text.size());
}

SI_Error IniDoc::LoadText(const std::string& text) {
    ini_.Reset();
    return ini_.LoadData(text.data(), text.size());
}

SI_Error IniDoc::SaveText(std::string* text) const {
    text->clear();
    return ini_.Save(*text);
}

std::vector<std::string> IniDoc::Sections() const {
    CSimpleIniA::TNamesDepend names;
    ini_.GetAllSections(names);
    // Sorting by load order lists sections in file order rather than by name.
    names.sort(CSimpleIniA::Entry::LoadOrder());
    std::vector<std::string> out;
    for (const auto& e : names) out.emplace_back(e.pItem);
    return out;
}

std::vector<std::string> IniDoc::Keys(const std::string& section) const {
    CSimpleIniA::TNamesDepend names;
    std::vector<std::string> out;
    if (!ini_.GetAllKeys(section.c_str(), names)) return out;
    names.sort(CSimpleIniA::Entry::LoadOrder());
    for (const auto& e : names) out.emplace_back(e.pItem);
    return out;
}

bool IniDoc::Has(const std::string& section, const std::string& key) const {
    // A null default separates a missing key from one with an empty value.
    return ini_.GetValue(section.c_str(), key.c_str(), nullptr) != nullptr;
}

std::string IniDoc::Get(const std::string& section, const std::string& key, const std::string& def) const {
    const char* v = ini_.GetValue(section.c_str(), key.c_str(), nullptr);
    return v ? std::string(v) : def;
}

void IniDoc::Set(const std::string& section, const std::string& key, const std::string& value) {
    ini_.SetValue(section.c_str(), key.c_str(), value.c_str());
}

int IniDoc::Save(const std::string& path, std::string* error) const {
    std::string text;
    SI_Error rc = ini_.Save(text);
    if (rc < 0) {
        // Serialization failure reports "format" and the path, without errno.
        if (error) *error = "format " + path;
        return -1;
    }
    // Goes through the durable write, so the change guard and the RecordStore routing both apply.
    return WriteFileDurable(path, text, error);
}

}  // namespace cofferkit
