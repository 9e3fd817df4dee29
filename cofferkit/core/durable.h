// Crash-safe replacement of whole record files.
//
// A record is never rewritten in place: the new content goes to "<path>.tmp"
// beside it, is flushed to the disk, renamed over the old file, and the
// directory entry is flushed too. After a crash at any moment the path holds
// either the complete old or the complete new content.
#ifndef COFFERKIT_DURABLE_H
#define COFFERKIT_DURABLE_H

#include <string>
#include <vector>

#include <SimpleIni.h>

namespace cofferkit {

// 0 on success; -1 with *error set (errno text) on any failure, in which case
// the old file is left untouched.
int WriteFileDurable(const std::string& path, const std::string& data, std::string* error);

bool FileExists(const std::string& path);
bool DirExists(const std::string& path);
// Directory part of a path including its trailing '/', or "" when none.
std::string DirOf(const std::string& path);

// The INI document of every usage record and counter file: case-insensitive
// names, no UTF-8 conversion, no duplicate keys, no multi-line values.
class IniDoc {
public:
    IniDoc() : ini_(false, false, false) {}
    // SI_OK, or the library's error (SI_FILE when the file cannot be read).
    SI_Error Load(const std::string& path);
    // The same from text in memory, and to it.
    SI_Error LoadText(const std::string& text);
    SI_Error SaveText(std::string* text) const;
    void Clear() { ini_.Reset(); }
    std::vector<std::string> Sections() const;  // file order
    std::vector<std::string> Keys(const std::string& section) const;  // file order
    bool Has(const std::string& section, const std::string& key) const;
    std::string Get(const std::string& section, const std::string& key, const std::string& def = "") const;
    void Set(const std::string& section, const std::string& key, const std::string& value);
    // Durable, atomic save (see WriteFileDurable).
    int Save(const std::string& path, std::string* error) const;

private:
    CSimpleIniA ini_;
};

}  // namespace cofferkit

#endif
