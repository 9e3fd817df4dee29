// Flow containers: checking, decrypting and registering their chunks as
// loadable modules of a Lua state.
#ifndef TSR_FLOW_CONTAINER_LOADER_H
#define TSR_FLOW_CONTAINER_LOADER_H

#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tsrflow {

// Module name of a chunk file name: cut from the last ".tsr", then from the
// last ".lua". Reads at most n bytes of name (the entry field need not be
// terminated).
std::string flow_module_name(const char* name, size_t n);

// Checks the container in buf (bufLen bytes), decrypts it in place with the
// key of `kind`, checks its checksum and stores every chunk in
// package.preload of L under its module name. Returns 0, a container error
// (flow_errors.h) or the Lua load status of the first chunk that fails. The
// Lua state is not touched unless the whole container is sound.
int lua_item_decrypt_and_load(uint8_t* buf, size_t bufLen, lua_State* L, int kind);

// Whether precompiled (binary) chunks are refused from now on, process-wide.
// Lua does not verify bytecode, so a crafted binary chunk can corrupt memory;
// a line that only runs source flows turns this on (engine settings file).
void set_refuse_binary_chunks(bool refuse);
bool refuse_binary_chunks();

// The engine settings file beside the engine library: "tsr_usb_flow.ini",
// lines "key=value", '#' or ';' start a comment. Known key:
// refuse_binary_chunks = 1|true|yes (anything else, or no file: accepted).
// Returns whether binary chunks are to be refused; a missing file is silent,
// an unknown key or value is logged and ignored.
bool read_refuse_binary_setting(const std::string& path);

} // namespace tsrflow

#endif
