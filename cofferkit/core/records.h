// The usage-record schemes shared by the key managers.
//
//  - General scheme (GeneralRecord): a record file beside the source with
//    [general] current = <keys taken in order> and [fragment] fragment =
//    returned positions, each followed by one blank ("3 17 ").
//  - Counter scheme: the source file is its own record; the managers keep
//    their counters in it and the returned keys as text in [fragment]
//    fragment, each followed by "," (see JoinList / SplitList).
//  - Directory scheme (DirRecord): [KeyDir] <file name> = 0 free / 1 used,
//    [Size] Size = the common key size, [fragment] fragment = returned file
//    names separated by ";".
//
// Returned lists are written whole, however long: cutting them to a fixed
// buffer would silently lose keys.
#ifndef COFFERKIT_RECORDS_H
#define COFFERKIT_RECORDS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "durable.h"

namespace cofferkit {

std::vector<std::string> SplitList(const std::string& text, char sep);
// Every item followed by sep.
std::string JoinList(const std::vector<std::string>& items, char sep);
// Keeps the first occurrence of every item: a key listed twice as returned
// would otherwise be handed out twice.
template <class T>
std::vector<T> Unique(const std::vector<T>& items);

// Record path of the general scheme: the source's name without its last
// extension (when the name has a '.' after its first character) + ".ini".
std::string RecordPathReplacingExtension(const std::string& source);
// The other form: the whole source path + ".ini".
std::string RecordPathAppendingIni(const std::string& source);

// The first of names that a record of the directory scheme cannot hold as
// written, or "" when it holds them all. Record names compare without regard
// to case (A.bin and a.bin would share one mark), keys lose blanks around
// them, stop at '=', and lines starting with ';' or '#' are comments; with
// listSep, a name is also written into a list of returned names separated by
// it. Such a name would come back as another key, or not at all, and a used
// file would then be handed out again after a restart.
std::string FirstUnrecordableName(const std::vector<std::string>& names, char listSep);

// Shows that an existing file where a usage record belongs is something else
// (a key file, another scheme's record) and is left as it is; returns -4.
// what names the offending place, e.g. "line 3".
int RefuseRecord(const std::string& path, const std::string& what);
// Loads an existing usage record of the given sections; -4 after a box when
// it cannot be read or is no such record (see FirstBadRecordLine).
int LoadRecordChecked(IniDoc* doc, const std::string& path, const std::vector<std::string>& sections);
// True for a non-negative decimal number without anything around it.
bool IsDecimal(const std::string& s);

class GeneralRecord {
public:
    // Loads the record, creating it empty when it does not exist. Shows
    // "Create %s failed!" / "Load %s failed!" and returns -4 on failure.
    int Open(const std::string& path);
    // Drops returned positions outside [0, limit) and duplicates: such a
    // position would be handed out a second time.
    void CleanReturned(int64_t limit);
    int Save(std::string* error);
    const std::string& Path() const { return path_; }

    int64_t current = 0;
    std::vector<int64_t> returned;

private:
    std::string path_;
    IniDoc doc_;
};

class DirRecord {
public:
    // 0, or -4 after a box when the record cannot be read or is no record
    // of the directory scheme.
    int Load(const std::string& path);
    int Save(const std::string& path, std::string* error);

    std::vector<std::pair<std::string, int>> marks;  // file order
    int64_t size = 0;
    std::vector<std::string> returned;
};

}  // namespace cofferkit

#endif
