// The customer "mac" manager: the MAC text comes from the caller (read from
// the device by the flow); this manager only accounts for it against its
// counters. A MAC is never given to another device: a failed burn gives
// back its place in the allowance, not its address.
//
// Record (counter scheme): <customer key directory>/mac.ini with [mac]
// total = addresses allowed, used = addresses handed out. A missing record
// gives zero counters.
#ifndef COFFERKIT_DEVICE_MAC_MANAGER_H
#define COFFERKIT_DEVICE_MAC_MANAGER_H

#include <string>
#include <vector>

#include "durable.h"
#include "manager_base.h"

namespace cofferkit {

struct DeviceMacState {
    long long used = 0;
};

class DeviceMacManager : public SnapshotManager<DeviceMacState> {
public:
    explicit DeviceMacManager(std::string recordPath)
        : SnapshotManager("DeviceMacManager"), recordPath_(std::move(recordPath)) {}
    int NeedDeviceInfo(bool* need) override;
    int GetDeviceDependValue(int* type, char* valueName, int* nameLen) override;
    int SetKeyInfo(void** handle, const char* value, void* extra) override;

protected:
    bool TextKeys() const override { return true; }
    int OnInit(const std::string& path) override;
    long long Count() override;
    int KeySize(int* size) override;
    int Take(const KeyRecord& request, TakenKey* out) override;
    void GiveBack(const KeyRecord& handle, const std::string& token) override;
    int Save(std::string* error) override;

private:
    std::string recordPath_;
    long long total_ = 0;
    IniDoc doc_;
};

}  // namespace cofferkit

#endif
