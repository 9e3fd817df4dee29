// Lua states that load libcorvext from the run tree the way a flow does, and
// the search directories of helper libraries that the tests point them at.
#pragma once

#include <lua.hpp>

#include <string>
#include <utility>
#include <vector>

namespace cvxtest {

// Path of a helper-library stand-in: fastboot variants good, align32,
// badguid, nullentry; packer variants good, badmagic, badversion, badsize,
// nullinstance.
std::string fake_fastboot(const std::string& variant);
std::string fake_packer(const std::string& variant);
// The real packer in the run tree ("" when it is not built).
std::string real_packer();
// The real packer when there is one, else the stand-in.
std::string any_packer();

// A temporary directory of links named libtsrfastboot.so / libTsrImagePack.so.
class SearchDir {
public:
    SearchDir(const std::string& fastboot, const std::string& packer);
    ~SearchDir();
    SearchDir(const SearchDir&) = delete;
    SearchDir& operator=(const SearchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A temporary directory for files a test writes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Every debug line of the process since the last take.
std::vector<std::string> diag_take();
bool diag_has(const std::vector<std::string>& lines, const std::string& part);

// A Lua state with the standard libraries, package.cpath set to
// <run>/usb_flow/?.so, the helpers diag_take(), expect_diag(...), hexof and
// blockof, and NULL, a null light userdata.
class LuaState {
public:
    LuaState();
    ~LuaState();
    LuaState(const LuaState&) = delete;
    LuaState& operator=(const LuaState&) = delete;

    lua_State* L() const { return L_; }
    // Sets myGlgTable = {clibSearchPath = dir}.
    void set_search_path(const std::string& dir);
    // cvx = require "libcorvext"; "" on success, else the error text.
    std::string open();
    // Runs a chunk; "" on success, else the error text.
    std::string run(const std::string& code);

private:
    lua_State* L_;
};

// True once a module opening with a good USB table succeeded in this process
// (the table then stays bound: opening tests that need an unbound process
// skip themselves when the whole program runs in one process).
bool usb_bound_in_process();

// A state opened on a search directory with the good USB stand-in and a
// packer, ready for the functions' tests.
class OpenedState : public LuaState {
public:
    OpenedState();
    const std::string& search_dir() const { return dir_.path(); }

private:
    SearchDir dir_;
};

} // namespace cvxtest

// Skips a test that must start with no USB table bound.
#define CVX_REQUIRE_UNBOUND()                                                          \
    do {                                                                               \
        if (cvxtest::usb_bound_in_process())                                           \
            GTEST_SKIP() << "needs a process of its own (ctest runs each test alone)"; \
    } while (0)
