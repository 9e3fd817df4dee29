// The "usbDev" functions against the USB stand-in library, and the binding
// of its entry table once per process.
#include "lua_harness.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <thread>

using cvxtest::LuaState;
using cvxtest::OpenedState;
using cvxtest::SearchDir;

namespace {

// Mirror of the stand-in's record of what it was given.
struct FbTestState {
    int entryCalls;
    int initCalls;
    int32_t p1, p2;
    int openCalls;
    void* lastExtra;
    int closeCalls;
    int ctrlArgs[6];
    int lastArg4;
    uint32_t bulkOutSum;
};

// The stand-in as the module loaded it (the link in the search directory
// names the same file).
FbTestState* stand_in_state(const std::string& searchDir)
{
    // RTLD_NOLOAD gives a handle only if the library is already loaded, so this never loads a
    // second copy and returns null if the module has not loaded it. The dlclose drops just this
    // extra reference, so the module's copy stays loaded for the call.
    void* h = dlopen((searchDir + "/libtsrfastboot.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h)
        return nullptr;
    auto fn = reinterpret_cast<FbTestState* (*)()>(dlsym(h, "fbtest_state"));
    dlclose(h);
    return fn ? fn() : nullptr;
}

// Returns the address of a full or light userdata global, or null for other types, and pops it to
// keep the stack balanced.
void* global_ptr(lua_State* L, const char* name)
{
    lua_getglobal(L, name);
    void* p = lua_touserdata(L, -1);
    lua_pop(L, 1);
    return p;
}

TEST(UsbDev, TransfersThroughTheEntryTable)
{
    CVX_REQUIRE_UNBOUND(); // the stand-in's record must be this opening's
    OpenedState s;
    FbTestState* fb = stand_in_state(s.search_dir());
    ASSERT_NE(nullptr, fb);

    ASSERT_EQ("", s.run(R"(
      usb = cvx.usbDev
      assert(usb.apiversion() == 7)
      assert(usb.tsr_usb_init({p1 = 3, p2 = -4}) == true)
      expect_diag("DBG[CVX]p1 is 3, p2 is -4")
      assert(usb.tsr_usb_init({p1 = -1, p2 = 0}) == false)
      dev = usb.tsr_usb_open("usb:1-1")
      assert(type(dev) == "userdata")
      expect_diag("DBG[CVX]To open dev: usb:1-1")
    )"));
    // The entry table was fetched once. Both init calls reached the library, and the second one,
    // with p1 = -1, set p1 and returned false.
    EXPECT_EQ(1, fb->entryCalls);
    EXPECT_EQ(2, fb->initCalls);
    EXPECT_EQ(-1, fb->p1);
    EXPECT_EQ(nullptr, fb->lastExtra); // only the path given: null extra

    ASSERT_EQ("", s.run(R"(
      extra = cvx.util.tsr_mem_alloc(4)
      dev2 = usb.tsr_usb_open("usb:1-2", extra)
      assert(usb.tsr_usb_close(dev2) == true)
    )"));
    // The block's address must arrive unchanged as the open's extra argument.
    EXPECT_EQ(global_ptr(s.L(), "extra"), fb->lastExtra);
    EXPECT_EQ("", s.run("cvx.util.tsr_mem_free(extra)"));
    EXPECT_EQ("", s.run(R"(
      assert(usb.tsr_usb_open("nodev") == nil)
      expect_diag("To open dev: nodev", "Fail in open usb dev : nodev --")
    )"));

    ASSERT_EQ("", s.run(R"(
      local u = cvx.util
      local b = u.tsr_mem_alloc(64)
      -- host to device: arguments pass through in order
      local ok, n = usb.tsr_usb_control(dev, 0x40, 0x10, 0x1234, 5, b, 8, 1000)
      assert(ok == true and n == 8)
      -- device to host fills the block
      ok, n = usb.tsr_usb_control(dev, 0xC0, 1, 0, 0x30, b, 4, 100)
      assert(ok == true and n == 4 and hexof(b, 4) == "30313233")
      -- no data stage: no block needed
      ok, n = usb.tsr_usb_control(dev, 0x40, 2, 0, 0, nil, 0, 100)
      assert(ok == true and n == 0)
      -- a failure gives the library's code, not the bytes it moved
      ok, n = usb.tsr_usb_control(dev, 0x40, 0xFF, 0, 0, b, 8, 100)
      assert(ok == false and n == -9, n)
      expect_diag("ERR[CVX]f(l_tsr_fastboot)L", "Fail in ctrl cmd, ret=-9")

      u.tsr_mem_set(b, 10, 0x0102, 0, 2)
      ok, n = usb.tsr_usb_bulk_out(dev, b, 10, 0)
      assert(ok == true and n == 10)
      ok, n = usb.tsr_usb_bulk_out(dev, b, 10, 99)
      assert(ok == false and n == -7, n)
      expect_diag("Fail in bulk out, ret=-7")

      ok, n = usb.tsr_usb_bulk_in(dev, b, 64, 3)
      assert(ok == true and n == 3 and hexof(b, 3) == "A0A1A2")
      assert(usb.tsr_usb_close(dev) == true)
      u.tsr_mem_free(b)
    )"));
    // tsr_mem_set with unit 2 writes 0x0102 as bytes 02 01, so ten bytes sum to 5 × 3 = 15. The
    // failed bulk-out call added nothing.
    EXPECT_EQ(15u, fb->bulkOutSum); // five times 01 02
    EXPECT_EQ(3, fb->lastArg4);
    // The two closes are dev2 and dev.
    EXPECT_EQ(2, fb->closeCalls);

    // Absent or non-numeric fields of the init table are script errors.
    for (const char* call : {"usb.tsr_usb_init({p1 = 1})", "usb.tsr_usb_init({p1 = 1, p2 = 'x'})",
                             "usb.tsr_usb_init(5)"}) {
        std::string err = s.run(call);
        EXPECT_NE("", err) << call;
    }
    // The malformed calls are rejected before reaching the library, so the init count stays at 2.
    EXPECT_EQ(2, fb->initCalls);
}

TEST(UsbDev, BoundOncePerProcess)
{
    CVX_REQUIRE_UNBOUND();
    OpenedState first;
    FbTestState* fb = stand_in_state(first.search_dir());
    ASSERT_NE(nullptr, fb);
    EXPECT_EQ(1, fb->entryCalls);

    // A later opening finds the table bound: the library is neither loaded
    // again nor asked again, even from a directory that does not have it.
    SearchDir packerOnly("", cvxtest::any_packer());
    // The directory has only a packer. The opening still succeeds because the table bound by the
    // first opening is reused.
    LuaState second;
    second.set_search_path(packerOnly.path());
    ASSERT_EQ("", second.open());
    auto lines = cvxtest::diag_take();
    EXPECT_FALSE(cvxtest::diag_has(lines, "ok in load lib libtsrfastboot.so"));
    // A count still at 1, together with the missing load line, shows the entry table was neither
    // loaded nor requested again.
    EXPECT_EQ(1, fb->entryCalls);
    EXPECT_EQ("", second.run("assert(cvx.usbDev.apiversion() == 7)"));
}

TEST(UsbDev, ConcurrentFirstOpeningsBindOnce)
{
    CVX_REQUIRE_UNBOUND();
    SearchDir dir(cvxtest::fake_fastboot("good"), cvxtest::any_packer());
    constexpr int kStates = 4;
    LuaState states[kStates];
    std::string errs[kStates];
    std::atomic<int> ready{0};
    std::thread threads[kStates];
    // Each thread spins until all four have started, so the four first openings race to bind the
    // table at about the same time.
    for (int i = 0; i < kStates; ++i) {
        states[i].set_search_path(dir.path());
        threads[i] = std::thread([&, i] {
            ready++;
            while (ready.load() < kStates) {
            }
            errs[i] = states[i].open();
        });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kStates; ++i) {
        EXPECT_EQ("", errs[i]);
        EXPECT_EQ("", states[i].run("assert(cvx.usbDev.apiversion() == 7)"));
    }
    FbTestState* fb = stand_in_state(dir.path());
    ASSERT_NE(nullptr, fb);
    EXPECT_EQ(1, fb->entryCalls);
}

} // namespace
