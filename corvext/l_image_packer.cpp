// The "imgDec" table: the items of an image package, read through the
// packer instance that the outside library TsrImagePack hands out.
#include "cvx_internal.h"

#include <tsr/image_packer.h>
#include <tsr/platform.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <sys/types.h>

// Each error line from this unit carries "l_image_packer" and the source line.
#define CVX_UNIT "l_image_packer"

namespace {

// The packer's file name on this platform (TsrImagePack.dll on Windows).
const char kLibName[] = "libTsrImagePack.so";

// What a script holds for an open package. The items opened through it are
// remembered, so that a closed or foreign item handle is refused before it
// reaches the packer, and items left open are closed with the package.
struct PackageRecord {
    // The package handle that packer->open returned; l_image_open records only non-null handles.
    void* pkg;
    // The instance whose open made pkg, kept so that every later call and the final close go
    // through that same instance.
    const ImagePacker* packer;
    // Item handles from itemOpen on this package that are not yet closed. Read and changed only
    // under g_records_mutex, since records are shared by every state.
    std::set<void*> items;
};

// Records handed out and not yet closed (of every state of the process),
// by the number the script holds. Numbers are never given out twice: a
// record's address would be reused by the allocator, and a script holding a
// closed record would then reach the package opened next.
std::mutex g_records_mutex;
// Null until the first image_open creates it under the lock; find_record treats null as "no
// records", so calls made before any open are refused.
std::map<uintptr_t, std::shared_ptr<PackageRecord>>* g_records;
uintptr_t g_last_record = 0; // guarded by g_records_mutex

// Turns argument arg into a record key. lua_touserdata gives null for anything but userdata, so
// numbers, strings and nil yield no record. The shared_ptr copy keeps the record alive after the
// lock is released, even if a concurrent image_close erases it from the map.
std::shared_ptr<PackageRecord> find_record(lua_State* L, int arg)
{
    const auto key = reinterpret_cast<uintptr_t>(lua_touserdata(L, arg));
    std::lock_guard<std::mutex> lock(g_records_mutex);
    if (!key || !g_records)
        return nullptr;
    auto it = g_records->find(key);
    return it == g_records->end() ? nullptr : it->second;
}

// A null item is refused at once. The set lookup takes the lock because another state may be
// inserting into or erasing from the same set.
bool item_known(const std::shared_ptr<PackageRecord>& rec, void* item)
{
    std::lock_guard<std::mutex> lock(g_records_mutex);
    return item && rec->items.count(item);
}

int l_image_open(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 1))
        return cvx::refused(L);
    const char* path = luaL_checkstring(L, 1);
    // Upvalue 1 is the packer instance that open_imgdec attached to every function of the table.
    auto* packer = static_cast<const ImagePacker*>(lua_touserdata(L, lua_upvalueindex(1)));
    {
        std::lock_guard<std::mutex> lock(g_records_mutex);
        if (!g_records)
            g_records = new std::map<uintptr_t, std::shared_ptr<PackageRecord>>;
    }
    CVX_DBG("to open [%s]\n", path);
    // Opened without the lock held, so a slow open does not stall other states' calls.
    void* pkg = packer->open(path);
    if (!pkg) {
        lua_pushnil(L);
        return 1;
    }
    uintptr_t key = 0;
    try {
        auto rec = std::make_shared<PackageRecord>(PackageRecord{pkg, packer, {}});
        std::lock_guard<std::mutex> lock(g_records_mutex);
        // Odd numbers only, so a record never looks like an aligned pointer.
        g_last_record += 2;
        // Example: the first open moves the counter from 0 to 2 and gives key 3; the next gives 4
        // and key 5.
        key = g_last_record | 1;
        (*g_records)[key] = std::move(rec);
    } catch (...) {
        packer->close(pkg);
        throw;
    }
    CVX_MSG("OK in open pkg(%s)\n", path);
    // The script gets the key itself as a light userdata, never the address of the record.
    lua_pushlightuserdata(L, reinterpret_cast<void*>(key));
    return 1;
}

int l_image_close(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 1))
        return cvx::refused(L);
    std::shared_ptr<PackageRecord> rec = find_record(L, 1);
    if (!rec)
        return CVX_REFUSE(L, "err img hdl from lua\n");
    std::set<void*> items;
    {
        std::lock_guard<std::mutex> lock(g_records_mutex);
        // Only the caller that removes the record closes the package.
        if (g_records->erase(reinterpret_cast<uintptr_t>(lua_touserdata(L, 1))) == 0)
            return CVX_REFUSE(L, "err img hdl from lua\n");
        // The swap empties the record's set under the lock. The packer calls below then run
        // without it, and any concurrent item call on this record finds its item unknown.
        items.swap(rec->items);
    }
    // Items are closed before their package. The result is the package close's code, or 0 when pkg
    // is null.
    for (void* item : items)
        rec->packer->itemClose(item);
    int rc = rec->pkg ? rec->packer->close(rec->pkg) : 0;
    lua_pushinteger(L, rc);
    return 1;
}

int l_image_get_img_size(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 1))
        return cvx::refused(L);
    std::shared_ptr<PackageRecord> rec = find_record(L, 1);
    if (!rec || !rec->pkg)
        return CVX_REFUSE(L, "err img hdl from lua\n");
    lua_pushinteger(L, static_cast<lua_Integer>(rec->packer->imgSize(rec->pkg)));
    return 1;
}

int l_image_check(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 1))
        return cvx::refused(L);
    std::shared_ptr<PackageRecord> rec = find_record(L, 1);
    if (!rec || !rec->pkg)
        return CVX_REFUSE(L, "err img hdl from lua\n");
    // A check result of 0 is given to the script as true, and anything else as false.
    lua_pushboolean(L, rec->packer->check(rec->pkg) == 0);
    return 1;
}

int l_image_item_open(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 3))
        return cvx::refused(L);
    std::shared_ptr<PackageRecord> rec = find_record(L, 1);
    if (!rec || !rec->pkg)
        return CVX_REFUSE(L, "err img hdl from lua\n");
    const char* mainType = luaL_checkstring(L, 2);
    const char* subType = luaL_checkstring(L, 3);
    void* item = rec->packer->itemOpen(rec->pkg, mainType, subType);
    if (item) {
        // If the set cannot take the item, the item is closed again before rethrowing, so the
        // packer keeps no item that image_close would miss.
        try {
            std::lock_guard<std::mutex> lock(g_records_mutex);
            rec->items.insert(item);
        } catch (...) {
            rec->packer->itemClose(item);
            throw;
        }
    }
    if (!item) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushlightuserdata(L, item);
    return 1;
}

int l_image_item_close(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 2))
        return cvx::refused(L);
    std::shared_ptr<PackageRecord> rec = find_record(L, 1);
    if (!rec)
        return CVX_REFUSE(L, "err img hdl from lua\n");
    void* item = lua_touserdata(L, 2);
    // The item must have been opened through this very package record and not yet closed. A
    // foreign, closed or non-userdata handle stops here.
    if (!item_known(rec, item))
        return CVX_REFUSE(L, "err item hdl from lua\n");
    {
        std::lock_guard<std::mutex> lock(g_records_mutex);
        // The item is dropped from the set before itemClose, so a repeated close of the same
        // handle is refused rather than reaching the packer twice.
        rec->items.erase(item);
    }
    lua_pushinteger(L, rec->packer->itemClose(item));
    return 1;
}

int l_image_item_size(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 2))
        return cvx::refused(L);
    std::shared_ptr<PackageRecord> rec = find_record(L, 1);
    if (!rec)
        return CVX_REFUSE(L, "err img hdl from lua\n");
    void* item = lua_touserdata(L, 2);
    if (!item_known(rec, item))
        return CVX_REFUSE(L, "err item hdl from lua\n");
    lua_pushinteger(L, static_cast<lua_Integer>(rec->packer->itemSize(item)));
    return 1;
}

int l_image_item_type(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 2))
        return cvx::refused(L);
    std::shared_ptr<PackageRecord> rec = find_record(L, 1);
    if (!rec)
        return CVX_REFUSE(L, "err img hdl from lua\n");
    void* item = lua_touserdata(L, 2);
    if (!item_known(rec, item))
        return CVX_REFUSE(L, "err item hdl from lua\n");
    const char* type = rec->packer->itemType(item);
    if (type)
        lua_pushstring(L, type);
    else
        lua_pushnil(L);
    return 1;
}

int l_image_item_seek(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 4))
        return cvx::refused(L);
    std::shared_ptr<PackageRecord> rec = find_record(L, 1);
    if (!rec)
        return CVX_REFUSE(L, "err img hdl from lua\n");
    void* item = lua_touserdata(L, 2);
    if (!item_known(rec, item))
        return CVX_REFUSE(L, "err item hdl from lua\n");
    // The offset keeps its full 64 bits, while whence is cut to its low 32 bits.
    lua_Integer offset = luaL_checkinteger(L, 3);
    int32_t whence = cvx::check_int32(L, 4);
    lua_pushinteger(L, rec->packer->itemSeek(item, static_cast<int64_t>(offset), whence));
    return 1;
}

int l_image_item_read(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 4))
        return cvx::refused(L);
    std::shared_ptr<PackageRecord> rec = find_record(L, 1);
    if (!rec)
        return CVX_REFUSE(L, "err img hdl from lua\n");
    void* item = lua_touserdata(L, 2);
    if (!item_known(rec, item))
        return CVX_REFUSE(L, "err item hdl from lua\n");
    int32_t length = cvx::check_int32(L, 4);
    void* block = lua_touserdata(L, 3);
    // Only a missing buffer or a negative length is refused. The buffer's real size is not known
    // here, so the script must supply at least length bytes.
    if (!block || length < 0)
        return CVX_REFUSE(L, "buf(%p) len(%d) from lua not usable\n", block, length);
    int count = rec->packer->itemRead(item, block, length);
    // Two results. For example, a read of length 512 that returns 100 gives false, 100, and a full
    // read gives true, 512.
    lua_pushboolean(L, count == length);
    lua_pushinteger(L, count);
    return 2;
}

int l_image_get_next_item(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 2))
        return cvx::refused(L);
    std::shared_ptr<PackageRecord> rec = find_record(L, 1);
    if (!rec || !rec->pkg)
        return CVX_REFUSE(L, "err img hdl from lua\n");
    int32_t index = cvx::check_int32(L, 2);
    // The packer writes the three names into these zero-filled 256-byte buffers.
    char a[256] = {0}, b[256] = {0}, c[256] = {0};
    // A non-zero result for this index gives one nil instead of three strings.
    if (rec->packer->nextItem(rec->pkg, index, a, b, c) != 0) {
        lua_pushnil(L);
        return 1;
    }
    // The packer promises terminated names; a broken one must not make us
    // read past the buffers.
    a[255] = b[255] = c[255] = '\0';
    lua_pushstring(L, a);
    lua_pushstring(L, b);
    lua_pushstring(L, c);
    return 3;
}

// A count of 1 or more becomes an integer; 0 or a negative code becomes nil. For example, 7 gives
// 7 and -1 gives nil.
int push_count(lua_State* L, int count)
{
    if (count > 0)
        lua_pushinteger(L, count);
    else
        lua_pushnil(L);
    return 1;
}

int l_image_get_item_cnt(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 2))
        return cvx::refused(L);
    std::shared_ptr<PackageRecord> rec = find_record(L, 1);
    if (!rec || !rec->pkg)
        return CVX_REFUSE(L, "err img hdl from lua\n");
    const char* mainType = luaL_checkstring(L, 2);
    return push_count(L, rec->packer->itemCnt(rec->pkg, mainType));
}

int l_image_get_item_total_cnt(lua_State* L)
{
    if (!CVX_ENOUGH_ARGS(L, 1))
        return cvx::refused(L);
    std::shared_ptr<PackageRecord> rec = find_record(L, 1);
    if (!rec || !rec->pkg)
        return CVX_REFUSE(L, "err img hdl from lua\n");
    // The same packer call as image_get_item_cnt, but with a null main type.
    return push_count(L, rec->packer->itemCnt(rec->pkg, nullptr));
}

// Each entry is wrapped by cvx::guarded, so a C++ exception becomes an error line and a nil result
// instead of crossing into Lua.
const luaL_Reg imgdec_funcs[] = {
    CVX_FN(image_open),
    CVX_FN(image_close),
    CVX_FN(image_get_img_size),
    CVX_FN(image_check),
    CVX_FN(image_item_open),
    CVX_FN(image_item_close),
    CVX_FN(image_item_size),
    CVX_FN(image_item_type),
    CVX_FN(image_item_seek),
    CVX_FN(image_item_read),
    CVX_FN(image_get_next_item),
    CVX_FN(image_get_item_cnt),
    CVX_FN(image_get_item_total_cnt),
    {nullptr, nullptr},
};

// Loads the library and requests a new instance; null after an error line.
const ImagePacker* request_packer()
{
    // Each step below either passes or writes its own error line and returns null, so the caller
    // only has to test for null.
    void* lib = tsr_lib_load(kLibName);
    if (!lib) {
        CVX_ERR("Fail load lib %s\n", kLibName);
        return nullptr;
    }
    CVX_DBG("ok in load lib %s\n", kLibName);
    auto packerNew = reinterpret_cast<tsr_image_packer_new_fn>(tsr_lib_symbol(lib, "tsr_image_packer_new"));
    if (!packerNew) {
        CVX_ERR("connot find api[tsr_image_packer_new] in dll\n");
        return nullptr;
    }
    const ImagePacker* packer = packerNew(0);
    if (!packer) {
        CVX_ERR("Fail in request pack instance from dll(%s)\n", kLibName);
        return nullptr;
    }
    // Checked in order: magic, then version, then structure size. A library built against another
    // header layout is rejected before any of its function slots are used.
    if (memcmp(packer->magic, TSR_PACKER_MAGIC, sizeof packer->magic) != 0) {
        CVX_ERR("magic not match\n");
        return nullptr;
    }
    if (packer->version != TSR_PACKER_VERSION) {
        CVX_ERR("version(%x) not match(%x)\n", packer->version, TSR_PACKER_VERSION);
        return nullptr;
    }
    if (packer->structSize != sizeof(ImagePacker)) {
        // Written as ssize_t so that the %zd directive fits on every platform.
        CVX_ERR("Struct sz(%zd) loader != (%d) in dll\n", static_cast<ssize_t>(sizeof(ImagePacker)),
                static_cast<int>(packer->structSize));
        return nullptr;
    }
    return packer;
}

} // namespace

namespace cvx {

// Called by the module opening while the directory lock is held. When it fails, it pushes nothing,
// as the sub-table contract requires.
bool open_imgdec(lua_State* L)
{
    const ImagePacker* packer = request_packer();
    if (!packer)
        return false;
    // The table is pre-sized for the list. The pushed packer becomes the single upvalue shared by
    // all thirteen functions, and luaL_setfuncs pops it, leaving only the table on the stack.
    luaL_newlibtable(L, imgdec_funcs);
    lua_pushlightuserdata(L, const_cast<ImagePacker*>(packer));
    luaL_setfuncs(L, imgdec_funcs, 1);
    return true;
}

} // namespace cvx
