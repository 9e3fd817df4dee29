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
    if (bufLen < TSR_FLOW_HEADER_SIZE) {
        FLW_ERR(kOp, "res format bufSz 0x%zx < header sz 0x%x\n", bufLen, TSR_FLOW_HEADER_SIZE);
        return kErrCtSize;
    }
    TsrFlowHeader head;
    memcpy(&head, buf, sizeof head);
    if (memcmp(head.magic, TSR_FLOW_MAGIC, TSR_FLOW_MAGIC_SIZE) != 0) {
        FLW_ERR(kOp, "Err lua img magic\n");
        return kErrCtMagic;
    }
    if (head.size > bufLen) {
        FLW_ERR(kOp, "res format img sz 0x%x > bufSz 0x%zx\n", head.size, bufLen);
        return kErrCtSize;
    }
    // The cipher works on whole blocks only; a ragged tail would make the
    // last block reach past the container.
    if (head.size < TSR_FLOW_HEADER_SIZE || (head.size - TSR_FLOW_HEADER_SIZE) % TSR_FLOW_BLOCK_SIZE != 0) {
        FLW_ERR(kOp, "res format img sz 0x%x is not header + whole blocks\n", head.size);
        return kErrCtBlocks;
    }
    const uint64_t tableEnd = TSR_FLOW_HEADER_SIZE + uint64_t(TSR_FLOW_ENTRY_SIZE) * uint64_t(int64_t(head.itemCount));
    if (head.itemCount < 0 || tableEnd > head.size) {
        FLW_ERR(kOp, "res format item cnt %d: table beyond img sz 0x%x\n", head.itemCount, head.size);
        return kErrCtTable;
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
        if (uint64_t(e.dataOffset) + e.dataSize > head.size) {
            FLW_ERR(kOp, "item[%d] off 0x%x sz 0x%x beyond img sz 0x%x\n", i, e.dataOffset, e.dataSize, head.size);
            return kErrCtChunk;
        }
    }

    const int top = lua_gettop(L);
    if (lua_getglobal(L, "package") != LUA_TTABLE || lua_getfield(L, -1, "preload") != LUA_TTABLE) {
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
            LoadAllocLimit limit(e.dataSize);
            status = luaL_loadbufferx(L, reinterpret_cast<const char*>(buf) + e.dataOffset, e.dataSize,
                                      mod.c_str(), nullptr);
        }
        if (status != LUA_OK) {
            FLW_ERR(kOp, "err(%d) while load item[%s]\n", status, mod.c_str());
            const char* msg = lua_tostring(L, -1);
            FLW_MSG("[LUA]:%s\n", msg ? msg : "?");
            break;
        }
        lua_setfield(L, preloadTop, mod.c_str());
    }
    lua_settop(L, top);
    return status;
}

} // namespace tsrflow
