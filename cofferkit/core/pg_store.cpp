/*
 * Keeps the managers' usage records and a log of hand-outs in a PostgreSQL database instead of in
 * files. The settings come from the SharedRecords section and are held in one process-wide copy
 * behind a lock. A PgRecordStore owns one connection and runs one transaction at a time: Begin,
 * then LockAll, Read, Write, LogTaken and LogReport, then Commit or Abort. locked_ caches each row
 * the open transaction has locked, and seen_ keeps the versions of the last commit so that LockAll
 * can tell when another station moved a row. After the first failed statement every later Exec
 * refuses, and Commit rolls the transaction back instead.
 */
#include "pg_store.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "cfg_file.h"
#include "durable.h"

namespace cofferkit {

namespace {

// Allocated once and never deleted, so the lock is never destroyed at exit while another thread
// might still use it.
std::mutex& ConfigLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

SharedRecordsConfig& Config() {
    static auto* c = new SharedRecordsConfig;
    return *c;
}

// Strips trailing newlines, spaces and carriage returns, as libpq ends its messages with a
// newline; a null text gives an empty string.
std::string Trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

// Stations may start at the same moment: the advisory lock keeps their
// CREATE TABLE IF NOT EXISTS from racing on the catalog.
const char* const kSchema =
    "BEGIN;"
    "SELECT pg_advisory_xact_lock(7213004);"
    "CREATE TABLE IF NOT EXISTS cofferkit_records ("
    " name text PRIMARY KEY,"
    " text text NOT NULL,"
    " version bigint NOT NULL,"
    " station text NOT NULL,"
    " updated timestamptz NOT NULL DEFAULT now());"
    "CREATE TABLE IF NOT EXISTS cofferkit_handouts ("
    " id bigserial PRIMARY KEY,"
    " station text NOT NULL,"
    " host text NOT NULL,"
    " pid bigint NOT NULL,"
    " key_name text NOT NULL,"
    " key_index bigint NOT NULL,"
    " value text,"
    " sha256 text,"
    " device text,"
    " taken timestamptz NOT NULL DEFAULT now(),"
    " reported timestamptz,"
    " result text NOT NULL DEFAULT 'unreported' CHECK (result IN ('unreported', 'burned', 'returned')));"
    "CREATE INDEX IF NOT EXISTS cofferkit_handouts_key ON cofferkit_handouts (key_name, key_index);"
    "COMMIT;";

// Returns an open connection that the caller must PQfinish, or nullptr with *reason set; on any
// failure the half-made connection is closed here. When schema is true, the whole kSchema script
// is sent as one statement and must succeed.
PGconn* Connect(const std::string& conninfo, bool schema, std::string* reason) {
    PGconn* c = PQconnectdb(conninfo.c_str());
    if (!c || PQstatus(c) != CONNECTION_OK) {
        *reason = c ? Trimmed(PQerrorMessage(c)) : "out of memory";
        if (c) PQfinish(c);
        return nullptr;
    }
    // Notices ("relation ... already exists, skipping") are no errors.
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    if (!schema) return c;
    PGresult* r = PQexec(c, kSchema);
    const bool ok = r && PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) *reason = Trimmed(PQerrorMessage(c));
    PQclear(r);
    if (!ok) {
        PQfinish(c);
        return nullptr;
    }
    return c;
}

}  // namespace

// Any section named SharedRecords turns the feature on; when that section appears more than once,
// a later one's entries override the earlier ones. Without a Station entry, the host name is used
// instead.
SharedRecordsConfig ReadSharedRecordsConfig(const CfgFile& cfg) {
    SharedRecordsConfig shared;
    for (const CfgSection& sec : cfg.Sections()) {
        if (sec.name != "SharedRecords") continue;
        shared.enabled = true;
        if (const CfgEntry* e = sec.Find("Connection")) shared.conninfo = LeftTrim(e->value);
        if (const CfgEntry* e = sec.Find("Station")) shared.station = LeftTrim(e->value);
    }
    if (shared.enabled && shared.station.empty()) {
        char host[256] = {};
        // The buffer is zeroed and one byte shorter is passed, so a truncated host name still ends
        // in a terminator.
        if (::gethostname(host, sizeof(host) - 1) == 0) shared.station = host;
    }
    return shared;
}

void SetSharedRecordsConfig(const SharedRecordsConfig& cfg) {
    std::lock_guard<std::mutex> g(ConfigLock());
    Config() = cfg;
}

// Returns a copy, so the caller reads it without holding the lock.
SharedRecordsConfig SharedRecordsConfigNow() {
    std::lock_guard<std::mutex> g(ConfigLock());
    return Config();
}

// Builds host/database for messages and leaves out the user and password. For example, "user=line"
// with no host or dbname gives "localhost/line", because libpq's default database is the user
// name.
std::string DescribeDatabase(const std::string& conninfo) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
    if (!opts) {
        PQfreemem(err);
        return "(unreadable connection string)";
    }
    std::string host, hostaddr, db, user;
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
        if (!o->val) continue;
        const std::string k = o->keyword;
        if (k == "host") host = o->val;
        if (k == "hostaddr") hostaddr = o->val;
        if (k == "dbname") db = o->val;
        if (k == "user") user = o->val;
    }
    PQconninfoFree(opts);
    if (host.empty()) host = hostaddr.empty() ? "localhost" : hostaddr;
    if (db.empty()) db = user;
    return host + "/" + db;
}

// Connects with schema creation and closes again: 0 when the tables exist or were made, else -1
// and the reason.
int CheckSharedDatabase(const std::string& conninfo, std::string* reason) {
    PGconn* c = Connect(conninfo, true, reason);
    if (!c) return -1;
    PQfinish(c);
    return 0;
}

PgRecordStore::PgRecordStore(SharedRecordsConfig cfg) : cfg_(std::move(cfg)) {}

PgRecordStore::~PgRecordStore() {
    if (conn_) PQfinish(conn_);
}

void PgRecordStore::Register(const std::string& path, const std::string& name) { names_[path] = name; }

bool PgRecordStore::Owns(const std::string& path) const { return names_.count(path) != 0; }

// Reuses a healthy connection and otherwise reconnects without the schema script; a failure leaves
// its message in failure_ for Begin to report.
bool PgRecordStore::Connected() {
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) return true;
    if (conn_) PQfinish(conn_);
    std::string reason;
    // Key_Init made the tables (CheckSharedDatabase).
    conn_ = Connect(cfg_.conninfo, false, &reason);
    if (!conn_) failure_ = "Can not connect key database " + DescribeDatabase(cfg_.conninfo) + ": " + reason;
    return conn_ != nullptr;
}

// Only the first error is kept, because statements after a failed one fail only as its
// consequence.
void PgRecordStore::Fail(const std::string& error) {
    if (!failed_) failure_ = error;
    failed_ = true;
}

// Parameters are sent as text, and a null pointer among them becomes SQL NULL. A result is kept
// only when the caller asks for it, and that caller must PQclear it. Any error marks the whole
// transaction failed, as the server aborts it anyway.
bool PgRecordStore::Exec(const char* sql, int n, const char* const* params, std::string* error, void** result) {
    if (!inTxn_ || failed_) {
        *error = failed_ ? failure_ : "no transaction open";
        return false;
    }
    PGresult* r = PQexecParams(conn_, sql, n, nullptr, params, nullptr, nullptr, 0);
    const ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        *error = Trimmed(PQerrorMessage(conn_));
        Fail(*error);
        PQclear(r);
        return false;
    }
    if (result)
        *result = r;
    else
        PQclear(r);
    return true;
}

// A transaction still open is rolled back first, and the failure and row cache start empty, so
// nothing from an earlier call leaks into this one.
int PgRecordStore::Begin(std::string* error) {
    if (inTxn_) Abort();
    failed_ = false;
    failure_.clear();
    locked_.clear();
    if (!Connected()) {
        *error = failure_;
        return -1;
    }
    PGresult* r = PQexec(conn_, "BEGIN");
    const bool ok = r && PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) {
        *error = Trimmed(PQerrorMessage(conn_));
        // A connection that broke while idle shows here: the next Begin
        // starts on a new one.
        PQfinish(conn_);
        conn_ = nullptr;
        return -1;
    }
    inTxn_ = true;
    return 0;
}

// The first fetch of a name in a transaction locks its row FOR UPDATE and caches it. Later fetches
// return the cache, so each row is queried once. A missing row is cached with exists false.
bool PgRecordStore::Fetch(const std::string& name, Row* row, std::string* error) {
    auto it = locked_.find(name);
    if (it != locked_.end()) {
        *row = it->second;
        return true;
    }
    const char* p[1] = {name.c_str()};
    void* res = nullptr;
    if (!Exec("SELECT version, text FROM cofferkit_records WHERE name = $1 FOR UPDATE", 1, p, error, &res))
        return false;
    PGresult* r = static_cast<PGresult*>(res);
    Row got;
    if (PQntuples(r) == 1) {
        got.exists = true;
        got.version = std::stoll(PQgetvalue(r, 0, 0));
        got.text.assign(PQgetvalue(r, 0, 1), static_cast<std::size_t>(PQgetlength(r, 0, 1)));
    }
    PQclear(r);
    locked_[name] = got;
    *row = got;
    return true;
}

// *changed is true when a row's version differs from the last commit, or the row was never seen; a
// missing row counts as version 0. For example, seen 3 and now 4 means another station wrote it.
int PgRecordStore::LockAll(bool* changed, std::string* error) {
    *changed = false;
    // Rows are locked in name order (names_ is keyed by path; the set of
    // names is sorted here) so that two stores never wait on each other.
    std::map<std::string, bool> names;
    for (const auto& e : names_) names[e.second] = true;
    for (const auto& e : names) {
        Row row;
        if (!Fetch(e.first, &row, error)) return -1;
        auto s = seen_.find(e.first);
        if (s == seen_.end() || s->second != (row.exists ? row.version : 0)) *changed = true;
    }
    return 0;
}

// Called only after a successful commit, so seen_ never holds versions the server might not keep.
void PgRecordStore::MarkSeen() {
    for (const auto& e : locked_) seen_[e.first] = e.second.exists ? e.second.version : 0;
}

// Returns false when the path is not registered or a statement failed. It returns true with
// *exists false when neither the row nor the station's own file exists.
bool PgRecordStore::Read(const std::string& path, std::string* text, bool* exists) {
    text->clear();
    *exists = false;
    auto n = names_.find(path);
    if (n == names_.end()) return false;
    std::string error;
    Row row;
    if (!Fetch(n->second, &row, &error)) return false;
    if (!row.exists) {
        // A missing row cannot be locked: stations creating one at the same
        // moment are serialized on a lock of its name instead, so that the
        // later one finds the row the earlier one made (and maybe already
        // counted in) rather than writing a fresh record over it.
        const char* p[1] = {n->second.c_str()};
        // The advisory lock lasts until the transaction ends; the cached miss is dropped so that
        // the row is read again under that lock.
        if (!Exec("SELECT pg_advisory_xact_lock(hashtext($1))", 1, p, &error)) return false;
        locked_.erase(n->second);
        if (!Fetch(n->second, &row, &error)) return false;
    }
    if (!row.exists) {
        // The first station to use a record brings it from its own file: a
        // pool starts from the records the line already has.
        std::string local;
        bool have;
        {
            RecordStoreScope files(nullptr);
            have = ReadFileGuarded(path, &local);
        }
        if (!have) return true;
        const char* p[3] = {n->second.c_str(), local.c_str(), cfg_.station.c_str()};
        // A record brought from a file starts at version 1.
        if (!Exec("INSERT INTO cofferkit_records (name, text, version, station) VALUES ($1, $2, 1, $3)", 3, p, &error))
            return false;
        // Dropping the cache makes Fetch lock the new row and cache its version.
        locked_.erase(n->second);
        if (!Fetch(n->second, &row, &error) || !row.exists) {
            Fail("record " + n->second + " vanished");
            return false;
        }
    }
    *exists = true;
    *text = row.text;
    return true;
}

// Unchanged text sends no statement. Otherwise the version goes up by one and the new row is
// cached, so a later Write in the same transaction compares against it. Commit's MarkSeen also
// records this station's own version, so its next LockAll does not count its own write as a
// change.
int PgRecordStore::Write(const std::string& path, const std::string& text, std::string* error) {
    auto n = names_.find(path);
    if (n == names_.end()) {
        *error = path + " is no shared record";
        return -1;
    }
    // Written rows are always locked (or, when new, their creation is)
    // before: see Read.
    if (!locked_.count(n->second)) {
        std::string ignored;
        bool exists = false;
        if (!Read(path, &ignored, &exists)) {
            *error = failure_;
            return -1;
        }
    }
    // exists is false here only when Read found neither a row nor a file, so the row is inserted
    // at version 1.
    const bool exists = locked_[n->second].exists;
    // A report of a burned key leaves most records as they were: rewriting
    // the row would only make every other station load it again.
    if (exists && locked_[n->second].text == text) return 0;
    const char* p[3] = {n->second.c_str(), text.c_str(), cfg_.station.c_str()};
    void* res = nullptr;
    if (!Exec(exists ? "UPDATE cofferkit_records SET text = $2, version = version + 1, station = $3, updated = now() "
                       "WHERE name = $1 RETURNING version"
                     : "INSERT INTO cofferkit_records (name, text, version, station) VALUES ($1, $2, 1, $3) "
                       "RETURNING version",
              3, p, error, &res))
        return -1;
    PGresult* r = static_cast<PGresult*>(res);
    Row row;
    row.exists = PQntuples(r) == 1;
    row.text = text;
    row.version = row.exists ? std::stoll(PQgetvalue(r, 0, 0)) : 0;
    PQclear(r);
    if (!row.exists) {
        *error = "record " + n->second + " vanished";
        Fail(*error);
        return -1;
    }
    locked_[n->second] = row;
    return 0;
}

// A failed or absent transaction is rolled back and gives -1; on success the locked rows' versions
// become the seen ones.
int PgRecordStore::Commit(std::string* error) {
    if (!inTxn_ || failed_) {
        *error = failed_ ? failure_ : "no transaction open";
        Abort();
        return -1;
    }
    PGresult* r = PQexec(conn_, "COMMIT");
    const bool ok = r && PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    // After a COMMIT, whether it succeeded or failed, no transaction is open any more.
    inTxn_ = false;
    if (!ok) {
        *error = Trimmed(PQerrorMessage(conn_));
        // Whether the server kept it is unknown: the next transaction reads
        // the rows afresh.
        seen_.clear();
        locked_.clear();
        return -1;
    }
    MarkSeen();
    locked_.clear();
    return 0;
}

// ROLLBACK is sent only on a live connection, as on a broken one the server has already ended the
// transaction. seen_ stays, because nothing was committed.
void PgRecordStore::Abort() {
    if (inTxn_ && conn_ && PQstatus(conn_) == CONNECTION_OK) {
        PGresult* r = PQexec(conn_, "ROLLBACK");
        PQclear(r);
    }
    inTxn_ = false;
    locked_.clear();
}

// Returns the new row's id, or -1. value is NULL when only a hash is known; if both value and hash
// are empty, an empty value is stored. An empty hash or device is stored as NULL.
long long PgRecordStore::LogTaken(const JournalEvent& e, std::string* error) {
    const std::string pid = std::to_string(e.pid), index = std::to_string(e.index);
    const char* p[8] = {cfg_.station.c_str(),
                        e.host.c_str(),
                        pid.c_str(),
                        e.key.c_str(),
                        index.c_str(),
                        e.value.empty() && !e.sha256.empty() ? nullptr : e.value.c_str(),
                        e.sha256.empty() ? nullptr : e.sha256.c_str(),
                        e.device.empty() ? nullptr : e.device.c_str()};
    void* res = nullptr;
    if (!Exec("INSERT INTO cofferkit_handouts (station, host, pid, key_name, key_index, value, sha256, device) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING id",
              8, p, error, &res))
        return -1;
    PGresult* r = static_cast<PGresult*>(res);
    // A statement that returned no row also gives -1.
    long long id = PQntuples(r) == 1 ? std::stoll(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
    return id;
}

// result must be one the table's check allows, 'burned' or 'returned', or the statement fails. An
// id that matches no row updates nothing and still gives 0.
int PgRecordStore::LogReport(long long id, const char* result, std::string* error) {
    const std::string sid = std::to_string(id);
    const char* p[2] = {sid.c_str(), result};
    return Exec("UPDATE cofferkit_handouts SET result = $2, reported = now() WHERE id = $1", 2, p, error) ? 0 : -1;
}

}  // namespace cofferkit
