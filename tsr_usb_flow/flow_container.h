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

} // namespace tsrflow

#endif
