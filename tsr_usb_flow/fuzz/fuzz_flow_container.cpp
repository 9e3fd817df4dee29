// Fuzz target for the flow container loader: magic, size, block alignment,
// decryption, checksum, entry table and chunk registration.
//
// Input byte 0 selects how the rest is used:
//   bit 0 clear: the rest is a container as read from a file (most inputs
//                then stop at the checksum);
//   bit 0 set:   the rest is a plaintext container that is sealed first
//                (checksum fixed, encrypted), so the entry table and the
//                chunks behind the checksum are reached;
//   bit 1:       container kind (main or key flow).
// Raw inputs are fed as they are; they pass the checksum only by chance.
#include "container_loader.h"
#include "flow_state.h"

#include <flow_format.h>
#include <tsr/platform.h>
#include <tsr_crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

void drop_line(const char*, void*) {}

// Lua's loader of precompiled chunks trusts its input (a crafted binary
// chunk can make it write out of bounds; Lua documents this), and the
// containers carry precompiled chunks by design. The target is our loader,
// so binary chunk signatures are defused before sealing.
void defuse_binary_chunks(std::vector<uint8_t>& b, const TsrFlowHeader& head)
{
    const size_t limit = std::min<size_t>(head.size, b.size());
    for (int64_t i = 0; i < head.itemCount; ++i) {
        const size_t at = TSR_FLOW_HEADER_SIZE + size_t(i) * TSR_FLOW_ENTRY_SIZE;
        if (at + TSR_FLOW_ENTRY_SIZE > limit)
            break;
        TsrFlowEntry e;
        memcpy(&e, &b[at], sizeof e);
        if (e.dataSize > 0 && e.dataOffset < b.size() && b[e.dataOffset] == LUA_SIGNATURE[0])
            b[e.dataOffset] = ' ';
    }
}

void seal(std::vector<uint8_t>& b, int kind)
{
    if (b.size() < TSR_FLOW_HEADER_SIZE)
        return;
    TsrFlowHeader head;
    memcpy(&head, b.data(), sizeof head);
    defuse_binary_chunks(b, head);
    const size_t covered = head.size < TSR_FLOW_HEADER_SIZE ? TSR_FLOW_HEADER_SIZE
                                                            : (head.size > b.size() ? b.size() : head.size);
    const uint32_t crc = tsr_jamcrc(b.data() + 4, covered - 4);
    memcpy(b.data(), &crc, 4);
    const size_t enc = (covered - TSR_FLOW_HEADER_SIZE) & ~size_t(TSR_FLOW_BLOCK_SIZE - 1);
    tsr_aes128_cbc_encrypt(tsr_flow_aes_key[kind], tsr_flow_aes_iv[kind], b.data() + TSR_FLOW_HEADER_SIZE, enc);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tsr_debug_set_sink(drop_line, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int mode = data[0];
    const int kind = (mode >> 1) & 1;
    std::vector<uint8_t> buf(data + 1, data + size);
    if (mode & 1)
        seal(buf, kind);
    lua_State* L = nullptr;
    if (tsrflow::tsr_lua_state_init(&L) != 0)
        return 0;
    tsrflow::lua_item_decrypt_and_load(buf.data(), buf.size(), L, kind);
    lua_close(L);
    return 0;
}
