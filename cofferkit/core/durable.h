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

// A record is written only over the content this process last read from it
// or wrote to it: an engineer editing a record while the station runs (say,
// appending a MAC range) would otherwise lose the edit at the next save, or
// have keys counted as free again. Files never read nor written here are
// not guarded.
constexpr int kChangedOutside = -2;

// 0 on success; -1 with *error set (errno text) on any failure, in which case
// the old file is left untouched; kChangedOutside with *error = path when the
// file changed since this process last read or wrote it.
int WriteFileDurable(const std::string& path, const std::string& data, std::string* error);
// Reads a whole file and remembers what was read (see kChangedOutside).
// False when it cannot be read.
bool ReadFileGuarded(const std::string& path, std::string* data);
// Stops guarding path: a manager taking a record starts from what it finds.
void ForgetGuard(const std::string& path);

// The first line of an INI text that a usage record cannot hold, or 0: bytes
// other than text, lines that are neither blank, comment, section nor
// key=value, key lines outside a section (unless "" is allowed), sections
// not in the list (compared without regard to case, as the records are).
int FirstBadRecordLine(const std::string& text, const std::vector<std::string>& sections);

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
    // As Load, for a usage record: SI_FAIL with *badLine set when the text
    // is no record of the given sections (see FirstBadRecordLine).
    SI_Error LoadRecord(const std::string& path, const std::vector<std::string>& sections, int* badLine);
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
