// Opening the module: the global table, the search directory, the sub-tables
// and the refusal of helper libraries that cannot be loaded or checked.
#include "lua_harness.h"

#include <tsr/platform.h>

#include <gtest/gtest.h>

using cvxtest::LuaState;
using cvxtest::SearchDir;

namespace {

TEST(Opening, TablesAndSearchDirectory)
{
    SearchDir dir(cvxtest::fake_fastboot("good"), cvxtest::any_packer());
    LuaState s;
    s.set_search_path(dir.path());
    ASSERT_EQ("", s.open());
    // diag_take consumes the lines collected so far, so later takes see only newer lines.
    auto lines = cvxtest::diag_take();
    EXPECT_TRUE(cvxtest::diag_has(lines, "MSG[CVX]_libInstallPath=" + dir.path()));
    char set[4096];
    // A positive return is required before the buffer is compared with the directory that was set.
    ASSERT_GT(tsr_lib_get_directory(set, sizeof set), 0);
    EXPECT_EQ(dir.path(), set);

    // names asserts that every value is a function and sorts the keys, so each comparison does not
    // depend on the order pairs visits them. The count at the end checks that cvx has exactly the
    // three sub-tables.
    EXPECT_EQ("", s.run(R"(
      local function names(t)
        local n = {}
        for k, v in pairs(t) do assert(type(v) == "function", k); n[#n + 1] = k end
        table.sort(n)
        return table.concat(n, " ")
      end
      assert(names(cvx.util) == table.concat({
        "tsr_buf_addsum", "tsr_file_close", "tsr_file_open", "tsr_file_read", "tsr_file_seek",
        "tsr_file_tell", "tsr_file_write", "tsr_log", "tsr_lstr_to_mem", "tsr_mem_alloc",
        "tsr_mem_cmp", "tsr_mem_crc32", "tsr_mem_free", "tsr_mem_seek", "tsr_mem_set",
        "tsr_mem_sha256", "tsr_mem_to_lstr", "tsr_mutex_release",
        "tsr_mutex_request", "tsr_os_errno", "tsr_os_msleep", "tsr_os_strerr"}, " "), names(cvx.util))
      assert(names(cvx.imgDec) == table.concat({
        "image_check", "image_close", "image_get_img_size", "image_get_item_cnt",
        "image_get_item_total_cnt", "image_get_next_item", "image_item_close", "image_item_open",
        "image_item_read", "image_item_seek", "image_item_size", "image_item_type", "image_open"}, " "),
        names(cvx.imgDec))
      assert(names(cvx.usbDev) == "apiversion tsr_usb_bulk_in tsr_usb_bulk_out tsr_usb_close " ..
        "tsr_usb_control tsr_usb_init tsr_usb_open", names(cvx.usbDev))
      local n = 0
      for k in pairs(cvx) do n = n + 1 end
      assert(n == 3)
    )"));
}

TEST(Opening, WithoutTheGlobalTableGivesNoModule)
{
    LuaState s;
    // Without the global myGlgTable, require still succeeds but gets no table, only true, and an
    // error line is logged.
    EXPECT_EQ("", s.run(R"(
      local m = require "libcorvext"
      assert(m == true, type(m))    -- no module table
      expect_diag("ERR[CVX]f(corvext)L", "Fail in get table at name myGlgTable")
    )"));
    LuaState t;
    // With the table present but clibSearchPath absent or a number, require raises an error that
    // names the field.
    EXPECT_EQ("", t.run(R"(
      myGlgTable = {}
      local ok, err = pcall(require, "libcorvext")
      assert(not ok and err:find("clibSearchPath", 1, true), err)
      myGlgTable = {clibSearchPath = 5}
      ok, err = pcall(require, "libcorvext")
      assert(not ok and err:find("clibSearchPath", 1, true), err)
    )"));
}

// An empty fastboot or packer path leaves that library out of the search directory. The "missing"
// cases rely on this.
struct HelperCase {
    const char* what;
    std::string fastboot, packer;
    std::string line;
    std::string absent; // a line that must not appear ("" for none)
};

// The packer is set up at every opening, so these cases run in any process.
TEST(Opening, UnusablePackerFailsTheOpening)
{
    const std::string good = cvxtest::fake_fastboot("good");
    // The "no export" case puts a USB library where the packer belongs, so the packer's entry
    // symbol is absent. The size case expects 144 on 64-bit pointers and 76 otherwise, for example
    // "Struct sz(144) loader != (76) in dll".
    const HelperCase cases[] = {
        {"missing", good, "", "Fail load lib libTsrImagePack.so", ""},
        {"no export", good, cvxtest::fake_fastboot("good"), "connot find api[tsr_image_packer_new] in dll", ""},
        {"null instance", good, cvxtest::fake_packer("nullinstance"),
         "Fail in request pack instance from dll(libTsrImagePack.so)", ""},
        {"magic", good, cvxtest::fake_packer("badmagic"), "magic not match", ""},
        {"version", good, cvxtest::fake_packer("badversion"), "version(2) not match(1)", ""},
        {"size", good, cvxtest::fake_packer("badsize"),
         "Struct sz(" + std::to_string(sizeof(void*) == 8 ? 144 : 76) + ") loader != (76) in dll", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SearchDir dir(c.fastboot, c.packer);
        LuaState s;
        s.set_search_path(dir.path());
        // Draining first keeps lines from earlier cases out of this case's checks.
        cvxtest::diag_take();
        std::string err = s.open();
        // The opening's error must name the sub-table whose helper library failed.
        EXPECT_NE(std::string::npos, err.find("imgDec")) << err;
        auto lines = cvxtest::diag_take();
        EXPECT_TRUE(cvxtest::diag_has(lines, "ERR[CVX]f(l_image_packer)L")) << c.what;
        EXPECT_TRUE(cvxtest::diag_has(lines, c.line)) << c.line;
    }
}

TEST(Opening, UnusableUsbLibraryFailsTheOpeningAndBindsNothing)
{
    // Each case must reach the USB checks, which a table already bound in this process would skip
    // (see BoundOncePerProcess).
    CVX_REQUIRE_UNBOUND();
    const std::string packer = cvxtest::any_packer();
    const HelperCase cases[] = {
        {"missing", "", packer, "fail load library libtsrfastboot.so, err(2)", ""},
        {"no export", cvxtest::fake_packer("good"), packer,
         "connot find api[tsr_Fbusb_apis_get_entry] in dll", ""},
        {"null table", cvxtest::fake_fastboot("nullentry"), packer, "Fail in get apis from dll", ""},
        // The layout value is checked before the identifier is compared.
        {"align", cvxtest::fake_fastboot("align32"), packer, "compiler align not math dll[32 != 64]",
         "GUID not match"},
        {"guid", cvxtest::fake_fastboot("badguid"), packer, "GUID not match", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SearchDir dir(c.fastboot, c.packer);
        LuaState s;
        s.set_search_path(dir.path());
        cvxtest::diag_take();
        std::string err = s.open();
        EXPECT_NE(std::string::npos, err.find("usbDev")) << err;
        auto lines = cvxtest::diag_take();
        EXPECT_TRUE(cvxtest::diag_has(lines, "ERR[CVX]f(l_tsr_fastboot)L"));
        EXPECT_TRUE(cvxtest::diag_has(lines, c.line)) << c.line;
        // For the align case this proves the identifier comparison never ran after the layout
        // check failed.
        if (!c.absent.empty()) {
            EXPECT_FALSE(cvxtest::diag_has(lines, c.absent)) << c.absent;
        }
        // Whenever a file is present, loading it succeeds and the failure comes from a later
        // check, so the load line must appear.
        if (!c.fastboot.empty()) {
            EXPECT_TRUE(cvxtest::diag_has(lines, "DBG[CVX]ok in load lib libtsrfastboot.so"));
        }
    }
    // None of the failures bound a table: a good library is still taken.
    SearchDir good(cvxtest::fake_fastboot("good"), packer);
    LuaState s;
    s.set_search_path(good.path());
    EXPECT_EQ("", s.open());
    EXPECT_EQ("", s.run("assert(cvx.usbDev.apiversion() == 7)"));
}

} // namespace

namespace {

// The way the engine sets it up: the search directory is the run tree's
// usb_flow/, where the shipped packer and USB library lie beside the module.
TEST(Opening, ShippedHelperLibrariesPassTheChecks)
{
    CVX_REQUIRE_UNBOUND();
    const std::string usbFlow = std::string(TSR_RUN_DIR) + "/usb_flow";
    LuaState s;
    s.set_search_path(usbFlow);
    ASSERT_EQ("", s.open());
    // A device name that does not exist gives nil and a logged open failure, which proves the
    // shipped library's functions are actually called.
    EXPECT_EQ("", s.run(R"lua(
      assert(math.type(cvx.usbDev.apiversion()) == "integer")
      assert(cvx.usbDev.tsr_usb_open("no-such-device") == nil)
      expect_diag("Fail in open usb dev : no-such-device --")
    )lua"));
}

} // namespace
