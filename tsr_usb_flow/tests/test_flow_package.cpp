// Image loads over real image packages: written by tsr-imgpack, read by the
// shipped packer libTsrImagePack.so, with flow containers from tsr-flowpack.
#include "engine_env.h"

#include <gtest/gtest.h>

#include <tsr/flow_container.h>

#include <algorithm>
#include <cstdlib>

using namespace flowtest;

namespace {

// Image-load script: it shows whether the image API's path equals the package path and whether
// verification was asked for, then returns 'cfg.ini', which the download script later sees as
// p.imgCfgPath.
const char* const kImageLoad = R"(
local p = ...
local img = tsr_tool_interface.image
local path, value, verify = img.tsr_img_get_path(p.hApiImg)
tsr_tool_interface.ui.tsr_ui_set_msg(p.hApiUi, string.format('load %s %s', tostring(path == p.pkgPath),
    tostring(verify)))
return true, 0, 'cfg.ini'
)";

// Download script that shows its own name and the config path, so a test can tell which flow
// actually burned, for example "img cfg.ini" against "ext cfg.ini".
std::string dnl(const std::string& name)
{
    return "local p = ...\n"
           "tsr_tool_interface.ui.tsr_ui_set_msg(p.hApiUi, '" + name + " ' .. p.imgCfgPath)\n"
           "return true, 0\n";
}

// The version string matters when a package flow is weighed against an external flow beside the
// engine.
Bytes flow(const std::string& name, const std::string& version)
{
    return flowpack({{"usb_flow_image_load.lua", kImageLoad}, {"usb_flow_dnl.lua", dnl(name)}}, version);
}

// Writes a package holding the items (main:sub -> content) with tsr-imgpack.
std::string make_package(const TempDir& dir, const std::map<std::string, Bytes>& items,
                         const std::string& name = "image.img")
{
    // Each item is written to its own file named item0, item1 and so on, in the map's key order;
    // later calls in the same directory overwrite these files.
    std::string cmd = std::string(TSR_TOOL_BIN_DIR) + "/tsr-imgpack create -o " + (dir / name);
    int i = 0;
    for (const auto& it : items) {
        const std::string file = dir / ("item" + std::to_string(i++));
        write_file(file, it.second);
        cmd += " --item " + it.first + "=" + file;
    }
    cmd += " >/dev/null";
    // Packer output is discarded, so a failure is reported through the thrown command line.
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("tsr-imgpack failed: " + cmd);
    return dir / name;
}

const std::string kRealPacker = std::string(TSR_RUN_DIR) + "/usb_flow/libTsrImagePack.so";

} // namespace

TEST(FlowPackage, LoadsTheFlowItemOfAVerifiedPackage)
{
    LogCapture log;
    EngineEnv env(Keys::Full, kRealPacker);
    ASSERT_EQ(env.init(), 0) << log.dump();
    const std::string pkg = make_package(env.dir, {{"tsr:usb_flow", flow("img", "1.0.0")},
                                                   {"PARTITION:boot", Bytes(5000, 0x5a)}});
    // The second argument asks for verification; "load true true" then means the path matched and
    // the verify flag came through.
    ASSERT_EQ(env.load(pkg, true), 0) << log.dump();
    EXPECT_TRUE(log.contains("MSG[FLW]check img ok"));
    EXPECT_TRUE(env.ui.has("UI_set_msg(load true true)"));
    DeviceDouble dev;
    EXPECT_EQ(env.plugin(dev), 0);
    EXPECT_TRUE(env.ui.has("UI_set_msg(img cfg.ini)")) << log.dump();
}

TEST(FlowPackage, PackageFailures)
{
    LogCapture log;
    EngineEnv env(Keys::Full, kRealPacker);
    ASSERT_EQ(env.init(), 0);
    // No flow item.
    EXPECT_EQ(env.load(make_package(env.dir, {{"PARTITION:boot", Bytes(100, 1)}}, "noflow.img")), -89);
    // Not a package at all.
    write_text(env.dir / "junk.img", "junk");
    // A file that is not a package fails with -74, before any flow is looked for.
    EXPECT_EQ(env.load(env.dir / "junk.img"), -74);
    // A damaged partition fails the check only when verification is asked for.
    const std::string pkg = make_package(env.dir, {{"tsr:usb_flow", flow("img", "1.0.0")},
                                                   {"PARTITION:boot", Bytes(4096, 0x11)}}, "bad.img");
    // The first 64-byte run of 0x11 lies in the boot partition's content; flipping one bit there
    // leaves the flow item intact.
    Bytes raw = read_file(pkg);
    const Bytes run(64, 0x11);
    auto at = std::search(raw.begin(), raw.end(), run.begin(), run.end());
    ASSERT_NE(at, raw.end());
    *at ^= 1;
    write_file(pkg, raw);
    EXPECT_EQ(env.load(pkg, true), -81);
    EXPECT_TRUE(log.contains("Fail in check img"));
    // Without verification the same damaged package loads.
    EXPECT_EQ(env.load(pkg, false), 0) << log.dump();
    // A flow item above 2 MiB.
    Bytes big = flow("img", "1.0.0");
    // Zero padding 16 bytes past the item limit makes the flow item too large, and the load fails
    // with -94.
    big.resize(TSR_FLOW_MAX_ITEM_SIZE + 16);
    EXPECT_EQ(env.load(make_package(env.dir, {{"tsr:usb_flow", big}}, "big.img")), -94);
}

TEST(FlowPackage, ExternalFlowsBesideTheEngine)
{
    LogCapture log;
    EngineEnv env(Keys::Full, kRealPacker);
    ASSERT_EQ(env.init(), 0);
    // The external flow is 2.10.0 and the packaged one 2.9.9; the external one is expected to win,
    // since 10 is above 9 part by part, which a plain string compare would get wrong.
    const std::string pkg = make_package(env.dir, {{"tsr:usb_flow", flow("img", "2.9.9")}});
    write_file(env.flowDir() + "/usb_flow.tsr", flow("ext", "2.10.0"));
    // A key-kind flow with an empty version is expected to be added as loader "keys" on plug 1.
    write_file(env.flowDir() + "/key_flow.tsr",
               flowpack({{"keys.lua", "return true, 0"}}, "", TSR_FLOW_KIND_KEY));
    ASSERT_EQ(env.load(pkg), 0) << log.dump();
    EXPECT_TRUE(log.contains("Use ext main flow as it's ver higher"));
    EXPECT_TRUE(log.contains("plug[1] add loader[keys]"));
    DeviceDouble dev;
    EXPECT_EQ(env.plugin(dev), 0);
    EXPECT_TRUE(env.ui.has("UI_set_msg(ext cfg.ini)")) << log.dump();
}

TEST(FlowPackage, BindsTheRealKeysProvider)
{
    LogCapture log;
    // RunTree keys make init load the real provider library instead of a double.
    EngineEnv env(Keys::RunTree, kRealPacker);
    EXPECT_EQ(env.init(), 0) << log.dump();
    EXPECT_TRUE(log.contains("MSG[FLW]ok load lib[libcofferkit.so]"));
    // Key_GetVersion answers through the engine's binding.
    const std::string pkg = make_package(
        env.dir, {{"tsr:usb_flow",
                   flowpack({{"usb_flow_image_load.lua",
                              "local p = ... tsr_tool_interface.ui.tsr_ui_set_msg(p.hApiUi, "
                              "tostring((tsr_tool_interface.key.tsr_key_dll_get_version()))) return true, 0, ''"}})}});
    EXPECT_EQ(env.load(pkg), 0) << log.dump();
    // The version comes from the real provider through the engine's key binding.
    EXPECT_TRUE(env.ui.has("UI_set_msg(V1.0.0.3)")) << log.dump();
}
