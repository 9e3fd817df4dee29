#include "flow_state.h"

#include "container_loader.h"
#include "flow_errors.h"
#include "flow_log.h"
#include "script_api.h"

#include <flow_format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace tsrflow {
namespace {

// Closes the states of a selection unless released to the caller.
struct StateGuard {
    lua_State* L = nullptr;
    ~StateGuard()
    {
        if (L)
            lua_close(L);
    }
    lua_State* release()
    {
        lua_State* s = L;
        L = nullptr;
        return s;
    }
};

struct Version {
    std::string major, middle, last;
    size_t firstDot = 0;
    int nMajor = 0, nMiddle = 0, nLast = 0;
};

// Splits an already checked version string (>= 5 characters, >= 2 dots).
bool split_version(const std::string& v, Version* out, const char* which)
{
    const size_t first = v.find('.');
    const size_t last = v.rfind('.');
    out->firstDot = first;
    out->major = v.substr(0, first);
    out->middle = v.substr(first + 1, last - first - 1);
    out->last = v.substr(last + 1);
    const struct {
        const std::string& text;
        int* value;
    } parts[] = {{out->major, &out->nMajor}, {out->middle, &out->nMiddle}, {out->last, &out->nLast}};
    for (const auto& p : parts) {
        if (!parse_version_part(p.text, p.value)) {
            FLW_ERR("lua_state_with_flow_item", "unusable part[%s] in %s flow ver %s\n", p.text.c_str(), which,
                    v.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

bool parse_version_part(const std::string& part, int* value)
{
    return tsr_flow_parse_version_part(part.data(), part.size(), value) != 0;
}

int raw_get_field(lua_State* L, int idx, const char* name)
{
    if (lua_type(L, idx) != LUA_TTABLE) {
        lua_pushnil(L);
        return LUA_TNIL;
    }
    idx = lua_absindex(L, idx);
    lua_pushstring(L, name);
    return lua_rawget(L, idx);
}

int raw_get_global(lua_State* L, const char* name)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    const int type = raw_get_field(L, -1, name);
    lua_remove(L, -2);
    return type;
}

// The memory of one state, kept through the allocator's user pointer. While
// a chunk is being loaded the state as a whole may not grow past `limit`
// (0: no limit): a precompiled chunk states its vector sizes before their
// contents, so a few bytes could otherwise ask for gigabytes; a refused
// allocation becomes a Lua memory error and the container is refused. The
// bound is on the whole state, not on single allocations, because structures
// shared by the state (its string table) double in one allocation as the
// state grows, whatever the chunk that happens to trigger it.
// The allocator's user pointer is also where the state keeps what scripts
// must not reach: the interface handles of the current call (a value in the
// registry could be swapped through debug.getregistry()).
struct StateMemory {
    size_t total = 0;
    size_t limit = 0;
    bool live = false; // the state exists; freeing its last byte ends it
    void* callHandles[kHandleKinds] = {};
};

namespace {

// Allocation failure injection (AllocFaults): off unless a test arms it, and
// then one relaxed load per growing allocation.
std::atomic<bool> g_faultsArmed{false};
std::atomic<long long> g_faultSeen{0};
std::atomic<long long> g_faultFrom{0};

bool injected_failure()
{
    if (!g_faultsArmed.load(std::memory_order_relaxed))
        return false;
    const long long n = g_faultSeen.fetch_add(1, std::memory_order_relaxed) + 1;
    const long long from = g_faultFrom.load(std::memory_order_relaxed);
    return from > 0 && n >= from;
}

void* flow_alloc(void* ud, void* ptr, size_t osize, size_t nsize)
{
    auto* m = static_cast<StateMemory*>(ud);
    const size_t old = ptr ? osize : 0; // without ptr, osize tells a type
    if (nsize == 0) {
        free(ptr);
        m->total -= old;
        // lua_close frees the state's own block last: nothing follows.
        if (m->total == 0 && m->live)
            delete m;
        return nullptr;
    }
    if (m->limit != 0 && nsize > old && m->total - old + nsize > m->limit)
        return nullptr;
    if (nsize > old && injected_failure())
        return nullptr;
    void* p = realloc(ptr, nsize);
    if (p)
        m->total = m->total - old + nsize;
    return p;
}

StateMemory* state_memory(lua_State* L)
{
    void* ud = nullptr;
    return lua_getallocf(L, &ud) == flow_alloc ? static_cast<StateMemory*>(ud) : nullptr;
}

int flow_panic(lua_State* L)
{
    const char* msg = lua_tostring(L, -1);
    FLW_ERR("tsr_lua_state_init", "unprotected lua error: %s\n", msg ? msg : "?");
    return 0; // Lua aborts
}

} // namespace

void AllocFaults::arm(long long failFrom)
{
    g_faultsArmed.store(false);
    g_faultSeen.store(0);
    g_faultFrom.store(failFrom);
    g_faultsArmed.store(true);
}

void AllocFaults::disarm()
{
    g_faultsArmed.store(false);
}

long long AllocFaults::seen()
{
    return g_faultSeen.load();
}

LoadAllocLimit::LoadAllocLimit(lua_State* L, size_t chunkSize) : state_(state_memory(L))
{
    if (!state_)
        return;
    previous_ = state_->limit;
    // Room for the chunk, and for the state's own structures to double once.
    const size_t growth = std::max(state_->total, kLoadAllocBase) + kLoadAllocFactor * chunkSize;
    const size_t limit = state_->total + growth;
    state_->limit = previous_ != 0 ? std::min(previous_, limit) : limit;
}

LoadAllocLimit::~LoadAllocLimit()
{
    if (state_)
        state_->limit = previous_;
}

void** state_call_handles(lua_State* L)
{
    StateMemory* m = state_memory(L);
    return m ? m->callHandles : nullptr;
}

size_t state_memory_bytes(lua_State* L)
{
    const StateMemory* m = state_memory(L);
    return m ? m->total : 0;
}

namespace {

struct ProtectedCall {
    ProtectedBody* body;
    int nres;
};

int protected_trampoline(lua_State* L)
{
    auto* call = static_cast<ProtectedCall*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    try {
        call->body->run(L);
    } catch (const std::exception& ex) {
        // Lua's own errors are not standard exceptions and pass on to the
        // protected call; a C++ failure of the body becomes a Lua error.
        lua_pushstring(L, ex.what());
        return lua_error(L);
    }
    return call->nres;
}

} // namespace

int run_protected_body(lua_State* L, int nres, const char* op, ProtectedBody& body)
{
    ProtectedCall call{&body, nres};
    // Neither push allocates: a light C function and a light userdata.
    lua_pushcfunction(L, protected_trampoline);
    lua_pushlightuserdata(L, &call);
    const int status = lua_pcall(L, 1, nres, 0);
    if (status != LUA_OK) {
        const char* msg = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "?";
        FLW_ERR(op, "[LUA]:%s\n", msg);
        lua_pop(L, 1);
    }
    return status;
}

int tsr_lua_state_init(lua_State** out)
{
    *out = nullptr;
    auto* memory = new (std::nothrow) StateMemory;
    lua_State* L = memory ? lua_newstate(flow_alloc, memory) : nullptr;
    if (L) {
        memory->live = true;
        lua_atpanic(L, flow_panic);
    } else {
        delete memory;
    }
    if (!L) {
        FLW_ERR("tsr_lua_state_init", "Fail in new l state\n");
        return kErrStateNew;
    }
    if (run_protected(L, 0, "tsr_lua_state_init", [](lua_State* s) {
            luaL_openlibs(s);
            open_script_api(s);
        }) != LUA_OK) {
        lua_close(L);
        FLW_ERR("tsr_lua_state_init", "Fail in new l state\n");
        return kErrStateNew;
    }
    // The collector runs only inside the engine's protected calls: a step
    // taken during the engine's own work on the state could call a script's
    // finalizer there, and an error raised by it would end the process.
    lua_gc(L, LUA_GCSTOP, 0);
    *out = L;
    return kOk;
}

int tsr_lua_call_loader(lua_State* L, const char* name, int t, int* errcode)
{
    const char* const op = "tsr_lua_call_loader";
    const int top = lua_gettop(L);
    // Pushes the entry function, or nil with the reason in `found`.
    int found = kOk;
    auto lookup = [&found, name](lua_State* s) {
        if (raw_get_global(s, "package") != LUA_TTABLE)
            found = kErrCallPackage;
        else if (raw_get_field(s, -1, "preload") != LUA_TTABLE)
            found = kErrCallPreload;
        else if (raw_get_field(s, -1, name) != LUA_TFUNCTION)
            found = kErrCallLoader;
        if (found != kOk)
            lua_pushnil(s);
    };
    if (run_protected(L, 1, op, lookup) != LUA_OK) {
        lua_settop(L, top);
        return kErrCallLua;
    }
    switch (found) {
    case kErrCallPackage:
        lua_settop(L, top);
        FLW_ERR(op, "Fail in get table package\n");
        return kErrCallPackage;
    case kErrCallPreload:
        lua_settop(L, top);
        FLW_ERR(op, "Fail in get table package.preload\n");
        return kErrCallPreload;
    case kErrCallLoader:
        lua_settop(L, top);
        FLW_ERR(op, "Fail in get table loader(%s)\n", name);
        return kErrCallLoader;
    default:
        break;
    }
    // function and its single argument on top: [t] = function, [t + 1] = arg
    lua_rotate(L, t, 1);
    lua_settop(L, t + 1);
    *errcode = -2;
    lua_gc(L, LUA_GCRESTART, 0);
    const int status = lua_pcall(L, 1, LUA_MULTRET, 0);
    lua_gc(L, LUA_GCSTOP, 0);
    if (status != LUA_OK) {
        const char* msg = lua_tostring(L, -1);
        FLW_MSG("[LUA]:%s\n", msg ? msg : "?");
        lua_pop(L, 1);
        return kErrCallLua;
    }
    const bool ok = lua_toboolean(L, t);
    *errcode = static_cast<int>(lua_tointegerx(L, t + 1, nullptr));
    FLW_DBG("pcall ret %s, errcode %d\n", ok ? "true" : "false", *errcode);
    return ok ? kOk : kCallFalse;
}

namespace {

int read_flow_version(lua_State* L, std::string& ver)
{
    const char* const op = "_get_ver_str_fromL";
    const int top = lua_gettop(L);
    struct Restore {
        lua_State* L;
        int top;
        ~Restore() { lua_settop(L, top); }
    } restore{L, top};

    int type = LUA_TNIL;
    if (raw_get_global(L, "package") == LUA_TTABLE && raw_get_field(L, -1, "preload") == LUA_TTABLE)
        type = raw_get_field(L, -1, TSR_FLOW_ENTRY_VERSION);
    if (type != LUA_TFUNCTION) {
        FLW_MSG("no tsr_flow_version in main flow, ret %d\n", type);
        return kOk;
    }
    lua_settop(L, top);
    lua_pushnil(L);
    int errcode = 0;
    const int rc = tsr_lua_call_loader(L, TSR_FLOW_ENTRY_VERSION, top + 1, &errcode);
    if (rc != 0 || errcode != 0) {
        FLW_ERR(op, "Fail call tsr_flow_version.lua, ret %d\n", rc != 0 ? rc : errcode);
        return kErrVerCall;
    }
    lua_settop(L, top);
    type = raw_get_global(L, "_Tsr_flow_ver");
    if (type != LUA_TTABLE) {
        FLW_MSG("no _Tsr_flow_ver in main flow, ret %d\n", type);
        return kOk;
    }
    if (raw_get_field(L, -1, "ver") != LUA_TSTRING) {
        FLW_MSG("no field ver in _Tsr_flow_ver\n");
        return kErrVerField;
    }
    size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    if (!s) {
        FLW_ERR(op, "fail in convert _Tsr_flow_ver.ver to str\n");
        return kErrVerConvert;
    }
    std::string v(s, len);
    if (v.size() < 5) {
        FLW_ERR(op, "invalid flow str %s\n", v.c_str());
        return kErrVerShort;
    }
    if (v.find('.') == v.rfind('.')) {
        FLW_ERR(op, "invalid flow str %s\n", v.c_str());
        return kErrVerDots;
    }
    ver = v;
    return kOk;
}

} // namespace

int get_ver_str_fromL(lua_State* L, std::string& ver)
{
    ver.clear();
    int rc = kOk;
    if (run_protected(L, 0, "_get_ver_str_fromL", [&](lua_State* s) { rc = read_flow_version(s, ver); }) != LUA_OK) {
        ver.clear();
        return kErrVerCall;
    }
    return rc;
}

int lua_state_with_flow_item(uint8_t* work, uint32_t mainLen, uint32_t keyLen, uint32_t* extLen, lua_State** out)
{
    const char* const op = "lua_state_with_flow_item";
    *out = nullptr;
    StateGuard a, b;
    if (tsr_lua_state_init(&a.L) != kOk) {
        FLW_ERR(op, "Fail in ini lua\n");
        return kErrSelInit;
    }
    int rc = lua_item_decrypt_and_load(work, mainLen, a.L, TSR_FLOW_KIND_MAIN);
    if (rc != 0) {
        FLW_ERR(op, "Fail in decrypt or load lua, ret %d\n", rc);
        return rc;
    }
    FLW_MSG("Decrypt and load img lua flow ok\n");

    StateGuard* chosen = &a;
    if (*extLen != 0) {
        if (tsr_lua_state_init(&b.L) != kOk) {
            FLW_ERR(op, "FAil in init ext flow\n");
            return kErrSelExtInit;
        }
        rc = lua_item_decrypt_and_load(work + mainLen + keyLen, *extLen, b.L, TSR_FLOW_KIND_MAIN);
        if (rc != 0) {
            FLW_ERR(op, "Fail in decrypt or load ext lua, ret %d\n", rc);
            return rc;
        }
        FLW_MSG("Decrypt and load ext lua flow ok\n");

        std::string extVer, imgVer;
        if (get_ver_str_fromL(b.L, extVer) != kOk) {
            FLW_ERR(op, "Fail in get ext flow version\n");
            return kErrSelExtVer;
        }
        if (extVer.empty()) {
            FLW_ERR(op, "Need specify version in ext flow\n");
            return kErrSelExtNoVer;
        }
        Version ext, img;
        if (!split_version(extVer, &ext, "ext"))
            return kErrSelVerPart;
        if (get_ver_str_fromL(a.L, imgVer) != kOk) {
            FLW_ERR(op, "fail in parse img flow ver\n");
            return kErrSelImgVer;
        }
        if (imgVer.empty()) {
            FLW_MSG("Use ext flow as no specify ver in img flow\n");
            chosen = &b;
        } else {
            if (!split_version(imgVer, &img, "img"))
                return kErrSelVerPart;
            FLW_MSG("extFlowVer %s, imgFlowVer %s\n", extVer.c_str(), imgVer.c_str());
            FLW_MSG("1st: ext %s %d, img %s %d\n", ext.major.c_str(), int(ext.firstDot), img.major.c_str(),
                    int(img.firstDot));
            if (ext.nMajor != img.nMajor) {
                chosen = ext.nMajor > img.nMajor ? &b : &a;
            } else {
                FLW_MSG("2nd: ext %s %d, img %s %d\n", ext.middle.c_str(), int(ext.middle.size()), img.middle.c_str(),
                        int(img.middle.size()));
                if (ext.nMiddle != img.nMiddle) {
                    chosen = ext.nMiddle > img.nMiddle ? &b : &a;
                } else {
                    FLW_MSG("3th: ext %s, img %s\n", ext.last.c_str(), img.last.c_str());
                    if (ext.nLast > img.nLast)
                        chosen = &b;
                    else
                        chosen = nullptr; // equal or lower: the image's flow, no further line
                }
            }
            if (chosen == &b)
                FLW_MSG("Use ext main flow as it's ver higher\n");
            else if (chosen == &a)
                FLW_MSG("Use img main flow\n");
            else
                chosen = &a;
        }
    }

    if (keyLen != 0) {
        rc = lua_item_decrypt_and_load(work + mainLen, keyLen, chosen->L, TSR_FLOW_KIND_KEY);
        if (rc != 0) {
            FLW_ERR(op, "Fail in decrypt or load ext key flow, ret %d\n", rc);
            return rc;
        }
    }
    if (chosen == &b)
        *extLen = 0;
    *out = chosen->release();
    return kOk;
}

} // namespace tsrflow
