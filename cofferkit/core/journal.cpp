/*
 * Writes and reads key journal lines. FormatJournalLine builds one flat JSON object by hand, with
 * Quote escaping every string. ParseJournalLine reads a line back through a small Reader that
 * accepts only string and integer values. ScanJournal matches each "burned" or "returned" to the
 * oldest open "taken" with the same key name and identity; whatever "taken" is left over is
 * unreported. JournalTimeNow gives the UTC time to the millisecond.
 */
#include "journal.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

namespace cofferkit {

namespace {

void Quote(std::string* out, const std::string& s) {
    out->push_back('"');
    for (unsigned char c : s) {
        switch (c) {
            case '"': *out += "\\\""; break;
            case '\\': *out += "\\\\"; break;
            case '\n': *out += "\\n"; break;
            case '\r': *out += "\\r"; break;
            case '\t': *out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    // Key texts are 8-bit: every other byte is kept as one
                    // code point of that value, so it reads back unchanged.
                    char u[8];
                    std::snprintf(u, sizeof(u), "\\u%04x", c);
                    *out += u;
                } else {
                    out->push_back(static_cast<char>(c));
                }
        }
    }
    out->push_back('"');
}

// The field opens with a comma, so it can only follow a field already written; "time" always comes
// first.
void Field(std::string* out, const char* name, const std::string& value) {
    *out += ",\"";
    *out += name;
    *out += "\":";
    Quote(out, value);
}

// A flat JSON object of strings and integers.
class Reader {
public:
    explicit Reader(const std::string& s) : s_(s) {}

    // Accepts "{}" or name/value pairs. A name that appears twice keeps its last value. Anything
    // other than blanks after the closing brace fails. Blank does not skip '\n', so the caller
    // strips the line end first.
    bool Object(std::map<std::string, std::string>* fields) {
        Blank();
        if (!Eat('{')) return false;
        Blank();
        if (Eat('}')) return End();
        for (;;) {
            std::string name, value;
            Blank();
            if (!String(&name)) return false;
            Blank();
            if (!Eat(':')) return false;
            Blank();
            if (At() == '"') {
                if (!String(&value)) return false;
            } else if (!Number(&value)) {
                return false;
            }
            (*fields)[name] = value;
            Blank();
            if (Eat('}')) return End();
            if (!Eat(',')) return false;
        }
    }

private:
    char At() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    bool Eat(char c) {
        if (At() != c) return false;
        ++i_;
        return true;
    }
    void Blank() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    }
    bool End() {
        Blank();
        return i_ == s_.size();
    }
    // An optional minus sign followed by digits. A bare "-" or no digits fails. "1.5" stops at
    // '.', so the caller's following check for ',' or '}' rejects the line.
    bool Number(std::string* out) {
        std::size_t b = i_;
        if (At() == '-') ++i_;
        while (At() >= '0' && At() <= '9') ++i_;
        if (i_ == b || (i_ == b + 1 && s_[b] == '-')) return false;
        *out = s_.substr(b, i_ - b);
        return true;
    }
    bool String(std::string* out) {
        if (!Eat('"')) return false;
        while (i_ < s_.size()) {
            char c = s_[i_++];
            if (c == '"') return true;
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (i_ >= s_.size()) return false;
            char e = s_[i_++];
            switch (e) {
                case '"': out->push_back('"'); break;
                case '\\': out->push_back('\\'); break;
                case '/': out->push_back('/'); break;
                case 'b': out->push_back('\b'); break;
                case 'f': out->push_back('\f'); break;
                case 'n': out->push_back('\n'); break;
                case 'r': out->push_back('\r'); break;
                case 't': out->push_back('\t'); break;
                case 'u': {
                    if (i_ + 4 > s_.size()) return false;
                    char* end = nullptr;
                    const std::string hex = s_.substr(i_, 4);
                    long v = std::strtol(hex.c_str(), &end, 16);
                    if (!end || *end != '\0' || v > 0xff) return false;  // only what the writer writes
                    out->push_back(static_cast<char>(v));
                    i_ += 4;
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }

    // Only a reference is held, so the Reader must not outlive the text it was given.
    const std::string& s_;
    std::size_t i_ = 0;
};

}  // namespace

// Fields are written in a fixed order. "value" is also written, empty, when there is no sha256, so
// every line carries at least one of the two fields that ParseJournalLine requires.
std::string FormatJournalLine(const JournalEvent& e) {
    std::string out = "{\"time\":";
    Quote(&out, e.time);
    out += ",\"pid\":" + std::to_string(e.pid);
    Field(&out, "host", e.host);
    Field(&out, "key", e.key);
    out += ",\"index\":" + std::to_string(e.index);
    if (!e.value.empty() || e.sha256.empty()) Field(&out, "value", e.value);
    if (!e.sha256.empty()) Field(&out, "sha256", e.sha256);
    if (!e.device.empty()) Field(&out, "device", e.device);
    Field(&out, "event", e.event);
    out += "}\n";
    return out;
}

// Strips one trailing '\n'. Fields that are missing, other than the required ones, parse as "" or
// 0 (atoll of ""). An unknown event still fills *e but returns false.
bool ParseJournalLine(const std::string& line, JournalEvent* e) {
    std::map<std::string, std::string> f;
    std::string l = line;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    if (!Reader(l).Object(&f)) return false;
    if (!f.count("key") || !f.count("event") || (!f.count("value") && !f.count("sha256"))) return false;
    *e = JournalEvent();
    e->time = f["time"];
    e->pid = std::atoll(f["pid"].c_str());
    e->host = f["host"];
    e->key = f["key"];
    e->index = std::atoll(f["index"].c_str());
    e->value = f["value"];
    e->sha256 = f["sha256"];
    e->device = f["device"];
    e->event = f["event"];
    return e->event == "taken" || e->event == "burned" || e->event == "returned";
}

JournalScan ScanJournal(const std::string& text, bool keepEvents) {
    JournalScan scan;
    // Per key name and key: the events taken and not yet reported, oldest first.
    std::map<std::pair<std::string, std::string>, std::vector<JournalEvent>> open;
    std::size_t at = 0, line = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string l = text.substr(at, end - at);
        at = end + 1;
        ++line;
        if (l.find_first_not_of(" \t\r") == std::string::npos) continue;
        JournalEvent e;
        if (!ParseJournalLine(l, &e)) {
            ++scan.bad;
            continue;
        }
        e.line = line;
        // Keyed by key name and Identity, so text keys pair up by value and binary keys by digest.
        auto& pending = open[{e.key, e.Identity()}];
        if (e.event == "taken")
            pending.push_back(e);
        else if (!pending.empty())
            pending.erase(pending.begin());
        if (keepEvents) scan.events.push_back(e);
    }
    // Leftovers are gathered map key by map key, then sorted back into journal order.
    for (auto& p : open)
        for (const JournalEvent& e : p.second) scan.unreported.push_back(e);
    std::sort(scan.unreported.begin(), scan.unreported.end(),
              [](const JournalEvent& a, const JournalEvent& b) { return a.line < b.line; });
    return scan;
}

// UTC through gmtime_r. The milliseconds are truncated from tv_usec, not rounded.
std::string JournalTimeNow() {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    struct tm tm;
    ::gmtime_r(&tv.tv_sec, &tm);
    char buf[96];
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

}  // namespace cofferkit
