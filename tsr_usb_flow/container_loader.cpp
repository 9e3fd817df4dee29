/*
 * Checks, decrypts and registers the chunks of a flow container as modules in package.preload of a
 * Lua state, and keeps the process-wide switch that refuses precompiled chunks.
 * lua_item_decrypt_and_load works on the caller's buffer in place, in a fixed order: header check,
 * AES-128-CBC decryption of everything past the header, a JAMCRC comparison, a bounds check of
 * every entry, and only then the loading of each chunk inside run_protected. The switch is set
 * from the engine settings file through read_refuse_binary_setting and set_refuse_binary_chunks,
 * and each later load reads it to choose between the Lua load modes "t" and "bt".
 */
#include "container_loader.h"

#include "flow_errors.h"
#include "flow_log.h"
#include "flow_state.h"

#include <flow_format.h>
#include <tsr_crypto.h>

#include <atomic>
#include <cstring>
#include <fstream>

namespace tsrflow {
namespace {

const char* const kOp = "lua_item_decrypt_and_load";

// Atomic, so a store and a load from different threads never race.
std::atomic<bool> g_refuseBinary{false};

// Strips spaces, tabs and carriage returns at both ends: "  a = 1\r" becomes "a = 1", and a line
// of nothing but those becomes empty.
std::string trim(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Cuts from the last occurrence of suffix to the end, even when more text follows it, so
// "x.tsr.bak" becomes "x". Without the suffix the string comes back unchanged.
std::string cut_last(const std::string& s, const char* suffix)
{
    size_t at = s.rfind(suffix);
    return at == std::string::npos ? s : s.substr(0, at);
}

} // namespace

void set_refuse_binary_chunks(bool refuse)
{
    g_refuseBinary.store(refuse);
}

bool refuse_binary_chunks()
{
    return g_refuseBinary.load();
}

bool read_refuse_binary_setting(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        return false;
    bool refuse = false;
    std::string line;
    // Each line is cut at its first '#' or ';', trimmed, and skipped when empty or a "[section]"
    // header.
    while (std::getline(in, line)) {
        line = trim(line.substr(0, line.find_first_of("#;")));
        if (line.empty() || line[0] == '[')
            continue;
        // A line without '=' becomes a key with an empty value; for refuse_binary_chunks that
        // value is logged as bad.
        const size_t eq = line.find('=');
        const std::string key = trim(line.substr(0, eq));
        const std::string value = eq == std::string::npos ? std::string() : trim(line.substr(eq + 1));
        if (key != "refuse_binary_chunks") {
            FLW_ERR("engine_settings", "unknown setting [%s] in %s ignored\n", key.c_str(), path.c_str());
            continue;
        }
        // Later lines override earlier ones, and a bad value keeps the previous one: "1" followed
        // by "maybe" leaves refuse true.
        if (value == "1" || value == "true" || value == "yes")
            refuse = true;
        else if (value == "0" || value == "false" || value == "no")
            refuse = false;
        else
            FLW_ERR("engine_settings", "value [%s] of refuse_binary_chunks in %s ignored\n", value.c_str(),
                    path.c_str());
    }
    return refuse;
}

std::string flow_module_name(const char* name, size_t n)
{
    // strnlen stops at n, so a name that fills its field without a terminator is still read within
    // bounds; "boot.lua.tsr" gives "boot".
    std::string s(name, strnlen(name, n));
    return cut_last(cut_last(s, ".tsr"), ".lua");
}

int lua_item_decrypt_and_load(uint8_t* buf, size_t bufLen, lua_State* L, int kind)
{
    // Any other kind, say 7, falls back to the main key instead of indexing past the key tables.
    if (kind != TSR_FLOW_KIND_MAIN && kind != TSR_FLOW_KIND_KEY)
        kind = TSR_FLOW_KIND_MAIN;
    TsrFlowHeader head;
    char why[160];
    // A failing header check is returned with its own code, and why holds the reason for the log.
    const int checked = tsr_flow_check_header(buf, bufLen, &head, why, sizeof why);
    if (checked != 0) {
        FLW_ERR(kOp, "%s\n", why);
        return checked;
    }

    // Decrypts in place everything from the end of the header up to head.size, so buf is changed
    // even when a later check fails.
    if (tsr_aes128_cbc_decrypt(tsr_flow_aes_key[kind], tsr_flow_aes_iv[kind], buf + TSR_FLOW_HEADER_SIZE,
                               head.size - TSR_FLOW_HEADER_SIZE) != 0) {
        FLW_ERR(kOp, "Fail in decrypt img, sz 0x%x\n", head.size);
        return kErrCtBlocks;
    }
    // The checksum runs over the decrypted data and every header byte after the first four.
    const uint32_t crc = tsr_jamcrc(buf + 4, head.size - 4);
    if (crc != head.crc) {
        FLW_ERR(kOp, "crc err, ori 0x%8x != gen 0x%8x\n", head.crc, crc);
        return kErrCtCrc;
    }

    const TsrFlowEntry* entries = reinterpret_cast<const TsrFlowEntry*>(buf + TSR_FLOW_HEADER_SIZE);
    // Every entry's range is checked before any chunk is loaded. The sum is taken in 64 bits, so
    // an offset of 0xFFFFFFF0 with size 0x20 cannot wrap to 0x10 and pass.
    for (int i = 0; i < head.itemCount; ++i) {
        TsrFlowEntry e;
        // Entries are copied out rather than read through the pointer, so the alignment of buf
        // does not matter.
        memcpy(&e, &entries[i], sizeof e);
        if (uint64_t(e.dataOffset) + e.dataSize > head.size) {
            FLW_ERR(kOp, "item[%d] off 0x%x sz 0x%x beyond img sz 0x%x\n", i, e.dataOffset, e.dataSize, head.size);
            return kErrCtChunk;
        }
    }

    // Earlier chunks of this state ran already (the version entry): their
    // metatables must not run here, outside any protected call.
    int status = LUA_OK;
    // Read once, so every chunk of one container loads under the same mode.
    const bool sourceOnly = refuse_binary_chunks();
    auto registerChunks = [&](lua_State* s) {
        if (raw_get_global(s, "package") != LUA_TTABLE || raw_get_field(s, -1, "preload") != LUA_TTABLE) {
            FLW_ERR(kOp, "Fail in get table package.preload\n");
            status = kErrCallPreload;
            return;
        }
        // Drops the package table and leaves preload on top, at preloadTop, for the rawset below.
        lua_remove(s, -2);
        const int preloadTop = lua_gettop(s);
        for (int i = 0; i < head.itemCount; ++i) {
            TsrFlowEntry e;
            memcpy(&e, &entries[i], sizeof e);
            const std::string mod = flow_module_name(e.name, sizeof e.name);
            FLW_MSG("plug[%d] add loader[%s]\n", kind, mod.c_str());
            // Each chunk starts from the same stack height, discarding whatever the previous one
            // left.
            lua_settop(s, preloadTop);
            {
                // The limit lives only for the load of this one chunk and is sized by its data.
                LoadAllocLimit limit(s, e.dataSize);
                status = luaL_loadbufferx(s, reinterpret_cast<const char*>(buf) + e.dataOffset, e.dataSize, mod.c_str(),
                                          sourceOnly ? "t" : "bt");
            }
            // In source-only mode, a chunk that starts with the first byte of LUA_SIGNATURE is a
            // precompiled one. This extra line tells that refusal apart from a syntax error.
            if (status != LUA_OK && sourceOnly && e.dataSize > 0 && buf[e.dataOffset] == LUA_SIGNATURE[0])
                FLW_ERR(kOp, "item[%s] is a binary chunk, refused by refuse_binary_chunks\n", mod.c_str());
            if (status != LUA_OK) {
                FLW_ERR(kOp, "err(%d) while load item[%s]\n", status, mod.c_str());
                const char* msg = lua_tostring(s, -1);
                FLW_MSG("[LUA]:%s\n", msg ? msg : "?");
                // Stops at the first failing chunk with its load status in status; chunks stored
                // before it stay in preload.
                return;
            }
            // Turns [preload, chunk] into [preload, name, chunk], so rawset stores preload[name] =
            // chunk, e.g. preload["boot"].
            lua_pushstring(s, mod.c_str());
            lua_insert(s, -2);
            lua_rawset(s, preloadTop);
        }
    };
    const int top = lua_gettop(L);
    // Registering allocates too; running out of memory there is the same
    // failure as running out while loading a chunk.
    if (run_protected(L, 0, kOp, registerChunks) != LUA_OK)
        status = LUA_ERRMEM;
    // The stack goes back to its height on entry whatever happened inside.
    lua_settop(L, top);
    return status;
}

} // namespace tsrflow
