// tsr_tool_interface.image: the loaded image package as the station sees it
// (IImageInterface, handle "hApiImg"; only the image load entry gets one).
#include "flow_log.h"
#include "script_api.h"
#include "tsr/station_contract.h"

#include <tsr/tool_interfaces.h>

namespace tsrflow {
namespace {

// Exposes the station's image interface to scripts as a table built by setup_image_api. Every
// function needs one argument and the kHandleImg interface of the current call, and returns
// push_fail otherwise. Text from the station goes through zeroed buffers of the contract's sizes
// whose last byte is forced to NUL before pushing.
constexpr int kImgPathSize = TSR_IMG_PATH_BUFFER_SIZE;
constexpr int kPartNameSize = TSR_IMG_PART_NAME_BUFFER_SIZE;

IImageInterface* check_img(lua_State* L, const char* op)
{
    if (!check_argc(L, op, 1))
        return nullptr;
    return check_handle_as<IImageInterface>(L, op, kHandleImg);
}

int l_tsr_img_get_path(lua_State* L)
{
    IImageInterface* img = check_img(L, "l_tsr_img_get_path");
    if (!img)
        return push_fail(L);
    char path[kImgPathSize] = {};
    int value = 0;
    bool verify = false;
    // Tool_Get_ImgPath fills three outputs, returned to the script in order: path string, integer
    // value, verify flag.
    img->Tool_Get_ImgPath(path, value, verify);
    path[kImgPathSize - 1] = '\0';
    lua_pushstring(L, path);
    lua_pushinteger(L, value);
    lua_pushboolean(L, verify);
    return 3;
}

int l_tsr_img_get_api_version(lua_State* L)
{
    IImageInterface* img = check_img(L, "l_tsr_img_get_api_version");
    if (!img)
        return push_fail(L);
    lua_pushinteger(L, img->Get_ImageVersion());
    return 1;
}

int l_tsr_img_need_partial_upgrade(lua_State* L)
{
    IImageInterface* img = check_img(L, "l_tsr_img_need_partial_upgrade");
    // Partial upgrade and part list are used only from image interface version 2; version 1 or
    // lower gets push_fail without calling them.
    if (!img || img->Get_ImageVersion() <= 1)
        return push_fail(L);
    bool need = false;
    img->Img_need_partial_upgrade(need);
    lua_pushboolean(L, need);
    return 1;
}

int l_tsr_img_get_part_list(lua_State* L)
{
    const char* const op = "l_tsr_img_get_part_list";
    IImageInterface* img = check_img(L, op);
    if (!img || img->Get_ImageVersion() <= 1)
        return push_fail(L);
    int n = 0;
    int rc = img->Img_Get_AllPartsNum(n);
    if (rc != 0) {
        FLW_ERR(op, "Fail in get part list num, ret %d\n", rc);
        return push_fail(L);
    }
    FLW_DBG("partNum %d\n", n);
    // Only a count in 1..255 presizes the array; any other count starts it empty, so a large count
    // reserves nothing up front and a zero or negative count yields an empty table.
    lua_createtable(L, n > 0 && n < 256 ? n : 0, 0);
    for (int i = 0; i < n; ++i) {
        char name[kPartNameSize] = {};
        rc = img->Img_Get_PartName(name, i);
        if (rc != 0) {
            FLW_ERR(op, "Fail in get part name at index %d, ret %d\n", i, rc);
            return push_fail(L);
        }
        name[kPartNameSize - 1] = '\0';
        lua_pushstring(L, name);
        // Names land at indices 1..n in the interface's order.
        lua_rawseti(L, -2, i + 1);
    }
    return 1;
}

const luaL_Reg kImageFuncs[] = {
    {"tsr_img_get_path", l_tsr_img_get_path},
    {"tsr_img_get_api_version", l_tsr_img_get_api_version},
    {"tsr_img_need_partial_upgrade", l_tsr_img_need_partial_upgrade},
    {"tsr_img_get_part_list", l_tsr_img_get_part_list},
    {nullptr, nullptr},
};

} // namespace

int setup_image_api(lua_State* L)
{
    luaL_newlib(L, kImageFuncs);
    // Builds a new table on each call and leaves it on the stack as the single result.
    return 1;
}

} // namespace tsrflow
