// The one process-wide table of claimed usage records (see record_registry.h).
#include "record_registry.h"

#include <map>
#include <mutex>
#include <string>

namespace {

struct Registry {
    std::mutex lock;
    std::map<std::string, const void*> owners;  // real record path -> manager
};

Registry& Table() {
    static Registry* r = new Registry;  // managers outlive static destruction
    return *r;
}

}  // namespace

TSR_EXTERN_C TSR_EXPORT int CofferkitClaimRecord(const char* realPath, const void* owner) {
    if (!realPath || !owner) return -1;
    try {
        Registry& r = Table();
        std::lock_guard<std::mutex> g(r.lock);
        auto it = r.owners.find(realPath);
        if (it != r.owners.end()) return it->second == owner ? 0 : -1;
        r.owners.emplace(realPath, owner);
        return 0;
    } catch (...) {
        return -1;
    }
}

TSR_EXTERN_C TSR_EXPORT void CofferkitReleaseRecords(const void* owner) {
    Registry& r = Table();
    std::lock_guard<std::mutex> g(r.lock);
    for (auto it = r.owners.begin(); it != r.owners.end();) {
        if (it->second == owner)
            it = r.owners.erase(it);
        else
            ++it;
    }
}
