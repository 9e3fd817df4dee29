// CofferkitCfg.ini as both keys providers read it: sections and key lines in
// file order, kept exactly as written (several sections may share a name).
// Deliberately not the INI library: names compare case-sensitively and
// duplicates survive, which the key-name rules depend on.
#ifndef COFFERKIT_CFG_FILE_H
#define COFFERKIT_CFG_FILE_H

#include <string>
#include <vector>

namespace cofferkit {

struct CfgEntry {
    std::string key;    // blanks and tabs around it removed
    std::string value;  // everything after the first '=', unchanged
};

struct CfgSection {
    std::string name;
    std::vector<CfgEntry> entries;
    const CfgEntry* Find(const std::string& key) const;
};

class CfgFile {
public:
    // Clears what was loaded before. False when the file cannot be opened.
    bool Load(const std::string& path);
    const std::vector<CfgSection>& Sections() const { return sections_; }

private:
    std::vector<CfgSection> sections_;
};

// Leading blanks and tabs removed.
std::string LeftTrim(const std::string& s);

// A fixed-length key source "<file>;<headSize>,<keyLength>": *file is the
// text before the ';' (the whole value without one); the numbers are read as
// atoi reads them. False when the ';' or the ',' after it is missing.
bool SplitFixedLength(const std::string& value, std::string* file, int* head, int* len);

}  // namespace cofferkit

#endif
