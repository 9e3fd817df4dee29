// tsr-burn: a console host of the burn core. Loads the flow engine from a run
// tree, loads one image package, watches the USB bus (real and simulated
// devices) and burns every "dnl" device that appears, each on its own thread.
#include "burn_core.h"

#include "tsr/image_check.h"
#include "tsr/platform.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef TSR_USB_VENDOR_ID
#define TSR_USB_VENDOR_ID 0x1209
#endif

namespace {

std::atomic<int> g_sigint{0};

void on_sigint(int) { g_sigint.fetch_add(1); }

void usage()
{
    fprintf(stderr,
            "usage: tsr-burn --image PKG.img [--image PKG2.img ...] [options]\n"
            "  Each --image is one round: the package is loaded, then --devices devices are burned.\n"
            "  --run-dir DIR     run tree holding the engine and its libraries (default: ../run beside this program)\n"
            "  --devices N       finish once N devices have a final result (default: 1)\n"
            "  --timeout S       give up after S seconds (default: 600)\n"
            "  --verify          check the package before the flow reads it\n"
            "  --erase           ask the flow to erase the flash first\n"
            "  --stop-after MS   request a stop of every running flow after MS milliseconds\n"
            "  --sim DIR         also burn the devices of the simulator started with tsr-devsim --dir DIR\n"
            "  --debug-log FILE  write the libraries' diagnostic lines to FILE\n"
            "  --quiet           print only the summary\n");
}

std::vector<std::string> split_lines(const char* text)
{
    std::vector<std::string> out;
    std::string cur;
    for (const char* p = text; *p; ++p) {
        if (*p == '\n' || *p == '\r') {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(*p);
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> images;
    std::string runDir, debugLog, simDir;
    int expected = 1, timeoutS = 600, stopAfterMs = -1;
    bool verify = false, quiet = false, erase = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "tsr-burn: %s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--image") images.push_back(next());
        else if (a == "--run-dir") runDir = next();
        else if (a == "--devices") expected = atoi(next());
        else if (a == "--timeout") timeoutS = atoi(next());
        else if (a == "--stop-after") stopAfterMs = atoi(next());
        else if (a == "--debug-log") debugLog = next();
        else if (a == "--sim") simDir = next();
        else if (a == "--verify") verify = true;
        else if (a == "--erase") erase = true;
        else if (a == "--quiet") quiet = true;
        else if (a == "-h" || a == "--help") { usage(); return 0; }
        else { fprintf(stderr, "tsr-burn: unknown argument %s\n", a.c_str()); usage(); return 2; }
    }
    if (images.empty() || expected < 1 || timeoutS < 1) {
        usage();
        return 2;
    }
    char buf[4096];
    for (auto& image : images)
        if (image[0] != '/' && getcwd(buf, sizeof buf))
            image = std::string(buf) + "/" + image;
    if (runDir.empty()) {
        if (tsr_exe_dir(buf, sizeof buf) < 0) {
            fprintf(stderr, "tsr-burn: cannot find my own directory\n");
            return 1;
        }
        runDir = std::string(buf) + "../run";
    }
    if (!debugLog.empty() && tsr_debug_set_file(debugLog.c_str()) != 0) {
        fprintf(stderr, "tsr-burn: cannot open %s\n", debugLog.c_str());
        return 1;
    }
    // The engine opens "./usb_flow/..." relative to the current directory, as the station does.
    if (chdir(runDir.c_str()) != 0) {
        fprintf(stderr, "tsr-burn: cannot enter run tree %s\n", runDir.c_str());
        return 1;
    }
    tsr_lib_set_directory(runDir.c_str());
    if (!simDir.empty() && TsrDevSetSimulator(simDir.c_str()) != 0) {
        fprintf(stderr, "tsr-burn: cannot use the simulator in %s\n", simDir.c_str());
        return 1;
    }
    tsr_crash_handler_install(nullptr);

    void* engine = tsr_lib_load("tsr_usb_flow.dll");
    if (!engine) {
        fprintf(stderr, "tsr-burn: cannot load the flow engine: %s\n", tsr_lib_error());
        return 1;
    }
    auto init = (Tsr_flow_init_fn)tsr_lib_symbol(engine, "Tsr_flow_init");
    auto load = (Tsr_Image_load_fn)tsr_lib_symbol(engine, "Tsr_Image_load");
    auto plugin = (Tsr_Device_plugin_fn)tsr_lib_symbol(engine, "Tsr_Device_plugin");
    auto exitFn = (Tsr_flow_exit_fn)tsr_lib_symbol(engine, "Tsr_flow_exit");
    if (!init || !load || !plugin || !exitFn) {
        fprintf(stderr, "tsr-burn: the flow engine lacks an export\n");
        return 1;
    }

    std::mutex outMutex;
    std::map<std::string, int> shownDecile; // progress is printed in steps of 10 %
    auto sink = [&](const tsr::BurnEvent& ev) {
        if (quiet && ev.kind != tsr::BurnEvent::Result)
            return;
        std::lock_guard<std::mutex> lk(outMutex);
        const char* who = ev.id.empty() ? "Global" : ev.id.c_str();
        switch (ev.kind) {
        case tsr::BurnEvent::Progress: {
            auto it = shownDecile.find(ev.id);
            if (it != shownDecile.end() && it->second == ev.value / 10)
                return;
            shownDecile[ev.id] = ev.value / 10;
            printf("%-8s %3d%%\n", who, ev.value);
            break;
        }
        case tsr::BurnEvent::Message: printf("%-8s %s\n", who, ev.text.c_str()); break;
        case tsr::BurnEvent::DeviceMessage: printf("%-8s > %s\n", who, ev.text.c_str()); break;
        case tsr::BurnEvent::Status: printf("%-8s [%s]\n", who, ev.text.c_str()); break;
        case tsr::BurnEvent::Log: break;
        case tsr::BurnEvent::KeyInfo: printf("%-8s key %s\n", who, ev.text.c_str()); break;
        case tsr::BurnEvent::Result:
            if (!quiet)
                printf("%-8s flow returned %d\n", who, ev.value);
            break;
        }
        fflush(stdout);
    };
    tsr::BurnCore core(sink, plugin);
    tsr::BurnSettings settings;
    settings.eraseCode = erase ? 1 : 0;
    core.setSettings(settings);

    int r = init(&core.window());
    if (r != 0) {
        fprintf(stderr, "tsr-burn: Tsr_flow_init failed: %d\n", r);
        return 1;
    }
    // Loads one package the way the station does: version, optional check,
    // key list, engine load, partition list.
    auto loadImage = [&](const std::string& image) -> bool {
        int version = 0;
        if (GetImageVersion(image.c_str(), &version) != 0 || version != 2) {
            fprintf(stderr, "tsr-burn: Get Image version failed! (%s)\n", image.c_str());
            return false;
        }
        if (verify && CheckImage(image.c_str()) != 0) {
            fprintf(stderr, "tsr-burn: Check Image failed! (%s)\n", image.c_str());
            return false;
        }
        std::vector<char> keys(65537, 0);
        std::vector<std::string> keyNames;
        if (GetImageKeys(image.c_str(), "conf", "keys", keys.data()) == 0)
            keyNames = split_lines(keys.data());
        core.setImage(image, verify, keyNames);
        int lr = load(&core.window(), &core.window(), &core.window());
        if (lr != 0) {
            fprintf(stderr, "tsr-burn: Tsr_Image_load failed: %d\n", lr);
            return false;
        }
        char parts[1024] = {0};
        int partCount = 0;
        if (GetImagePartitions(image.c_str(), &partCount, parts) == 0 && !quiet)
            printf("Global   Partition Number: %d %s\n", partCount, parts);
        return true;
    };

    signal(SIGINT, on_sigint);
    signal(SIGTERM, on_sigint);
    char filter[64];
    snprintf(filter, sizeof filter, "USB\\VID_%04X&PID_C004", (unsigned)TSR_USB_VENDOR_ID);
    const TsrGuid dnlGuid = {0xF72FE0D4, 0xCBCB, 0x407D, {0x88, 0x14, 0x9E, 0xD6, 0x73, 0xD0, 0xDD, 0x6B}};
    std::vector<UsbDeviceInfo> recs(TSR_SCAN_MAX);
    std::vector<UsbDeviceInfo*> recPtrs;
    for (auto& rec : recs)
        recPtrs.push_back(&rec);

    // Scan when the bus changes (and once a second in case a notice was lost),
    // as the station does on its device-change messages.
    struct Notices {
        std::mutex m;
        std::condition_variable cv;
        bool pending = true;
    } notices;
    int notifyId = TsrDevRegisterNotify(
        [](int, const char*, void* ctx) {
            auto* n = static_cast<Notices*>(ctx);
            {
                std::lock_guard<std::mutex> lk(n->m);
                n->pending = true;
            }
            n->cv.notify_one();
        },
        &notices);
    auto lastScan = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    const auto begin = std::chrono::steady_clock::now();
    bool timedOut = false, loadFailed = false;
    for (size_t round = 0; round < images.size() && !timedOut && !loadFailed; ++round) {
    if (!loadImage(images[round])) {
        loadFailed = true;
        break;
    }
    // A device counts for this round once it has finished a run started in it.
    std::map<std::string, int> runsBefore;
    for (auto* d : core.devices())
        runsBefore[d->id()] = d->burns();
    printf("round %zu: %s loaded\n", round + 1, images[round].c_str());
    fflush(stdout);
    for (;;) {
        if (g_sigint.load() > 0)
            core.requestStop(true);
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
        if (stopAfterMs >= 0 && elapsed >= stopAfterMs)
            core.requestStop(true);
        bool scan;
        {
            std::unique_lock<std::mutex> lk(notices.m);
            notices.cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return notices.pending; });
            scan = notices.pending || std::chrono::steady_clock::now() - lastScan > std::chrono::seconds(1);
            notices.pending = false;
        }
        if (scan) {
            lastScan = std::chrono::steady_clock::now();
            for (auto& rec : recs)
                memset(&rec, 0, sizeof rec);
            int count = 0;
            uint64_t epoch = core.beginScan();
            ScanUSBDevice(filter, dnlGuid, recPtrs.data(), &count);
            if (count < 0 || count > TSR_SCAN_MAX)
                count = 0;
            core.updateDevices(recPtrs.data(), count, 0, epoch);
        }
        if (!core.stopRequested())
            core.startConnected();

        int finished = 0, busy = 0;
        for (auto* d : core.devices()) {
            // Busy while a flow runs on its thread (also when the device left
            // the bus meanwhile) or while it waits for its second stage.
            if (d->active() || d->status() == tsr::DEV_STATUS_UBOOTRUN)
                ++busy;
            else if (d->burns() > runsBefore[d->id()])
                ++finished;
        }
        if (busy == 0 && (finished >= expected || core.stopRequested()))
            break;
        if (elapsed > (long long)timeoutS * 1000 || g_sigint.load() > 1) {
            timedOut = true;
            break;
        }
    }
    }
    if (notifyId > 0)
        TsrDevUnregisterNotify(notifyId);

    int ok = 0, failed = 0;
    printf("\n%-8s %-10s %-10s %-12s %8s %5s\n", "device", "outcome", "status", "result", "time(s)", "runs");
    for (auto* d : core.devices()) {
        if (d->burns() == 0 && d->status() != tsr::DEV_STATUS_RUN)
            continue;
        const char* outcome = d->outcome() == tsr::DEV_STATUS_SUCCESS ? "success"
                              : d->outcome() == tsr::DEV_STATUS_FAILED ? "failed"
                                                                       : "stopped";
        printf("%-8s %-10s %-10s 0x%08X   %8.2f %5d\n", d->id().c_str(), outcome, tsr::dev_status_name(d->status()),
               (unsigned)d->lastResult(), d->elapsedMs() / 1000.0, d->burns());
        if (d->outcome() == tsr::DEV_STATUS_SUCCESS)
            ++ok;
        else
            ++failed;
    }
    printf("summary: %d succeeded, %d failed%s\n", ok, failed,
           timedOut ? " (timed out)" : loadFailed ? " (image load failed)" : "");
    fflush(stdout);
    // Never tear the engine down under a flow that still runs on a device thread.
    if (timedOut || !core.waitIdle(30000)) {
        fflush(stdout);
        _exit(3);
    }
    exitFn();
    return !loadFailed && failed == 0 && ok >= expected ? 0 : 1;
}
