// tsr-keys import / export / list: the usage records a line keeps in its
// shared key database.
//
// A record's row is named "<key name>/<record file name>", as the keys
// provider names it; which record files a key has follows from
// CofferkitCfg.ini the same way the provider finds them.
#include "shared_records.h"

#include <libpq-fe.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cfg_file.h"
#include "durable.h"
#include "pg_store.h"
#include "records.h"

namespace {

using cofferkit::CfgEntry;
using cofferkit::CfgFile;
using cofferkit::CfgSection;

// One usage record: the key it belongs to and the record file on disk.
struct Record {
    std::string key;   // key name, with the customer prefix for customer keys
    std::string path;  // record file
    // The row is the key name plus the record file's base name. For example, key "mac" with path
    // "/x/license/mac.ini" gives "mac/mac.ini".
    std::string Row() const {
        const std::size_t slash = path.rfind('/');
        return key + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
    }
};

// An empty dir yields the bare name, and a dir ending in '/' gets no second slash. For example,
// "lic" and "a" give "lic/a".
std::string Join(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string NoTrailingSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// The usage records of the customer keys ([Customization], kept in the
// customer key directory), as the customer keys provider names them.
void CustomerRecordsOf(const CfgSection& sec, const std::string& dir, std::vector<Record>* out) {
    // mac always uses "mac.ini" in the directory. usid and the attestation box add ".ini" to their
    // value, so "usid/" becomes "dir/usid.ini". hdcp and widevinekeybox use the part of their
    // value before the first ';'. Any other key has no record.
    for (const CfgEntry& e : sec.entries) {
        const std::string value = cofferkit::LeftTrim(e.value);
        std::string rec;
        if (e.key == "mac") {
            rec = Join(dir, "mac.ini");
        } else if (e.key == "usid" || e.key == "KEY_PROVISION_ATTEST_DEV_ID_BOX") {
            rec = NoTrailingSlash(Join(dir, value)) + ".ini";
        } else if (e.key == "hdcp" || e.key == "widevinekeybox") {
            rec = cofferkit::RecordPathReplacingExtension(Join(dir, value.substr(0, value.find(';'))));
        }
        if (!rec.empty()) out->push_back(Record{cofferkit::kCustomerRowPrefix + e.key, rec});
    }
}

// The usage records of every key the configuration names. A name listed
// under [Customization] is the customer provider's, whatever other section
// also names it.
std::vector<Record> RecordsOf(const CfgFile& cfg, const std::string& dir, const std::string& customDir) {
    std::vector<Record> out;
    const CfgSection* customer = nullptr;
    for (const CfgSection& sec : cfg.Sections())
        if (sec.name == "Customization" && !customer) customer = &sec;
    if (customer) CustomerRecordsOf(*customer, customDir, &out);
    for (const CfgSection& sec : cfg.Sections()) {
        const std::string& s = sec.name;
        if (&sec == customer) continue;
        for (const CfgEntry& e : sec.entries) {
            // A key that the customer section also names is left to the customer records, so each
            // row is made once.
            if (customer && customer->Find(e.key)) continue;
            const std::string value = cofferkit::LeftTrim(e.value);
            const std::string path = Join(dir, value);
            std::string rec;
            if (s == "MacManager" || s == "UsidManager") {
                rec = path;
            } else if (s == "FixLengthBinManager" || s == "FixLengthBinManger") {
                std::string file = value.substr(0, value.find(';'));
                rec = cofferkit::RecordPathReplacingExtension(Join(dir, file));
            } else if (s == "EncryptFixLengthManager") {
                rec = cofferkit::RecordPathReplacingExtension(path);
            } else if (s == "Hdcp2Manager") {
                rec = cofferkit::RecordPathAppendingIni(path);
            } else if (s == "KeyDirManager") {
                rec = Join(dir, e.key + ".ini");
            } else if (s == "InputKeyManager" || s == "InputKeyManger") {
                rec = NoTrailingSlash(path) + ".ini";
            } else if (s == "SpecialManager" || s == "SpecialManger") {
                // Only these SpecialManager keys have records; any other key there, and any
                // section not matched above, adds nothing.
                if (e.key == "hwid") rec = path;
                if (e.key == "attestationkeybox") rec = Join(NoTrailingSlash(path), "attestationkeybox.ini");
                if (e.key == "ssl" || e.key == "usidonly" || e.key == "acs" || e.key == "netflix_mgkid")
                    rec = cofferkit::RecordPathAppendingIni(path);
            }
            if (!rec.empty()) out.push_back(Record{e.key, rec});
        }
    }
    return out;
}

// Everything the commands need: the resolved key directories, the connection string, and the
// records derived from them.
struct Setup {
    std::string keyDir;
    std::string customKeyDir;
    std::string conninfo;
    std::vector<Record> records;
};

// Reads <program dir>/CofferkitCfg.ini; --db overrides its connection.
bool Load(const std::string& prog, const std::string& db, Setup* s) {
    CfgFile cfg;
    const std::string cfgPath = Join(prog, "CofferkitCfg.ini");
    if (!cfg.Load(cfgPath)) {
        std::fprintf(stderr, "tsr-keys: cannot read %s\n", cfgPath.c_str());
        return false;
    }
    // Default directories. A [licensePath] or [CustomlicensePath] Path replaces them only if it
    // names an existing directory.
    s->keyDir = Join(prog, "license");
    s->customKeyDir = Join(prog, "license_custom");
    // The keys provider's own reading of [SharedRecords].
    s->conninfo = db.empty() ? cofferkit::ReadSharedRecordsConfig(cfg).conninfo : db;
    for (const CfgSection& sec : cfg.Sections()) {
        if (sec.name == "licensePath" || sec.name == "CustomlicensePath")
            if (const CfgEntry* e = sec.Find("Path")) {
                const std::string dir = cofferkit::LeftTrim(e->value);
                if (!dir.empty() && cofferkit::DirExists(dir))
                    (sec.name == "licensePath" ? s->keyDir : s->customKeyDir) = dir;
            }
    }
    if (s->conninfo.empty()) {
        std::fprintf(stderr, "tsr-keys: no database: %s has no [SharedRecords] Connection and no --db was given\n",
                     cfgPath.c_str());
        return false;
    }
    // Records are derived last, because their paths depend on the directories settled above.
    s->records = RecordsOf(cfg, s->keyDir, s->customKeyDir);
    return true;
}

// Runs a shared-database check first and connects only if it passes. Returns null after printing
// the reason; otherwise the caller owns the connection and must PQfinish it.
PGconn* Connect(const std::string& conninfo) {
    std::string reason;
    if (cofferkit::CheckSharedDatabase(conninfo, &reason) != 0) {
        std::fprintf(stderr, "tsr-keys: Can not connect key database %s: %s\n",
                     cofferkit::DescribeDatabase(conninfo).c_str(), reason.c_str());
        return nullptr;
    }
    PGconn* c = PQconnectdb(conninfo.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
        std::fprintf(stderr, "tsr-keys: %s", PQerrorMessage(c));
        PQfinish(c);
        return nullptr;
    }
    return c;
}

bool Ok(PGconn* c, PGresult* r) {
    const ExecStatusType st = PQresultStatus(r);
    // Commands and queries both count as success; any other status prints the server's message.
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return true;
    std::fprintf(stderr, "tsr-keys: %s", PQerrorMessage(c));
    return false;
}

bool Exec(PGconn* c, const char* sql) {
    PGresult* r = PQexec(c, sql);
    const bool ok = Ok(c, r);
    PQclear(r);
    return ok;
}

// All or nothing; a row that exists already is never replaced: the line may
// be using it, and an older copy would hand its keys out again.
int Import(PGconn* c, const Setup& s, const std::string& station) {
    if (!Exec(c, "BEGIN")) return 3;
    int imported = 0, present = 0;
    for (const Record& r : s.records) {
        std::string text;
        if (!cofferkit::ReadFileGuarded(r.path, &text)) {
            std::printf("%-32s no file %s, nothing imported\n", r.Row().c_str(), r.path.c_str());
            continue;
        }
        const std::string row = r.Row();
        const char* p[3] = {row.c_str(), text.c_str(), station.c_str()};
        // RETURNING yields a row only when the insert really took place. On a conflict, DO NOTHING
        // yields none, which is how the existing rows are counted below.
        PGresult* res = PQexecParams(c,
                                     "INSERT INTO cofferkit_records (name, text, version, station) VALUES ($1, $2, 1, $3) "
                                     "ON CONFLICT (name) DO NOTHING RETURNING version",
                                     3, nullptr, p, nullptr, nullptr, 0);
        if (!Ok(c, res)) {
            PQclear(res);
            Exec(c, "ROLLBACK");
            return 3;
        }
        if (PQntuples(res) == 1) {
            std::printf("%-32s imported from %s\n", row.c_str(), r.path.c_str());
            ++imported;
        } else {
            std::printf("%-32s already in the database: not replaced\n", row.c_str());
            ++present;
        }
        PQclear(res);
    }
    // The rows already inserted in this transaction are rolled back too, so the import stays all
    // or nothing.
    if (present > 0) {
        Exec(c, "ROLLBACK");
        std::printf("nothing imported: %d records are in the database already\n", present);
        return 1;
    }
    if (!Exec(c, "COMMIT")) return 3;
    std::printf("%d records imported\n", imported);
    return 0;
}

// Each row is read and written on its own, with no transaction. A missing row is reported and
// skipped; a file that fails to write is counted, and the rest still go on. Returns 3 if any write
// or query failed, else 0.
int Export(PGconn* c, const Setup& s) {
    int written = 0, failed = 0;
    for (const Record& r : s.records) {
        const std::string row = r.Row();
        const char* p[1] = {row.c_str()};
        PGresult* res = PQexecParams(c, "SELECT text FROM cofferkit_records WHERE name = $1", 1, nullptr, p, nullptr,
                                     nullptr, 0);
        if (!Ok(c, res)) {
            PQclear(res);
            return 3;
        }
        if (PQntuples(res) == 1) {
            // The length comes from PQgetlength rather than from a NUL, so the whole stored value
            // is written.
            const std::string text(PQgetvalue(res, 0, 0), static_cast<std::size_t>(PQgetlength(res, 0, 0)));
            std::string error;
            // Records are replaced whole and durably, as the station does.
            cofferkit::ForgetGuard(r.path);
            if (cofferkit::WriteFileDurable(r.path, text, &error) == 0) {
                std::printf("%-32s exported to %s\n", row.c_str(), r.path.c_str());
                ++written;
            } else {
                std::fprintf(stderr, "tsr-keys: %s not written: %s\n", r.path.c_str(), error.c_str());
                ++failed;
            }
        } else {
            std::printf("%-32s not in the database\n", row.c_str());
        }
        PQclear(res);
    }
    std::printf("%d records exported\n", written);
    return failed > 0 ? 3 : 0;
}

// A failed query prints its error and the table is skipped. Otherwise a first pass takes each
// column's width from its header and cells, and the rows are then printed padded to those widths,
// two spaces apart.
void PrintTable(PGconn* c, const char* sql) {
    PGresult* r = PQexec(c, sql);
    if (!Ok(c, r)) {
        PQclear(r);
        return;
    }
    const int cols = PQnfields(r);
    std::vector<std::size_t> width(static_cast<std::size_t>(cols));
    for (int j = 0; j < cols; ++j) width[j] = std::strlen(PQfname(r, j));
    for (int i = 0; i < PQntuples(r); ++i)
        for (int j = 0; j < cols; ++j) width[j] = std::max(width[j], std::strlen(PQgetvalue(r, i, j)));
    auto row = [&](auto cell) {
        for (int j = 0; j < cols; ++j)
            std::printf("%-*s%s", static_cast<int>(width[j]), cell(j), j + 1 < cols ? "  " : "\n");
    };
    row([&](int j) { return PQfname(r, j); });
    for (int i = 0; i < PQntuples(r); ++i) row([&](int j) { return PQgetvalue(r, i, j); });
    PQclear(r);
}

// Prints three tables in turn and always returns 0, even when one of the queries fails.
int List(PGconn* c) {
    std::printf("Records\n");
    PrintTable(c, "SELECT name, version, station AS \"last station\", to_char(updated, 'YYYY-MM-DD HH24:MI:SS') AS updated "
                  "FROM cofferkit_records ORDER BY name");
    std::printf("\nHand-outs per station and day\n");
    PrintTable(c, "SELECT station, to_char(taken, 'YYYY-MM-DD') AS day, key_name AS key, count(*) AS taken, "
                  "count(*) FILTER (WHERE result = 'burned') AS burned, "
                  "count(*) FILTER (WHERE result = 'returned') AS returned, "
                  "count(*) FILTER (WHERE result = 'unreported') AS unreported "
                  "FROM cofferkit_handouts GROUP BY 1, 2, 3 ORDER BY 2, 1, 3");
    std::printf("\nUnreported keys (they may sit in a device)\n");
    PrintTable(c, "SELECT station, to_char(taken, 'YYYY-MM-DD HH24:MI:SS') AS taken, key_name AS key, "
                  "key_index AS index, coalesce(value, 'sha256:' || sha256) AS key_value, "
                  "coalesce(device, '') AS device, pid "
                  "FROM cofferkit_handouts WHERE result = 'unreported' ORDER BY id");
    return 0;
}

}  // namespace

// argv[1] is the command, and options start at argv[2]. --db is accepted for every command,
// --station only for import, and the first argument not starting with "--" is the program
// directory. Any other argument, or a missing directory, returns -1. Setup and connection failures
// return 3; otherwise the command's own status is returned.
int SharedRecordsCommand(int argc, char** argv) {
    const std::string cmd = argv[1];
    std::string db, station = "tsr-keys import";
    std::string prog;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--db" && i + 1 < argc)
            db = argv[++i];
        else if (a == "--station" && i + 1 < argc && cmd == "import")
            station = argv[++i];
        else if (prog.empty() && a.compare(0, 2, "--") != 0)
            prog = a;
        else
            return -1;
    }
    if (prog.empty()) return -1;
    Setup s;
    if (!Load(prog, db, &s)) return 3;
    PGconn* c = Connect(s.conninfo);
    if (!c) return 3;
    // Any command other than import or export lists.
    int rc = cmd == "import" ? Import(c, s, station) : cmd == "export" ? Export(c, s) : List(c);
    PQfinish(c);
    return rc;
}
