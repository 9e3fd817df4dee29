// tsr-keys import / export / list against the throwaway PostgreSQL server of
// scripts/pgtest (skipped when TSR_PG_CONNINFO is not set).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace {

struct ToolRun {
    int rc;
    std::string out;
};

// Same runner as the journal tests: shell run, standard error merged, rc -1 when popen fails or
// the child did not exit normally.
ToolRun Tool(const std::string& args) {
    const std::string cmd = std::string(TSR_TOOL_BIN_DIR "/tsr-keys ") + args + " 2>&1";
    ToolRun r{-1, ""};
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
    int status = ::pclose(p);
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Binary mode writes the text byte for byte, which the exact comparisons after export rely on.
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Reads the whole file; a file that cannot be opened gives an empty string.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Opens a new connection for each statement and counts both command and row results as success.
// PQfinish runs even when the connection failed, because libpq allocates the object either way.
bool Sql(const std::string& conninfo, const std::string& sql) {
    PGconn* c = PQconnectdb(conninfo.c_str());
    bool ok = PQstatus(c) == CONNECTION_OK;
    if (ok) {
        PGresult* r = PQexec(c, sql.c_str());
        ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        PQclear(r);
    }
    PQfinish(c);
    return ok;
}

}  // namespace

TEST(TsrKeysShared, ImportThenExportGivesBackTheSameRecords) {
    // With the variable unset or empty the whole test is skipped rather than failed.
    const char* base = std::getenv("TSR_PG_CONNINFO");
    if (!base || !*base)
        GTEST_SKIP() << "no test database server: TSR_PG_CONNINFO is not set (scripts/test starts one with "
                        "scripts/pgtest; it could not start here)";
    // The process id keeps concurrent runs on separate databases, and the drop first clears one
    // left behind under the same name.
    const std::string dbName = "tsrkeys_" + std::to_string(::getpid());
    Sql(base, "DROP DATABASE IF EXISTS " + dbName);
    ASSERT_TRUE(Sql(base, "CREATE DATABASE " + dbName));
    const std::string db = std::string(base) + " dbname=" + dbName;

    char tmpl[] = "/tmp/tsr-keys-shared-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    const std::string prog = tmpl, lic = prog + "/license/";
    ::mkdir(lic.c_str(), 0755);
    ::mkdir((lic + "boxes").c_str(), 0755);
    // Each manager section maps a key name to its record or key file. [SharedRecords] Connection
    // gives the database, so import and export need no --db.
    Write(prog + "/CofferkitCfg.ini", "[MacManager]\nmac = mac.ini\n[UsidManager]\nusid = usid.ini\n"
                                      "[FixLengthBinManager]\nwidevine = widevine.bin;4,4\n[KeyDirManager]\nboxes = boxes\n"
                                      "[OnlyOneManager]\ncert = cert.bin\n[Customization]\nhdcp = hdcp.bin;4,4\n"
                                      "[SharedRecords]\nConnection = " +
                                          db + "\n");
    // Records as a station leaves them, returned keys included.
    const std::map<std::string, std::string> records = {
        {"mac.ini", "[r1]\nstart = 02:00:00:00:00:00\nend = 02:00:00:00:00:ff\nused = 7\n[fragment]\nfragment = "
                    "02:00:00:00:00:03,\n"},
        {"usid.ini", "[Size]\nSize = 6\n[Group1]\nsn = SN<1>\nparam_1_format = %04d\nparam_1_start = 0\n"
                     "param_1_end = 9999\nparam_1_used = 12\n"},
        {"widevine.ini", "[general]\ncurrent = 5\n[fragment]\nfragment = 1 3 \n"},
        {"boxes.ini", "[KeyDir]\na.bin = 1\nb.bin = 0\n[Size]\nSize = 4\n[fragment]\nfragment = \n"},
    };
    // The customer keys provider's records, in its own directory.
    const std::string custom = prog + "/license_custom/";
    ::mkdir(custom.c_str(), 0755);
    // The customer provider's record lives in license_custom/, and import must label it
    // "custom:hdcp/hdcp.ini".
    const std::string hdcpRecord = "[general]\ncurrent = 2\n[fragment]\nfragment = 0 \n";
    Write(custom + "hdcp.ini", hdcpRecord);
    Write(custom + "hdcp.bin", "HEAD000000010002");
    for (const auto& r : records) Write(lic + r.first, r.second);
    Write(lic + "widevine.bin", "HEAD00000001000200030004000500060007");
    Write(lic + "cert.bin", "CERT");

    // Five records are expected: the four under license/ plus the custom hdcp record. The station
    // name given here must later show up in the list output.
    ToolRun r = Tool("import " + prog + " --station line3-a");
    EXPECT_EQ(0, r.rc) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("5 records imported")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("widevine/widevine.ini")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("custom:hdcp/hdcp.ini")) << r.out;

    // A second import would put older counts over the line's: refused whole.
    r = Tool("import " + prog);
    // The second import must touch nothing and exit 1, since it would put older counts over the
    // ones already stored.
    EXPECT_EQ(1, r.rc) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("nothing imported: 5 records are in the database already")) << r.out;

    // Every record is overwritten with stale text, so the byte-for-byte comparisons prove that
    // export restored each one from the database.
    for (const auto& rec : records) Write(lic + rec.first, "[stale]\n");
    Write(custom + "hdcp.ini", "[stale]\n");
    r = Tool("export " + prog);
    EXPECT_EQ(0, r.rc) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("5 records exported")) << r.out;
    for (const auto& rec : records) EXPECT_EQ(rec.second, Read(lic + rec.first)) << rec.first;
    EXPECT_EQ(hdcpRecord, Read(custom + "hdcp.ini"));

    r = Tool("list " + prog);
    EXPECT_EQ(0, r.rc) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("boxes/boxes.ini")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("line3-a")) << r.out;

    // Without a database the tool says which one it could not reach.
    r = Tool("list " + prog + " --db 'host=/nonexistent dbname=pool password=Secret99'");
    // An unreachable database gives exit 3. The message names the socket directory and database,
    // and the connection's password must not appear anywhere in the output.
    EXPECT_EQ(3, r.rc) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Can not connect key database /nonexistent/pool: ")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Secret99")) << r.out;

    // Removes the program tree and the per-run database.
    std::system(("rm -rf " + prog).c_str());
    Sql(base, "DROP DATABASE IF EXISTS " + dbName);
}
