// Usage records shared by several stations in PostgreSQL, against a real
// throwaway server (scripts/pgtest; scripts/test exports TSR_PG_CONNINFO and
// TSR_PGTEST_DIR). Station processes are real processes, each in its own
// program directory with its own copy of the key files, as on a line.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "key_errors.h"
#include "key_fixture.h"

namespace {

const char* PgConninfo() {
    const char* c = std::getenv("TSR_PG_CONNINFO");
    return c && *c ? c : nullptr;
}

#define NEED_SERVER()                                                                                   \
    do {                                                                                                \
        if (!PgConninfo())                                                                              \
            GTEST_SKIP() << "no test database server: TSR_PG_CONNINFO is not set (scripts/test starts " \
                            "one with scripts/pgtest; it could not start here)";                       \
    } while (0)

// Rows of the first column of a query ("" for NULL); fails the test on error.
std::vector<std::string> Query(const std::string& conninfo, const std::string& sql) {
    std::vector<std::string> out;
    PGconn* c = PQconnectdb(conninfo.c_str());
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    if (PQstatus(c) != CONNECTION_OK) {
        ADD_FAILURE() << "connect: " << PQerrorMessage(c);
        PQfinish(c);
        return out;
    }
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK)
        ADD_FAILURE() << sql << ": " << PQerrorMessage(c);
    else
        for (int i = 0; i < PQntuples(r); ++i) out.emplace_back(PQgetvalue(r, i, 0));
    PQclear(r);
    PQfinish(c);
    return out;
}

std::string One(const std::string& conninfo, const std::string& sql) {
    auto rows = Query(conninfo, sql);
    return rows.empty() ? "<no row>" : rows[0];
}

// A database of its own for each test: tests may run side by side.
std::string FreshDatabase(const std::string& base) {
    static std::atomic<int> n{0};
    const std::string name = "keys_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
    Query(base, "DROP DATABASE IF EXISTS " + name);
    Query(base, "CREATE DATABASE " + name);
    return base + " dbname=" + name;
}

const char* kPoolCfg = "[MacManager]\nmac = mac.ini\n[UsidManager]\nusid = usid.ini\n"
                       "[FixLengthBinManager]\nfixed = fixed.bin;4,4\n";

// MACs, serial IDs and 4-byte records, n of each.
void PoolSources(const std::string& lic, int n) {
    char text[64];
    std::snprintf(text, sizeof(text), "[r1]\nstart = 02:00:00:00:00:00\nend = 02:00:00:00:%02x:%02x\n", (n - 1) >> 8,
                  (n - 1) & 0xFF);
    keytest::WriteFile(lic + "mac.ini", text);
    keytest::WriteFile(lic + "usid.ini", "[Size]\nSize = 8\n[Group1]\nsn = SN<1>\nparam_1_format = %06d\n"
                                         "param_1_start = 0\nparam_1_end = " +
                                             std::to_string(n - 1) + "\nparam_1_used = 0\n");
    std::string fixed = "HEAD";
    for (int i = 0; i < n; ++i) {
        std::snprintf(text, sizeof(text), "%04x", i);
        fixed += text;
    }
    keytest::WriteFile(lic + "fixed.bin", fixed);
}

// One station's program directory with the station program, the pool's key
// files and a configuration naming the shared database.
std::string MakeStation(const std::string& prog, const std::string& name, const std::string& conninfo, int n,
                        const std::string& keys = kPoolCfg) {
    const std::string dir = prog + name + "/";
    keytest::RemoveTree(dir);
    keytest::MakeDir(dir);
    keytest::MakeDir(dir + "license/");
    keytest::CopyFile(SHARED_STATION_PATH, dir + "station", 0755);
    keytest::WriteFile(dir + "CofferkitCfg.ini",
                       keys + "[SharedRecords]\nConnection = " + conninfo + "\nStation = " + name + "\n");
    PoolSources(dir + "license/", n);
    return dir;
}

// The customer keys of a pool: n 4-byte "hdcp" records and n files in the
// "usid" key directory, in the customer key directory.
const char* kCustomerCfg = "[MacManager]\nmac = mac.ini\n[Customization]\nhdcp = hdcp.bin;4,4\nusid = usids\n";

void CustomerSources(const std::string& dir, int n) {
    keytest::MakeDir(dir);
    keytest::MakeDir(dir + "usids");
    std::string records = "HEAD";
    char text[16];
    for (int i = 0; i < n; ++i) {
        std::snprintf(text, sizeof(text), "%04x", i);
        records += text;
        keytest::WriteFile(dir + "usids/u" + text + ".bin", std::string("usid-") + text);
    }
    keytest::WriteFile(dir + "hdcp.bin", records);
}

pid_t Spawn(const std::string& dir, int threads, int failPercent, const std::string& stop = "",
            const char* keys = nullptr) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (keys) ::setenv("SHARED_STATION_KEYS", keys, 1);
        // The station's debug lines, for a failure's diagnosis.
        int err = ::open((dir + "err.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(err, 2);
        const std::string exe = dir + "station", out = dir + "out.txt", t = std::to_string(threads),
                          f = std::to_string(failPercent);
        ::execl(exe.c_str(), exe.c_str(), out.c_str(), t.c_str(), f.c_str(), stop.empty() ? nullptr : stop.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The lines a station wrote that tell of errors.
std::string Errors(const std::string& dir) {
    std::istringstream in(keytest::ReadFile(dir + "err.txt"));
    std::string line, out;
    int n = 0;
    while (std::getline(in, line))
        if (line.find("ERR") != std::string::npos && n++ < 20) out += line + "\n";
    return out;
}

struct Tally {
    int g = 0, r = 0, b = 0;
};
// "name" -> key -> what the stations saw of it.
using Seen = std::map<std::string, std::map<std::string, Tally>>;

void AddLines(const std::string& file, Seen* seen) {
    std::istringstream in(keytest::ReadFile(file));
    std::string kind, name, key;
    while (in >> kind >> name >> key) {
        Tally& t = (*seen)[name][key];
        if (kind == "G") ++t.g;
        if (kind == "R") ++t.r;
        if (kind == "B") ++t.b;
    }
}

// Runs the stations, 8 devices each taking the keys named (comma-separated),
// until the pool is used up; every key must be burned exactly once and
// handed out again once per failed burn. The failed burns per key name.
std::map<std::string, int> DrainPool(const std::vector<std::string>& dirs, int failPercent, int pool,
                                     const std::string& names, Seen* seen) {
    std::vector<pid_t> pids;
    for (const std::string& d : dirs) pids.push_back(Spawn(d, 8, failPercent, "", names.c_str()));
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const int rc = Wait(pids[i]);
        EXPECT_EQ(0, rc) << "station " << i << ", its errors:\n" << Errors(dirs[i]);
    }
    for (const std::string& d : dirs) AddLines(d + "out.txt", seen);
    std::map<std::string, int> failed;
    std::istringstream list(names);
    std::string name;
    while (std::getline(list, name, ',')) {
        EXPECT_EQ(static_cast<std::size_t>(pool), (*seen)[name].size()) << name << ": not every key was burned";
        for (const auto& k : (*seen)[name]) {
            EXPECT_EQ(1, k.second.b) << name << " " << k.first << " burned " << k.second.b << " times";
            EXPECT_EQ(k.second.r + 1, k.second.g) << name << " " << k.first;
            failed[name] += k.second.r;
        }
    }
    return failed;
}

std::string MacHex(int i) {
    char mac[32];
    std::snprintf(mac, sizeof(mac), "02:00:00:00:%02x:%02x", i >> 8, i & 0xFF);
    std::string hex;
    for (const char* p = mac; *p; ++p) {
        char h[3];
        std::snprintf(h, sizeof(h), "%02x", static_cast<unsigned char>(*p));
        hex += h;
    }
    return hex;
}

}  // namespace

// Within one station: the records live in the database, not in the files;
// the log follows every key; a restart goes on from the database; and a
// change another station made to a record is what the next hand-out starts
// from.
TEST_F(KeysTest, SharedRecordsLiveInTheDatabase) {
    NEED_SERVER();
    const std::string db = FreshDatabase(PgConninfo());
    Cfg(std::string(kPoolCfg) + "[SharedRecords]\nConnection = " + db + "\nStation = line3-a\n");
    PoolSources(lic, 100);
    const std::string macFile = keytest::ReadFile(lic + "mac.ini");
    ASSERT_EQ(0, Init({"mac", "fixed"}));

    EXPECT_EQ("02:00:00:00:00:00", TakeOk("mac"));
    Got returned = Take("mac");
    EXPECT_EQ("02:00:00:00:00:01", returned.key);
    EXPECT_EQ(0, Report("mac", returned, false));
    EXPECT_EQ("02:00:00:00:00:01", TakeOk("mac")) << "a returned key comes back first";
    Got open = Take("mac");
    EXPECT_EQ("02:00:00:00:00:02", open.key);
    Got fixed = Take("fixed");
    EXPECT_EQ(0, fixed.rc);
    EXPECT_EQ(0, Report("fixed", fixed, true));

    EXPECT_EQ(macFile, keytest::ReadFile(lic + "mac.ini")) << "the file store was written";
    EXPECT_FALSE(keytest::Exists(lic + "fixed.ini"));
    EXPECT_NE(std::string::npos,
              One(db, "SELECT text FROM cofferkit_records WHERE name = 'mac/mac.ini'").find("used = 3"));
    EXPECT_EQ("burned:2 returned:1 unreported:1",
              One(db, "SELECT string_agg(result || ':' || n, ' ' ORDER BY result) FROM "
                      "(SELECT result, count(*) n FROM cofferkit_handouts WHERE key_name = 'mac' GROUP BY result) x"));
    EXPECT_EQ("line3-a 02:00:00:00:00:02",
              One(db, "SELECT station || ' ' || value FROM cofferkit_handouts WHERE result = 'unreported'"));
    EXPECT_EQ(64u, One(db, "SELECT sha256 FROM cofferkit_handouts WHERE key_name = 'fixed'").size());

    // Another station took 10 addresses meanwhile.
    Query(db, "UPDATE cofferkit_records SET text = replace(text, 'used = 3', 'used = 13'), version = version + 1 "
              "WHERE name = 'mac/mac.ini'");
    EXPECT_EQ(100 - 13, Key_GetKeyCount("mac"));
    EXPECT_EQ("02:00:00:00:00:0d", TakeOk("mac"));

    // A restart keeps the unreported key used and goes on from the database.
    ASSERT_EQ(0, Restart({"mac"}));
    EXPECT_EQ("02:00:00:00:00:0e", TakeOk("mac"));
    EXPECT_TRUE(Boxes().empty());
}

// Records a station had in files, imported with tsr-keys, are the ones the
// stations then count in: the tool and the keys provider name every kind of
// record alike.
TEST_F(KeysTest, SharedRecordsImportedByTsrKeysAreTheOnesUsed) {
    NEED_SERVER();
    const std::string db = FreshDatabase(PgConninfo());
    Cfg(std::string(kPoolCfg) + "[KeyDirManager]\nboxes = boxes\n[Customization]\nhdcp = hdcp.bin;4,4\n"
                                "[SharedRecords]\nConnection = " + db + "\n");
    PoolSources(lic, 100);
    keytest::MakeDir(custom);
    keytest::WriteFile(custom + "hdcp.bin", "HEAD00000001000200030004");
    keytest::WriteFile(custom + "hdcp.ini", "[general]\ncurrent = 3\n");
    keytest::MakeDir(lic + "boxes");
    for (const char* f : {"a.bin", "b.bin", "c.bin"}) keytest::WriteFile(lic + "boxes/" + f, f);
    // Where the line stands: 7 MACs, 12 serial IDs, 5 records and box a.bin used.
    Lic("mac.ini", "[r1]\nstart = 02:00:00:00:00:00\nend = 02:00:00:00:00:63\nused = 7\n");
    Lic("usid.ini", "[Size]\nSize = 8\n[Group1]\nsn = SN<1>\nparam_1_format = %06d\nparam_1_start = 0\n"
                    "param_1_end = 99\nparam_1_used = 12\n");
    Lic("fixed.ini", "[general]\ncurrent = 5\n");
    Lic("boxes.ini", "[KeyDir]\na.bin = 1\nb.bin = 0\nc.bin = 0\n[Size]\nSize = 5\n");
    const std::string tool = std::string(TSR_TOOL_BIN_DIR "/tsr-keys import ") + prog + " >/dev/null 2>&1";
    ASSERT_EQ(0, std::system(tool.c_str()));
    // The files are no longer what counts.
    PoolSources(lic, 100);
    ::unlink((lic + "fixed.ini").c_str());
    ::unlink((lic + "boxes.ini").c_str());
    ::unlink((custom + "hdcp.ini").c_str());

    ASSERT_EQ(0, Init({"mac", "usid", "fixed", "boxes", "hdcp"}));
    EXPECT_EQ("02:00:00:00:00:07", TakeOk("mac"));
    EXPECT_EQ("SN000012", TakeOk("usid"));
    Got g = Take("fixed");
    EXPECT_EQ(5, g.index);
    EXPECT_EQ("0005", g.key);
    EXPECT_EQ(0, Report("fixed", g, true));
    EXPECT_EQ("b.bin", TakeOk("boxes"));
    EXPECT_EQ("0003", TakeOk("hdcp")) << "the customer key's imported record";
    EXPECT_FALSE(keytest::Exists(custom + "hdcp.ini"));
    EXPECT_TRUE(Boxes().empty());
}

// Faults at Init: the box names the database (never the password) and Init
// fails; without the section nothing touches a database.
TEST_F(KeysTest, SharedRecordsUnreachableDatabaseFailsInit) {
    const std::string dir = "/nonexistent-" + std::to_string(::getpid());
    Cfg(std::string(kPoolCfg) + "[SharedRecords]\nConnection = host=" + dir +
        " dbname=pool user=line password=Secret99\n");
    PoolSources(lic, 4);
    EXPECT_EQ(KEY_ERROR_DATABASE, Init({"mac"}));
    auto boxes = Boxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(0u, boxes[0].find("Can not connect key database " + dir + "/pool: ")) << boxes[0];
    for (const std::string& l : Lines()) EXPECT_EQ(std::string::npos, l.find("Secret99")) << l;
    EXPECT_EQ(std::string::npos, boxes[0].find("Secret99"));
}

// Three station processes, 8 devices each, drain one pool with half of the
// burns failing: every key burned exactly once across the stations, every
// failed key handed out again exactly once.
TEST_F(KeysTest, SharedPoolDrainedByThreeStations) {
    NEED_SERVER();
    const std::string db = FreshDatabase(PgConninfo());
    const int kPool = 120;
    std::vector<std::string> dirs;
    for (int i = 0; i < 3; ++i) dirs.push_back(MakeStation(prog, "st" + std::to_string(i), db, kPool));
    Seen seen;
    std::map<std::string, int> failed = DrainPool(dirs, 50, kPool, "mac,usid,fixed", &seen);
    const int returns = failed["mac"] + failed["usid"] + failed["fixed"];
    EXPECT_TRUE(seen["mac"].count(MacHex(0)) && seen["mac"].count(MacHex(kPool - 1)));
    EXPECT_GT(returns, kPool) << "the stations failed too few burns to test returns";
    EXPECT_EQ(std::to_string(3 * kPool), One(db, "SELECT count(*) FROM cofferkit_handouts WHERE result = 'burned'"));
    EXPECT_EQ(std::to_string(returns), One(db, "SELECT count(*) FROM cofferkit_handouts WHERE result = 'returned'"));
    EXPECT_EQ("0", One(db, "SELECT count(*) FROM cofferkit_handouts WHERE result = 'unreported'"));
    EXPECT_EQ("3", One(db, "SELECT count(DISTINCT station) FROM cofferkit_handouts"));
}

// Customer keys share the pool as the standard ones do: two stations, each
// with its own copy of the customer key files, burn every record and every
// key file exactly once, and the rows of the customer keys provider are its
// own (a standard key of the same name could not meet them).
TEST_F(KeysTest, SharedPoolOfCustomerKeys) {
    NEED_SERVER();
    const std::string db = FreshDatabase(PgConninfo());
    const int kPool = 60;
    std::vector<std::string> dirs;
    for (int i = 0; i < 2; ++i) {
        dirs.push_back(MakeStation(prog, "cu" + std::to_string(i), db, kPool, kCustomerCfg));
        CustomerSources(dirs.back() + "license_custom/", kPool);
    }
    Seen seen;
    std::map<std::string, int> failed = DrainPool(dirs, 40, kPool, "mac,hdcp,usid", &seen);
    EXPECT_GT(failed["hdcp"] + failed["usid"], 0) << "no customer key was returned";
    EXPECT_EQ("custom:hdcp/hdcp.ini custom:usid/usids.ini mac/mac.ini",
              One(db, "SELECT string_agg(name, ' ' ORDER BY name) FROM cofferkit_records"));
    EXPECT_EQ(std::to_string(kPool),
              One(db, "SELECT count(*) FROM cofferkit_handouts WHERE key_name = 'custom:hdcp' AND result = 'burned'"));
    EXPECT_EQ("2", One(db, "SELECT count(DISTINCT station) FROM cofferkit_handouts WHERE key_name = 'custom:usid'"));
    for (const std::string& d : dirs) {
        EXPECT_FALSE(keytest::Exists(d + "license_custom/hdcp.ini")) << "a customer record went to a file";
        EXPECT_FALSE(keytest::Exists(d + "license_custom/usids.ini")) << "a customer record went to a file";
    }
}

// One station killed with SIGKILL at random moments, over and over, while two
// others go on: no key is ever handed out twice, and the keys the killed
// station took and never reported stay in the log as unreported, never to be
// handed out again.
TEST_F(KeysTest, SharedPoolSurvivesAStationKilledOverAndOver) {
    NEED_SERVER();
    const std::string db = FreshDatabase(PgConninfo());
    const int kPool = 3000;
    const std::string victim = MakeStation(prog, "stA", db, kPool);
    const std::string others[2] = {MakeStation(prog, "stB", db, kPool), MakeStation(prog, "stC", db, kPool)};
    const std::string stop = prog + "stop";
    pid_t steady[2] = {Spawn(others[0], 2, 30, stop), Spawn(others[1], 2, 30, stop)};

    // Even runs are killed at a random moment from their start, so some
    // kills hit Key_Init; odd runs a random moment after their first
    // hand-out, so that kills land in a hand-out's or a report's
    // transaction and between a hand-out and its report.
    std::mt19937 rng(4242);
    const int kKills = 200;
    int killed = 0;
    auto outSize = [&] {
        struct stat st;
        return ::stat((victim + "out.txt").c_str(), &st) == 0 ? st.st_size : 0;
    };
    for (int run = 0; run < kKills; ++run) {
        const off_t before = outSize();
        pid_t pid = Spawn(victim, 4, 30);
        if (run % 2 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 60));
        } else {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (outSize() == before && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 15));
        }
        ::kill(pid, SIGKILL);
        const int rc = Wait(pid);
        ASSERT_EQ(100 + SIGKILL, rc) << "run " << run << " ended by itself; its errors:\n" << Errors(victim);
        ++killed;
    }
    keytest::WriteFile(stop, "");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(0, Wait(steady[i])) << "station " << i << ":\n" << Errors(others[i]);

    Seen seen;
    AddLines(victim + "out.txt", &seen);
    std::size_t victimKeys = 0;
    for (const auto& n : seen)
        for (const auto& k : n.second) victimKeys += static_cast<std::size_t>(k.second.g);
    EXPECT_GT(victimKeys, 0u) << "the killed station never got a key";
    for (const std::string& d : others) AddLines(d + "out.txt", &seen);
    int twice = 0;
    for (const auto& n : seen)
        for (const auto& k : n.second)
            if (k.second.g > k.second.r + 1 || k.second.b > 1) {
                if (++twice < 10) ADD_FAILURE() << n.first << " " << k.first << " handed out twice";
            }
    EXPECT_EQ(0, twice);

    EXPECT_EQ("stA", One(db, "SELECT string_agg(DISTINCT station, ',') FROM cofferkit_handouts "
                             "WHERE result = 'unreported'"))
        << "only the killed station may leave keys unreported";
    // At most one key in flight per device of each killed run.
    EXPECT_LE(std::stoi(One(db, "SELECT count(*) FROM cofferkit_handouts WHERE result = 'unreported'")), 4 * killed);
    EXPECT_EQ("0", One(db, "SELECT count(*) FROM cofferkit_handouts u JOIN cofferkit_handouts l "
                           "ON l.key_name = u.key_name AND coalesce(l.value, l.sha256) = coalesce(u.value, u.sha256) "
                           "AND l.id > u.id WHERE u.result = 'unreported'"))
        << "an unreported key was handed out again";
    // Every MAC the killed station took and did not see reported is in the
    // log as its own, unreported or (when the kill came after the report's
    // commit) burned, and no other station got it since.
    std::size_t victimOpen = 0;
    Seen victimOnly;
    AddLines(victim + "out.txt", &victimOnly);
    for (const auto& k : victimOnly["mac"])
        if (k.second.b == 0 && k.second.g > k.second.r) {
            std::string text;
            for (std::size_t i = 0; i + 1 < k.first.size(); i += 2)
                text.push_back(static_cast<char>(std::stoi(k.first.substr(i, 2), nullptr, 16)));
            ++victimOpen;
            const std::string last = One(db, "SELECT station || ' ' || result FROM cofferkit_handouts WHERE "
                                             "key_name = 'mac' AND value = '" + text + "' ORDER BY id DESC LIMIT 1");
            EXPECT_TRUE(last == "stA unreported" || last == "stA burned") << text << ": " << last;
        }
    std::printf("[ crash    ] %d SIGKILLs, %zu keys to the killed station, %zu MACs left unreported\n", killed,
                victimKeys, victimOpen);
}

namespace {

// A throwaway server of the test's own, so that stopping it disturbs no
// other test.
struct OwnServer {
    std::string dir, conninfo;
    bool Start() {
        FILE* p = ::popen("bash " PGTEST_SCRIPT " start 2>&1", "r");
        if (!p) return false;
        char line[512];
        std::string out;
        while (std::fgets(line, sizeof(line), p)) {
            out = line;
            auto value = [&](const char* var) {
                const std::string prefix = std::string("export ") + var + "='";
                return out.compare(0, prefix.size(), prefix) == 0
                           ? out.substr(prefix.size(), out.rfind('\'') - prefix.size())
                           : std::string();
            };
            if (!value("TSR_PGTEST_DIR").empty()) dir = value("TSR_PGTEST_DIR");
            if (!value("TSR_PG_CONNINFO").empty()) conninfo = value("TSR_PG_CONNINFO");
        }
        return ::pclose(p) == 0 && !dir.empty() && !conninfo.empty();
    }
    int Run(const char* what) { return std::system(("bash " PGTEST_SCRIPT " " + std::string(what) + " " + dir).c_str()); }
    ~OwnServer() {
        if (!dir.empty()) Run("destroy");
    }
};

}  // namespace

// The database goes away in the middle of a run and comes back: hand-outs
// during the outage fail without handing out a key, the next ones after it
// reconnect, and no key is handed out twice.
TEST_F(KeysTest, SharedRecordsSurviveADatabaseRestart) {
    NEED_SERVER();
    OwnServer server;
    ASSERT_TRUE(server.Start());
    Cfg(std::string(kPoolCfg) + "[SharedRecords]\nConnection = " + server.conninfo + "\n");
    PoolSources(lic, 5000);
    ASSERT_EQ(0, Init({"mac"}));

    std::atomic<bool> stop{false};
    std::atomic<int> ok{0}, failed{0}, reportFailed{0};
    std::mutex keysLock;
    std::vector<std::string> keys;
    auto device = [&] {
        while (!stop) {
            Got g = Take("mac");
            if (g.rc != 0) {
                EXPECT_EQ(nullptr, g.h);
                ++failed;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            {
                std::lock_guard<std::mutex> l(keysLock);
                keys.push_back(g.key);
            }
            ++ok;
            if (Report("mac", g, true) != 0) ++reportFailed;
        }
    };
    std::vector<std::thread> devices;
    for (int i = 0; i < 4; ++i) devices.emplace_back(device);
    auto waitFor = [](const std::function<bool()>& done) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    };
    EXPECT_TRUE(waitFor([&] { return ok > 20; }));
    ASSERT_EQ(0, server.Run("stop"));
    const int okAtStop = ok;
    EXPECT_TRUE(waitFor([&] { return failed > 20; })) << "hand-outs went on without the database";
    EXPECT_LE(ok - okAtStop, 4) << "at most the hand-outs in flight at the stop may end well";
    ASSERT_EQ(0, server.Run("start"));
    const int okAtStart = ok;
    EXPECT_TRUE(waitFor([&] { return ok > okAtStart + 20; })) << "no hand-out after the database came back";
    stop = true;
    for (auto& t : devices) t.join();

    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys.end(), std::adjacent_find(keys.begin(), keys.end())) << "a key was handed out twice";
    EXPECT_TRUE(Boxes().empty());
    std::printf("[ restart  ] %d keys handed out, %d hand-outs refused during the outage, %d reports failed\n",
                ok.load(), failed.load(), reportFailed.load());
}
