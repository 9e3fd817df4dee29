// tsr-flowpack as flow authors use it: the containers it writes load in the
// engine's loader; bad chunks and names are refused before anything is written.
#include "container_loader.h"
#include "flow_state.h"

#include <flow_format.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Dir {
    std::string path;
    Dir()
    {
        char t[] = "/tmp/tsr_flowpack_test_XXXXXX";
        path = mkdtemp(t);
    }
    ~Dir() { fs::remove_all(path); }
    std::string operator/(const std::string& n) const { return path + "/" + n; }
};

void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<uint8_t> read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the tool in dir; returns its exit status and its output.
int flowpack(const Dir& dir, const std::string& args, std::string* out = nullptr)
{
    const std::string cmd = "cd " + dir.path + " && " + TSR_TOOL_BIN_DIR + "/tsr-flowpack " + args + " >" +
                            (dir / "out.txt") + " 2>&1";
    const int rc = std::system(cmd.c_str());
    if (out) {
        auto b = read(dir / "out.txt");
        out->assign(b.begin(), b.end());
    }
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Loads a container into a new state and runs entry `name`: its error code.
int run_entry(std::vector<uint8_t> c, int kind, const char* name)
{
    lua_State* L = nullptr;
    EXPECT_EQ(tsrflow::tsr_lua_state_init(&L), 0);
    int err = -1000;
    if (tsrflow::lua_item_decrypt_and_load(c.data(), c.size(), L, kind) == 0) {
        lua_pushnil(L);
        if (tsrflow::tsr_lua_call_loader(L, name, lua_gettop(L), &err) != 0)
            err = -2000;
    }
    lua_close(L);
    return err;
}

} // namespace

TEST(TsrFlowpack, SourceCompiledAndLuacChunksLoad)
{
    Dir d;
    write(d / "usb_flow_dnl.lua", "return true, 11");
    write(d / "p.lua", "return true, 12");
    ASSERT_EQ(flowpack(d, "-o main.tsr usb_flow_dnl.lua"), 0);
    EXPECT_EQ(run_entry(read(d / "main.tsr"), TSR_FLOW_KIND_MAIN, "usb_flow_dnl"), 11);
    ASSERT_EQ(flowpack(d, "--compile -o c.tsr usb_flow_dnl.lua"), 0);
    EXPECT_EQ(run_entry(read(d / "c.tsr"), TSR_FLOW_KIND_MAIN, "usb_flow_dnl"), 11);
    ASSERT_EQ(std::system(("luac5.3 -s -o " + (d / "p.luac") + " " + (d / "p.lua")).c_str()), 0);
    ASSERT_EQ(flowpack(d, "--key -o k.tsr pre.lua=p.luac"), 0);
    EXPECT_EQ(run_entry(read(d / "k.tsr"), TSR_FLOW_KIND_KEY, "pre"), 12);
    std::string out;
    ASSERT_EQ(flowpack(d, "--list --key k.tsr", &out), 0);
    EXPECT_NE(out.find("key flow"), std::string::npos) << out;
    EXPECT_NE(out.find("pre.lua"), std::string::npos) << out;
    EXPECT_EQ(flowpack(d, "--list k.tsr", &out), 1) << "a key flow does not check as a main flow";
}

TEST(TsrFlowpack, VersionChunkAndBlockAlignment)
{
    Dir d;
    write(d / "a.lua", "return true, 0 --" + std::string(37, 'x'));
    ASSERT_EQ(flowpack(d, "--version 2.10.3 -o v.tsr a.lua"), 0);
    const auto c = read(d / "v.tsr");
    TsrFlowHeader h;
    memcpy(&h, c.data(), sizeof h);
    EXPECT_EQ(h.size, c.size());
    EXPECT_EQ((h.size - TSR_FLOW_HEADER_SIZE) % TSR_FLOW_BLOCK_SIZE, 0u);
    EXPECT_EQ(h.itemCount, 2);
    lua_State* L = nullptr;
    ASSERT_EQ(tsrflow::tsr_lua_state_init(&L), 0);
    auto copy = c;
    ASSERT_EQ(tsrflow::lua_item_decrypt_and_load(copy.data(), copy.size(), L, 0), 0);
    std::string ver;
    EXPECT_EQ(tsrflow::get_ver_str_fromL(L, ver), 0);
    EXPECT_EQ(ver, "2.10.3");
    lua_close(L);
}

TEST(TsrFlowpack, RefusesWhatTheEngineCouldNotUse)
{
    Dir d;
    write(d / "bad.lua", "return return");
    write(d / "ok.lua", "return true, 0");
    EXPECT_EQ(flowpack(d, "-o x.tsr bad.lua"), 1);
    EXPECT_FALSE(fs::exists(d / "x.tsr"));
    EXPECT_EQ(flowpack(d, "--no-check -o x.tsr bad.lua"), 0);
    EXPECT_EQ(flowpack(d, "-o y.tsr " + std::string(32, 'n') + "=ok.lua"), 1); // no room for the terminator
    EXPECT_EQ(flowpack(d, "-o y.tsr " + std::string(31, 'n') + "=ok.lua"), 0);
    EXPECT_EQ(flowpack(d, "-o z.tsr missing.lua"), 1);
    EXPECT_EQ(flowpack(d, "--version '1\"2.3' -o z.tsr ok.lua"), 2);
    EXPECT_EQ(flowpack(d, "ok.lua"), 2); // no output named
    write(d / "big.lua", "return '" + std::string(TSR_FLOW_MAX_ITEM_SIZE, 'b') + "'");
    EXPECT_EQ(flowpack(d, "-o big.tsr big.lua"), 1);
}

// The engine splits a version at its first and last dot and parses each part;
// a version it could not use is refused here instead of on the station.
TEST(TsrFlowpack, VersionsAreCheckedAsTheEngineReadsThem)
{
    Dir d;
    write(d / "ok.lua", "return true, 0");
    const struct {
        const char* version;
        int rc;
    } cases[] = {
        {"1.2", 2},             // shorter than 5 characters
        {"1..2", 2},            // 4 characters
        {"10.20", 2},           // one dot
        {"a.b.c", 2},           // parts without digits
        {"1...3", 2},           // empty middle
        {"1.2.99999999999", 2}, // beyond 32 bits
        {"1.2.", 2},            // empty last part
        {"1.2.3", 0},
        {"03.1.2", 0},
        {" +1.-2.3", 0},        // leading blanks and signs
        {"1.2.3.4", 0},         // middle "2.3" reads as 2
        {"1.2.2147483647", 0},
        {"1.2.-2147483648", 0},
        {"1.2.2147483648", 2},
    };
    for (const auto& c : cases) {
        fs::remove(d / "v.tsr");
        std::string out;
        EXPECT_EQ(flowpack(d, std::string("--version '") + c.version + "' -o v.tsr ok.lua", &out), c.rc)
            << c.version << "\n" << out;
        EXPECT_EQ(fs::exists(d / "v.tsr"), c.rc == 0) << c.version;
        if (c.rc != 0)
            continue;
        // What was packed the engine reads back and can compare.
        lua_State* L = nullptr;
        ASSERT_EQ(tsrflow::tsr_lua_state_init(&L), 0);
        auto v = read(d / "v.tsr");
        ASSERT_EQ(tsrflow::lua_item_decrypt_and_load(v.data(), v.size(), L, TSR_FLOW_KIND_MAIN), 0);
        std::string ver;
        EXPECT_EQ(tsrflow::get_ver_str_fromL(L, ver), 0) << c.version;
        EXPECT_EQ(ver, c.version);
        lua_close(L);
    }
}

TEST(TsrFlowpack, ListRefusesContainersTheEngineRefuses)
{
    Dir d;
    write(d / "ok.lua", "return true, 0");
    ASSERT_EQ(flowpack(d, "-o c.tsr ok.lua"), 0);
    const auto c = read(d / "c.tsr");
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* message;
    } cases[] = {
        {"cut short", std::vector<uint8_t>(c.begin(), c.end() - 16), "> bufSz"},
        {"magic", [&] { auto b = c; b[8] ^= 1; return b; }(), "Err lua img magic"},
        {"no header", std::vector<uint8_t>(c.begin(), c.begin() + 10), "res format bufSz 0xa < header sz 0x40"},
        {"ragged size", [&] { auto b = c; b[16] -= 1; return b; }(), "is not header + whole blocks"},
    };
    for (const auto& k : cases) {
        std::ofstream(d / "bad.tsr", std::ios::binary)
            .write(reinterpret_cast<const char*>(k.bytes.data()), std::streamsize(k.bytes.size()));
        std::string out;
        EXPECT_EQ(flowpack(d, "--list bad.tsr", &out), 1) << k.what;
        EXPECT_NE(out.find(k.message), std::string::npos) << k.what << "\n" << out;
        // The engine refuses it with the same reason.
        lua_State* L = nullptr;
        ASSERT_EQ(tsrflow::tsr_lua_state_init(&L), 0);
        auto b = k.bytes;
        EXPECT_LT(tsrflow::lua_item_decrypt_and_load(b.data(), b.size(), L, TSR_FLOW_KIND_MAIN), 0) << k.what;
        lua_close(L);
    }
}

TEST(TsrFlowpack, WarnsWhenAMainFlowLacksAnEngineEntry)
{
    Dir d;
    write(d / "a.lua", "return true, 0");
    const std::string imageLoad = "no chunk usb_flow_image_load (usb_flow_image_load.lua): every image load fails with -190";
    const std::string dnl = "no chunk usb_flow_dnl (usb_flow_dnl.lua): every \"dnl\" device fails with -190";
    // Each case: chunks given, then whether each warning must appear. The
    // engine's naming counts: ".lua.tsr" files and NAME=PATH are entries too.
    const struct {
        const char* args;
        bool warnImageLoad, warnDnl;
    } cases[] = {
        {"a.lua", true, true},
        {"usb_flow_image_load=a.lua", false, true},
        {"usb_flow_dnl.lua.tsr=a.lua", true, false},
        {"usb_flow_image_load.lua=a.lua usb_flow_dnl=a.lua", false, false},
        {"usb_flow_dnl_old=a.lua usb_flow_image_loader=a.lua", true, true},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_EQ(flowpack(d, std::string("-o m.tsr ") + c.args, &out), 0) << c.args << out;
        EXPECT_EQ(c.warnImageLoad, out.find(imageLoad) != std::string::npos) << c.args << ": " << out;
        EXPECT_EQ(c.warnDnl, out.find(dnl) != std::string::npos) << c.args << ": " << out;
        EXPECT_FALSE(read(d / "m.tsr").empty()) << c.args;
    }
    // A key flow only adds chunks to a main flow: nothing to warn about.
    std::string out;
    ASSERT_EQ(flowpack(d, "--key -o k.tsr a.lua", &out), 0);
    EXPECT_EQ(out.find("warning"), std::string::npos) << out;
}
