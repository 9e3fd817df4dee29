#include "device_mac_manager.h"

#include <cstdlib>

#include "key_log.h"
#include "records.h"

namespace cofferkit {

namespace {
constexpr int kMacLength = 17;
}

int DeviceMacManager::NeedDeviceInfo(bool* need) {
    if (need) *need = true;
    return 0;
}

int DeviceMacManager::GetDeviceDependValue(int* type, char* valueName, int* nameLen) {
    if (type) *type = 1;
    int n = CopyName(valueName, "usid", 5);
    if (nameLen) *nameLen = n;
    return 0;
}

int DeviceMacManager::SetKeyInfo(void**, const char* value, void*) {
    NoteDevice(value);
    std::lock_guard<std::mutex> g(mu_);
    SetThreadValue(value ? value : "");
    return 0;
}

int DeviceMacManager::OnInit(const std::string&) {
    st_ = State();
    total_ = 0;
    if (int rc = ClaimRecord(recordPath_)) return rc;
    if (doc_.Load(recordPath_) < 0) {
        if (FileExists(recordPath_)) {
            KeyBox("Load %s failed!", recordPath_.c_str());
            return -4;
        }
        doc_.Clear();
    }
    total_ = std::atoll(doc_.Get("mac", "total", "0").c_str());
    st_.used = std::atoll(doc_.Get("mac", "used", "0").c_str());
    // Records of earlier versions list returned MACs to give to the next
    // devices; each stands for one address of the allowance, nothing more.
    for (const std::string& m : Unique(SplitList(doc_.Get("fragment", "fragment"), ',')))
        if (m.size() == static_cast<std::size_t>(kMacLength) && st_.used > 0) --st_.used;
    return 0;
}

long long DeviceMacManager::Count() { return total_ > st_.used ? total_ - st_.used : 0; }

int DeviceMacManager::KeySize(int* size) {
    *size = kMacLength;
    return 0;
}

// The MAC is the device's own, read from it by the flow: it is handed back
// unchanged and never to another device. A failed burn returns only its
// place in the allowance; the device retries with its own MAC.
int DeviceMacManager::Take(const KeyRecord& request, TakenKey* out) {
    if (st_.used >= total_) return -1;
    if (request.length > 0 && request.length < kMacLength) return -1;
    out->bytes.assign(static_cast<const char*>(request.data), kMacLength);
    out->index = static_cast<int32_t>(st_.used);
    ++st_.used;
    return 0;
}

void DeviceMacManager::GiveBack(const KeyRecord&, const std::string&) {
    if (st_.used > 0) --st_.used;
}

int DeviceMacManager::Save(std::string* error) {
    doc_.Set("mac", "total", std::to_string(total_));
    doc_.Set("mac", "used", std::to_string(st_.used));
    if (doc_.Has("fragment", "fragment")) doc_.Set("fragment", "fragment", "");
    return doc_.Save(recordPath_, error);
}

}  // namespace cofferkit
