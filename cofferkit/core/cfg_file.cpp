/*
 * Parses CofferkitCfg.ini text into named sections of key lines kept in file order, and splits
 * fixed-length key values. Load drops CR and LF characters, skips empty lines and lines starting
 * with '#', opens a section at each bracketed line, and files each 'key=value' line under the
 * latest section; Find returns the first entry whose key matches exactly.
 */
#include "cfg_file.h"

#include <cstdlib>
#include <fstream>

namespace cofferkit {

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}
}  // namespace

std::string LeftTrim(const std::string& s) {
    std::size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
    return s.substr(b);
}

// Example: "keys.bin;16,32" gives file "keys.bin", head 16 (atoi stops at the ','), len 32;
// "keys.bin;16" sets only file and returns false, leaving head and len untouched.
bool SplitFixedLength(const std::string& value, std::string* file, int* head, int* len) {
    const std::size_t semi = value.find(';');
    *file = value.substr(0, semi);
    const std::size_t comma = semi == std::string::npos ? std::string::npos : value.find(',', semi);
    if (comma == std::string::npos) return false;
    *head = std::atoi(value.c_str() + semi + 1);
    *len = std::atoi(value.c_str() + comma + 1);
    return true;
}

const CfgEntry* CfgSection::Find(const std::string& key) const {
    for (const CfgEntry& e : entries)
        if (e.key == key) return &e;
    return nullptr;
}

bool CfgFile::Load(const std::string& path) {
    sections_.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string raw;
    while (std::getline(in, raw)) {
        std::string line;
        line.reserve(raw.size());
        for (char c : raw)
            if (c != '\r' && c != '\n') line.push_back(c);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            std::size_t last = line.size();
            while (last > 0 && IsBlank(line[last - 1])) --last;
            // The name keeps any blanks inside the brackets; a '[' line without a closing ']'
            // falls through and is read as a key line.
            if (last > 1 && line[last - 1] == ']') {
                sections_.push_back(CfgSection{line.substr(1, last - 2), {}});
                continue;
            }
        }
        std::size_t eq = line.find('=');
        // Lines without '=', with nothing before it, or before the first section are dropped.
        if (eq == std::string::npos || eq == 0 || sections_.empty()) continue;
        sections_.back().entries.push_back(CfgEntry{Trim(line.substr(0, eq)), line.substr(eq + 1)});
    }
    return true;
}

}  // namespace cofferkit
