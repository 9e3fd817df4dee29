// tsr-flowpack: packs Lua chunks (source or precompiled with luac5.3) into an
// encrypted, checksummed flow container, and lists a container's chunks.
//
//   tsr-flowpack [--key] [--version X.Y.Z] [--compile] [--no-check] -o OUT CHUNK...
//   tsr-flowpack --list [--key] CONTAINER
//
// CHUNK is PATH (the entry takes the file's base name) or NAME=PATH. The
// engine registers each chunk under its name without a trailing ".tsr" and
// ".lua", so "usb_flow_dnl.lua" is the entry usb_flow_dnl.
#include <flow_format.h>
#include <tsr_crypto.h>

#include <lua.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Chunk {
    std::string name;
    std::string data;
};

void usage()
{
    fprintf(stderr,
            "usage: tsr-flowpack [--key] [--version X.Y.Z] [--compile] [--no-check] -o OUT CHUNK...\n"
            "       tsr-flowpack --list [--key] CONTAINER\n"
            "  CHUNK       PATH (entry named after the file) or NAME=PATH\n"
            "  --key       a key flow container (key_flow.tsr) instead of a main flow\n"
            "  --version   add the chunk tsr_flow_version stating this version\n"
            "  --compile   store precompiled, stripped Lua 5.3 code instead of source\n"
            "  --no-check  do not check that every chunk loads as Lua 5.3\n"
            "  --list      check a container and print its chunks\n");
}

bool read_file(const std::string& path, std::string* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

std::string base_name(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int dump_writer(lua_State*, const void* p, size_t sz, void* ud)
{
    static_cast<std::string*>(ud)->append(static_cast<const char*>(p), sz);
    return 0;
}

// The name under which the engine registers a chunk: everything from the
// last ".tsr", then from the last ".lua", cut off.
std::string module_name(std::string name)
{
    for (const char* ext : {".tsr", ".lua"}) {
        size_t at = name.rfind(ext);
        if (at != std::string::npos)
            name.erase(at);
    }
    return name;
}

// A main flow without the entries the engine calls still packs (a flow may
// be put together in steps), but every image load or every "dnl" device
// would fail on it; the author should hear that now, not on the line.
void warn_missing_entries(const std::vector<Chunk>& chunks)
{
    static const struct {
        const char* entry;
        const char* consequence;
    } needed[] = {
        {TSR_FLOW_ENTRY_IMAGE_LOAD, "every image load"},
        {TSR_FLOW_ENTRY_DNL, "every \"dnl\" device"},
    };
    for (const auto& n : needed) {
        bool found = false;
        for (const Chunk& c : chunks)
            found = found || module_name(c.name) == n.entry;
        if (!found)
            fprintf(stderr,
                    "tsr-flowpack: warning: the main flow has no chunk %s (%s.lua): %s fails with -190 "
                    "(0xFFFFFF42)\n",
                    n.entry, n.entry, n.consequence);
    }
}

// Loads the chunk as Lua 5.3 (text or binary); with compile, replaces it by
// its stripped precompiled form.
bool check_chunk(Chunk& c, bool compile)
{
    lua_State* L = luaL_newstate();
    if (!L)
        return false;
    bool ok = luaL_loadbufferx(L, c.data.data(), c.data.size(), c.name.c_str(), nullptr) == LUA_OK;
    if (!ok) {
        fprintf(stderr, "tsr-flowpack: %s: %s\n", c.name.c_str(), lua_tostring(L, -1));
    } else if (compile) {
        std::string code;
        ok = lua_dump(L, dump_writer, &code, 1) == 0;
        if (ok)
            c.data.swap(code);
    }
    lua_close(L);
    return ok;
}

// The engine compares versions part by part ("major.middle.last", split at
// the first and the last dot) and refuses a flow whose version does not
// parse: such a container would be packed fine and fail on the station.
bool version_usable(const std::string& v)
{
    if (v.size() < 5)
        return false;
    const size_t first = v.find('.');
    const size_t last = v.rfind('.');
    if (first == last)
        return false;
    const std::string parts[] = {v.substr(0, first), v.substr(first + 1, last - first - 1), v.substr(last + 1)};
    for (const std::string& p : parts) {
        int value = 0;
        if (!tsr_flow_parse_version_part(p.data(), p.size(), &value))
            return false;
    }
    return true;
}

std::vector<uint8_t> build(const std::vector<Chunk>& chunks, int kind)
{
    const size_t table = TSR_FLOW_HEADER_SIZE + TSR_FLOW_ENTRY_SIZE * chunks.size();
    size_t size = table;
    for (const Chunk& c : chunks)
        size += c.data.size();
    // The cipher runs over whole blocks; zero bytes fill the last one.
    size += (TSR_FLOW_BLOCK_SIZE - (size - TSR_FLOW_HEADER_SIZE) % TSR_FLOW_BLOCK_SIZE) % TSR_FLOW_BLOCK_SIZE;

    std::vector<uint8_t> buf(size, 0);
    TsrFlowHeader head = {};
    memcpy(head.magic, TSR_FLOW_MAGIC, TSR_FLOW_MAGIC_SIZE);
    head.size = static_cast<uint32_t>(size);
    head.itemCount = static_cast<int32_t>(chunks.size());
    size_t at = table;
    for (size_t i = 0; i < chunks.size(); ++i) {
        TsrFlowEntry e = {};
        e.dataSize = static_cast<uint32_t>(chunks[i].data.size());
        e.dataOffset = static_cast<uint32_t>(at);
        memcpy(e.name, chunks[i].name.data(), chunks[i].name.size());
        memcpy(&buf[TSR_FLOW_HEADER_SIZE + i * TSR_FLOW_ENTRY_SIZE], &e, sizeof e);
        memcpy(&buf[at], chunks[i].data.data(), chunks[i].data.size());
        at += chunks[i].data.size();
    }
    memcpy(buf.data(), &head, sizeof head);
    head.crc = tsr_jamcrc(buf.data() + 4, size - 4);
    memcpy(buf.data(), &head.crc, sizeof head.crc);
    tsr_aes128_cbc_encrypt(tsr_flow_aes_key[kind], tsr_flow_aes_iv[kind], buf.data() + TSR_FLOW_HEADER_SIZE,
                           size - TSR_FLOW_HEADER_SIZE);
    return buf;
}

int list(const std::string& path, int kind)
{
    std::string raw;
    if (!read_file(path, &raw)) {
        fprintf(stderr, "tsr-flowpack: cannot read %s\n", path.c_str());
        return 1;
    }
    std::vector<uint8_t> buf(raw.begin(), raw.end());
    TsrFlowHeader head = {};
    char why[160];
    if (tsr_flow_check_header(buf.data(), buf.size(), &head, why, sizeof why) != 0) {
        fprintf(stderr, "tsr-flowpack: %s: %s\n", path.c_str(), why);
        return 1;
    }
    tsr_aes128_cbc_decrypt(tsr_flow_aes_key[kind], tsr_flow_aes_iv[kind], buf.data() + TSR_FLOW_HEADER_SIZE,
                           head.size - TSR_FLOW_HEADER_SIZE);
    const uint32_t crc = tsr_jamcrc(buf.data() + 4, head.size - 4);
    if (crc != head.crc) {
        fprintf(stderr, "tsr-flowpack: %s: checksum 0x%08x != stored 0x%08x (wrong kind?)\n", path.c_str(), crc,
                head.crc);
        return 1;
    }
    printf("%s: %s flow, %u bytes, %d chunks\n", path.c_str(), kind ? "key" : "main", head.size, head.itemCount);
    for (int i = 0; i < head.itemCount; ++i) {
        TsrFlowEntry e;
        memcpy(&e, &buf[TSR_FLOW_HEADER_SIZE + size_t(i) * TSR_FLOW_ENTRY_SIZE], sizeof e);
        printf("  %-32.*s offset 0x%08x size %u\n", TSR_FLOW_NAME_SIZE, e.name, e.dataOffset, e.dataSize);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    int kind = TSR_FLOW_KIND_MAIN;
    bool compile = false, checkLua = true, listMode = false;
    std::string out, version;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--key") {
            kind = TSR_FLOW_KIND_KEY;
        } else if (a == "--compile") {
            compile = true;
        } else if (a == "--no-check") {
            checkLua = false;
        } else if (a == "--list") {
            listMode = true;
        } else if ((a == "-o" || a == "--version") && i + 1 < argc) {
            (a == "-o" ? out : version) = argv[++i];
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            usage();
            return 2;
        } else {
            args.push_back(a);
        }
    }
    if (listMode) {
        if (args.size() != 1) {
            usage();
            return 2;
        }
        return list(args[0], kind);
    }
    if (out.empty() || (args.empty() && version.empty())) {
        usage();
        return 2;
    }

    std::vector<Chunk> chunks;
    if (!version.empty()) {
        // The engine reads the version that this chunk leaves in _Tsr_flow_ver.ver.
        std::string quoted;
        for (char c : version) {
            if (c == '"' || c == '\\' || c == '\n') {
                fprintf(stderr, "tsr-flowpack: bad character in version\n");
                return 2;
            }
            quoted += c;
        }
        if (!version_usable(version)) {
            fprintf(stderr,
                    "tsr-flowpack: version '%s' is not MAJOR.MIDDLE.LAST with decimal 32-bit parts "
                    "(at least 5 characters)\n",
                    version.c_str());
            return 2;
        }
        chunks.push_back({std::string(TSR_FLOW_ENTRY_VERSION) + ".lua",
                          "_Tsr_flow_ver = { ver = \"" + quoted + "\" }\nreturn true, 0\n"});
    }
    for (const std::string& a : args) {
        size_t eq = a.find('=');
        Chunk c;
        const std::string path = eq == std::string::npos ? a : a.substr(eq + 1);
        c.name = eq == std::string::npos ? base_name(a) : a.substr(0, eq);
        if (c.name.empty() || c.name.size() >= TSR_FLOW_NAME_SIZE) {
            fprintf(stderr, "tsr-flowpack: chunk name '%s' must have 1 to %d characters\n", c.name.c_str(),
                    TSR_FLOW_NAME_SIZE - 1);
            return 1;
        }
        if (!read_file(path, &c.data)) {
            fprintf(stderr, "tsr-flowpack: cannot read %s\n", path.c_str());
            return 1;
        }
        if ((checkLua || compile) && !check_chunk(c, compile))
            return 1;
        chunks.push_back(std::move(c));
    }

    size_t total = TSR_FLOW_HEADER_SIZE + TSR_FLOW_ENTRY_SIZE * chunks.size() + TSR_FLOW_BLOCK_SIZE;
    for (const Chunk& c : chunks)
        total += c.data.size();
    if (total > TSR_FLOW_MAX_ITEM_SIZE) {
        fprintf(stderr, "tsr-flowpack: container would exceed 0x%x bytes\n", TSR_FLOW_MAX_ITEM_SIZE);
        return 1;
    }
    if (kind == TSR_FLOW_KIND_MAIN)
        warn_missing_entries(chunks);
    const std::vector<uint8_t> buf = build(chunks, kind);
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    o.close();
    if (!o) {
        fprintf(stderr, "tsr-flowpack: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
