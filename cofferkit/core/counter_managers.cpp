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

#include "cfg_file.h"
#include "key_log.h"
#include "records.h"

namespace cofferkit {

namespace {

constexpr int kMacLength = 17;

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string DropColons(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != ':') out.push_back(c);
    return out;
}

uint64_t ParseMac(const std::string& text) {
    std::string hex = DropColons(text).substr(0, 17);
    if (hex.empty()) return 0;
    return std::strtoull(hex.c_str(), nullptr, 16);
}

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
    std::string s = LeftTrim(text);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    if (s.empty() || s[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    *out = std::strtoull(s.c_str(), &end, hex ? 16 : 10);
    return errno == 0 && end && *end == '\0';
}

uint64_t SatMul(uint64_t a, uint64_t b) {
    constexpr uint64_t kMax = UINT64_C(1) << 62;
    if (a == 0 || b == 0) return 0;
    if (a > kMax / b) return kMax;
    return a * b;
}

}  // namespace

// ---------------------------------------------------------------- MAC ranges

int MacManager::OnInit(const std::string& path) {
    path_ = path;
    st_ = State();
    touched_.clear();
    totalAtInit_ = 0;
    if (int rc = ClaimRecord(path)) return rc;
    if (doc_.Load(path) < 0) {
        KeyBox("Can not load %s!", path.c_str());
        return -3;
    }
    for (const std::string& sec : doc_.Sections()) {
        if (sec == "fragment" && !(doc_.Has(sec, "start") && doc_.Has(sec, "end"))) continue;
        Range r;
        r.section = sec;
        uint64_t start = ParseMac(doc_.Get(sec, "start"));
        uint64_t end = ParseMac(doc_.Get(sec, "end"));
        r.start = start;
        r.size = (start != 0 && end != 0 && end >= start) ? end - start + 1 : 0;
        r.used = std::strtoull(doc_.Get(sec, "used", "0").c_str(), nullptr, 10);
        st_.ranges.push_back(r);
    }
    touched_.assign(st_.ranges.size(), false);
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
            return r.size > 0 && v >= r.start && v - r.start < std::min(r.used, r.size);
        });
        if (known)
            st_.returned.push_back(mac);
        else
            KeyErr("%s: returned MAC %s was never handed out, dropped\n", path.c_str(), mac.c_str());
    }
    if (st_.cur == st_.ranges.size() && st_.returned.empty()) {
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

void MacManager::GiveBack(const KeyRecord& h, const std::string&) {
    st_.returned.emplace_back(static_cast<const char*>(h.data), static_cast<std::size_t>(h.length));
}

int MacManager::Save(std::string* error) {
    for (std::size_t i = 0; i < st_.ranges.size(); ++i) {
        const Range& r = st_.ranges[i];
        if (touched_[i] || doc_.Has(r.section, "used")) doc_.Set(r.section, "used", std::to_string(r.used));
    }
    std::vector<std::string> macs;
    for (const std::string& m : st_.returned)
        if (IsMacText(m)) macs.push_back(m);
    doc_.Set("fragment", "fragment", JoinList(macs, ','));
    return doc_.Save(path_, error);
}

// ---------------------------------------------------------------- serial IDs

bool SanitizeIntFormat(const std::string& in, std::string* out, bool* hex) {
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

bool UsidManager::LoadGroup(const std::string& section, Group* g) {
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
        } else {
            prm.count = prm.end - prm.start + 1;
        }
        // Only the most significant parameter may stand at its count (the
        // group is then used up); elsewhere it means a damaged record.
        bool last = i + 1 == numbers.size();
        if (prm.count == 0 || prm.used > prm.count || (!last && prm.used == prm.count)) return false;
        g->position += SatMul(prm.used, weight);
        weight = SatMul(weight, prm.count);
        g->params.push_back(prm);
    }
    g->capacity = weight;
    return true;
}

int UsidManager::OnInit(const std::string& path) {
    path_ = path;
    st_ = State();
    touched_.clear();
    totalAtInit_ = 0;
    size_ = 0;
    rng_.seed(static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count()) ^
              std::random_device{}());
    if (int rc = ClaimRecord(path)) return rc;
    if (doc_.Load(path) < 0) {
        KeyBox("Load %s failed!", path.c_str());
        return -3;
    }
    size_ = std::atoi(doc_.Get("Size", "Size", "0").c_str());
    if (size_ <= 0) {
        KeyBox("Can not get \"Size\" in %s", path.c_str());
        return -4;
    }
    st_.returned = Unique(SplitList(doc_.Get("fragment", "fragment"), ','));
    for (const std::string& sec : doc_.Sections()) {
        if (sec.compare(0, 5, "Group") != 0) continue;
        Group g;
        if (!LoadGroup(sec, &g)) {
            KeyErr("%s [%s] is not usable\n", path.c_str(), sec.c_str());
            continue;
        }
        st_.groups.push_back(g);
    }
    touched_.assign(st_.groups.size(), false);
    st_.cur = st_.groups.size();
    for (std::size_t i = 0; i < st_.groups.size(); ++i) {
        totalAtInit_ += static_cast<int64_t>(st_.groups[i].Remaining());
        if (st_.cur == st_.groups.size() && st_.groups[i].Remaining() > 0) st_.cur = i;
    }
    if (st_.cur == st_.groups.size() && st_.returned.empty()) {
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
    std::string text = g.pattern;
    for (const Param& p : g.params) {
        uint64_t value = p.start + p.used;
        if (p.random) {
            uint64_t span = p.end - p.start + 1;
            value = p.start + (span == 0 ? rng_() : rng_() % span);
        }
        char buf[20];
        std::snprintf(buf, sizeof(buf), p.format.c_str(), static_cast<long long>(value));
        const std::string ph = "<" + std::to_string(p.n) + ">";
        std::size_t at = text.find(ph);
        if (at != std::string::npos) text.replace(at, ph.size(), buf);
    }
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
    doc_.Set("fragment", "fragment", JoinList(st_.returned, ','));
    for (std::size_t i = 0; i < st_.groups.size(); ++i) {
        if (!touched_[i]) continue;
        for (const Param& p : st_.groups[i].params) {
            char buf[32];
            if (p.hex)
                std::snprintf(buf, sizeof(buf), "0x%" PRIx64, p.used);
            else
                std::snprintf(buf, sizeof(buf), "%" PRIu64, p.used);
            doc_.Set(st_.groups[i].section, "param_" + std::to_string(p.n) + "_used", buf);
        }
    }
    return doc_.Save(path_, error);
}

// -------------------------------------------------------------- hardware IDs

namespace {
constexpr int64_t kSeqLimit = 0x0FFFFFFF;
}

int HwIdManager::OnInit(const std::string& path) {
    path_ = path;
    st_ = State();
    if (int rc = ClaimRecord(path)) return rc;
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
    int64_t fresh = st_.seq >= 1 ? kSeqLimit - st_.seq : 0;
    return fresh + static_cast<int64_t>(st_.returned.size());
}

int HwIdManager::KeySize(int* size) {
    *size = 6;
    return 0;
}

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
    if (h.length < 6) return;
    const unsigned char* b = static_cast<const unsigned char*>(h.data);
    uint32_t word = static_cast<uint32_t>(b[2]) | (static_cast<uint32_t>(b[3]) << 8) |
                    (static_cast<uint32_t>(b[4]) << 16) | (static_cast<uint32_t>(b[5]) << 24);
    st_.returned.push_back(word >> 4);
}

int HwIdManager::Save(std::string* error) {
    doc_.Set("", "SeqNum", std::to_string(st_.seq));
    std::vector<std::string> items;
    for (int64_t s : st_.returned) items.push_back(std::to_string(s));
    doc_.Set("fragment", "fragment", JoinList(items, ','));
    return doc_.Save(path_, error);
}

}  // namespace cofferkit
