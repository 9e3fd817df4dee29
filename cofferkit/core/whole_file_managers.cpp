/*
 * Implements three key managers on KeyManagerBase that hand out a whole file or the front of one.
 * OnlyOneManager claims its file as a shared source, reads it once at OnInit and returns the same
 * bytes at every Take. InputKeyManager claims a directory and its "<directory>.ini" record and
 * keeps one mark per file. Its Take picks the file by the value that SetKeyInfo stored, Rollback
 * undoes the last Take until Checkpoint, and GiveBack frees a file by name. PlayReadyManager loads
 * a generator library, runs it at OnInit to learn the box size, and reads the box the generator
 * writes at Take.
 */
#include "whole_file_managers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "durable.h"
#include "file_managers.h"
#include "key_log.h"
#include "record_registry.h"
#include "tsr/platform.h"

namespace cofferkit {

namespace {

// Returns false when the file cannot be opened or a read error occurs. An empty file gives true
// and an empty string.
bool ReadWhole(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return !in.bad();
}

int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

}  // namespace

// An odd trailing character is ignored: "a1f" gives the single byte 0xa1.
std::string DecodeHexKey(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<char>((Nibble(text[i]) << 4) | Nibble(text[i + 1])));
    return out;
}

// ------------------------------------------------------------------ one key

int OnlyOneManager::OnInit(const std::string& path) {
    key_.clear();
    if (int rc = ClaimSharedSource(path)) return rc;
    // The file is probed first, so a missing or unopenable file gives the -3 open box rather than
    // the -4 buffer box.
    std::ifstream probe(path, std::ios::binary);
    if (!probe) {
        KeyBox(hex_ ? "Open %s failed!" : "Open key %s failed!", path.c_str());
        return -3;
    }
    std::string raw;
    try {
        // A failed read and a failed allocation both end in the buffer box with -4.
        if (!ReadWhole(path, &raw)) throw std::bad_alloc();
    } catch (...) {
        if (hex_)
            KeyBox("%s new buffer failed!", path.c_str());
        else
            KeyBox("%s new buffer %d failed!", path.c_str(), static_cast<int>(raw.size()));
        return -4;
    }
    // The hex text is decoded once here, so KeySize reports the decoded length: 64 hex characters
    // give 32 bytes.
    key_ = hex_ ? DecodeHexKey(raw) : raw;
    return 0;
}

int OnlyOneManager::KeySize(int* size) {
    *size = static_cast<int>(key_.size());
    return 0;
}

int OnlyOneManager::Take(const KeyRecord&, TakenKey* out) {
    out->bytes = key_;
    out->index = 0;
    return 0;
}

// ---------------------------------------------------------------- input keys

int InputKeyManager::SetKeyInfo(void**, const char* value, void* extra) {
    // NoteDevice runs outside mu_. The mutex guards only the storing of extra, which Take reads
    // back through ThreadValue. A null extra stores "", which Take refuses.
    NoteDevice(value);
    std::lock_guard<std::mutex> g(mu_);
    SetThreadValue(extra ? static_cast<const char*>(extra) : "");
    return 0;
}

int InputKeyManager::OnInit(const std::string& path) {
    marks_.clear();
    total_ = used_ = 0;
    dir_ = path;
    // "/k/input" and "/k/input/" both give dir_ "/k/input/" and record "/k/input.ini".
    if (dir_.empty() || dir_.back() != '/') dir_ += '/';
    recordPath_ = dir_.substr(0, dir_.size() - 1) + ".ini";
    // Both claims come before anything is read, so a directory or record held elsewhere is refused
    // before its marks load.
    if (int rc = ClaimSource(dir_, true)) return rc;
    if (int rc = ClaimRecord(recordPath_)) return rc;
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir_.c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != ".." && name != COFFERKIT_LOCK_FILE && FileExists(dir_ + name))
                names.push_back(name);
        }
        ::closedir(d);
    }
    // Sorting makes a new record list its files in name order, which is the order of marks_ and of
    // Take's index.
    std::sort(names.begin(), names.end());
    // Checked also beside an existing record: one written before such names
    // were refused may have merged two files into one mark.
    const std::string bad = FirstUnrecordableName(names, '\0');
    if (!bad.empty()) {
        KeyBox("Key file name %s%s can not be recorded!", dir_.c_str(), bad.c_str());
        return -4;
    }
    // An existing record takes the place of the listing: marks come only from its KeyDir keys, so
    // files added to the directory later are not offered.
    if (FileExists(recordPath_)) {
        IniDoc doc;
        if (int rc = LoadRecordChecked(&doc, recordPath_, {"Key", "KeyDir"})) return rc;
        for (const std::string& k : doc.Keys("KeyDir"))
            marks_.emplace_back(k, std::atoi(doc.Get("KeyDir", k).c_str()) == 0 ? 0 : 1);
        total_ = static_cast<long long>(marks_.size());
        used_ = std::count_if(marks_.begin(), marks_.end(), [](const std::pair<std::string, int>& m) {
            return m.second != 0;
        });
        // For example, total 5 and used 5 fail Init instead of opening a manager with no keys.
        if (used_ >= total_) {
            KeyBox("%s not have any key", recordPath_.c_str());
            return -4;
        }
        return 0;
    }
    if (names.empty()) {
        KeyBox("Load key Dir: %s find keys failed!", dir_.c_str());
        return -4;
    }
    // A new record starts with every file free and is saved at once, before the first Take.
    for (const std::string& n : names) marks_.emplace_back(n, 0);
    total_ = static_cast<long long>(names.size());
    std::string error;
    if (Save(&error) != 0) {
        KeyErr("%s\n", error.c_str());
        KeyBox("Create %s failed!", recordPath_.c_str());
        return -4;
    }
    return 0;
}

long long InputKeyManager::Count() { return total_ - used_; }

int InputKeyManager::KeySize(int* size) {
    *size = kKeySize;
    return 0;
}

int InputKeyManager::Take(const KeyRecord&, TakenKey* out) {
    const std::string name = ThreadValue();
    auto it = std::find_if(marks_.begin(), marks_.end(),
                           [&](const std::pair<std::string, int>& m) { return m.first == name; });
    if (name.empty() || it == marks_.end()) {
        KeyErr("InputKeyManager: no key file named \"%s\"\n", name.c_str());
        return -1;
    }
    if (it->second != 0) {
        KeyErr("InputKeyManager: key file %s was already handed out\n", name.c_str());
        return -1;
    }
    // Only the first kKeySize bytes are read. The mark changes only after a successful read, so a
    // failed read leaves the file free.
    int fd = ::open((dir_ + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -3;
    bool ok = ReadExactly(fd, 0, kKeySize, &out->bytes);
    ::close(fd);
    if (!ok) return -1;
    it->second = 1;
    ++used_;
    // Rollback uses this to free the mark. out->index is the file's position in marks_, and token
    // is its name for GiveBack.
    undoMark_ = it - marks_.begin();
    out->index = static_cast<int32_t>(undoMark_);
    out->token = name;
    return 0;
}

// This undoes only the latest Take since the last Checkpoint. A second call does nothing because
// undoMark_ is reset to -1.
void InputKeyManager::Rollback() {
    if (undoMark_ < 0) return;
    marks_[static_cast<std::size_t>(undoMark_)].second = 0;
    --used_;
    undoMark_ = -1;
}

// Only a used mark is freed, so giving the same token back twice lowers used_ once.
void InputKeyManager::GiveBack(const KeyRecord&, const std::string& token) {
    for (auto& m : marks_)
        if (m.first == token && m.second != 0) {
            m.second = 0;
            --used_;
        }
}

// [Key] total and used are derived from marks_. OnInit does not read them back; it recounts from
// KeyDir.
int InputKeyManager::Save(std::string* error) {
    IniDoc doc;
    doc.Set("Key", "total", std::to_string(total_));
    doc.Set("Key", "used", std::to_string(used_));
    for (const auto& m : marks_) doc.Set("KeyDir", m.first, m.second ? "1" : "0");
    return doc.Save(recordPath_, error);
}

// ------------------------------------------------------------------ PlayReady

PlayReadyManager::Generator PlayReadyManager::Resolve() {
    // Returns null before OnInit has loaded the library and after OnClose has freed it.
    if (!lib_) return nullptr;
    // The entry carries its 32-bit Windows decoration in the contract; a
    // library built for this platform exports the plain name.
    void* sym = tsr_lib_symbol(lib_, "_PR_GeneratePlayReaykeybox@0");
    if (!sym) sym = tsr_lib_symbol(lib_, "_PR_GeneratePlayReaykeybox");
    return reinterpret_cast<Generator>(sym);
}

int PlayReadyManager::OnInit(const std::string& path) {
    keySize_ = 0;
    std::string dir = path;
    if (dir.empty() || dir.back() != '/') dir += '/';
    const char* libName = v25_ ? "gendevcert25.dll" : "genDevCert.dll";
    const char* shownLib = v25_ ? "libgendevcert25.so" : "libgenDevCert.so";
    const char* gen = v25_ ? "gendevcert25" : "gendevcert";
    // The 2.5 generator needs four input files in the key directory and the classic one needs two.
    // A missing file fails with -3 before the library is loaded.
    if (v25_) {
        std::string a = dir + "bgroupcert.dat", b = dir + "devcerttemplate.dat", c = dir + "zgpriv.dat",
                    d = dir + "zgpriv_protected.dat";
        if (!FileExists(a) || !FileExists(b) || !FileExists(c) || !FileExists(d)) {
            KeyBox("key %s or %s or %s or %s not exist!", a.c_str(), b.c_str(), c.c_str(), d.c_str());
            return -3;
        }
    } else {
        std::string a = dir + "bgroupcert.dat", c = dir + "zgpriv.dat";
        if (!FileExists(a) || !FileExists(c)) {
            KeyBox("key %s or %s not exist!", a.c_str(), c.c_str());
            return -3;
        }
    }
    // A library kept from an earlier Init is reused; only OnClose frees it.
    if (!lib_) lib_ = tsr_lib_load(libName);
    if (!lib_) {
        KeyErr("%s\n", tsr_lib_error());
        KeyBox("Load %s failed!", shownLib);
        return -3;
    }
    Generator g = Resolve();
    if (!g) {
        KeyBox("Get %s _PR_GeneratePlayReaykeybox failed!", shownLib);
        return -3;  // OnClose unloads the library
    }
    const std::string out = outputDir_ + (v25_ ? "PlayReadykeybox25.bin" : "PlayReadykeybox.bin");
    ::unlink(out.c_str());
    g();
    if (!FileExists(out)) {
        KeyBox("Gernerate %s Key failed!", gen);
        return -3;
    }
    std::string box;
    if (!ReadWhole(out, &box)) {
        KeyBox("Open %s Key failed!", gen);
        return -3;
    }
    // The size of this first box becomes KeySize, and for the 2.5 manager every box read at Take
    // must match it.
    keySize_ = static_cast<long long>(box.size());
    return 0;
}

void PlayReadyManager::OnClose() {
    if (lib_) tsr_lib_free(lib_);
    lib_ = nullptr;
}

int PlayReadyManager::KeySize(int* size) {
    *size = static_cast<int>(keySize_);
    return 0;
}

int PlayReadyManager::Take(const KeyRecord&, TakenKey* out) {
    Generator g = Resolve();
    if (!g) return -1;
    const std::string path = outputDir_ + (v25_ ? "PlayReadykeybox25.bin" : "PlayReadykeybox.bin");
    // The 2.5 manager waits 100 ms and rereads the box made at OnInit, refusing it if its size
    // changed. The classic manager removes the box and runs the generator again for each request.
    if (v25_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
        ::unlink(path.c_str());
        g();
    }
    if (!ReadWhole(path, &out->bytes)) return -1;
    if (v25_ && static_cast<long long>(out->bytes.size()) != keySize_) return -1;
    out->index = 0;
    return 0;
}

}  // namespace cofferkit
