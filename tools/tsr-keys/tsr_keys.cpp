// tsr-keys: what the keys provider's journal says about the keys.
//
//   tsr-keys unreported <journal>             keys taken and never reported
//   tsr-keys history <journal> <name> [key]   every event of one key name,
//                                             or of one key of it
//   tsr-keys summary <journal>                events per key name
//   tsr-keys import <program dir> [--db <connection>] [--station <name>]
//                                             the station's usage records into
//                                             the shared key database
//   tsr-keys export <program dir> [--db <connection>]
//                                             the shared records back to files
//   tsr-keys list <program dir> [--db <connection>]
//                                             the shared records, hand-outs per
//                                             station and day, unreported keys
//
// <journal> is the file "keys-journal.jsonl", or a directory holding it (the
// key source directory) or holding "license/" with it (the program
// directory). A key is given as its text (MAC, serial ID) or as the SHA-256
// the journal shows for binary keys (a unique prefix is enough).
//
// Exit codes: 0 done (for unreported: none); 1 unreported keys exist;
// 2 usage; 3 the journal or the database cannot be read; import: 1 when
// records are in the database already (nothing is imported then).
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "journal.h"
#include "shared_records.h"

namespace {

using cofferkit::JournalEvent;

int Usage() {
    std::fprintf(stderr,
                 "usage: tsr-keys unreported <journal>\n"
                 "       tsr-keys history <journal> <key name> [<key text or sha256>]\n"
                 "       tsr-keys summary <journal>\n"
                 "       tsr-keys import <program dir> [--db <connection>] [--station <name>]\n"
                 "       tsr-keys export <program dir> [--db <connection>]\n"
                 "       tsr-keys list <program dir> [--db <connection>]\n"
                 "<journal>: keys-journal.jsonl, or the directory holding it or its license/ directory\n");
    return 2;
}

bool IsDir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Locate(const std::string& arg) {
    if (!IsDir(arg)) return arg;
    const std::string dir = arg.back() == '/' ? arg : arg + "/";
    for (const char* rel : {"keys-journal.jsonl", "license/keys-journal.jsonl"})
        if (IsFile(dir + rel)) return dir + rel;
    return dir + "keys-journal.jsonl";
}

// Printable: key texts may hold any byte.
std::string Shown(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\x%02x", c);
            out += esc;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

void Print(const JournalEvent& e) {
    std::printf("%s  %-8s  %s  index %lld  %s", e.time.c_str(), e.event.c_str(), Shown(e.key).c_str(), e.index,
                Shown(e.Identity()).c_str());
    if (!e.device.empty()) std::printf("  device %s", Shown(e.device).c_str());
    std::printf("  pid %lld host %s  (line %zu)\n", e.pid, Shown(e.host).c_str(), e.line);
}

bool Matches(const JournalEvent& e, const std::string& key) {
    if (e.value == key) return true;
    return !e.sha256.empty() && key.size() >= 8 && e.sha256.compare(0, key.size(), key) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    const std::string cmd = argv[1];
    if (cmd == "import" || cmd == "export" || cmd == "list") {
        const int rc = SharedRecordsCommand(argc, argv);
        return rc < 0 ? Usage() : rc;
    }
    const std::string path = Locate(argv[2]);
    std::ifstream in(path, std::ios::binary);
    if (!IsFile(path) || !in) {
        std::fprintf(stderr, "tsr-keys: cannot read %s\n", path.c_str());
        return 3;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const cofferkit::JournalScan scan = cofferkit::ScanJournal(text, cmd != "unreported");
    if (scan.bad > 0) std::fprintf(stderr, "tsr-keys: %zu lines of %s are no journal events\n", scan.bad, path.c_str());

    if (cmd == "unreported" && argc == 3) {
        for (const JournalEvent& e : scan.unreported) Print(e);
        std::printf("%zu keys taken and never reported\n", scan.unreported.size());
        return scan.unreported.empty() ? 0 : 1;
    }
    if (cmd == "history" && (argc == 4 || argc == 5)) {
        const std::string name = argv[3];
        std::size_t n = 0;
        for (const JournalEvent& e : scan.events) {
            if (e.key != name || (argc == 5 && !Matches(e, argv[4]))) continue;
            Print(e);
            ++n;
        }
        std::printf("%zu events\n", n);
        return 0;
    }
    if (cmd == "summary" && argc == 3) {
        struct Counts {
            std::size_t taken = 0, burned = 0, returned = 0, unreported = 0;
        };
        std::map<std::string, Counts> by;
        for (const JournalEvent& e : scan.events) {
            Counts& c = by[e.key];
            if (e.event == "taken") ++c.taken;
            if (e.event == "burned") ++c.burned;
            if (e.event == "returned") ++c.returned;
        }
        for (const JournalEvent& e : scan.unreported) ++by[e.key].unreported;
        std::printf("%-24s %10s %10s %10s %10s\n", "key", "taken", "burned", "returned", "unreported");
        for (const auto& b : by)
            std::printf("%-24s %10zu %10zu %10zu %10zu\n", Shown(b.first).c_str(), b.second.taken, b.second.burned,
                        b.second.returned, b.second.unreported);
        return 0;
    }
    return Usage();
}
