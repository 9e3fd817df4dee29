// The key journal: one JSON object per line, appended to
// "keys-journal.jsonl" beside the usage records, one line per event of a
// key's life:
//
//   {"time":"2026-12-12T20:55:01.123Z","pid":4711,"host":"line3",
//    "key":"mac","index":5,"value":"02:a0:b1:00:30:00","device":"SN0001",
//    "event":"taken"}
//
// "value" holds the key's text (MAC and serial-ID keys), "sha256" instead the
// SHA-256 of binary keys; "device" is present when the device gave a value
// with Key_SetKeyInfo. Events: "taken" (written before the key leaves the
// provider), "burned" and "returned" (its report). A key taken and never
// reported (the station died in between) may sit in a device: it is neither
// handed out again nor forgotten, but listed as unreported.
//
// Kept free of the rest of the keys provider so that tools can read journals.
#ifndef COFFERKIT_JOURNAL_H
#define COFFERKIT_JOURNAL_H

#include <cstddef>
#include <string>
#include <vector>

namespace cofferkit {

struct JournalEvent {
    std::string time;
    long long pid = 0;
    std::string host;
    std::string key;
    long long index = 0;
    std::string value;   // text keys
    std::string sha256;  // binary keys (lower-case hex)
    std::string device;
    std::string event;   // "taken", "burned", "returned"
    std::size_t line = 0;  // line number in the journal (when parsed)

    // What tells this key apart from the other keys of its name.
    std::string Identity() const { return value.empty() && !sha256.empty() ? "sha256:" + sha256 : value; }
};

// One line, with its line end.
std::string FormatJournalLine(const JournalEvent& e);
// False for a line that is no journal event (a torn last line after a power
// loss, say).
bool ParseJournalLine(const std::string& line, JournalEvent* e);

struct JournalScan {
    std::vector<JournalEvent> events;      // all, in order (when kept)
    std::vector<JournalEvent> unreported;  // taken and never reported, in order of taking
    std::size_t bad = 0;                   // lines that are no event
};
// Reads a whole journal. keepEvents: also keep every event (for histories).
JournalScan ScanJournal(const std::string& text, bool keepEvents);

// "YYYY-MM-DDThh:mm:ss.mmmZ" of now.
std::string JournalTimeNow();

}  // namespace cofferkit

#endif
