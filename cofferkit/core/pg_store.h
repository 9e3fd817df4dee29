// Usage records shared by several stations, kept in PostgreSQL.
//
// Each record is one row of cofferkit_records, named "<key name>/<record
// file name>", so stations with the same configuration count into the same
// rows. A manager works on its rows only inside one transaction: Begin,
// LockAll (SELECT ... FOR UPDATE on every row of the manager, which also
// tells whether another station moved them since this store last saw them),
// the manager's reads and writes through the RecordStore interface, Commit.
// A key leaves the manager only after Commit succeeded.
//
// Every hand-out is also a row of cofferkit_handouts (the journal's event
// model: key, index, text or SHA-256, device, process, host), inserted in the
// hand-out's transaction with result 'unreported' and updated to 'burned' or
// 'returned' in the report's transaction. A station killed in between
// leaves it 'unreported': such a key counts as used.
//
// A store owns one connection. A failed statement or a lost connection
// fails the whole transaction; the next Begin connects again.
#ifndef COFFERKIT_PG_STORE_H
#define COFFERKIT_PG_STORE_H

#include <cstdint>
#include <map>
#include <string>

#include "journal.h"
#include "record_store.h"

typedef struct pg_conn PGconn;

namespace cofferkit {

struct SharedRecordsConfig {
    bool enabled = false;
    std::string conninfo;  // libpq connection string or URI
    std::string station;   // this station's name in the hand-out log
};

class CfgFile;

// Rows and hand-outs of the customer keys provider's managers carry this
// before their key name ("custom:mac/mac.ini").
constexpr const char kCustomerRowPrefix[] = "custom:";

// The [SharedRecords] section of CofferkitCfg.ini (Connection, Station; the
// station defaults to the host name). Both keys providers read it, each for
// the managers it builds.
SharedRecordsConfig ReadSharedRecordsConfig(const CfgFile& cfg);

// The configuration the managers of this keys provider start with (set by
// Key_Init / InitKeyCustom before they build them).
void SetSharedRecordsConfig(const SharedRecordsConfig& cfg);
SharedRecordsConfig SharedRecordsConfigNow();

// "<host>/<database>" of a connection string, for messages: never the
// password.
std::string DescribeDatabase(const std::string& conninfo);

// Connects once and creates the tables when missing: 0, or -1 with *reason.
int CheckSharedDatabase(const std::string& conninfo, std::string* reason);

class PgRecordStore : public RecordStore {
public:
    explicit PgRecordStore(SharedRecordsConfig cfg);
    ~PgRecordStore() override;
    PgRecordStore(const PgRecordStore&) = delete;
    PgRecordStore& operator=(const PgRecordStore&) = delete;

    // Keeps the record of path under name from now on.
    void Register(const std::string& path, const std::string& name);

    bool Owns(const std::string& path) const override;
    bool Read(const std::string& path, std::string* text, bool* exists) override;
    int Write(const std::string& path, const std::string& text, std::string* error) override;

    // Connects when needed and opens a transaction: 0, or -1 with *error.
    int Begin(std::string* error);
    // Locks the rows of every registered record; *changed is true when any
    // of them is not what this store last committed or read.
    int LockAll(bool* changed, std::string* error);
    // The rows as locked now are what the manager's state shows.
    void MarkSeen();
    // 0, or -1 with *error when anything in the transaction failed (then
    // nothing of it is kept).
    int Commit(std::string* error);
    void Abort();
    // The next LockAll reports a change: the manager's state is in doubt.
    void ForgetSeen() { seen_.clear(); }

    // Inserts the hand-out into the log: its id, or -1 with *error.
    long long LogTaken(const JournalEvent& e, std::string* error);
    // Sets a hand-out's result ("burned", "returned"): 0 or -1 with *error.
    int LogReport(long long id, const char* result, std::string* error);

    const std::string& Station() const { return cfg_.station; }

private:
    struct Row {
        bool exists = false;
        std::string text;
        long long version = 0;
    };
    bool Connected();
    // Runs a statement of the open transaction; false (and the transaction
    // failed) when it did not succeed.
    bool Exec(const char* sql, int n, const char* const* params, std::string* error, void** result = nullptr);
    bool Fetch(const std::string& name, Row* row, std::string* error);
    void Fail(const std::string& error);

    SharedRecordsConfig cfg_;
    PGconn* conn_ = nullptr;
    std::map<std::string, std::string> names_;  // record path -> row name
    std::map<std::string, Row> locked_;         // rows read in the open transaction
    std::map<std::string, long long> seen_;     // row name -> version the manager's state shows
    bool inTxn_ = false, failed_ = false;
    std::string failure_;
};

}  // namespace cofferkit

#endif
