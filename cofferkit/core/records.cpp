/*
 * Converts usage records between their IniDoc text and the fields the key managers count with.
 * GeneralRecord keeps its IniDoc from Open to Save, so whatever Open loaded is written back along
 * with the two values it sets. DirRecord builds a fresh document at each Save. Both load through
 * LoadRecordChecked, and both check every count with IsDecimal before parsing it.
 * FirstUnrecordableName tests names by a round trip through the same save and load that a record
 * uses.
 */
#include "records.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "key_log.h"

namespace cofferkit {

// Empty items are dropped, so JoinList's trailing separator splits back cleanly: "3,17," gives
// {"3","17"} and "" gives none. Looping while b <= size also takes the text after the last
// separator.
std::vector<std::string> SplitList(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::size_t b = 0;
    while (b <= text.size()) {
        std::size_t e = text.find(sep, b);
        if (e == std::string::npos) e = text.size();
        if (e > b) out.push_back(text.substr(b, e - b));
        b = e + 1;
    }
    return out;
}

// An empty vector gives "", which SplitList reads back as no items.
std::string JoinList(const std::vector<std::string>& items, char sep) {
    std::string out;
    for (const auto& s : items) {
        out += s;
        out += sep;
    }
    return out;
}

// The set only tracks what was seen; out keeps the items in the order they first appeared.
template <class T>
std::vector<T> Unique(const std::vector<T>& items) {
    std::vector<T> out;
    std::set<T> seen;
    for (const T& v : items)
        if (seen.insert(v).second) out.push_back(v);
    return out;
}
// The template is defined only in this file, so these two element types are the ones it provides.
template std::vector<std::string> Unique(const std::vector<std::string>&);
template std::vector<int64_t> Unique(const std::vector<int64_t>&);

// "/k/keys.bin" gives "/k/keys.ini". "/k/.bin" gives "/k/.bin.ini" because the dot is the name's
// first character. "/a.b/keys" gives "/a.b/keys.ini" because the dot lies before the last slash.
std::string RecordPathReplacingExtension(const std::string& source) {
    std::size_t slash = source.rfind('/');
    std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = source.rfind('.');
    if (dot != std::string::npos && dot > nameStart) return source.substr(0, dot) + ".ini";
    return source + ".ini";
}

std::string RecordPathAppendingIni(const std::string& source) { return source + ".ini"; }

std::string FirstUnrecordableName(const std::vector<std::string>& names, char listSep) {
    // Written and read back the way a record is: whatever does not come back
    // exactly, alone and once, cannot be recorded.
    if (names.empty()) return std::string();
    IniDoc doc;
    std::string text;
    for (const std::string& n : names) {
        // Empty names, and names that contain the list separator, are returned at once because
        // they could not be told apart inside the returned list.
        if (n.empty() || (listSep != '\0' && n.find(listSep) != std::string::npos)) return n;
        if (doc.Has("KeyDir", n)) return n;  // the same name but for case
        doc.Set("KeyDir", n, "1");
    }
    // With a separator, the whole list is also written as one value, as a record's returned list
    // would be.
    if (listSep != '\0') doc.Set("fragment", "fragment", JoinList(names, listSep));
    if (doc.SaveText(&text) < 0) return names.front();
    IniDoc back;
    back.LoadText(text);
    std::vector<std::string> keys = back.Keys("KeyDir");
    std::set<std::string> kept(keys.begin(), keys.end());
    // Without a separator, listed is names itself, so the position check below holds for every
    // name.
    std::vector<std::string> listed =
        listSep != '\0' ? SplitList(back.Get("fragment", "fragment"), listSep) : names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!kept.count(names[i]) || back.Get("KeyDir", names[i]) != "1") return names[i];
        if (i >= listed.size() || listed[i] != names[i]) return names[i];
    }
    // Extra keys or sections mean the text parsed into something other than what was written. No
    // single name can be matched to that, so the last one is returned.
    if (keys.size() != names.size() || back.Sections().size() != (listSep != '\0' ? 2u : 1u))
        return names.back();
    return std::string();
}

int RefuseRecord(const std::string& path, const std::string& what) {
    KeyBox("%s is not a usage record (%s), not overwritten!", path.c_str(), what.c_str());
    return -4;
}

// A bad line is reported before any load error, so a file that is something else is shown as such
// rather than as unreadable.
int LoadRecordChecked(IniDoc* doc, const std::string& path, const std::vector<std::string>& sections) {
    int bad = 0;
    SI_Error rc = doc->LoadRecord(path, sections, &bad);
    if (bad != 0) return RefuseRecord(path, "line " + std::to_string(bad));
    if (rc < 0) {
        KeyBox("Load %s failed!", path.c_str());
        return -4;
    }
    return 0;
}

// Blanks and tabs around the number are stripped. At most 18 digits are allowed, so atoll fits in
// 64 bits: 999999999999999999 passes, one more digit fails. "-5" and an all-blank text fail.
bool IsDecimal(const std::string& text) {
    std::string s = text;
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return false;
    s = s.substr(b);
    if (s.size() > 18) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The fields are reset first, so a failed Open leaves no counts from an earlier record.
int GeneralRecord::Open(const std::string& path) {
    path_ = path;
    current = 0;
    returned.clear();
    // A missing record is first written as an empty file, which then loads as current 0 with
    // nothing returned.
    if (!FileExists(path)) {
        std::string error;
        if (WriteFileDurable(path, "", &error) != 0) {
            KeyBox("Create %s failed!", path.c_str());
            return -4;
        }
    }
    if (int rc = LoadRecordChecked(&doc_, path, {"general", "fragment"})) return rc;
    const std::string cur = doc_.Get("general", "current", "0");
    // A count that does not read as one would start the keys over.
    if (!IsDecimal(cur)) return RefuseRecord(path, "current = " + cur);
    current = std::atoll(cur.c_str());
    // Anything in the returned list that is no position names no key: dropped.
    for (const std::string& tok : SplitList(doc_.Get("fragment", "fragment"), ' ')) {
        char* end = nullptr;
        long long v = std::strtoll(tok.c_str(), &end, 10);
        // strtoll must consume the whole token: "12x" and "-" are skipped, while "-3" is kept here
        // and later dropped by CleanReturned.
        if (end && *end == '\0') returned.push_back(v);
    }
    return 0;
}

// For example, returned {3, 3, 20, -1} with limit 10 becomes {3}, and 20 and -1 are logged.
void GeneralRecord::CleanReturned(int64_t limit) {
    std::vector<int64_t> ok;
    for (int64_t p : Unique(returned)) {
        if (p >= 0 && p < limit)
            ok.push_back(p);
        else
            KeyErr("%s: returned position %lld dropped\n", path_.c_str(), static_cast<long long>(p));
    }
    returned.swap(ok);
}

// Each position is followed by a blank, which Open splits on. Open must come first because it sets
// path_ and loads doc_.
int GeneralRecord::Save(std::string* error) {
    doc_.Set("general", "current", std::to_string(current));
    std::string frag;
    for (int64_t p : returned) frag += std::to_string(p) + " ";
    doc_.Set("fragment", "fragment", frag);
    return doc_.Save(path_, error);
}

// All three fields are cleared before loading, so a refused record leaves empty marks and size 0.
int DirRecord::Load(const std::string& path) {
    IniDoc doc;
    marks.clear();
    returned.clear();
    size = 0;
    if (int rc = LoadRecordChecked(&doc, path, {"KeyDir", "Size", "fragment"})) return rc;
    for (const std::string& k : doc.Keys("KeyDir")) {
        const std::string v = doc.Get("KeyDir", k);
        if (!IsDecimal(v)) return RefuseRecord(path, k + " = " + v);
        // Any nonzero decimal counts as used: "2" loads as 1, and Save then writes "1".
        marks.emplace_back(k, std::atoi(v.c_str()) == 0 ? 0 : 1);
    }
    const std::string s = doc.Get("Size", "Size", "0");
    if (!IsDecimal(s)) return RefuseRecord(path, "Size = " + s);
    size = std::atoll(s.c_str());
    returned = SplitList(doc.Get("fragment", "fragment"), ';');
    return 0;
}

// Only KeyDir, Size and fragment are written, with the marks in vector order.
int DirRecord::Save(const std::string& path, std::string* error) {
    IniDoc doc;
    for (const auto& m : marks) doc.Set("KeyDir", m.first, m.second ? "1" : "0");
    doc.Set("Size", "Size", std::to_string(size));
    doc.Set("fragment", "fragment", JoinList(returned, ';'));
    return doc.Save(path, error);
}

}  // namespace cofferkit
