/*
 * Hands out keys built from counters kept in INI files: MAC addresses from address ranges, serial
 * IDs from patterns with numbered parameters, and 6-byte hardware IDs from a sequence number. Each
 * manager's OnInit claims the source record, rebuilds its state from the file and fails when
 * nothing could be handed out; Take then gives returned keys first, last in first out, before
 * advancing a counter. GiveBack puts a key on the returned list, and Save writes the counters and
 * that list back through the loaded document. Count is what was left at Init plus the returned
 * keys minus the new ones handed out.
 */
#include "counter_managers.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <strings.h>

#include "cfg_file.h"
#include "key_log.h"
#include "records.h"

namespace cofferkit {

namespace {

// Text length of "aa:bb:cc:dd:ee:ff": twelve hex digits and five separators.
constexpr int kMacLength = 17;

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string DropColons(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != ':') out.push_back(c);
    return out;
}

// Used on text that passed IsMacText, so twelve hex digits remain: "00:11:22:33:44:55" gives
// 0x001122334455; empty text gives 0.
uint64_t ParseMac(const std::string& text) {
    std::string hex = DropColons(text).substr(0, 17);
    if (hex.empty()) return 0;
    return std::strtoull(hex.c_str(), nullptr, 16);
}

std::string Trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    std::size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Six hex pairs joined by ':' or '-'; anything longer or looser could be
// read as another address (or cut to one) and be handed out twice.
bool ParseMacStrict(const std::string& text, uint64_t* value) {
    // Surrounding blanks, tabs and CRs are allowed; inside, separators may be mixed, so
    // "00:11-22:33-44:55" is accepted.
    const std::string s = Trim(text);
    if (s.size() != static_cast<std::size_t>(kMacLength)) return false;
    uint64_t v = 0;
    for (int i = 0; i < kMacLength; ++i) {
        const char c = s[static_cast<std::size_t>(i)];
        // Positions 2, 5, 8, 11 and 14 are separators; each of the other twelve digits adds four
        // bits, building a 48-bit value.
        if (i % 3 == 2) {
            if (c != ':' && c != '-') return false;
            continue;
        }
        if (!IsHex(c)) return false;
        v = (v << 4) | static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c))
                                                 ? c - '0'
                                                 : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    *value = v;
    return true;
}

// The line (1-based) of key in section of an INI text, 0 when not found;
// names compare without regard to case, as the INI library reads them.
int LineOf(const std::string& text, const std::string& section, const std::string& key) {
    // A later matching line replaces an earlier one, so the last occurrence is reported. With an
    // empty section the lines before any header match, and afterwards only headers with an empty
    // name.
    int line = 0, found = 0;
    bool in = section.empty();
    std::size_t at = 0;
    while (at < text.size()) {
        ++line;
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string l = Trim(text.substr(at, end - at));
        at = end + 1;
        if (!l.empty() && l[0] == '[' && l.back() == ']') {
            in = strcasecmp(Trim(l.substr(1, l.size() - 2)).c_str(), section.c_str()) == 0;
            continue;
        }
        const std::size_t eq = l.find('=');
        if (in && eq != std::string::npos && strcasecmp(Trim(l.substr(0, eq)).c_str(), key.c_str()) == 0)
            found = line;
    }
    return found;
}

// Stricter than ParseMacStrict: ':' only and no surrounding blanks. Only this form is accepted
// back from, and written to, the fragment list.
bool IsMacText(const std::string& s) {
    if (s.size() != static_cast<std::size_t>(kMacLength)) return false;
    for (int i = 0; i < kMacLength; ++i) {
        if (i % 3 == 2) {
            if (s[i] != ':') return false;
        } else if (!IsHex(s[i])) {
            return false;
        }
    }
    return true;
}

// Lowercase and zero-padded: 0x1a2b becomes "00:00:00:00:1a:2b".
std::string FormatMac(uint64_t value) {
    char digits[32];
    std::snprintf(digits, sizeof(digits), "%012" PRIx64, value);
    std::string out;
    for (int i = 0; i < 12; ++i) {
        if (i > 0 && i % 2 == 0) out.push_back(':');
        out.push_back(digits[i]);
    }
    return out;
}

// Parses an unsigned number of the given radix; false when empty or garbage.
bool ParseNumber(const std::string& text, bool hex, uint64_t* out) {
    // A leading '-' is refused because strtoull would wrap it to a huge value; errno catches
    // overflow and the end check refuses trailing garbage. Base 16 also accepts a "0x" prefix,
    // which is the form Save writes hex counters in.
    std::string s = LeftTrim(text);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    if (s.empty() || s[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    *out = std::strtoull(s.c_str(), &end, hex ? 16 : 10);
    return errno == 0 && end && *end == '\0';
}

// Saturates at 2^62 instead of wrapping; for example 2^40 times 2^30 gives 2^62.
uint64_t SatMul(uint64_t a, uint64_t b) {
    constexpr uint64_t kMax = UINT64_C(1) << 62;
    if (a == 0 || b == 0) return 0;
    if (a > kMax / b) return kMax;
    return a * b;
}

}  // namespace

// ---------------------------------------------------------------- MAC ranges

int MacManager::OnInit(const std::string& path) {
    // Everything is reset first, so a repeated Init rebuilds from the file alone.
    path_ = path;
    st_ = State();
    touched_.clear();
    totalAtInit_ = 0;
    if (int rc = ClaimSourceRecord(path)) return rc;
    std::string text;
    if (!ReadFileGuarded(path, &text) || doc_.LoadText(text) < 0) {
        KeyBox("Can not load %s!", path.c_str());
        return -3;
    }
    std::vector<uint64_t> ends;
    for (const std::string& sec : doc_.Sections()) {
        // A [fragment] section without both start and end only holds the returned list; with both
        // it is also a range.
        if (sec == "fragment" && !(doc_.Has(sec, "start") && doc_.Has(sec, "end"))) continue;
        Range r;
        r.section = sec;
        uint64_t start = 0, end = 0;
        // A missing key leaves its bound at 0; k[0] picks which bound the parsed value goes to.
        for (const char* k : {"start", "end"}) {
            if (!doc_.Has(sec, k)) continue;
            const std::string v = doc_.Get(sec, k);
            if (!ParseMacStrict(v, k[0] == 's' ? &start : &end)) {
                KeyBox("%s line %d: \"%s\" is not a MAC address (six hex pairs joined by ':' or '-')!", path.c_str(),
                       LineOf(text, sec, k), v.c_str());
                return -4;
            }
        }
        if (start != 0 && end != 0 && end < start) {
            KeyBox("%s line %d: range [%s] ends before it starts!", path.c_str(), LineOf(text, sec, "end"),
                   sec.c_str());
            return -4;
        }
        const std::string used = doc_.Get(sec, "used", "0");
        // A count that does not read as one would start the range over.
        if (!IsDecimal(used)) {
            KeyBox("%s line %d: used = \"%s\" is not a count!", path.c_str(), LineOf(text, sec, "used"),
                   used.c_str());
            return -4;
        }
        r.start = start;
        // Example: start ...:00:10 and end ...:00:1f give size 16; a range missing either bound
        // has size 0 and hands out nothing.
        r.size = (start != 0 && end != 0) ? end - start + 1 : 0;
        r.used = std::strtoull(used.c_str(), nullptr, 10);
        // Two ranges sharing an address would hand it out once from each.
        for (std::size_t i = 0; i < st_.ranges.size(); ++i) {
            const Range& o = st_.ranges[i];
            // ends is parallel to st_.ranges. Two ranges are disjoint when one starts after the
            // other ends; ranges of size 0 are never compared.
            if (r.size == 0 || o.size == 0 || start > ends[i] || end < o.start) continue;
            KeyBox("%s line %d: range [%s] overlaps range [%s]!", path.c_str(), LineOf(text, sec, "start"),
                   sec.c_str(), o.section.c_str());
            return -4;
        }
        ends.push_back(end);
        st_.ranges.push_back(r);
    }
    touched_.assign(st_.ranges.size(), false);
    // cur starts at ranges.size(), meaning no range; it becomes the first range with addresses
    // left, while totalAtInit_ sums what every range has left.
    st_.cur = st_.ranges.size();
    for (std::size_t i = 0; i < st_.ranges.size(); ++i) {
        totalAtInit_ += static_cast<int64_t>(st_.ranges[i].Remaining());
        if (st_.cur == st_.ranges.size() && st_.ranges[i].Remaining() > 0) st_.cur = i;
    }
    // A returned address must be one this file already handed out; anything
    // else would be handed out once more in order.
    for (const std::string& mac : Unique(SplitList(doc_.Get("fragment", "fragment"), ','))) {
        if (!IsMacText(mac)) continue;
        uint64_t v = ParseMac(mac);
        bool known = std::any_of(st_.ranges.begin(), st_.ranges.end(), [v](const Range& r) {
            // Accepted only when inside the handed-out part of some range: start 0x10 with used 3
            // accepts 0x10 through 0x12.
            return r.size > 0 && v >= r.start && v - r.start < std::min(r.used, r.size);
        });
        if (known)
            st_.returned.push_back(mac);
        else
            KeyErr("%s: returned MAC %s was never handed out, dropped\n", path.c_str(), mac.c_str());
    }
    // Nothing new and nothing returned is fatal, except when Reloading() reports true.
    if (st_.cur == st_.ranges.size() && st_.returned.empty() && !Reloading()) {
        KeyBox("[MacManager] %s Keys use up!", path.c_str());
        return -4;
    }
    return 0;
}

long long MacManager::Count() {
    return totalAtInit_ + static_cast<int64_t>(st_.returned.size()) - st_.handedOut;
}

int MacManager::KeySize(int* size) {
    *size = kMacLength;
    return 0;
}

// A returned address gets index used - returned.size(), taken before the pop: used 5 with two
// returned gives 3. Otherwise exhausted ranges are skipped, the next address is start + used, and
// the range is marked for Save. With no range left and nothing returned, -1 is returned and
// nothing changes.
int MacManager::Take(const KeyRecord&, TakenKey* out) {
    if (!st_.returned.empty()) {
        uint64_t used = st_.cur < st_.ranges.size() ? st_.ranges[st_.cur].used : 0;
        out->bytes = st_.returned.back();
        out->index = static_cast<int32_t>(used - st_.returned.size());
        st_.returned.pop_back();
        return 0;
    }
    while (st_.cur < st_.ranges.size() && st_.ranges[st_.cur].Remaining() == 0) ++st_.cur;
    if (st_.cur >= st_.ranges.size()) return -1;
    Range& r = st_.ranges[st_.cur];
    out->bytes = FormatMac(r.start + r.used);
    out->index = static_cast<int32_t>(r.used);
    ++r.used;
    ++st_.handedOut;
    touched_[st_.cur] = true;
    return 0;
}

// The bytes are stored as they come; Save keeps only those in colon form.
void MacManager::GiveBack(const KeyRecord& h, const std::string&) {
    st_.returned.emplace_back(static_cast<const char*>(h.data), static_cast<std::size_t>(h.length));
}

int MacManager::Save(std::string* error) {
    for (std::size_t i = 0; i < st_.ranges.size(); ++i) {
        const Range& r = st_.ranges[i];
        // A range the file never gave a "used" line gets one only once an address was taken from
        // it.
        if (touched_[i] || doc_.Has(r.section, "used")) doc_.Set(r.section, "used", std::to_string(r.used));
    }
    std::vector<std::string> macs;
    for (const std::string& m : st_.returned)
        if (IsMacText(m)) macs.push_back(m);
    // Returned addresses that are not in colon form are left out of the list and so do not come
    // back.
    doc_.Set("fragment", "fragment", JoinList(macs, ','));
    return doc_.Save(path_, error);
}

// ---------------------------------------------------------------- serial IDs

bool SanitizeIntFormat(const std::string& in, std::string* out, bool* hex) {
    // Rewrites a printf format holding one integer conversion into one taking long long. "%%" is
    // copied, flags, width and precision are kept, length modifiers are replaced by "ll", 'D'
    // becomes 'd', and hex is set for 'x' or 'X'. Example: "SN%08lX" becomes "SN%08llX" with hex
    // true. No conversion, a second one, a trailing '%', or another conversion letter gives false.
    std::string res;
    bool seen = false;
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c != '%') {
            res.push_back(c);
            continue;
        }
        if (i + 1 < in.size() && in[i + 1] == '%') {
            res += "%%";
            ++i;
            continue;
        }
        if (seen) return false;
        seen = true;
        std::string spec = "%";
        ++i;
        while (i < in.size() && std::strchr("-+ #0", in[i])) spec.push_back(in[i++]);
        while (i < in.size() && std::isdigit(static_cast<unsigned char>(in[i]))) spec.push_back(in[i++]);
        if (i < in.size() && in[i] == '.') {
            spec.push_back(in[i++]);
            while (i < in.size() && std::isdigit(static_cast<unsigned char>(in[i]))) spec.push_back(in[i++]);
        }
        while (i < in.size() && std::strchr("hlLqjzt", in[i])) ++i;
        if (i >= in.size()) return false;
        char conv = in[i];
        if (!std::strchr("dDiuxXo", conv)) return false;
        if (conv == 'D') conv = 'd';
        *hex = conv == 'x' || conv == 'X';
        spec += "ll";
        spec.push_back(conv);
        res += spec;
    }
    if (!seen) return false;
    *out = res;
    return true;
}

namespace {

// Mixes every bit of x into the result, so neighbouring inputs give unrelated outputs.
uint64_t Mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

std::string FormatValue(const std::string& format, uint64_t value) {
    char buf[64];
    // n is the length snprintf would have written; a longer output is cut to the 63 characters the
    // buffer holds, and an error gives empty text.
    int n = std::snprintf(buf, sizeof(buf), format.c_str(), static_cast<long long>(value));
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(std::min(n, 63)));
}

// The parameter buffer of a serial ID holds 19 characters and a NUL.
constexpr int kParamChars = 19;

}  // namespace

// A bijection of [0, n) keyed by seed; callers pass i below n. Example n = 10: bits 4, half 2,
// mask 3; the network permutes 0..15 and outputs of 10 or more are permuted again.
uint64_t PermuteIndex(uint64_t i, uint64_t n, uint64_t seed) {
    if (n == 1) return 0;
    int bits = n == 0 ? 64 : 0;  // n == 0 stands for 2^64
    while (bits < 64 && (uint64_t(1) << bits) < n) ++bits;
    bits += bits & 1;  // a Feistel network over two equal halves
    const int half = bits / 2;
    const uint64_t mask = half >= 64 ? ~uint64_t(0) : (uint64_t(1) << half) - 1;
    // Cycle walking: values outside [0, n) are permuted again until they fall
    // inside, which keeps the whole a bijection of [0, n).
    uint64_t x = i;
    do {
        uint64_t l = (x >> half) & mask, r = x & mask;
        // Four rounds, each xoring one half with a seeded mix of the other and swapping them; this
        // is invertible whatever Mix returns, so no two inputs collide.
        for (uint64_t round = 0; round < 4; ++round) {
            uint64_t f = Mix(r ^ Mix(seed + round)) & mask;
            uint64_t t = r;
            r = l ^ f;
            l = t;
        }
        x = (l << half) | r;
    } while (n != 0 && x >= n);
    return x;
}

// Each parameter replaces the first "<n>" still in the text with its formatted value, cut to 19
// characters; a random parameter adds a permuted step to start. spans records where each output
// landed: earlier spans shift when text before them changes length, become npos when a later
// replacement lands inside them, and a missing placeholder gives npos.
std::string UsidManager::Render(const Group& g, const std::vector<uint64_t>& steps,
                                std::vector<std::pair<std::size_t, std::size_t>>* spans) const {
    std::string text = g.pattern;
    spans->clear();
    for (std::size_t k = 0; k < g.params.size(); ++k) {
        const Param& p = g.params[k];
        const uint64_t value = p.start + (p.random ? PermuteIndex(steps[k], p.end - p.start + 1, p.seed) : steps[k]);
        const std::string out = FormatValue(p.format, value);
        const std::string ph = "<" + std::to_string(p.n) + ">";
        std::size_t at = text.find(ph);
        if (at == std::string::npos) {
            spans->emplace_back(std::string::npos, 0);
            continue;
        }
        text.replace(at, ph.size(), out.substr(0, kParamChars));
        for (auto& s : *spans) {
            if (s.first == std::string::npos) continue;
            if (at < s.first)
                s.first = s.first + out.size() - ph.size();
            else if (at < s.first + s.second)
                s.first = std::string::npos;  // replaced inside an earlier output
        }
        spans->emplace_back(at, out.size());
    }
    return text;
}

// The template is the first key not starting with "param". Placeholder numbers are deduplicated
// and sorted; the lowest is the least significant digit of a mixed-radix counter. Example: <1>
// with count 10 and used 3, and <2> with count 5 and used 2, give position 3 + 2*10 = 23 and
// capacity 50. danger is set only for settings that could repeat an ID, and dangerKey_ names the
// key behind it.
bool UsidManager::LoadGroup(const std::string& section, Group* g, std::string* danger) {
    g->section = section;
    std::string templateKey;
    for (const std::string& k : doc_.Keys(section)) {
        if (k.compare(0, 5, "param") != 0) {
            templateKey = k;
            break;
        }
    }
    if (templateKey.empty()) return false;
    g->pattern = doc_.Get(section, templateKey);
    // Returned serial IDs are saved in a list separated by ',': an ID
    // holding one would come back as two other keys.
    if (g->pattern.find(',') != std::string::npos) {
        KeyErr("%s [%s] %s \"%s\" holds a ','\n", path_.c_str(), section.c_str(), templateKey.c_str(),
               g->pattern.c_str());
        return false;
    }
    std::vector<int> numbers;
    for (std::size_t p = g->pattern.find('<'); p != std::string::npos; p = g->pattern.find('<', p + 1)) {
        std::size_t q = g->pattern.find('>', p + 1);
        if (q == std::string::npos) break;
        int n = std::atoi(g->pattern.substr(p + 1, q - p - 1).c_str());
        if (std::find(numbers.begin(), numbers.end(), n) == numbers.end()) numbers.push_back(n);
    }
    std::sort(numbers.begin(), numbers.end());
    uint64_t weight = 1;
    g->capacity = 1;
    g->position = 0;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        Param prm;
        prm.n = numbers[i];
        const std::string pre = "param_" + std::to_string(prm.n) + "_";
        std::string fmt = doc_.Get(section, pre + "format");
        std::string start = doc_.Get(section, pre + "start");
        std::string end = doc_.Get(section, pre + "end");
        std::string used = doc_.Get(section, pre + "used");
        if (fmt.empty() || start.empty() || end.empty() || used.empty()) return false;
        std::size_t r = fmt.find('R');
        prm.random = r != std::string::npos;
        // An 'R' anywhere in the format marks a parameter drawn in permuted order, and is removed
        // before the format is checked.
        if (prm.random) fmt.erase(r, 1);
        if (fmt.find(',') != std::string::npos || !SanitizeIntFormat(fmt, &prm.format, &prm.hex)) {
            KeyErr("%s [%s] %sformat \"%s\" is not one integer conversion without ','\n", path_.c_str(),
                   section.c_str(), pre.c_str(), fmt.c_str());
            return false;
        }
        if (!ParseNumber(start, prm.hex, &prm.start) || !ParseNumber(end, prm.hex, &prm.end) ||
            !ParseNumber(used, prm.hex, &prm.used) || prm.end < prm.start)
            return false;
        if (prm.random) {
            std::string total = doc_.Get(section, pre + "total");
            if (total.empty() || !ParseNumber(total, prm.hex, &prm.count)) return false;
            // Values are drawn without repeating: no more than the range holds.
            if (prm.end - prm.start != UINT64_MAX && prm.count > prm.end - prm.start + 1) {
                *danger = pre + "total " + total + " is more than the range holds";
                dangerKey_ = pre + "total";
                return false;
            }
            std::string seed = doc_.Get(section, pre + "seed");
            // A missing or unreadable seed gets a fresh one; newSeed makes OnInit mark the group
            // so Save stores it.
            if (!ParseNumber(seed, true, &prm.seed)) {
                prm.seed = (static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}() ^
                           static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
                prm.newSeed = true;
            }
        } else {
            // A range covering all 64 bits wraps this to 0, which the count check below refuses.
            prm.count = prm.end - prm.start + 1;
        }
        // Only the most significant parameter may stand at its count (the
        // group is then used up); elsewhere it means a damaged record.
        bool last = i + 1 == numbers.size();
        if (prm.count == 0 || prm.used > prm.count || (!last && prm.used == prm.count)) return false;
        // Every value must come out whole and in one width: a cut output
        // repeats, and outputs of changing width can run into each other
        // ("1"+"12" and "11"+"2").
        const uint64_t lo = prm.start, hi = prm.end;
        const std::string a = FormatValue(prm.format, lo), b = FormatValue(prm.format, hi);
        if (a.size() > static_cast<std::size_t>(kParamChars) || b.size() > static_cast<std::size_t>(kParamChars)) {
            *danger = pre + "format gives more than 19 characters";
            dangerKey_ = pre + "format";
            return false;
        }
        if (a.size() != b.size()) {
            *danger = pre + "format gives \"" + a + "\" and \"" + b + "\" of different widths";
            dangerKey_ = pre + "format";
            return false;
        }
        g->position += SatMul(prm.used, weight);
        weight = SatMul(weight, prm.count);
        g->params.push_back(prm);
    }
    g->capacity = weight;
    // The key is the first Size characters: every parameter's output must
    // lie inside them, or keys differing only past Size are one key.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    // Widths were shown equal across each range, so the spans found with every step at 0 hold for
    // every value.
    Render(*g, std::vector<uint64_t>(g->params.size(), 0), &spans);
    for (std::size_t k = 0; k < spans.size(); ++k) {
        if (spans[k].first == std::string::npos) {
            *danger = "<" + std::to_string(g->params[k].n) + "> is overwritten by another parameter";
            dangerKey_ = templateKey;
            return false;
        }
        if (spans[k].first + spans[k].second > static_cast<std::size_t>(size_)) {
            *danger = "<" + std::to_string(g->params[k].n) + "> lies past Size " + std::to_string(size_);
            dangerKey_ = templateKey;
            return false;
        }
    }
    return true;
}

int UsidManager::OnInit(const std::string& path) {
    path_ = path;
    st_ = State();
    touched_.clear();
    totalAtInit_ = 0;
    size_ = 0;
    if (int rc = ClaimSourceRecord(path)) return rc;
    std::string text;
    if (!ReadFileGuarded(path, &text) || doc_.LoadText(text) < 0) {
        KeyBox("Load %s failed!", path.c_str());
        return -3;
    }
    // Size is the length of each key; the text rendered from a pattern is cut to it.
    size_ = std::atoi(doc_.Get("Size", "Size", "0").c_str());
    if (size_ <= 0) {
        KeyBox("Can not get \"Size\" in %s", path.c_str());
        return -4;
    }
    // Returned serial IDs are taken as listed, without the handed-out check MacManager applies.
    st_.returned = Unique(SplitList(doc_.Get("fragment", "fragment"), ','));
    for (const std::string& sec : doc_.Sections()) {
        // Groups are the sections whose names start with "Group", used in file order. A group with
        // danger fails Init; any other failure only skips the group.
        if (sec.compare(0, 5, "Group") != 0) continue;
        Group g;
        std::string danger;
        if (!LoadGroup(sec, &g, &danger)) {
            if (!danger.empty()) {
                KeyBox("%s line %d: [%s] can hand out one serial ID twice: %s!", path.c_str(),
                       LineOf(text, sec, dangerKey_), sec.c_str(), danger.c_str());
                return -4;
            }
            KeyErr("%s [%s] is not usable\n", path.c_str(), sec.c_str());
            continue;
        }
        st_.groups.push_back(g);
    }
    touched_.assign(st_.groups.size(), false);
    // A new permutation key must reach the record before its first value.
    for (std::size_t i = 0; i < st_.groups.size(); ++i)
        for (const Param& p : st_.groups[i].params) touched_[i] = touched_[i] || p.newSeed;
    st_.cur = st_.groups.size();
    for (std::size_t i = 0; i < st_.groups.size(); ++i) {
        totalAtInit_ += static_cast<int64_t>(st_.groups[i].Remaining());
        if (st_.cur == st_.groups.size() && st_.groups[i].Remaining() > 0) st_.cur = i;
    }
    if (st_.cur == st_.groups.size() && st_.returned.empty() && !Reloading()) {
        KeyBox("[UsidManager] %s Keys use up!", path.c_str());
        return -4;
    }
    return 0;
}

long long UsidManager::Count() {
    return totalAtInit_ + static_cast<int64_t>(st_.returned.size()) - st_.handedOut;
}

int UsidManager::KeySize(int* size) {
    *size = size_;
    return 0;
}

// A returned ID gets index handedOut - returned.size(), taken before the pop. A new ID renders the
// current used values and then advances like an odometer: counts 10 and 5 with used 9 and 2 become
// 0 and 3. The last parameter is never reset, so its used reaching count leaves the group used up.
// A rendering shorter than Size returns -1 before anything advances.
int UsidManager::Take(const KeyRecord&, TakenKey* out) {
    if (!st_.returned.empty()) {
        out->bytes = st_.returned.back();
        out->index = static_cast<int32_t>(st_.handedOut - static_cast<int64_t>(st_.returned.size()));
        st_.returned.pop_back();
        return 0;
    }
    while (st_.cur < st_.groups.size() && st_.groups[st_.cur].Remaining() == 0) ++st_.cur;
    if (st_.cur >= st_.groups.size()) return -1;
    Group& g = st_.groups[st_.cur];
    std::vector<uint64_t> steps;
    for (const Param& p : g.params) steps.push_back(p.used);
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    const std::string text = Render(g, steps, &spans);
    if (text.size() < static_cast<std::size_t>(size_)) {
        KeyErr("%s [%s] serial ID \"%s\" is shorter than Size %d\n", path_.c_str(), g.section.c_str(), text.c_str(),
               size_);
        return -1;
    }
    out->bytes = text.substr(0, static_cast<std::size_t>(size_));
    out->index = static_cast<int32_t>(st_.handedOut);
    for (std::size_t i = 0; i < g.params.size(); ++i) {
        Param& p = g.params[i];
        ++p.used;
        if (p.used < p.count || i + 1 == g.params.size()) break;
        p.used = 0;
    }
    ++g.position;
    ++st_.handedOut;
    touched_[st_.cur] = true;
    return 0;
}

void UsidManager::GiveBack(const KeyRecord& h, const std::string&) {
    st_.returned.emplace_back(static_cast<const char*>(h.data), static_cast<std::size_t>(h.length));
}

int UsidManager::Save(std::string* error) {
    // The INI library trims blanks around a value: a leading ',' (an empty
    // item, skipped when read) keeps the first ID's leading blanks.
    std::string list = JoinList(st_.returned, ',');
    if (!list.empty() && (list[0] == ' ' || list[0] == '\t')) list.insert(0, ",");
    doc_.Set("fragment", "fragment", list);
    for (std::size_t i = 0; i < st_.groups.size(); ++i) {
        if (!touched_[i]) continue;
        for (const Param& p : st_.groups[i].params) {
            char buf[32];
            // Hex parameters are written with "0x", which ParseNumber reads back in base 16.
            if (p.hex)
                std::snprintf(buf, sizeof(buf), "0x%" PRIx64, p.used);
            else
                std::snprintf(buf, sizeof(buf), "%" PRIu64, p.used);
            doc_.Set(st_.groups[i].section, "param_" + std::to_string(p.n) + "_used", buf);
            if (p.random) {
                std::snprintf(buf, sizeof(buf), "0x%016" PRIx64, p.seed);
                doc_.Set(st_.groups[i].section, "param_" + std::to_string(p.n) + "_seed", buf);
            }
        }
    }
    return doc_.Save(path_, error);
}

// -------------------------------------------------------------- hardware IDs

namespace {
// Sequence numbers stay below this 28-bit limit, so shifting them left by four in Take loses no
// bits.
constexpr int64_t kSeqLimit = 0x0FFFFFFF;
}

// A missing file is not an error: ODM 1, RSV 0 and SeqNum 0 apply, which then fails unless
// returned numbers exist. The keys are read from the part of the file before any section header.
int HwIdManager::OnInit(const std::string& path) {
    path_ = path;
    st_ = State();
    if (int rc = ClaimSourceRecord(path)) return rc;
    if (doc_.Load(path) < 0) {
        if (FileExists(path)) {
            KeyBox("Load %s failed!", path.c_str());
            return -3;
        }
        doc_.Clear();  // a missing file: the defaults apply
    }
    long long odm = std::atoll(doc_.Get("", "ODM", "1").c_str());
    long long rsv = std::atoll(doc_.Get("", "RSV", "0").c_str());
    st_.seq = std::atoll(doc_.Get("", "SeqNum", "0").c_str());
    // Only numbers from 1 up to SeqNum - 1 are kept as returned.
    for (const std::string& tok : Unique(SplitList(doc_.Get("fragment", "fragment"), ','))) {
        long long s = std::atoll(tok.c_str());
        // Only numbers this file already handed out can come back.
        if (s >= 1 && s < st_.seq)
            st_.returned.push_back(s);
        else
            KeyErr("%s: returned SeqNum %s dropped\n", path.c_str(), tok.c_str());
    }
    if (odm > 15 || odm < 0) {
        KeyBox("%s ODM>0xF", path.c_str());
        return -4;
    }
    if (rsv > 255 || rsv < 0) {
        KeyBox("%s RSV>0xFF", path.c_str());
        return -4;
    }
    if (st_.seq >= kSeqLimit) {
        KeyBox("%s SeqNum>=0x0FFFFFFF", path.c_str());
        return -4;
    }
    if (st_.seq <= 0 && st_.returned.empty()) {
        KeyBox("%s SeqNum<=0", path.c_str());
        return -4;
    }
    odm_ = static_cast<int>(odm);
    rsv_ = static_cast<int>(rsv);
    return 0;
}

long long HwIdManager::Count() {
    // Numbers from seq up to kSeqLimit - 1 are still fresh; a seq below 1 gives none.
    int64_t fresh = st_.seq >= 1 ? kSeqLimit - st_.seq : 0;
    return fresh + static_cast<int64_t>(st_.returned.size());
}

int HwIdManager::KeySize(int* size) {
    *size = 6;
    return 0;
}

// Layout: byte 0 is 0, byte 1 is RSV's high nibble with ODM in the low nibble, bytes 2..5 are (seq
// << 4 | RSV's low nibble) least significant first. Example: seq 1, RSV 0x23, ODM 1 give 00 21 13
// 00 00 00. A returned number gets index 0.
int HwIdManager::Take(const KeyRecord&, TakenKey* out) {
    if (Count() <= 0) return -1;
    uint32_t s;
    if (!st_.returned.empty()) {
        s = static_cast<uint32_t>(st_.returned.back());
        st_.returned.pop_back();
        out->index = 0;
    } else {
        s = static_cast<uint32_t>(st_.seq);
        out->index = static_cast<int32_t>(st_.seq);
        ++st_.seq;
    }
    uint32_t word = (s << 4) | (static_cast<uint32_t>(rsv_) & 0x0F);
    unsigned char key[6];
    key[0] = 0x00;
    key[1] = static_cast<unsigned char>((rsv_ & 0xF0) | (odm_ & 0x0F));
    for (int i = 0; i < 4; ++i) key[2 + i] = static_cast<unsigned char>(word >> (8 * i));
    out->bytes.assign(reinterpret_cast<const char*>(key), sizeof(key));
    return 0;
}

void HwIdManager::GiveBack(const KeyRecord& h, const std::string&) {
    // Shorter records are ignored; the word is rebuilt least significant byte first and shifted
    // right four bits to recover the sequence number.
    if (h.length < 6) return;
    const unsigned char* b = static_cast<const unsigned char*>(h.data);
    uint32_t word = static_cast<uint32_t>(b[2]) | (static_cast<uint32_t>(b[3]) << 8) |
                    (static_cast<uint32_t>(b[4]) << 16) | (static_cast<uint32_t>(b[5]) << 24);
    st_.returned.push_back(word >> 4);
}

int HwIdManager::Save(std::string* error) {
    // SeqNum is written as the next number to hand out, and the returned list is rewritten in
    // full.
    doc_.Set("", "SeqNum", std::to_string(st_.seq));
    std::vector<std::string> items;
    for (int64_t s : st_.returned) items.push_back(std::to_string(s));
    doc_.Set("fragment", "fragment", JoinList(items, ','));
    return doc_.Save(path_, error);
}

}  // namespace cofferkit
