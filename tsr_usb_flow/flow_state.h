// Lua states of the engine: creation with the script API, the main flow
// choice between the image's and an external container, the flow version,
// and the protocol by which a script entry is run.
#ifndef TSR_FLOW_STATE_H
#define TSR_FLOW_STATE_H

#include "script_api.h"

#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tsrflow {

struct StateMemory;

// While a chunk of chunkSize bytes is loaded into L (a state made by
// tsr_lua_state_init), bounds the memory of the whole state: it may grow by
// max(its size, kLoadAllocBase) + kLoadAllocFactor x chunkSize, enough for
// the chunk and for the state's shared structures to double once.
class LoadAllocLimit {
public:
    static constexpr size_t kLoadAllocBase = size_t(1) << 20;
    static constexpr size_t kLoadAllocFactor = 16;
    LoadAllocLimit(lua_State* L, size_t chunkSize);
    ~LoadAllocLimit();
    LoadAllocLimit(const LoadAllocLimit&) = delete;
    LoadAllocLimit& operator=(const LoadAllocLimit&) = delete;

private:
    StateMemory* state_;
    size_t previous_ = 0;
};

// Failure injection into the allocator of every state the engine makes, so
// that tests can show each out-of-memory path ends in a result code. Once
// armed, growing allocations are counted from 1, and the failFrom-th and
// every later one fail (a single failure would only make Lua collect and
// retry); failFrom 0 counts without failing. Process-wide; not for use while
// other threads run the engine.
struct AllocFaults {
    static void arm(long long failFrom);
    static void disarm();
    static long long seen(); // growing allocations since arm()
};

// Bytes that a state made by tsr_lua_state_init holds (0 for another state).
size_t state_memory_bytes(lua_State* L);

// The state's interface handles of the current call, one per HandleKind,
// kept outside anything a script can reach; null for a state not made by
// tsr_lua_state_init.
void** state_call_handles(lua_State* L);

// Runs fn(L) in a protected call. Outside one, any value the engine pushes
// may raise a memory error, and Lua ends the process on an unprotected
// error. fn starts on a frame of its own (stack indices count from 1 there)
// and leaves nres values, which arrive on top of the caller's stack. Returns
// LUA_OK, or the Lua status with the error message popped and written as
// "[LUA]:<message>" under op.
class ProtectedBody {
public:
    virtual void run(lua_State* L) = 0;

protected:
    ~ProtectedBody() = default;
};
int run_protected_body(lua_State* L, int nres, const char* op, ProtectedBody& body);

template <class Fn>
int run_protected(lua_State* L, int nres, const char* op, Fn&& fn)
{
    struct Body final : ProtectedBody {
        Fn& fn;
        explicit Body(Fn& f) : fn(f) { }
        void run(lua_State* s) override { fn(s); }
    } body(fn);
    return run_protected_body(L, nres, op, body);
}

// A new state with the standard libraries and "tsr_tool_interface". Its
// collector is stopped outside tsr_lua_call_loader's protected call.
int tsr_lua_state_init(lua_State** out);

// Builds a state from the work buffer holding the main container (mainLen
// bytes), the key container (keyLen) and the external main container
// (*extLen, may be 0) one after another; the buffer is decrypted in place.
// *extLen is set to 0 when the external main flow was chosen.
int lua_state_with_flow_item(uint8_t* work, uint32_t mainLen, uint32_t keyLen, uint32_t* extLen, lua_State** out);

// The version string of the state's main flow ("" when it states none).
int get_ver_str_fromL(lua_State* L, std::string& ver);

// Parses a version part: leading blanks and a sign, then at least one digit;
// stops at the first non-digit. False without digits or out of the int range.
bool parse_version_part(const std::string& part, int* value);

// Push the global `name`, or field `name` of the value at idx (nil when that
// is not a table), without running metamethods, and return its type. The
// engine reads script-owned tables outside protected calls: a metamethod
// raising there would end the process.
int raw_get_global(lua_State* L, const char* name);
int raw_get_field(lua_State* L, int idx, const char* name);

// Runs the preload entry `name` with the value at stack index t as its
// argument. Returns 0 (first result true), 1 (first result false) or a
// protocol error; *errcode receives the second result. Results stay on the
// stack from index t.
int tsr_lua_call_loader(lua_State* L, const char* name, int t, int* errcode);

} // namespace tsrflow

#endif
