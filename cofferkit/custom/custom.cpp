// libCofferkitCustom.so: customer key managers obtained by key name.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cfg_file.h"
#include "device_mac_manager.h"
#include "durable.h"
#include "file_managers.h"
#include "key_errors.h"
#include "key_log.h"
#include "pg_store.h"
#include "record_managers.h"
#include "tsr/cofferkit_custom.h"
#include "tsr/platform.h"
#include "tsr_guard.h"

using namespace cofferkit;

namespace {

struct CustomState {
    std::mutex lock;
    std::string cfgPath;
    std::string keyDir;
    std::vector<std::string> names;
    // Managers handed out; never destroyed, the caller may use them until
    // the process ends.
    std::vector<CKeyManager*> made;
};

CustomState& State() {
    static CustomState* s = new CustomState;  // lives until the process ends
    return *s;
}

bool ProgramDir(std::string* dir) {
    char buf[4096];
    int n = tsr_exe_dir(buf, sizeof(buf));
    if (n <= 0) return false;
    dir->assign(buf, static_cast<std::size_t>(n));
    return true;
}

// Applies [CustomlicensePath] and [Customization] of a loaded configuration.
void TakeConfiguration(CustomState& s, const CfgFile& cfg) {
    s.names.clear();
    for (const CfgSection& sec : cfg.Sections()) {
        if (sec.name == "CustomlicensePath") {
            if (const CfgEntry* e = sec.Find("Path")) {
                std::string dir = LeftTrim(e->value);
                if (!dir.empty() && DirExists(dir)) s.keyDir = dir;
            }
        } else if (sec.name == "Customization") {
            for (const CfgEntry& e : sec.entries) s.names.push_back(e.key);
        }
    }
}

CKeyManager* MakeManager(const std::string& name, const std::string& value, const std::string& dir) {
    const std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    // Owned here until it is recorded as handed out: a throw on the way
    // (out of memory) leaves no manager behind.
    std::unique_ptr<KeyManagerBase> m;
    std::string source;
    if (name == "mac") {
        m.reset(new DeviceMacManager(base + "mac.ini"));
    } else if (name == "usid") {
        m.reset(new KeyDirManager(KeyDirOptions{"KeyUsidDirManager", "", "", "", "Open %s failed!", nullptr,
                                                "Load key Dir: %s find keys failed!"}));
        source = base + value;
    } else if (name == "hdcp" || name == "widevinekeybox") {
        std::string file;
        int head = 0, len = 0;
        if (!SplitFixedLength(value, &file, &head, &len)) return nullptr;
        m.reset(new FixLengthBinManager(len, head));
        source = base + file;
    } else if (name == "KEY_PROVISION_ATTEST_DEV_ID_BOX") {
        m.reset(new AttestIdManager());
        source = base + value;
    } else {
        return nullptr;
    }
    m->SetKeyName(name);
    m->SetSharedNamePrefix(kCustomerRowPrefix);
    // Room first: once Init has claimed the manager's sources, keeping it
    // can no longer fail.
    std::vector<CKeyManager*>& made = State().made;
    made.reserve(made.size() + 1);
    // Nobody has seen a manager whose Init failed, so it can go.
    if (m->Init(source.c_str()) != 0) return nullptr;
    made.push_back(m.get());
    return m.release();
}

// The one guard of every export of this library.
template <class T, class Fn>
T Guarded(const char* what, T failed, Fn&& body) {
    return tsrguard::run<tsrguard::Catch::Everything>(std::forward<Fn>(body), [&](const char* why) {
        KeyErr("%s failed: %s\n", what, why);
        return failed;
    });
}

}  // namespace

TSR_EXTERN_C TSR_EXPORT const char* cofferkit_custom_error_name(int code) { return KeyResultName(code); }

TSR_EXTERN_C TSR_EXPORT int GetVersionCustom(char* buf) {
    if (!buf) return KEY_ERROR_INVALID_ARGUMENT;
    std::memcpy(buf, "V2.0.1.1", 9);
    return 0;
}

// Reports success even when it could not read the configuration: the keys
// provider then finds no customer names, and GetKeyManager says which.
TSR_EXTERN_C TSR_EXPORT int InitKeyCustom(void) {
    return Guarded("InitKeyCustom", 0, [] {
        CustomState& s = State();
        std::lock_guard<std::mutex> g(s.lock);
        s.names.clear();
        std::string prog;
        if (!ProgramDir(&prog)) {
            KeyBox("Can not get libCofferkitCustom.so path");
            return 0;
        }
        s.cfgPath = prog + "CofferkitCfg.ini";
        s.keyDir = prog + "license_custom";
        CfgFile cfg;
        if (!cfg.Load(s.cfgPath)) {
            KeyBox("Load %s failed!", s.cfgPath.c_str());
            return 0;
        }
        TakeConfiguration(s, cfg);
        // This library's managers keep their records where the standard
        // keys provider keeps its own: with [SharedRecords], in the database.
        SetSharedRecordsConfig(ReadSharedRecordsConfig(cfg));
        return 0;
    });
}

TSR_EXTERN_C TSR_EXPORT int UnInitKeyCustom(void) {
    return Guarded("UnInitKeyCustom", 0, [] {
        CustomState& s = State();
        std::lock_guard<std::mutex> g(s.lock);
        s.names.clear();
        return 0;
    });
}

TSR_EXTERN_C TSR_EXPORT CKeyManager* GetKeyManager(const char* name) {
    if (!name) return nullptr;
    return Guarded("GetKeyManager", static_cast<CKeyManager*>(nullptr), [&]() -> CKeyManager* {
        CustomState& s = State();
        std::lock_guard<std::mutex> g(s.lock);
        CfgFile cfg;
        if (s.cfgPath.empty() || !cfg.Load(s.cfgPath)) {
            KeyBox("Load %s failed!", s.cfgPath.c_str());
            return nullptr;
        }
        bool listed = false;
        for (const std::string& n : s.names) listed = listed || n == name;
        if (!listed) {
            KeyBox("Not find key %s in [Customization]", name);
            return nullptr;
        }
        for (const CfgSection& sec : cfg.Sections()) {
            if (sec.name != "Customization") continue;
            if (const CfgEntry* e = sec.Find(name)) return MakeManager(name, LeftTrim(e->value), s.keyDir);
        }
        return nullptr;
    });
}
