// The one process-wide table of claimed key sources and usage records (see
// record_registry.h).
#include "record_registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

struct Claim {
    const void* owner;
    std::string label;
    int flags;
    int lockFd;
};

struct Registry {
    std::mutex lock;
    std::multimap<std::string, Claim> claims;  // real path -> claim
};

Registry& Table() {
    static Registry* r = new Registry;  // managers outlive static destruction
    return *r;
}

bool Under(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// FNV-1a: a stable lock offset per file name, below 2^62.
uint64_t LockOffset(const std::string& name) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : name) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h & ((uint64_t(1) << 62) - 1);
}

// -1 when the lock file cannot be opened, -2 when another process holds the
// byte, else the descriptor holding the lock.
int Lock(const std::string& path, bool shared) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    int fd = ::open((dir + "/" COFFERKIT_LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && shared) fd = ::open((dir + "/" COFFERKIT_LOCK_FILE).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct flock fl;
    std::memset(&fl, 0, sizeof(fl));
    fl.l_type = shared ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(LockOffset(name));
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        ::close(fd);
        return -2;
    }
    return fd;
}

void Copy(char* dst, int cap, const std::string& src) {
    if (!dst || cap <= 0) return;
    std::size_t n = std::min(src.size(), static_cast<std::size_t>(cap - 1));
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

}  // namespace

TSR_EXTERN_C TSR_EXPORT int CofferkitClaim(const char* realPath, int flags, const void* owner, const char* label,
                                           char* other, int otherCap) {
    if (!realPath || !owner) return kClaimHeldHere;
    try {
        Registry& r = Table();
        std::lock_guard<std::mutex> g(r.lock);
        const std::string path(realPath);
        const bool dir = (flags & kClaimDirectory) != 0;
        for (const auto& e : r.claims) {
            const Claim& c = e.second;
            const bool same = e.first == path;
            const bool nested = (dir && Under(e.first, path)) || ((c.flags & kClaimDirectory) && Under(path, e.first));
            if (!same && !nested) continue;
            if (c.owner == owner) {
                // A manager may keep its record inside its own key directory,
                // but one file cannot be both its source and its record.
                if (same && (c.flags & (kClaimSource | kClaimRecord)) != (flags & (kClaimSource | kClaimRecord))) {
                    Copy(other, otherCap, c.label);
                    return kClaimHeldHere;
                }
                continue;
            }
            if ((c.flags & kClaimShared) && (flags & kClaimShared)) continue;
            Copy(other, otherCap, c.label);
            return kClaimHeldHere;
        }
        for (const auto& e : r.claims)
            if (e.first == path && e.second.owner == owner) return kClaimed;  // already held
        int fd = Lock(path, (flags & kClaimShared) != 0);
        if (fd == -2) return kClaimHeldElsewhere;
        if (fd < 0) return kClaimLockFailed;
        r.claims.emplace(path, Claim{owner, label ? label : "", flags, fd});
        return kClaimed;
    } catch (...) {
        return kClaimHeldHere;
    }
}

TSR_EXTERN_C TSR_EXPORT void CofferkitReleaseRecords(const void* owner) {
    Registry& r = Table();
    std::lock_guard<std::mutex> g(r.lock);
    for (auto it = r.claims.begin(); it != r.claims.end();) {
        if (it->second.owner == owner) {
            if (it->second.lockFd >= 0) ::close(it->second.lockFd);
            it = r.claims.erase(it);
        } else {
            ++it;
        }
    }
}

namespace {

struct Journal {
    std::mutex lock;  // guards fd only; writes run outside it
    int fd = -1;
};

Journal& TheJournal() {
    static Journal* j = new Journal;
    return *j;
}

}  // namespace

TSR_EXTERN_C TSR_EXPORT int CofferkitJournalOpen(const char* path) {
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> g(j.lock);
    if (j.fd >= 0) ::close(j.fd);
    j.fd = -1;
    if (!path) return 0;
    j.fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    return j.fd >= 0 ? 0 : -1;
}

TSR_EXTERN_C TSR_EXPORT int CofferkitJournalWrite(const char* line, size_t length) {
    Journal& j = TheJournal();
    int fd;
    {
        std::lock_guard<std::mutex> g(j.lock);
        if (j.fd < 0) return 1;
        // A private descriptor: the journal may be reopened meanwhile.
        fd = ::fcntl(j.fd, F_DUPFD_CLOEXEC, 0);
    }
    if (fd < 0) return -1;
    // One write of the whole line: lines of several managers and processes
    // appended at once never mix (O_APPEND), and a crash leaves a line
    // either whole or absent.
    ssize_t n;
    do {
        n = ::write(fd, line, length);
    } while (n < 0 && errno == EINTR);
    int rc = n == static_cast<ssize_t>(length) && ::fdatasync(fd) == 0 ? 0 : -1;
    ::close(fd);
    return rc;
}
