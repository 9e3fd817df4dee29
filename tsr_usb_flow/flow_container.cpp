/*
 * Checks, decrypts and registers the chunks of a flow container as modules in package.preload of a
 * Lua state, working on the caller's buffer in place. The steps run in a fixed order: header
 * check, AES-128-CBC decryption past the header with the key of the kind, a JAMCRC comparison, and
 * a bounds check of every entry. Only then comes one luaL_loadbufferx per chunk, stored under the
 * name flow_module_name derives. Registration runs directly on L, and the stack goes back to its
 * entry height on every return after the checks.
 */
#include "flow_container.h"

#include "flow_errors.h"
#include "flow_log.h"
#include "flow_state.h"

#include <tsr/flow_container.h>
#include <tsr_crypto.h>

#include <cstring>

namespace tsrflow {
namespace {

const char* const kOp = "lua_item_decrypt_and_load";

// Cuts from the last occurrence of suffix to the end, so "a.tsr.bak" gives "a"; a missing suffix
// leaves the string as it is.
std::string cut_last(const std::string& s, const char* suffix)
{
    size_t at = s.rfind(suffix);
    return at == std::string::npos ? s : s.substr(0, at);
}

} // namespace

std::string flow_module_name(const char* name, size_t n)
{
    std::string s(name, strnlen(name, n));
    return cut_last(cut_last(s, ".tsr"), ".lua");
}

int lua_item_decrypt_and_load(uint8_t* buf, size_t bufLen, lua_State* L, int kind)
{
    if (kind != TSR_FLOW_KIND_MAIN && kind != TSR_FLOW_KIND_KEY)
        kind = TSR_FLOW_KIND_MAIN;
    TsrFlowHeader head;
    char why[160];
    const int checked = tsr_flow_check_header(buf, bufLen, &head, why, sizeof why);
    if (checked != 0) {
        FLW_ERR(kOp, "%s\n", why);
        return checked;
    }

    if (tsr_aes128_cbc_decrypt(tsr_flow_aes_key[kind], tsr_flow_aes_iv[kind], buf + TSR_FLOW_HEADER_SIZE,
                               head.size - TSR_FLOW_HEADER_SIZE) != 0) {
        FLW_ERR(kOp, "Fail in decrypt img, sz 0x%x\n", head.size);
        return kErrCtBlocks;
    }
    const uint32_t crc = tsr_jamcrc(buf + 4, head.size - 4);
    if (crc != head.crc) {
        FLW_ERR(kOp, "crc err, ori 0x%8x != gen 0x%8x\n", head.crc, crc);
        return kErrCtCrc;
    }

    const TsrFlowEntry* entries = reinterpret_cast<const TsrFlowEntry*>(buf + TSR_FLOW_HEADER_SIZE);
    for (int i = 0; i < head.itemCount; ++i) {
        TsrFlowEntry e;
        memcpy(&e, &entries[i], sizeof e);
        // Summed in 64 bits, so an offset and size near 2^32 cannot wrap below head.size.
        if (uint64_t(e.dataOffset) + e.dataSize > head.size) {
            FLW_ERR(kOp, "item[%d] off 0x%x sz 0x%x beyond img sz 0x%x\n", i, e.dataOffset, e.dataSize, head.size);
            return kErrCtChunk;
        }
    }

    // Earlier chunks of this state ran already (the version entry): their
    // metatables must not run here, outside any protected call.
    const int top = lua_gettop(L);
    if (raw_get_global(L, "package") != LUA_TTABLE || raw_get_field(L, -1, "preload") != LUA_TTABLE) {
        // Both tables are looked up raw, and the stack is restored before returning on failure.
        lua_settop(L, top);
        FLW_ERR(kOp, "Fail in get table package.preload\n");
        return kErrCallPreload;
    }
    lua_remove(L, -2);
    const int preloadTop = lua_gettop(L);
    int status = LUA_OK;
    for (int i = 0; i < head.itemCount; ++i) {
        TsrFlowEntry e;
        memcpy(&e, &entries[i], sizeof e);
        const std::string mod = flow_module_name(e.name, sizeof e.name);
        FLW_MSG("plug[%d] add loader[%s]\n", kind, mod.c_str());
        lua_settop(L, preloadTop);
        {
            LoadAllocLimit limit(L, e.dataSize);
            // A null mode lets luaL_loadbufferx take both source and precompiled chunks.
            status = luaL_loadbufferx(L, reinterpret_cast<const char*>(buf) + e.dataOffset, e.dataSize,
                                      mod.c_str(), nullptr);
        }
        if (status != LUA_OK) {
            FLW_ERR(kOp, "err(%d) while load item[%s]\n", status, mod.c_str());
            const char* msg = lua_tostring(L, -1);
            FLW_MSG("[LUA]:%s\n", msg ? msg : "?");
            // The first failing chunk ends the loop. Its status is what the function returns, and
            // earlier chunks stay registered.
            break;
        }
        lua_pushstring(L, mod.c_str());
        lua_insert(L, -2);
        // After the insert the stack is [preload, name, chunk], so this stores preload[name] =
        // chunk.
        lua_rawset(L, preloadTop);
    }
    lua_settop(L, top);
    return status;
}

} // namespace tsrflow
