/*
 * Gives the tests Lua states that load libcorvext, temporary directories, and a process-wide
 * capture of debug lines. A namespace-scope installer routes every tsr debug line into a
 * mutex-guarded vector, and diag_take empties it both from C++ and from Lua through the registered
 * diag_take global. LuaState sets package.cpath and runs the Lua prelude; its open records in
 * g_bound that a USB table was bound. OpenedState builds a SearchDir linking the good fastboot
 * library and a packer, calls set_search_path before open, and throws with the captured lines when
 * the module does not open.
 */
#include "lua_harness.h"

#include <tsr/platform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

namespace cvxtest {

namespace {

std::mutex g_diag_mutex;
std::vector<std::string> g_diag;
// Set by the first successful open in any LuaState and never cleared, so it describes the whole
// process, not one state.
std::atomic<bool> g_bound{false};

void sink(const char* line, void*)
{
    std::lock_guard<std::mutex> lock(g_diag_mutex);
    g_diag.emplace_back(line);
}

// Installed before any test runs.
struct SinkInstaller {
    // Construction during static initialization puts the sink in place before gtest's main starts
    // any test.
    SinkInstaller() { tsr_debug_set_sink(sink, nullptr); }
} g_sink_installer;

std::string make_temp(const char* prefix)
{
    // mkdtemp rewrites the trailing six X characters in place, which is why the template ends in
    // "XXXXXX" and goes through data().
    std::string templ = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed");
    return templ;
}

int l_diag_take(lua_State* L)
{
    std::string all;
    // Every line gets its own trailing newline, so the Lua side can search one string with find;
    // an empty take gives "".
    for (const auto& l : diag_take())
        all += l + "\n";
    lua_pushstring(L, all.c_str());
    return 1;
}

const char kPrelude[] = R"(
-- Each argument must appear in the debug lines written since the last take.
function expect_diag(...)
  local d = diag_take()
  for _, s in ipairs({...}) do
    if not d:find(s, 1, true) then
      error(("debug line %q missing; lines were:\n%s"):format(s, d), 2)
    end
  end
  return d
end
-- Hex text of n bytes at a block.
function hexof(block, n)
  local s = cvx.util.tsr_mem_to_lstr(block, n)
  return (s:gsub(".", function(c) return ("%02X"):format(c:byte()) end))
end
-- A block holding the bytes given in hex.
function blockof(hex)
  local bytes = hex:gsub("%x%x", function(h) return string.char(tonumber(h, 16)) end)
  local b = cvx.util.tsr_mem_alloc(#bytes)
  cvx.util.tsr_lstr_to_mem(bytes, b)
  return b
end
)";

} // namespace

std::string fake_fastboot(const std::string& variant)
{
    // For example, variant "badguid" gives <CVX_TEST_LIBS>/fastboot_badguid/libtsrfastboot.so.
    return std::string(CVX_TEST_LIBS) + "/fastboot_" + variant + "/libtsrfastboot.so";
}

std::string fake_packer(const std::string& variant)
{
    return std::string(CVX_TEST_LIBS) + "/packer_" + variant + "/libTsrImagePack.so";
}

std::string real_packer()
{
    std::string p = std::string(TSR_RUN_DIR) + "/usb_flow/libTsrImagePack.so";
    return fs::exists(p) ? p : "";
}

std::string any_packer()
{
    std::string p = real_packer();
    return p.empty() ? fake_packer("good") : p;
}

SearchDir::SearchDir(const std::string& fastboot, const std::string& packer)
    : path_(make_temp("cvx_search_"))
{
    // An empty path leaves that library out of the directory, so a test can open the module with
    // one helper missing.
    if (!fastboot.empty())
        fs::create_symlink(fastboot, fs::path(path_) / "libtsrfastboot.so");
    if (!packer.empty())
        fs::create_symlink(packer, fs::path(path_) / "libTsrImagePack.so");
}

SearchDir::~SearchDir()
{
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    fs::remove_all(path_, ec);
}

TempDir::TempDir() : path_(make_temp("cvx_files_")) {}

TempDir::~TempDir()
{
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::vector<std::string> diag_take()
{
    std::lock_guard<std::mutex> lock(g_diag_mutex);
    std::vector<std::string> out;
    out.swap(g_diag);
    return out;
}

bool diag_has(const std::vector<std::string>& lines, const std::string& part)
{
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

LuaState::LuaState() : L_(luaL_newstate())
{
    luaL_openlibs(L_);
    lua_register(L_, "diag_take", l_diag_take);
    // The tests pass NULL wherever they need a null light-userdata handle.
    lua_pushlightuserdata(L_, nullptr);
    lua_setglobal(L_, "NULL");
    std::string setup = "package.cpath = '" + std::string(TSR_RUN_DIR) + "/usb_flow/?.so'\n" + kPrelude;
    if (luaL_dostring(L_, setup.c_str()) != LUA_OK)
        throw std::runtime_error(lua_tostring(L_, -1));
}

LuaState::~LuaState() { lua_close(L_); }

void LuaState::set_search_path(const std::string& dir)
{
    lua_newtable(L_);
    lua_pushstring(L_, dir.c_str());
    lua_setfield(L_, -2, "clibSearchPath");
    lua_setglobal(L_, "myGlgTable");
}

std::string LuaState::open()
{
    std::string err = run("cvx = require 'libcorvext'");
    // g_bound needs both the require and the cvx.usbDev check to pass; only the require's error is
    // returned.
    if (err.empty() && run("assert(type(cvx) == 'table' and type(cvx.usbDev) == 'table')").empty())
        g_bound = true;
    return err;
}

std::string LuaState::run(const std::string& code)
{
    int top = lua_gettop(L_);
    std::string err;
    // A failed load skips pcall and leaves its own message on the stack, so both failures go
    // through the same error path.
    if (luaL_loadstring(L_, code.c_str()) != LUA_OK || lua_pcall(L_, 0, 0, 0) != LUA_OK) {
        const char* msg = lua_tostring(L_, -1);
        // An error value that is not a string or number makes lua_tostring return null; it and an
        // empty message are replaced so that "" always means success.
        err = msg ? msg : "(error without text)";
        if (err.empty())
            err = "(empty error)";
    }
    // Dropping back to the saved top removes the error message and leaves the stack as it was for
    // the next run.
    lua_settop(L_, top);
    return err;
}

bool usb_bound_in_process() { return g_bound; }

OpenedState::OpenedState() : dir_(fake_fastboot("good"), any_packer())
{
    set_search_path(dir_.path());
    std::string err = open();
    if (!err.empty()) {
        for (const auto& l : diag_take())
            err += "\n  " + l;
        throw std::runtime_error("module opening failed: " + err);
    }
    // Discards the opening's own lines so a test's first take sees only what the test caused.
    diag_take();
}

} // namespace cvxtest
