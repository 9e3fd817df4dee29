// libcofferkit.so: the Key_* exports, CofferkitCfg.ini and the building of
// one key manager per requested key name.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "cfg_file.h"
#include "counter_managers.h"
#include "durable.h"
#include "file_managers.h"
#include "journal.h"
#include "key_errors.h"
#include "pg_store.h"
#include "key_log.h"
#include "record_managers.h"
#include "record_registry.h"
#include "whole_file_managers.h"
#include "tsr_guard.h"
#include "tsr/cofferkit_custom.h"
#include "tsr/key_provider.h"
#include "tsr/platform.h"

using namespace cofferkit;

namespace {

struct Provider {
    // Written only by Key_Init, which never overlaps the per-name calls; the
    // lock makes that a guarantee rather than a convention.
    std::shared_mutex tables;
    std::map<std::string, CKeyManager*> standard;
    std::map<std::string, CKeyManager*> customer;
    std::string reserved1, reserved2;
    std::string keySourceDir;
    // Managers shared by several key names, one per process.
    std::map<std::string, KeyManagerBase*> shared;
    // Every manager this library made and kept: managers are never
    // destroyed (a device may still hold one of their handles), and they
    // stay reachable after a later Key_Init empties the tables.
    std::vector<CKeyManager*> made;
};

Provider& P() {
    static Provider* p = new Provider;  // lives until the process ends
    return *p;
}

CKeyManager* Find(const char* name) {
    if (!name) return nullptr;
    Provider& p = P();
    std::shared_lock<std::shared_mutex> g(p.tables);
    auto c = p.customer.find(name);
    if (c != p.customer.end()) return c->second;
    auto s = p.standard.find(name);
    return s == p.standard.end() ? nullptr : s->second;
}

std::string Join(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// The result of building one manager: rc != 0 stops Key_Init.
struct Built {
    int rc = 0;
    CKeyManager* manager = nullptr;
    std::string registerAs;
};

// Runs Init; a manager that failed it is dropped unless it is a shared one.
Built Start(KeyManagerBase* m, const std::string& path, const std::string& registerAs, bool shared) {
    Built b;
    m->SetKeyName(registerAs);
    b.rc = m->Init(path.c_str());
    if (b.rc != 0) {
        if (!shared) delete m;
        return b;
    }
    b.manager = m;
    b.registerAs = registerAs;
    if (!shared) P().made.push_back(m);
    return b;
}

KeyManagerBase* Shared(const std::string& slot, const std::function<KeyManagerBase*()>& make) {
    KeyManagerBase*& m = P().shared[slot];
    if (!m) m = make();
    return m;
}

// Reads bytes 4..11 of a key file; -4 after a box when it cannot.
int ReadMagic(const std::string& path, std::string* magic) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        KeyBox("Open %s failed!", path.c_str());
        return -4;
    }
    char buf[8];
    in.seekg(4);
    in.read(buf, 8);
    if (in.gcount() < 8) {
        KeyBox("Read %s Head 8+4 byte failed!", path.c_str());
        return -4;
    }
    magic->assign(buf, 8);
    return 0;
}

constexpr const char* kEncryptedMagic = "TSRLIC01";

Built FixLength(const std::string& name, const std::string& value, const std::string& dir) {
    std::string file;
    int head = 0, len = 0;
    const bool complete = SplitFixedLength(value, &file, &head, &len);
    std::string path = Join(dir, file);
    std::string magic;
    int rc = ReadMagic(path, &magic);
    if (rc != 0) return Built{rc, nullptr, ""};
    if (magic == kEncryptedMagic) return Start(new EncryptFixLengthManager, path, name, false);
    // Without the ',' the key length is missing: refused like a missing ';'
    // rather than guessed.
    if (!complete) {
        KeyBox("%s not find ','", value.c_str());
        return Built{-1, nullptr, ""};
    }
    return Start(new FixLengthBinManager(len, head), path, name, false);
}

Built Special(const std::string& name, const std::string& value, const std::string& dir) {
    const std::string path = Join(dir, value);
    if (name == "hwid") return Start(new HwIdManager, path, name, false);
    if (name == "hdcp2lc") return Start(new OnlyOneManager(true), path, name, false);
    if (name == "playreadykeybox" || name == "playreadykeybox25") {
        char buf[4096];
        int n = tsr_exe_dir(buf, sizeof(buf));
        std::string out = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) + "license/" : std::string();
        return Start(new PlayReadyManager(name == "playreadykeybox25", out), dir, name, false);
    }
    if (name == "attestationkeybox") {
        KeyDirOptions o{"AttentionKeyManager", ".keybox", "", "attestationkeybox.ini", "Create %s failed!",
                        "%s not have any key", "%s not have any keybox key"};
        return Start(new KeyDirManager(o), path, name, false);
    }
    if (name == "ssl" || name == "usidonly")
        return Start(Shared("ssl", [] { return new SslManager; }), path, name, true);
    if (name == "acs")
        return Start(Shared("acs", [] { return new TextLineManager(TextLineManager::Format::Acs); }), path, name, true);
    if (name == "netflix_mgkid")
        return Start(Shared("nfand", [] { return new TextLineManager(TextLineManager::Format::Nfand); }), path, name,
                     true);
    return Built{};  // any other name: no manager
}

Built BuildStandard(const std::string& section, const std::string& name, const std::string& value,
                    const std::string& dir) {
    if (section == "MacManager") {
        Built b = Start(new MacManager, Join(dir, value), name, false);
        if (b.rc != 0) KeyErr("key(%s) init error!\n", name.c_str());
        return b;
    }
    if (section == "UsidManager") {
        std::string path = Join(dir, value);
        KeyMsg("usid init %s\n", path.c_str());
        Built b = Start(new UsidManager, path, name, false);
        if (b.rc != 0) KeyErr("key(%s) init error!\n", name.c_str());
        return b;
    }
    if (section == "FixLengthBinManager" || section == "FixLengthBinManger") return FixLength(name, value, dir);
    if (section == "EncryptFixLengthManager") {
        std::string path = Join(dir, value);
        std::string magic;
        int rc = ReadMagic(path, &magic);
        if (rc != 0) return Built{rc, nullptr, ""};
        if (magic != kEncryptedMagic) {
            KeyBox("%s is not EncryptFixLengthManager format!", path.c_str());
            return Built{-4, nullptr, ""};
        }
        return Start(new EncryptFixLengthManager, path, name, false);
    }
    if (section == "KeyDirManager") {
        KeyDirOptions o{"KeyDirManager", "", Join(dir, name + ".ini"), "", "Open %s failed!", nullptr,
                        "Load key Dir: %s find keys failed!"};
        return Start(new KeyDirManager(o), Join(dir, value), name, false);
    }
    if (section == "OnlyOneManager") return Start(new OnlyOneManager(false), Join(dir, value), name, false);
    if (section == "InputKeyManger" || section == "InputKeyManager")
        return Start(new InputKeyManager, Join(dir, value), name, false);
    if (section == "Hdcp2Manager") return Start(new Hdcp2Manager, Join(dir, value), name, false);
    if (section == "SpecialManager" || section == "SpecialManger") return Special(name, value, dir);
    return Built{};  // licensePath, Customization and unknown sections build nothing here
}

constexpr const char* kJournalName = "keys-journal.jsonl";

// Lists the keys an earlier run took and never reported (each may sit in a
// device), then opens the journal for this run; -4 after a box when it
// cannot be opened: no key may leave unjournaled.
int OpenJournal(const std::string& path) {
    struct stat st;
    std::ifstream in;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) in.open(path, std::ios::binary);
    if (in) {
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        JournalScan scan = ScanJournal(text, false);
        constexpr std::size_t kListed = 100;
        for (std::size_t i = 0; i < scan.unreported.size() && i < kListed; ++i) {
            const JournalEvent& e = scan.unreported[i];
            KeyErr("unreported key(%s) index %lld %s taken %s pid %lld host %s line %zu\n", e.key.c_str(), e.index,
                   e.Identity().c_str(), e.time.c_str(), e.pid, e.host.c_str(), e.line);
        }
        if (scan.unreported.size() > kListed)
            KeyErr("... and %zu more unreported keys\n", scan.unreported.size() - kListed);
        if (scan.bad > 0) KeyErr("%s: %zu lines are no journal events\n", path.c_str(), scan.bad);
        KeyMsg("%zu keys taken by an earlier run were never reported (%s)\n", scan.unreported.size(), path.c_str());
    }
    if (CofferkitJournalOpen(path.c_str()) != 0) {
        KeyBox("Create %s failed!", path.c_str());
        return -4;
    }
    return 0;
}

int InitImpl(const KeyInitParam* param) {
    if (!param || param->keyCount < 0 || (param->keyCount > 0 && !param->keyNames)) {
        KeyErr("Key_Init: invalid parameter\n");
        return KEY_ERROR_INVALID_ARGUMENT;
    }
    Provider& p = P();
    p.reserved1 = param->reserved1 ? param->reserved1 : "";
    p.reserved2 = param->reserved2 ? param->reserved2 : "";
    std::vector<std::string> requested;
    for (int i = 0; i < param->keyCount; ++i) {
        requested.emplace_back(param->keyNames[i] ? param->keyNames[i] : "");
        KeyMsg("Need key(%s)\n", requested.back().c_str());
    }

    char buf[4096];
    int n = tsr_exe_dir(buf, sizeof(buf));
    if (n <= 0) {
        KeyBox("Can not get libcofferkit.so path");
        return -1;
    }
    const std::string prog(buf, static_cast<std::size_t>(n));
    const std::string cfgPath = prog + "CofferkitCfg.ini";
    p.keySourceDir = prog + "license";
    CfgFile cfg;
    if (!cfg.Load(cfgPath)) {
        KeyBox("Load %s failed!", cfgPath.c_str());
        return -1;
    }

    std::set<std::string> keyNames;
    const SharedRecordsConfig shared = ReadSharedRecordsConfig(cfg);
    for (const CfgSection& sec : cfg.Sections()) {
        if (sec.name == "licensePath") {
            if (const CfgEntry* e = sec.Find("Path")) {
                std::string dir = LeftTrim(e->value);
                if (!dir.empty() && DirExists(dir)) p.keySourceDir = dir;
            }
        } else if (sec.name != "CustomlicensePath" && sec.name != "SharedRecords") {
            for (const CfgEntry& e : sec.entries) keyNames.insert(e.key);
        }
    }

    if (shared.enabled) {
        std::string reason;
        if (CheckSharedDatabase(shared.conninfo, &reason) != 0) {
            KeyBox("Can not connect key database %s: %s", DescribeDatabase(shared.conninfo).c_str(), reason.c_str());
            return KEY_ERROR_DATABASE;
        }
        KeyMsg("usage records shared in %s as station %s\n", DescribeDatabase(shared.conninfo).c_str(),
               shared.station.c_str());
    }

    std::unique_lock<std::shared_mutex> g(p.tables);
    // Managers of an earlier Init that was not closed must not keep their
    // records open beside the new managers of the same sources.
    for (auto& e : p.standard) e.second->UnInit();
    for (auto& e : p.customer) e.second->UnInit();
    p.standard.clear();
    p.customer.clear();
    // Only the managers built from here on keep their records in the database.
    SetSharedRecordsConfig(shared);
    if (int rc = OpenJournal(Join(p.keySourceDir, kJournalName))) return rc;
    if (InitKeyCustom() != 0) return -4;

    for (const std::string& name : requested) {
        // A name asked for twice keeps its first manager: a second one on
        // the same source would hand out the same keys again.
        if (p.customer.count(name) || p.standard.count(name)) continue;
        if (!keyNames.count(name)) {
            KeyErr("key(%s)not find in CofferkitCfg.ini key name list!\n", name.c_str());
            KeyBox("key(%s) not find in CofferkitCfg.ini key name list!", name.c_str());
            return -2;
        }
        for (const CfgSection& sec : cfg.Sections()) {
            if (sec.name != "Customization") continue;
            const CfgEntry* e = sec.Find(name);
            if (!e) continue;
            CKeyManager* m = GetKeyManager(e->key.c_str());
            if (!m) return -1;
            p.customer[e->key] = m;
            break;
        }
        for (const CfgSection& sec : cfg.Sections()) {
            const CfgEntry* e = sec.Find(name);
            if (!e) continue;
            if (p.customer.count(name)) break;
            Built b = BuildStandard(sec.name, name, LeftTrim(e->value), p.keySourceDir);
            if (b.rc != 0) return b.rc;
            if (b.manager && !p.standard.emplace(b.registerAs, b.manager).second) {
                // Nobody can reach a manager the name already has: it must
                // not keep its record claimed (a shared one serves others).
                bool serves = false;
                for (const auto& s : p.standard) serves = serves || s.second == b.manager;
                if (!serves) b.manager->UnInit();
            }
        }
    }
    return 0;
}

// Every export runs its body through this: nothing thrown may reach the
// caller, and a failure the body could not finish is named in the log.
template <class T, class Fn>
T Guarded(const char* what, T failed, Fn&& body) {
    return tsrguard::run<tsrguard::Catch::Everything>(std::forward<Fn>(body), [&](const char* why) {
        KeyErr("%s failed: %s\n", what, why);
        return failed;
    });
}

}  // namespace

TSR_EXTERN_C TSR_EXPORT const char* cofferkit_error_name(int code) { return KeyResultName(code); }

TSR_EXTERN_C TSR_EXPORT int Key_GetVersion(char* buf) {
    if (!buf) return KEY_ERROR_INVALID_ARGUMENT;
    std::memcpy(buf, "V1.0.0.3\0\0\0\0", 12);
    return 0;
}

TSR_EXTERN_C TSR_EXPORT int Key_GetCustomVersion(char* buf) { return GetVersionCustom(buf); }

TSR_EXTERN_C TSR_EXPORT int Key_Init(const KeyInitParam* param) {
    return Guarded("Key_Init", static_cast<int>(KEY_ERROR_INTERNAL), [&] { return InitImpl(param); });
}

TSR_EXTERN_C TSR_EXPORT int Key_UnInit(void) {
    const int rc = Guarded("Key_UnInit", static_cast<int>(KEY_ERROR_INTERNAL), [] {
        Provider& p = P();
        std::shared_lock<std::shared_mutex> g(p.tables);
        for (auto& e : p.standard) e.second->UnInit();
        for (auto& e : p.customer) e.second->UnInit();
        CofferkitJournalOpen(nullptr);
        return 0;
    });
    // The customer provider is closed even when ours could not be.
    const int custom = UnInitKeyCustom();
    return rc != 0 ? rc : custom;
}

TSR_EXTERN_C TSR_EXPORT long long Key_GetKeyCount(const char* name) {
    return Guarded("Key_GetKeyCount", static_cast<long long>(KEY_ERROR_INTERNAL), [&] {
        CKeyManager* m = Find(name);
        long long n = m ? m->GetKeyCount() : -1;
        KeyMsg("Key_GetKeyCount get %s: %lld\n", name ? name : "", n);
        return n;
    });
}

TSR_EXTERN_C TSR_EXPORT int Key_GetKeySize(const char* name, void*, int* size) {
    return Guarded("Key_GetKeySize", static_cast<int>(KEY_ERROR_INTERNAL), [&] {
        CKeyManager* m = Find(name);
        if (!m) return static_cast<int>(KEY_ERROR_FAILED);
        if (!size) return static_cast<int>(KEY_ERROR_INVALID_ARGUMENT);
        return m->GetKeySize(size) == 0 ? 0 : static_cast<int>(KEY_ERROR_FAILED);
    });
}

TSR_EXTERN_C TSR_EXPORT int Key_GetKeyValue(const char* name, KeyRecord** handle, void* buf, int bufSize) {
    return Guarded("Key_GetKeyValue", static_cast<int>(KEY_ERROR_INTERNAL), [&] {
        CKeyManager* m = Find(name);
        if (!m) return static_cast<int>(KEY_ERROR_NAME);
        // A request without a buffer is a failed hand-out the scripts know.
        if (!handle || !buf || bufSize <= 0) return static_cast<int>(KEY_ERROR_FAILED);
        // length carries the buffer's capacity, so that no key overruns it.
        KeyRecord request{0, buf, bufSize};
        return m->GetKeyValue(handle, &request) == 0 ? 0 : static_cast<int>(KEY_ERROR_FAILED);
    });
}

TSR_EXTERN_C TSR_EXPORT int Key_UpdateState(const char* name, KeyRecord** handle, bool success) {
    return Guarded("Key_UpdateState", static_cast<int>(KEY_ERROR_INTERNAL), [&] {
        CKeyManager* m = Find(name);
        if (!m) return static_cast<int>(KEY_ERROR_NAME);
        return m->UpdateState(handle, success);
    });
}

TSR_EXTERN_C TSR_EXPORT int Key_need_device_info(const char* name, bool* need) {
    return Guarded("Key_need_device_info", static_cast<int>(KEY_ERROR_INTERNAL), [&] {
        CKeyManager* m = Find(name);
        if (!m) return static_cast<int>(KEY_ERROR_FAILED);
        if (!need) return static_cast<int>(KEY_ERROR_INVALID_ARGUMENT);
        int rc = m->NeedDeviceInfo(need);
        KeyMsg("Key_need_device_info get %s: %d\n", name, *need ? 1 : 0);
        return rc;
    });
}

TSR_EXTERN_C TSR_EXPORT int Key_get_device_depend_value(const char* name, int* type, char* valueName,
                                                        int* valueNameLen) {
    return Guarded("Key_get_device_depend_value", static_cast<int>(KEY_ERROR_INTERNAL), [&] {
        CKeyManager* m = Find(name);
        if (!m) return static_cast<int>(KEY_ERROR_FAILED);
        return m->GetDeviceDependValue(type, valueName, valueNameLen);
    });
}

TSR_EXTERN_C TSR_EXPORT int Key_SetKeyInfo(const char* name, void** handle, const char* info, void* extra) {
    return Guarded("Key_SetKeyInfo", static_cast<int>(KEY_ERROR_INTERNAL), [&] {
        CKeyManager* m = Find(name);
        if (!m) return static_cast<int>(KEY_ERROR_FAILED);
        return m->SetKeyInfo(handle, info, extra);
    });
}
