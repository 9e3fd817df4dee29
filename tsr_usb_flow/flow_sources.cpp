/*
 * Collects the engine's flow containers. The image's flow item is read into the first half of a
 * buffer twice its size, and an optional external key file goes into the second half. An optional
 * external main file is read into a buffer of its own. Finding the external files needs the
 * engine's run-time directory, which is also made the library search directory under the shared
 * lock. Each read is bounded, and a file that fills its whole space is refused as too large.
 */
#include "flow_sources.h"

#include "flow_errors.h"
#include "flow_log.h"

#include <tsr/flow_container.h>
#include <tsr/platform.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>

namespace tsrflow {
namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Reads at most max bytes of the file at path into buf. Returns the count,
// or -1 on a read error (with the stream's error indicator in *err).
long read_up_to(FILE* f, uint8_t* buf, size_t max, int* err)
{
    // With max 0, fread is skipped and the count is 0, which the callers refuse as a failed read.
    // For example, an empty flow item gives L = 0, so any key file then fails with kErrSrcKeyRead.
    size_t got = max ? fread(buf, 1, max, f) : 0;
    *err = ferror(f);
    return *err ? -1 : static_cast<long>(got);
}

} // namespace

int engine_directory(std::string* out)
{
    char path[PATH_MAX];
    // Any address inside this library names its module.
    if (tsr_module_path(reinterpret_cast<const void*>(&engine_directory), path, sizeof path) < 0) {
        // The failure is reported under both operation names, once for the path lookup and once
        // for the run-time path.
        FLW_ERR("__get_module_runtime_path", "Fail get module path\n");
        FLW_ERR("_get_module_runtime_path", "Fail in get runtime path\n");
        return kErrRuntimePath;
    }
    std::string dir(path);
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos) {
        FLW_ERR("_get_module_runtime_path", "Fail find path delimeter\n");
        return kErrPathDelim;
    }
    // Keeps the slash: "/opt/t/libtsr_usb_flow.so" becomes "/opt/t/".
    dir.resize(slash + 1);
    *out = dir;
    return kOk;
}

int get_module_runtime_path(std::string* out)
{
    std::string dir;
    const int rc = engine_directory(&dir);
    if (rc != kOk)
        return rc;
    // "/opt/t/" gives "/opt/t/./usb_flow".
    dir += "./usb_flow";
    FLW_MSG("dll modulePath %s\n", dir.c_str());
    // The extension module sets the same directory and loads from it under
    // this lock; a change in between would make it load another directory's helpers.
    tsr_lib_directory_lock();
    tsr_lib_set_directory(dir.c_str());
    tsr_lib_directory_unlock();
    *out = dir;
    return kOk;
}

int usb_flow_img_load(ImagePacker* packer, const char* path, bool verify, FlowSources* out)
{
    const char* const op = "usb_flow_img_load";
    *out = FlowSources();
    // A missing packer or open function is reported the same way as a failed open.
    if (!packer || !packer->open) {
        FLW_ERR(op, "Fail in open img[%s]\n", path);
        return kErrSrcOpen;
    }
    void* pkg = packer->open(path);
    if (!pkg) {
        FLW_ERR(op, "Fail in open img[%s]\n", path);
        return kErrSrcOpen;
    }
    FLW_MSG("open img ok\n");
    void* item = nullptr;
    // Closes the item and the package on every way out.
    struct Closer {
        ImagePacker* p;
        void* pkg;
        void** item;
        ~Closer()
        {
            if (*item)
                p->itemClose(*item);
            p->close(pkg);
        }
    } closer{packer, pkg, &item};

    FlowSources src;
    if (verify) {
        if (packer->check(pkg) != 0) {
            FLW_ERR(op, "Fail in check img\n");
            return kErrSrcCheck;
        }
        FLW_MSG("check img ok\n");
    }
    item = packer->itemOpen(pkg, "tsr", "usb_flow");
    if (!item) {
        FLW_ERR(op, "Fail in open flow item\n");
        return kErrSrcItem;
    }
    const uint64_t itemSize = packer->itemSize(item);
    // The bound comes before narrowing the size to uint32_t and to the int count that itemRead
    // takes.
    if (itemSize > TSR_FLOW_MAX_ITEM_SIZE) {
        FLW_ERR(op, "item sz 0x%llx too large\n", static_cast<unsigned long long>(itemSize));
        return kErrSrcItemSize;
    }
    const uint32_t L = static_cast<uint32_t>(itemSize);
    // The second L bytes hold the key container, so a key file is read straight behind the main
    // one.
    src.main.resize(size_t(2) * L);
    if (packer->itemRead(item, src.main.data(), static_cast<int>(L)) != static_cast<int>(L)) {
        FLW_ERR(op, "Fail in read item\n");
        return kErrSrcItemRead;
    }
    src.mainLen = L;

    std::string dir;
    const int rc = get_module_runtime_path(&dir);
    if (rc != 0) {
        FLW_ERR(op, "Fail in get usb_flow_dir, ret %d\n", rc);
        return kErrSrcDir;
    }
    dir += '/';

    // An external file that cannot be opened is simply absent and is not an error.
    if (File f{fopen((dir + TSR_FLOW_EXT_KEY_FILE).c_str(), "rb")}) {
        FLW_MSG("Exist extern key flow\n");
        int err = 0;
        const long got = read_up_to(f.get(), src.main.data() + L, L, &err);
        if (got <= 0) {
            FLW_ERR(op, "Error while read ext key flow, err=%d\n", err);
            return kErrSrcKeyRead;
        }
        // A read that fills all L bytes is refused, so the key container is always shorter than
        // the main one.
        if (static_cast<uint32_t>(got) == L) {
            FLW_ERR(op, "too large ext key flow file\n");
            return kErrSrcKeyLarge;
        }
        src.keyLen = static_cast<uint32_t>(got);
    }
    if (File f{fopen((dir + TSR_FLOW_EXT_MAIN_FILE).c_str(), "rb")}) {
        FLW_MSG("Exist extern Main flow\n");
        // The external main container may reach just under twice the image item's size.
        src.ext.resize(size_t(2) * L);
        int err = 0;
        const long got = read_up_to(f.get(), src.ext.data(), src.ext.size(), &err);
        if (got <= 0) {
            FLW_ERR(op, "Error while read ext main flow[%s], err=%d\n", TSR_FLOW_EXT_MAIN_FILE, err);
            return kErrSrcMainRead;
        }
        if (static_cast<size_t>(got) == src.ext.size()) {
            FLW_ERR(op, "too large ext main flow file\n");
            return kErrSrcMainLarge;
        }
        src.extLen = static_cast<uint32_t>(got);
    }
    *out = std::move(src);
    return kOk;
}

} // namespace tsrflow
