// The OS-independent part of the platform layer over the null backend: when
// the OS refuses everything, every call fails in its documented way (no
// crash, no half-made state), and what needs no OS still works.
#include "tsr/platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Lines {
    std::vector<std::string> got;
    static void sink(const char* line, void* ctx) { static_cast<Lines*>(ctx)->got.emplace_back(line); }
};

} // namespace

TEST(NullBackend, LibrariesFailWithAReasonAndTheBackendsCode)
{
    for (const char* name : {"Helper.dll", "libhelper.so", "./dir/helper.dll"}) {
        tsr_set_last_error(0);
        EXPECT_EQ(tsr_lib_load(name), nullptr) << name;
        EXPECT_NE(std::string(tsr_lib_error()), "") << name;
        EXPECT_EQ(tsr_last_error(), 2u) << name;
    }
    EXPECT_EQ(tsr_lib_free(nullptr), -1);
    // Name mapping needs no OS.
    char out[64];
    ASSERT_GE(tsr_lib_map_name("dir/Helper.dll", out, sizeof out), 0);
    EXPECT_STREQ(out, "dir/libHelper.so");
}

TEST(NullBackend, PathsProcessesAndCrashHookAreRefused)
{
    char buf[256];
    EXPECT_EQ(tsr_exe_path(buf, sizeof buf), -1);
    EXPECT_EQ(tsr_exe_dir(buf, sizeof buf), -1);
    EXPECT_EQ(tsr_module_path(buf, buf, sizeof buf), -1);
    tsr_process_info list[4];
    EXPECT_EQ(tsr_process_list(list, 4), -1);
    EXPECT_EQ(tsr_process_find("init"), -1);
    EXPECT_EQ(tsr_process_terminate(1), -1);
    EXPECT_EQ(tsr_crash_handler_install("."), -1);
    EXPECT_EQ(tsr_crash_handler_thread_init(), -1);
    // The tick is the backend's clock (0) plus the bias.
    tsr_tick_set_bias(0xfffffff0u);
    EXPECT_EQ(tsr_tick_count(), 0xfffffff0u);
    tsr_tick_set_bias(0);
}

TEST(NullBackend, DebugChannelKeepsItsSinkWhenNoFileOpens)
{
    Lines lines;
    tsr_debug_set_sink(Lines::sink, &lines);
    EXPECT_EQ(tsr_debug_set_file("/tmp/never.log"), -1);
    tsr_debug_output("one\n");
    tsr_error_box("error", "two");
    tsr_debug_set_sink(nullptr, nullptr);
    // Without a sink and without a file the line goes to the backend's
    // standard error, which drops it.
    tsr_debug_output("dropped\n");
    EXPECT_EQ(lines.got, (std::vector<std::string>{"one", "BOX[error] two"}));
}
