// Flow containers, the main flow choice and the call protocol, driven
// directly on the engine's parts with containers made by tsr-flowpack.
#include "container_loader.h"
#include "flow_errors.h"
#include "flow_state.h"
#include "support.h"

#include <tsr/flow_container.h>
#include <tsr_crypto.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

using namespace flowtest;
using namespace tsrflow;

namespace {

// Owns one Lua state for a test. The default constructor builds it with the engine's own init, and
// the lua_State* constructor adopts one made elsewhere, such as by the flow choice. The destructor
// closes whichever state it holds, so each state is closed once as long as the State is not
// copied.
struct State {
    lua_State* L = nullptr;
    State() { EXPECT_EQ(tsr_lua_state_init(&L), 0); }
    explicit State(lua_State* s) : L(s) {}
    ~State()
    {
        if (L)
            lua_close(L);
    }
    // Type of package.preload[name].
    int preload_type(const char* name)
    {
        // Pushes package, package.preload and the entry, then pops all three so the stack is
        // unchanged. Returns the Lua type constant, so an unregistered name gives LUA_TNIL.
        lua_getglobal(L, "package");
        lua_getfield(L, -1, "preload");
        int t = lua_getfield(L, -1, name);
        lua_pop(L, 3);
        return t;
    }
    // Runs entry `name` with a nil argument; returns the call result and the error code.
    std::pair<int, int> call(const char* name)
    {
        // Clears the stack so that leftovers of an earlier call cannot be taken as arguments or
        // results of this one.
        lua_settop(L, 0);
        lua_pushnil(L);
        // The value 12345 shows whether the loader wrote the error code at all. A bare `return
        // true` still yields 0, so the code is written even when the chunk gives none.
        int err = 12345;
        int rc = tsr_lua_call_loader(L, name, 1, &err);
        return {rc, err};
    }
};

// Decrypts container c and registers its chunks into L as the given kind. Returns 0 on success,
// otherwise a container error code or a Lua load status.
int load(Bytes c, lua_State* L, int kind = TSR_FLOW_KIND_MAIN)
{
    return lua_item_decrypt_and_load(c.data(), c.size(), L, kind);
}

// memcpy reads and writes a 32-bit field in the host's byte order at any alignment; the container
// tests patch header and table fields with it.
void set_u32(Bytes& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
uint32_t get_u32(const Bytes& b, size_t at)
{
    uint32_t v;
    memcpy(&v, &b[at], 4);
    return v;
}

// Module names are cut from file names, so these register as usb_flow_dnl and helper. The first
// returns true, 7, which call() reports as (0, 7).
const std::map<std::string, std::string> kTwoChunks = {
    {"usb_flow_dnl.lua.tsr", "return true, 7"},
    {"helper.lua", "return { v = 3 }"},
};

} // namespace

TEST(FlowModuleName, CutsTsrThenLua)
{
    const struct {
        const char* file;
        const char* module;
    } cases[] = {
        {"usb_flow_dnl.lua.tsr", "usb_flow_dnl"},
        {"a.tsr.lua", "a"},
        {"plain", "plain"},
        {"x.lua", "x"},
        {"x.lua.lua", "x.lua"},
        {"k.tsr.tsr", "k.tsr"},
    };
    // Both suffixes go when they end the name, in either order: a.tsr.lua gives a. Each suffix is
    // cut at most once, so x.lua.lua keeps x.lua and k.tsr.tsr keeps k.tsr.
    for (const auto& c : cases)
        EXPECT_EQ(flow_module_name(c.file, TSR_FLOW_NAME_SIZE), c.module) << c.file;
    // A name that fills the field has no terminator: never read past it.
    char full[TSR_FLOW_NAME_SIZE + 8];
    // The buffer is 8 bytes longer than the field and filled with 'n' throughout. Reading past
    // TSR_FLOW_NAME_SIZE would therefore give a name longer than the expected one of exactly the
    // field's size.
    memset(full, 'n', sizeof full);
    EXPECT_EQ(flow_module_name(full, TSR_FLOW_NAME_SIZE), std::string(TSR_FLOW_NAME_SIZE, 'n'));
}

TEST(FlowContainer, RegistersEveryChunkUnderItsModuleName)
{
    LogCapture log;
    State s;
    ASSERT_EQ(load(flowpack(kTwoChunks), s.L), 0);
    EXPECT_EQ(s.preload_type("usb_flow_dnl"), LUA_TFUNCTION);
    EXPECT_EQ(s.preload_type("helper"), LUA_TFUNCTION);
    // usb_flow_dnl returns true, 7: result 0 for true, with 7 as the error code.
    EXPECT_EQ(s.call("usb_flow_dnl"), std::make_pair(0, 7));
    // require runs the preloaded helper chunk, which shows the registration went into
    // package.preload.
    ASSERT_EQ(luaL_dostring(s.L, "return require('helper').v"), LUA_OK);
    EXPECT_EQ(lua_tointeger(s.L, -1), 3);
    // plug[0] marks the first container loaded into the state; a key container joining a chosen
    // flow logs as plug[1].
    EXPECT_TRUE(log.contains("MSG[FLW]plug[0] add loader[usb_flow_dnl]"));
}

TEST(FlowContainer, PrecompiledChunksLoad)
{
    State s;
    // --compile makes the packer store precompiled chunks. The chunk reads its argument through
    // ... and returns false, 9, which call() maps to (1, 9).
    ASSERT_EQ(load(flowpack({{"usb_flow_dnl.lua", "local p = ... return false, 9"}}, "", 0, "--compile"), s.L), 0);
    EXPECT_EQ(s.call("usb_flow_dnl"), std::make_pair(1, 9));
}

// A line that only runs source flows refuses binary chunks; source chunks
// still load and the default accepts both.
TEST(FlowContainer, BinaryChunksRefusedBySetting)
{
    const Bytes compiled = flowpack({{"usb_flow_dnl.lua", "return true, 5"}}, "", 0, "--compile");
    const Bytes source = flowpack({{"usb_flow_dnl.lua", "return true, 5"}});
    struct Reset {
        // The destructor clears the global setting even when an ASSERT below returns early, so the
        // refusal cannot carry over into later tests in the same process.
        ~Reset() { set_refuse_binary_chunks(false); }
    } reset;
    set_refuse_binary_chunks(true);
    {
        LogCapture log;
        State s;
        // The refusal is reported as LUA_ERRSYNTAX, and no chunk of the container is left in
        // package.preload.
        EXPECT_EQ(load(compiled, s.L), LUA_ERRSYNTAX);
        EXPECT_TRUE(log.contains("item[usb_flow_dnl] is a binary chunk, refused by refuse_binary_chunks"))
            << log.dump();
        EXPECT_EQ(s.preload_type("usb_flow_dnl"), LUA_TNIL);
        // A second state under the same setting shows that source chunks still load.
        State t;
        ASSERT_EQ(load(source, t.L), 0);
        EXPECT_EQ(t.call("usb_flow_dnl"), std::make_pair(0, 5));
    }
    // Cleared here as well as by Reset, so the default, which accepts binary chunks, is checked
    // within this test.
    set_refuse_binary_chunks(false);
    State s;
    ASSERT_EQ(load(compiled, s.L), 0);
    EXPECT_EQ(s.call("usb_flow_dnl"), std::make_pair(0, 5));
}

TEST(EngineSettings, RefuseBinaryChunksFile)
{
    // Key = value lines are read with surrounding blanks, section headers, # and ; comments, and
    // CRLF endings tolerated. 1, yes and true enable the setting; other values disable it, and
    // when the key repeats the last line counts. An unknown key or an empty file leaves it false.
    const struct {
        const char* text;
        bool refuse;
    } cases[] = {
        {"refuse_binary_chunks=1\n", true},
        {"# line settings\n[flow]\n  refuse_binary_chunks = yes  ; source flows only\n", true},
        {"refuse_binary_chunks=true\r\n", true},
        {"refuse_binary_chunks=0\n", false},
        {"refuse_binary_chunks=1\nrefuse_binary_chunks=no\n", false},  // the last line counts
        {"refuse_binary_chunks=maybe\n", false},
        {"refuse_binary=1\n", false},
        {"", false},
    };
    // mkdtemp replaces the XXXXXX in place, so dir holds the created directory's name afterwards.
    // The same settings file is rewritten for every case.
    char dir[] = "/tmp/flow_settings_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/tsr_usb_flow.ini";
    for (const auto& c : cases) {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(c.text, f);
        fclose(f);
        EXPECT_EQ(read_refuse_binary_setting(path), c.refuse) << c.text;
    }
    LogCapture log;
    // A missing file reads as false and writes nothing to the log.
    EXPECT_FALSE(read_refuse_binary_setting(std::string(dir) + "/missing.ini"));
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    unlink(path.c_str());
    rmdir(dir);
}

TEST(FlowContainer, CorruptedContainersAreRefusedWithTheirCodes)
{
    // Header fields used below, by offset: stored CRC at 0, magic at 8, declared container size at
    // 16, item count at 20. The item table starts at TSR_FLOW_HEADER_SIZE, which is 64.
    const Bytes good = flowpack(kTwoChunks);
    const uint32_t size = get_u32(good, 16);
    // Magic, size, block and table damage changes CRC-covered bytes without resealing, yet each
    // still gets its own code, so those checks come before the CRC. Truncation also gives
    // kErrCtSize rather than a CRC failure. The chunk cases patch the first table entry through
    // reseal and expect kErrCtChunk. 0xfffffff0 is chosen so that adding a small length overflows
    // 32 bits.
    const struct {
        const char* what;
        std::function<Bytes()> make;
        int code;
    } cases[] = {
        {"bad magic", [&] { Bytes b = good; b[8] ^= 0x20; return b; }, kErrCtMagic},
        {"truncated by one block", [&] { return Bytes(good.begin(), good.end() - 16); }, kErrCtSize},
        {"truncated inside the header", [&] { return Bytes(good.begin(), good.begin() + 40); }, kErrCtSize},
        {"size beyond buffer", [&] { Bytes b = good; set_u32(b, 16, size + 16); return b; }, kErrCtSize},
        {"stored crc off by one bit", [&] { Bytes b = good; b[0] ^= 1; return b; }, kErrCtCrc},
        {"body off by one bit", [&] { Bytes b = good; b[size - 1] ^= 0x80; return b; }, kErrCtCrc},
        {"unused header byte changed", [&] { Bytes b = good; b[30] ^= 1; return b; }, kErrCtCrc},
        {"size not whole blocks", [&] { Bytes b = good; set_u32(b, 16, size - 1); return b; }, kErrCtBlocks},
        {"size below header", [&] { Bytes b = good; set_u32(b, 16, 48); return b; }, kErrCtBlocks},
        {"negative item count", [&] { Bytes b = good; set_u32(b, 20, 0xffffffffu); return b; }, kErrCtTable},
        {"table beyond size", [&] { Bytes b = good; set_u32(b, 20, size / 64 + 1); return b; }, kErrCtTable},
        {"chunk beyond size",
         [&] { return reseal(good, 0, [&](Bytes& p) { set_u32(p, 64 + 8, size); }); }, kErrCtChunk},
        {"chunk offset wraps",
         [&] { return reseal(good, 0, [&](Bytes& p) { set_u32(p, 64 + 12, 0xfffffff0u); }); }, kErrCtChunk},
    };
    for (const auto& c : cases) {
        LogCapture log;
        State s;
        // Each case gets a fresh state and log, so a registration or message left by one case
        // cannot satisfy the next.
        EXPECT_EQ(load(c.make(), s.L), c.code) << c.what;
        // Nothing of a refused container is registered.
        EXPECT_EQ(s.preload_type("usb_flow_dnl"), LUA_TNIL) << c.what;
        EXPECT_TRUE(log.contains("ERR[FLW]f(lua_item_decrypt_and_load)L")) << c.what;
    }
}

TEST(FlowContainer, MessagesOfTheRefusals)
{
    const Bytes good = flowpack(kTwoChunks);
    LogCapture log;
    State s;
    Bytes b = good;
    // Flipping bit 0 of byte 0 alters only the stored CRC. The CRC the loader generates therefore
    // equals the good container's stored value: ori is the damaged field and gen is the good one.
    b[0] ^= 1;
    char expect[80];
    snprintf(expect, sizeof expect, "crc err, ori 0x%8x != gen 0x%8x", get_u32(b, 0), get_u32(good, 0));
    EXPECT_EQ(load(b, s.L), kErrCtCrc);
    EXPECT_TRUE(log.contains(expect)) << log.dump();
    b = good;
    // Byte 9 lies inside the 8-byte magic field.
    b[9] = 'x';
    EXPECT_EQ(load(b, s.L), kErrCtMagic);
    EXPECT_TRUE(log.contains("Err lua img magic"));
    EXPECT_EQ(load(Bytes(good.begin(), good.end() - 16), s.L), kErrCtSize);
    // The declared size from offset 16 is compared with the buffer cut by one 16-byte block. For a
    // 0x200-byte container the message would read img sz 0x200 > bufSz 0x1f0.
    snprintf(expect, sizeof expect, "res format img sz 0x%x > bufSz 0x%zx", get_u32(good, 16), good.size() - 16);
    EXPECT_TRUE(log.contains(expect)) << log.dump();
}

TEST(FlowContainer, KeyContainerNeedsTheKeyFlowKey)
{
    const Bytes key = flowpack({{"k.lua", "return true, 0"}}, "", TSR_FLOW_KIND_KEY);
    State s;
    // The same bytes fail at the CRC step when loaded as a main flow, so the requested kind takes
    // part in that check, and only the matching kind loads.
    EXPECT_EQ(load(key, s.L, TSR_FLOW_KIND_MAIN), kErrCtCrc);
    State t;
    EXPECT_EQ(load(key, t.L, TSR_FLOW_KIND_KEY), 0);
    EXPECT_EQ(t.preload_type("k"), LUA_TFUNCTION);
}

TEST(FlowContainer, HeaderOnlyContainerChecksItsCrcAndRegistersNothing)
{
    // Builds a bare header: item count 0 at offset 20, declared size 64, and a JAMCRC over bytes
    // 4..63 stored at offset 0, which is the range the loader checks for this container.
    Bytes b(TSR_FLOW_HEADER_SIZE, 0);
    memcpy(&b[8], TSR_FLOW_MAGIC, 8);
    set_u32(b, 16, 64);
    set_u32(b, 0, tsr_jamcrc(b.data() + 4, 60));
    State s;
    EXPECT_EQ(load(b, s.L), 0);
    // Byte 63 is an unused header byte inside the CRC range, so flipping it must fail the CRC.
    b[63] ^= 1;
    EXPECT_EQ(load(b, s.L), kErrCtCrc);
}

TEST(FlowContainer, LuaSyntaxErrorPassesTheLoadStatus)
{
    LogCapture log;
    State s;
    // --no-check lets the packer store a chunk that does not compile, so the syntax error reaches
    // the engine's loader instead of the packer.
    const Bytes c = flowpack({{"a.lua", "return true"}, {"b.lua", "this is not lua"}}, "", 0, "--no-check");
    EXPECT_EQ(load(c, s.L), LUA_ERRSYNTAX);
    // err(3) is LUA_ERRSYNTAX. Lua's own message follows on a [LUA] line, and the failed load
    // leaves the stack empty.
    EXPECT_TRUE(log.contains("err(3) while load item[b]"));
    EXPECT_TRUE(log.contains("MSG[FLW][LUA]:"));
    EXPECT_EQ(lua_gettop(s.L), 0);
}

TEST(FlowCall, ResultsOfTheProtocol)
{
    State s;
    // Four entries cover the protocol: false with a code, a bare true, a raised error, and true
    // followed by a non-numeric second value and a third value.
    ASSERT_EQ(load(flowpack({{"f.lua", "return false, 5"},
                             {"t.lua", "return true"},
                             {"e.lua", "error('boom')"},
                             {"s.lua", "return true, 'x', 'third'"}}),
                   s.L),
              0);
    // A first value of true gives result 0 and false gives 1. The second value becomes the error
    // code, which is 0 when it is absent (t) or not a number (s).
    EXPECT_EQ(s.call("f"), std::make_pair(1, 5));
    EXPECT_EQ(s.call("t"), std::make_pair(0, 0));
    EXPECT_EQ(s.call("s"), std::make_pair(0, 0));
    EXPECT_STREQ(lua_tostring(s.L, 3), "third"); // further results stay on the stack
    LogCapture log;
    // A raised error gives kErrCallLua with error code -2 and logs Lua's message; the chunk is
    // named after its module.
    EXPECT_EQ(s.call("e"), std::make_pair(int(kErrCallLua), -2));
    EXPECT_TRUE(log.contains("[LUA]:[string \"e\"]:1: boom")) << log.dump();
    // The lookups fail in the order package, package.preload, entry, each with its own code. The
    // later cases remove those tables from the state to reach the earlier checks.
    EXPECT_EQ(s.call("missing").first, kErrCallLoader);
    ASSERT_EQ(luaL_dostring(s.L, "package.preload = nil"), LUA_OK);
    EXPECT_EQ(s.call("f").first, kErrCallPreload);
    ASSERT_EQ(luaL_dostring(s.L, "package = nil"), LUA_OK);
    EXPECT_EQ(s.call("f").first, kErrCallPackage);
}

TEST(FlowVersion, PartsParseAsDecimalIntegers)
{
    // The parser reads a decimal int: leading blanks and a sign are allowed, digits are read up to
    // the first non-digit, at least one digit is needed, and values outside int are refused. The
    // minimum is written as -2147483647 - 1 because 2147483648 does not fit an int before
    // negation.
    const struct {
        const char* text;
        bool ok;
        int value;
    } cases[] = {
        {"10", true, 10}, {"03", true, 3}, {" +7", true, 7}, {"-2", true, -2}, {"9abc", true, 9},
        {"", false, 0},   {"x", false, 0}, {"-", false, 0},  {"2147483647", true, 2147483647},
        {"2147483648", false, 0}, {"-2147483648", true, -2147483647 - 1}, {"99999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        // -99 marks an untouched output; v is compared only when parsing succeeds.
        int v = -99;
        EXPECT_EQ(parse_version_part(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

namespace {

// Builds the work buffer of a selection: every main flow has the chunk
// "which" returning (true, id), so the chosen flow names itself.
struct Selection {
    // The selection's return code; chosen stays 0 unless it is 0.
    int rc = 0;
    int chosen = 0; // 1 image, 2 external
    // The external length as lua_state_with_flow_item left it. The cases show it drops to 0
    // exactly when the external flow was chosen.
    uint32_t extLenAfter = 0;
    std::string log;
};

// The version chunk is written here, not by tsr-flowpack --version: these
// cases need versions that the tool refuses to pack.
Bytes main_flow(int id, const std::string& version, const std::string& extra = "")
{
    // Every flow gets an entry named which that returns its id, and call() reads the id back as
    // the error code.
    std::map<std::string, std::string> chunks = {{"which.lua", "return true, " + std::to_string(id)}};
    if (!extra.empty())
        chunks["extra.lua"] = extra;
    if (!version.empty())
        chunks["tsr_flow_version.lua"] = "_Tsr_flow_ver = { ver = \"" + version + "\" }\nreturn true, 0\n";
    return flowpack(chunks);
}

Selection select(const Bytes& img, const Bytes& key, const Bytes& ext)
{
    // The work buffer holds the image, key and external flows back to back. The image and key
    // lengths are passed by value; the external one goes through extLen, which the call may
    // change.
    Bytes work = img;
    work.insert(work.end(), key.begin(), key.end());
    work.insert(work.end(), ext.begin(), ext.end());
    uint32_t extLen = uint32_t(ext.size());
    lua_State* L = nullptr;
    LogCapture log;
    Selection s;
    s.rc = lua_state_with_flow_item(work.data(), uint32_t(img.size()), uint32_t(key.size()), &extLen, &L);
    s.extLenAfter = extLen;
    // The log is taken here, before the State below closes L.
    s.log = log.dump();
    if (s.rc == 0) {
        // State adopts L and closes it on return; chosen is the id that which reports.
        State st(L);
        s.chosen = st.call("which").second;
    }
    return s;
}

} // namespace

TEST(FlowSelection, VersionsCompareAsNumbers)
{
    const struct {
        const char* ext;
        const char* img;
        int chosen;
    } cases[] = {
        {"2.10.0", "2.9.9", 2},   // 10 > 9 as numbers, not as text
        {"2.9.9", "2.9.9", 1},    // equal versions keep the image's flow
        {"3.1.1", "03.1.2", 1},   // majors equal (3), 1 < 2
        {"3.1.3", "03.1.2", 2},
        {"2.0.0", "10.0.0", 1},
        {"11.0.0", "9.99.99", 2},
        {"1.2.10", "1.2.9", 2},
        {"1.2.9", "1.2.10", 1},
        {"1.2.3.4", "1.2.3", 2},  // middle "2.3" reads as 2 (parsing stops at the dot); last 4 > 3
    };
    for (const auto& c : cases) {
        // The image flow always returns id 1 and the external flow id 2.
        const Selection s = select(main_flow(1, c.img), {}, main_flow(2, c.ext));
        ASSERT_EQ(s.rc, 0) << c.ext << " vs " << c.img << "\n" << s.log;
        EXPECT_EQ(s.chosen, c.chosen) << c.ext << " vs " << c.img << "\n" << s.log;
        // extLenAfter is 0 exactly in the cases where the external flow wins.
        EXPECT_EQ(s.extLenAfter == 0, c.chosen == 2) << c.ext << " vs " << c.img;
    }
}

TEST(FlowSelection, LogsTheComparison)
{
    const Selection s = select(main_flow(1, "2.9.9"), {}, main_flow(2, "2.10.0"));
    // With 2.10.0 against 2.9.9 the first parts tie at 2, and the second compares 10 with 9, so
    // the external flow is taken.
    EXPECT_NE(s.log.find("extFlowVer 2.10.0, imgFlowVer 2.9.9"), std::string::npos) << s.log;
    EXPECT_NE(s.log.find("1st: ext 2 1, img 2 1"), std::string::npos) << s.log;
    EXPECT_NE(s.log.find("2nd: ext 10 2, img 9 1"), std::string::npos) << s.log;
    EXPECT_NE(s.log.find("Use ext main flow as it's ver higher"), std::string::npos) << s.log;
    const Selection eq = select(main_flow(1, "2.9.9"), {}, main_flow(2, "2.9.9"));
    // Equal versions reach the third part and keep the image flow without logging a Use line.
    EXPECT_NE(eq.log.find("3th: ext 9, img 9"), std::string::npos) << eq.log;
    EXPECT_EQ(eq.log.find("Use "), std::string::npos) << eq.log;
}

TEST(FlowSelection, MissingAndUnusableVersions)
{
    const struct {
        const char* what;
        const char* ext;
        const char* img;
        int rc;
        int chosen;
    } cases[] = {
        {"image without version", "1.0.0", "", 0, 2},
        {"external without version", "", "1.0.0", kErrSelExtNoVer, 0},
        {"external with one dot", "10.20", "1.0.0", kErrSelExtVer, 0},
        {"external of four characters", "1..2", "1.0.0", kErrSelExtVer, 0},
        {"external part without digits", "1.x.3", "1.0.0", kErrSelVerPart, 0},
        {"external empty middle", "1...3", "1.0.0", kErrSelVerPart, 0},
        {"external part out of range", "1.2.99999999999", "1.0.0", kErrSelVerPart, 0},
        {"image part without digits", "1.2.3", "a.b.c", kErrSelVerPart, 0},
        {"image with one dot", "1.2.3", "1.234", kErrSelImgVer, 0},
    };
    // The shape check rejects 10.20 and 1..2 before any part is parsed. 1...3 passes it and then
    // fails on its empty middle part.
    for (const auto& c : cases) {
        // A missing image version picks the external flow, while a missing external version fails
        // the selection. Any failure leaves chosen at 0, since no state is returned.
        const Selection s = select(main_flow(1, c.img), {}, main_flow(2, c.ext));
        EXPECT_EQ(s.rc, c.rc) << c.what << "\n" << s.log;
        EXPECT_EQ(s.chosen, c.chosen) << c.what;
    }
}

TEST(FlowSelection, VersionFieldMustBeAString)
{
    // A number is not accepted as the version.
    Bytes ext = flowpack({{"which.lua", "return true, 2"}, {"tsr_flow_version.lua", "_Tsr_flow_ver = { ver = 2.5 } return true, 0"}});
    // ver = 2.5 is a number, and it is reported the same way as a missing field.
    Selection s = select(main_flow(1, "1.0.0"), {}, ext);
    EXPECT_EQ(s.rc, kErrSelExtVer);
    EXPECT_NE(s.log.find("no field ver in _Tsr_flow_ver"), std::string::npos);
    // A version chunk that fails.
    ext = flowpack({{"which.lua", "return true, 2"}, {"tsr_flow_version.lua", "return false, 3"}});
    // A version chunk that returns false fails the selection, and its call result 1 is logged.
    s = select(main_flow(1, "1.0.0"), {}, ext);
    EXPECT_EQ(s.rc, kErrSelExtVer);
    EXPECT_NE(s.log.find("Fail call tsr_flow_version.lua, ret 1"), std::string::npos) << s.log;
}

TEST(FlowSelection, KeyFlowJoinsTheChosenFlowAndReplacesSameNamedChunks)
{
    // The key flow's which returns 3 and replaces the image's which, while keyonly is added under
    // plug[1].
    const Bytes key = flowpack({{"which.lua", "return true, 3"}, {"keyonly.lua", "return true, 4"}}, "",
                               TSR_FLOW_KIND_KEY);
    Selection s = select(main_flow(1, "1.0.0"), key, {});
    ASSERT_EQ(s.rc, 0) << s.log;
    EXPECT_EQ(s.chosen, 3);
    EXPECT_NE(s.log.find("plug[1] add loader[keyonly]"), std::string::npos);

    // With the external flow chosen, the key flow goes into that state.
    const Bytes key2 = flowpack({{"keyonly.lua", "return true, 4"}}, "", TSR_FLOW_KIND_KEY);
    Bytes work = main_flow(1, "1.0.0");
    // m is the image length; the key flow follows the image, and the external flow follows the
    // key.
    const uint32_t m = uint32_t(work.size());
    work.insert(work.end(), key2.begin(), key2.end());
    const Bytes ext = main_flow(2, "1.0.1");
    work.insert(work.end(), ext.begin(), ext.end());
    uint32_t extLen = uint32_t(ext.size());
    lua_State* L = nullptr;
    ASSERT_EQ(lua_state_with_flow_item(work.data(), m, uint32_t(key2.size()), &extLen, &L), 0);
    State st(L);
    // 1.0.1 beats 1.0.0, so the external state is used and the key flow's keyonly joins it.
    EXPECT_EQ(extLen, 0u);
    EXPECT_EQ(st.call("which").second, 2);
    EXPECT_EQ(st.call("keyonly").second, 4);
}

TEST(FlowSelection, BrokenContainersFailTheSelection)
{
    Bytes badKey = flowpack({{"k.lua", "return true"}}, "", TSR_FLOW_KIND_KEY);
    badKey[0] ^= 1;
    // Each damaged part fails the whole selection with its own container code.
    EXPECT_EQ(select(main_flow(1, "1.0.0"), badKey, {}).rc, kErrCtCrc);
    Bytes badExt = main_flow(2, "1.0.1");
    badExt[8] = 0;
    EXPECT_EQ(select(main_flow(1, "1.0.0"), {}, badExt).rc, kErrCtMagic);
    Bytes badMain = main_flow(1, "1.0.0");
    // Cutting the last 16-byte block leaves the image's declared size beyond its length.
    EXPECT_EQ(select(Bytes(badMain.begin(), badMain.end() - 16), {}, {}).rc, kErrCtSize);
}

TEST(FlowContainer, PrecompiledChunkCannotAskForHugeAllocations)
{
    // A stripped Lua 5.3 chunk: 33 header bytes, 1 upvalue count, then the main
    // function: source (1), line numbers (4 + 4), 3 bytes, code count (4).
    const Bytes good = flowpack({{"b.lua", "return true, 0"}}, "", 0, "--compile");
    const Bytes bad = reseal(good, 0, [](Bytes& p) {
        // The entry read from the payload gives dataOffset, where the chunk starts; 0x1b is Lua's
        // binary chunk signature byte.
        TsrFlowEntry e;
        memcpy(&e, &p[TSR_FLOW_HEADER_SIZE], sizeof e);
        ASSERT_EQ(p[e.dataOffset], 0x1b);
        // 33 + 1 + 1 + 8 + 3 = 46 is the offset of the code count. 0x7fffffff instructions of 4
        // bytes each ask for about 8 GiB.
        set_u32(p, e.dataOffset + 46, 0x7fffffff); // 8 GiB of instructions
    });
    LogCapture log;
    State s;
    // The allocation limit during loading turns this request into LUA_ERRMEM, logged as err(4).
    EXPECT_EQ(load(bad, s.L), LUA_ERRMEM);
    EXPECT_TRUE(log.contains("err(4) while load item[b]"));
    // The limit holds only while loading: the state itself is not limited.
    EXPECT_EQ(luaL_dostring(s.L, "local s = string.rep('x', 3 << 20) return #s"), LUA_OK);
    EXPECT_EQ(lua_tointeger(s.L, -1), 3 << 20);
}

// A valid flow whose chunks together intern more strings than the state's
// string table holds: the table doubles in one allocation during a small
// chunk. The load bound is on the state, so this loads, and so does a small
// key-sized container into the same state afterwards.
TEST(FlowContainer, ManyDistinctStringsAcrossChunksLoad)
{
    std::map<std::string, std::string> chunks;
    int n = 0;
    // 40 chunks of 3500 strings give 140000 distinct strings, numbered 0..139999 by n across all
    // chunks.
    for (int c = 0; c < 40; ++c) {
        std::string src = "return {";
        for (int i = 0; i < 3500; ++i) {
            char s[16];
            // Each element, "s" plus seven digits with its quotes and comma, is 11 characters, so
            // a chunk holds 38500 bytes plus braces, above the asserted 38000. s[16] fits one
            // element and its NUL.
            snprintf(s, sizeof s, "\"s%07d\",", n++);
            src += s;
        }
        src += "}";
        ASSERT_GT(src.size(), 38000u);
        chunks["part" + std::to_string(c) + ".lua"] = src;
    }
    chunks["usb_flow_dnl.lua"] = "return true, 0";
    LogCapture log;
    State s;
    ASSERT_EQ(load(flowpack(chunks), s.L), 0) << log.dump();
    EXPECT_EQ(s.preload_type("part39"), LUA_TFUNCTION);
    // part39 holds strings 136500..139999, and Lua index 3500 is its last, s0139999.
    ASSERT_EQ(luaL_dostring(s.L, "return require('part39')[3500]"), LUA_OK);
    EXPECT_STREQ(lua_tostring(s.L, -1), "s0139999");
    // Drops the result before a second container loads into the same state.
    lua_settop(s.L, 0);
    ASSERT_EQ(load(flowpack({{"key_flow.lua", "return true, 0"}}), s.L), 0) << log.dump();
    EXPECT_EQ(s.preload_type("key_flow"), LUA_TFUNCTION);
}
