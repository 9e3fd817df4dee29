// The "util" table: memory blocks, files, sleep, the last error and the four
// process-wide mutexes that the scripts of different ports coordinate with.
#include "cvx_internal.h"

#include <tsr/platform.h>
#include <tsr_addsum.h>
#include <tsr_crypto.h>

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#define CVX_UNIT "common_used"

namespace {

constexpr lua_Integer kMaxBlock = 0x8000000; // 128 MiB

// Pointer arithmetic done on integers: a script's offset may leave the block
// and that is the script's business, but it must not be undefined behaviour
// in this library.
void* offset_ptr(void* p, int32_t off)
{
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) + static_cast<intptr_t>(off));
}

// ---- blocks ------------------------------------------------------------------
// Blocks handed out by tsr_mem_alloc, so that freeing anything else (a block
// twice, a position inside a block, a file) is refused instead of corrupting
// the heap. The other functions take any memory a script has, on purpose:
// blocks also come from the station (the device's parameter block).

std::mutex g_blocks_mutex;
std::set<void*>* g_blocks;

// ---- open files ----------------------------------------------------------
// Streams opened here are remembered, so that a closed, foreign or null
// handle is refused instead of reaching the C library.

std::mutex g_files_mutex;
std::set<FILE*>* g_files; // created on first use, lives until the process ends

bool file_known(FILE* f)
{
    std::lock_guard<std::mutex> lock(g_files_mutex);
    return f && g_files && g_files->count(f);
}

// ---- mutexes ---------------------------------------------------------------

constexpr int kMutexCount = 4;

// A non-recursive lock that knows its holder: a second request by the holder
// is refused rather than hanging the port for ever, and a release from another
// thread is refused rather than unlocking someone else's lock.
struct PortMutex {
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    std::thread::id owner;
};

struct MutexTable {
    PortMutex mutexes[kMutexCount];
    std::mutex tokensMutex;
    std::set<const void*> tokens; // tokens handed out and not yet released
};

struct Token {
    int index;
    std::thread::id owner;
};

MutexTable& mutex_table()
{
    // Created once, on first use, by whichever thread gets here first; never
    // destroyed, since a port may still hold a lock while the process ends.
    static MutexTable* table = new MutexTable;
    return *table;
}

// ---- functions -----------------------------------------------------------

int l_tsr_log(lua_State* L)
{
    const char* tag = luaL_checkstring(L, 1);
    const char* text = luaL_checkstring(L, 2);
    cvx::log_text(tag, text);
    lua_pushboolean(L, 1);
    return 1;
}

int l_tsr_mem_alloc(lua_State* L)
{
    lua_Integer size = luaL_checkinteger(L, 1);
    if (size < 1 || size > kMaxBlock)
        // The whole integer: its low 32 bits alone could name a valid size.
        return CVX_REFUSE(L, "bufSz(0x%llx) from lua out of range [1, 0x%x]\n",
                          static_cast<unsigned long long>(size), static_cast<unsigned>(kMaxBlock));
    {
        std::lock_guard<std::mutex> lock(g_blocks_mutex);
        if (!g_blocks)
            g_blocks = new std::set<void*>;
    }
    void* p = calloc(1, static_cast<size_t>(size));
    if (!p)
        return CVX_REFUSE(L, "Fail in alloc 0x%x bytes, errno=%d\n", static_cast<unsigned>(size), errno);
    try {
        std::lock_guard<std::mutex> lock(g_blocks_mutex);
        g_blocks->insert(p);
    } catch (...) {
        free(p);
        throw;
    }
    lua_pushlightuserdata(L, p);
    return 1;
}

int l_tsr_mem_free(lua_State* L)
{
    void* p = lua_touserdata(L, 1);
    if (p) {
        std::lock_guard<std::mutex> lock(g_blocks_mutex);
        if (!g_blocks || !g_blocks->erase(p))
            return CVX_REFUSE(L, "err mem hdl for free from lua\n");
    }
    free(p);
    lua_pushinteger(L, 0);
    return 1;
}

int l_tsr_mem_set(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 2))
        return cvx::refused(L);
    void* block = lua_touserdata(L, 1);
    if (!block)
        return CVX_REFUSE(L, "null mem hdl from lua (arg %d)\n", 1);
    int32_t length = cvx::check_int32(L, 2);
    uint64_t value = static_cast<uint64_t>(luaL_optinteger(L, 3, 0));
    int32_t offset = cvx::opt_int32(L, 4, 0);
    int32_t unit = cvx::opt_int32(L, 5, 1);
    // The value has eight bytes: a longer unit has no pattern to repeat.
    if (unit < 1 || unit > length || unit > 8)
        return CVX_REFUSE(L, "argv[5] %d out of range\n", unit);

    uint8_t* area = static_cast<uint8_t*>(offset_ptr(block, offset));
    if (unit == 1) {
        memset(area, static_cast<int>(value & 0xFF), static_cast<size_t>(length));
    } else {
        uint8_t pattern[8];
        for (int i = 0; i < 8; ++i)
            pattern[i] = static_cast<uint8_t>(value >> (8 * i));
        for (int32_t i = 0; i < length; ++i)
            area[i] = pattern[i % unit];
    }
    lua_pushboolean(L, 1);
    return 1;
}

int l_tsr_mem_seek(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 2))
        return cvx::refused(L);
    void* block = lua_touserdata(L, 1);
    if (!block)
        return CVX_REFUSE(L, "null mem hdl from lua (arg %d)\n", 1);
    int32_t offset = cvx::check_int32(L, 2);
    lua_pushlightuserdata(L, offset_ptr(block, offset));
    return 1;
}

int l_tsr_lstr_to_mem(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 2))
        return cvx::refused(L);
    void* block = lua_touserdata(L, 2);
    if (!block)
        return CVX_REFUSE(L, "null mem hdl from lua (arg %d)\n", 2);
    size_t len = 0;
    const char* s = luaL_checklstring(L, 1, &len);
    memcpy(block, s, len);
    lua_pushinteger(L, 0);
    return 1;
}

int l_tsr_mem_to_lstr(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 1))
        return cvx::refused(L);
    void* block = lua_touserdata(L, 1);
    if (!block)
        return CVX_REFUSE(L, "null mem hdl from lua (arg %d)\n", 1);
    int32_t length = cvx::opt_int32(L, 2, 0);
    if (length < 0)
        return CVX_REFUSE(L, "len(%d) from lua out of range\n", length);
    if (length != 0)
        lua_pushlstring(L, static_cast<const char*>(block), static_cast<size_t>(length));
    else
        lua_pushstring(L, static_cast<const char*>(block));
    return 1;
}

int l_tsr_buf_addsum(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 2))
        return cvx::refused(L);
    void* block = lua_touserdata(L, 1);
    if (!block)
        return CVX_REFUSE(L, "null mem hdl from lua (arg %d)\n", 1);
    int32_t length = cvx::check_int32(L, 2);
    if (length < 0)
        return CVX_REFUSE(L, "len(%d) from lua out of range\n", length);
    lua_pushinteger(L, static_cast<lua_Integer>(tsr_addsum(block, static_cast<size_t>(length))));
    return 1;
}

int l_tsr_file_open(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 2))
        return cvx::refused(L);
    const char* path = luaL_checkstring(L, 1);
    const char* mode = luaL_checkstring(L, 2);
    {
        // Make room for the stream before opening it, so that running out of
        // memory cannot leave an open stream unrecorded.
        std::lock_guard<std::mutex> lock(g_files_mutex);
        if (!g_files)
            g_files = new std::set<FILE*>;
    }
    errno = 0;
    FILE* f = fopen(path, mode);
    if (!f) {
        int err = errno;
        return CVX_REFUSE(L, "Fail in open file[%s] with mode[%s], ret=%d, errno=%d\n", path, mode, err, err);
    }
    try {
        std::lock_guard<std::mutex> lock(g_files_mutex);
        g_files->insert(f);
    } catch (...) {
        fclose(f);
        throw;
    }
    lua_pushlightuserdata(L, f);
    return 1;
}

int l_tsr_file_close(lua_State* L)
{
    FILE* f = static_cast<FILE*>(lua_touserdata(L, 1));
    {
        std::lock_guard<std::mutex> lock(g_files_mutex);
        if (!f || !g_files || !g_files->erase(f))
            return CVX_REFUSE(L, "err file hdl from lua\n");
    }
    lua_pushboolean(L, fclose(f) == 0);
    return 1;
}

int l_tsr_file_read(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 3))
        return cvx::refused(L);
    FILE* f = static_cast<FILE*>(lua_touserdata(L, 1));
    if (!file_known(f))
        return CVX_REFUSE(L, "err file hdl from lua\n");
    void* block = lua_touserdata(L, 2);
    if (!block)
        return CVX_REFUSE(L, "null mem hdl from lua (arg %d)\n", 2);
    int32_t count = cvx::check_int32(L, 3);
    if (count < 0)
        return CVX_REFUSE(L, "len(%d) from lua out of range\n", count);
    lua_pushinteger(L, static_cast<lua_Integer>(fread(block, 1, static_cast<size_t>(count), f)));
    return 1;
}

int l_tsr_file_write(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 3))
        return cvx::refused(L);
    FILE* f = static_cast<FILE*>(lua_touserdata(L, 1));
    if (!file_known(f))
        return CVX_REFUSE(L, "err file hdl from lua\n");
    void* block = lua_touserdata(L, 2);
    if (!block)
        return CVX_REFUSE(L, "null mem hdl from lua (arg %d)\n", 2);
    int32_t count = cvx::check_int32(L, 3);
    if (count < 0)
        return CVX_REFUSE(L, "len(%d) from lua out of range\n", count);
    lua_pushinteger(L, static_cast<lua_Integer>(fwrite(block, 1, static_cast<size_t>(count), f)));
    return 1;
}

int l_tsr_file_seek(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 2))
        return cvx::refused(L);
    FILE* f = static_cast<FILE*>(lua_touserdata(L, 1));
    if (!file_known(f))
        return CVX_REFUSE(L, "err file hdl from lua\n");
    int32_t offset = cvx::check_int32(L, 2);
    int32_t origin = cvx::opt_int32(L, 3, 1);
    int whence;
    switch (origin) {
    case 0:
        whence = SEEK_SET;
        break;
    case 1:
        whence = SEEK_CUR;
        break;
    case 2:
        whence = SEEK_END;
        break;
    default:
        CVX_ERR("seek origin %d out of range [0, 2]\n", origin);
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_pushboolean(L, fseeko(f, static_cast<off_t>(offset), whence) == 0);
    return 1;
}

int l_tsr_file_tell(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 1))
        return cvx::refused(L);
    FILE* f = static_cast<FILE*>(lua_touserdata(L, 1));
    if (!file_known(f))
        return CVX_REFUSE(L, "err file hdl from lua\n");
    lua_pushinteger(L, static_cast<lua_Integer>(ftello(f)));
    return 1;
}

int l_tsr_os_msleep(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 1))
        return cvx::refused(L);
    int32_t ms = cvx::check_int32(L, 1);
    if (ms < 0)
        return CVX_REFUSE(L, "ms(%d) from lua out of range\n", ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    lua_pushboolean(L, 1);
    return 1;
}

// strerror_r comes in two shapes (GNU returns the text, XSI fills the buffer).
[[maybe_unused]] const char* pick_text(const char* gnu, const char*)
{
    return gnu;
}
[[maybe_unused]] const char* pick_text(int, const char* buf)
{
    return buf;
}

int l_tsr_os_strerr(lua_State* L)
{
    char buf[256] = {0};
    int err = static_cast<int>(tsr_last_error());
    lua_pushstring(L, pick_text(strerror_r(err, buf, sizeof buf), buf));
    return 1;
}

int l_tsr_os_errno(lua_State* L)
{
    lua_pushinteger(L, static_cast<lua_Integer>(tsr_last_error()));
    return 1;
}

int l_tsr_mutex_request(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 1))
        return cvx::refused(L);
    if (!lua_isinteger(L, 1))
        return CVX_REFUSE(L, "arg 1 type %s err\n", luaL_typename(L, 1));
    lua_Integer index = lua_tointeger(L, 1);
    if (index < 0 || index >= kMutexCount)
        return CVX_REFUSE(L, "event index %lld err\n", static_cast<long long>(index));

    MutexTable& table = mutex_table();
    PortMutex& pm = table.mutexes[index];
    const std::thread::id self = std::this_thread::get_id();
    Token* token = new Token{static_cast<int>(index), self};
    {
        std::lock_guard<std::mutex> lock(table.tokensMutex);
        try {
            table.tokens.insert(token);
        } catch (...) {
            delete token;
            throw;
        }
    }
    {
        std::unique_lock<std::mutex> lock(pm.m);
        if (pm.held && pm.owner == self) {
            lock.unlock();
            {
                std::lock_guard<std::mutex> tl(table.tokensMutex);
                table.tokens.erase(token);
            }
            delete token;
            return CVX_REFUSE(L, "mutex %d already held by this thread\n", static_cast<int>(index));
        }
        pm.cv.wait(lock, [&pm] { return !pm.held; });
        pm.held = true;
        pm.owner = self;
    }
    lua_pushlightuserdata(L, token);
    return 1;
}

int l_tsr_mutex_release(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 1))
        return cvx::refused(L);
    if (lua_type(L, 1) != LUA_TLIGHTUSERDATA)
        return CVX_REFUSE(L, "arg 1 type %s err\n", luaL_typename(L, 1));
    Token* token = static_cast<Token*>(lua_touserdata(L, 1));
    if (!token)
        return CVX_REFUSE(L, "err arg type for release mutex\n");

    MutexTable& table = mutex_table();
    {
        std::lock_guard<std::mutex> lock(table.tokensMutex);
        if (!table.tokens.count(token))
            return CVX_REFUSE(L, "unknown mutex token from lua\n");
        if (token->owner != std::this_thread::get_id())
            return CVX_REFUSE(L, "mutex %d token released by another thread\n", token->index);
        table.tokens.erase(token);
    }
    PortMutex& pm = table.mutexes[token->index];
    {
        std::lock_guard<std::mutex> lock(pm.m);
        pm.held = false;
    }
    pm.cv.notify_one();
    delete token;
    lua_pushboolean(L, 1);
    return 1;
}

// ---- comparing and digesting blocks ----------------------------------------
// A read-back of a partition or a key used to copy both buffers into Lua
// strings just to compare them; these work on the blocks in place.

// Gives true, or false and the offset of the first byte that differs, so a
// flow can say where a read-back went wrong.
int l_tsr_mem_cmp(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 3))
        return cvx::refused(L);
    void* a = lua_touserdata(L, 1);
    if (!a)
        return CVX_REFUSE(L, "null mem hdl from lua (arg %d)\n", 1);
    void* b = lua_touserdata(L, 2);
    if (!b)
        return CVX_REFUSE(L, "null mem hdl from lua (arg %d)\n", 2);
    int32_t length = cvx::check_int32(L, 3);
    if (length < 0)
        return CVX_REFUSE(L, "len(%d) from lua out of range\n", length);
    const uint8_t* pa = static_cast<const uint8_t*>(a);
    const uint8_t* pb = static_cast<const uint8_t*>(b);
    size_t n = static_cast<size_t>(length);
    if (memcmp(pa, pb, n) == 0) {
        lua_pushboolean(L, 1);
        return 1;
    }
    // memcmp found a difference; walk to it in word steps first.
    size_t i = 0;
    while (i + 8 <= n && memcmp(pa + i, pb + i, 8) == 0)
        i += 8;
    while (pa[i] == pb[i])
        ++i;
    lua_pushboolean(L, 0);
    lua_pushinteger(L, static_cast<lua_Integer>(i));
    return 2;
}

// The common CRC-32 (the one of zlib and gzip), chainable over the parts of
// an item read piece by piece: pass the previous result as the third argument.
int l_tsr_mem_crc32(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 2))
        return cvx::refused(L);
    void* block = lua_touserdata(L, 1);
    if (!block)
        return CVX_REFUSE(L, "null mem hdl from lua (arg %d)\n", 1);
    int32_t length = cvx::check_int32(L, 2);
    lua_Integer prev = luaL_optinteger(L, 3, 0);
    if (length < 0)
        return CVX_REFUSE(L, "len(%d) from lua out of range\n", length);
    if (prev < 0 || prev > 0xFFFFFFFF)
        return CVX_REFUSE(L, "crc(0x%llx) from lua out of range\n", static_cast<unsigned long long>(prev));
    uint32_t crc = tsr_crc32_update(static_cast<uint32_t>(prev), block, static_cast<size_t>(length));
    lua_pushinteger(L, static_cast<lua_Integer>(crc));
    return 1;
}

// SHA-256 of a block as 64 lower-case hexadecimal characters: the form in
// which key digests are logged and compared.
int l_tsr_mem_sha256(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 2))
        return cvx::refused(L);
    void* block = lua_touserdata(L, 1);
    if (!block)
        return CVX_REFUSE(L, "null mem hdl from lua (arg %d)\n", 1);
    int32_t length = cvx::check_int32(L, 2);
    if (length < 0)
        return CVX_REFUSE(L, "len(%d) from lua out of range\n", length);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (EVP_Digest(block, static_cast<size_t>(length), md, &mdLen, EVP_sha256(), nullptr) != 1 || mdLen != 32)
        return CVX_REFUSE(L, "Fail in sha256 of 0x%x bytes\n", static_cast<unsigned>(length));
    static const char digits[] = "0123456789abcdef";
    char hex[64];
    for (unsigned i = 0; i < 32; ++i) {
        hex[2 * i] = digits[md[i] >> 4];
        hex[2 * i + 1] = digits[md[i] & 0xF];
    }
    lua_pushlstring(L, hex, sizeof hex);
    return 1;
}

const luaL_Reg util_funcs[] = {
    CVX_FN(tsr_log),
    CVX_FN(tsr_mem_alloc),
    CVX_FN(tsr_mem_free),
    CVX_FN(tsr_mem_set),
    CVX_FN(tsr_mem_seek),
    CVX_FN(tsr_lstr_to_mem),
    CVX_FN(tsr_mem_to_lstr),
    CVX_FN(tsr_buf_addsum),
    CVX_FN(tsr_file_open),
    CVX_FN(tsr_file_close),
    CVX_FN(tsr_file_read),
    CVX_FN(tsr_file_write),
    CVX_FN(tsr_file_seek),
    CVX_FN(tsr_file_tell),
    CVX_FN(tsr_os_msleep),
    CVX_FN(tsr_os_strerr),
    CVX_FN(tsr_os_errno),
    CVX_FN(tsr_mutex_request),
    CVX_FN(tsr_mutex_release),
    // Added later: appended so that the first 19 keep their positions.
    CVX_FN(tsr_mem_cmp),
    CVX_FN(tsr_mem_crc32),
    CVX_FN(tsr_mem_sha256),
    {nullptr, nullptr},
};

} // namespace

namespace cvx {

void open_util(lua_State* L)
{
    luaL_newlib(L, util_funcs);
}

} // namespace cvx
