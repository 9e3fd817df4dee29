// tsr-burn: the console front end of the station core. Loads the flow engine
// from a run tree, loads image packages one round after the other, watches
// the USB bus (real and simulated devices) and burns every "dnl" device that
// appears, each on its own thread. Everything but the arguments and the
// printing is the station's core (station/core).
#include "station_seam.h"
#include "stationcore.h"
#include "stationstate.h"
#include "stationtext.h"

#include "tsr/dev_manage.h"
#include "tsr/log.h"
#include "tsr/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMap>
#include <QThread>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<int> g_sigint{0};
std::atomic<bool> g_busChanged{true};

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
            "  --debug-log FILE  write the libraries' diagnostic lines to FILE (the log service's\n"
            "                    Log directory goes beside it; without it, beside this program)\n"
            "  --quiet           print only the summary\n");
}

// Boxes are printed; questions are answered no; nothing is opened or started.
class ConsoleSeam : public StationSeam
{
public:
    void critical(const QString& title, const QString& text) override { print(title, text); }
    void warning(const QString& title, const QString& text) override { print(title, text); }
    void information(const QString& title, const QString& text) override { print(title, text); }
    bool question(const QString& title, const QString& text) override
    {
        print(title, text + " (no)");
        return false;
    }
    bool openUrl(const QUrl&) override { return false; }
    bool startDetached(const QString&, const QStringList&, const QString&) override { return false; }

private:
    static void print(const QString& title, const QString& text)
    {
        fprintf(stderr, "tsr-burn: %s: %s\n", title.toLocal8Bit().constData(), text.toLocal8Bit().constData());
    }
};

void print(const QString& who, const QString& text)
{
    printf("%-8s %s\n", who.toLocal8Bit().constData(), text.toLocal8Bit().constData());
    fflush(stdout);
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
    int qargc = 1;
    QCoreApplication app(qargc, argv);
    const QString cwd = QDir::currentPath();
    for (auto& image : images)
        image = QDir(cwd).absoluteFilePath(QString::fromLocal8Bit(image.c_str())).toLocal8Bit().constData();
    if (runDir.empty())
        runDir = QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../run")).toLocal8Bit().constData();
    if (!debugLog.empty()) {
        debugLog = QDir(cwd).absoluteFilePath(QString::fromLocal8Bit(debugLog.c_str())).toLocal8Bit().constData();
        if (tsr_debug_set_file(debugLog.c_str()) != 0) {
            fprintf(stderr, "tsr-burn: cannot open %s\n", debugLog.c_str());
            return 1;
        }
        const QByteArray cfg = "dir=" + QFileInfo(QString::fromLocal8Bit(debugLog.c_str())).absolutePath().toLocal8Bit();
        TsrOpenLogini(cfg.constData());
    } else {
        TsrOpenLogini("");
    }
    // The engine opens "./usb_flow/..." relative to the current directory, as the station does.
    if (chdir(runDir.c_str()) != 0) {
        fprintf(stderr, "tsr-burn: cannot enter run tree %s\n", runDir.c_str());
        return 1;
    }
    tsr_lib_set_directory(runDir.c_str());
    if (!simDir.empty() && TsrDevSetSimulator(QDir(cwd).absoluteFilePath(QString::fromLocal8Bit(simDir.c_str())).toLocal8Bit().constData()) != 0) {
        fprintf(stderr, "tsr-burn: cannot use the simulator in %s\n", simDir.c_str());
        return 1;
    }
    tsr_crash_handler_install(nullptr);

    ConsoleSeam seam;
    StationCore core(&seam);
    core.routeErrorBoxes();
    CWindowInterfaces* window = core.window();
    CUSBDeviceDataCenter* center = core.center();
    // The controls a station operator would set: reset after the burn, and
    // erase the flash when asked.
    window->setControlEnabled(StationControl::EraseFlash, true);
    window->setControlChecked(StationControl::EraseFlash, erase);
    window->setControlEnabled(StationControl::Reset, true);
    window->setControlChecked(StationControl::Reset, true);

    QMap<QString, int> shownDecile; // progress is printed in steps of 10 %
    if (!quiet) {
        QObject::connect(center, &CUSBDeviceDataCenter::BurnPos, [&](QString id, int pos) {
            auto it = shownDecile.find(id);
            if (it != shownDecile.end() && it.value() == pos / 10)
                return;
            shownDecile[id] = pos / 10;
            printf("%-8s %3d%%\n", id.toLocal8Bit().constData(), pos);
            fflush(stdout);
        });
        QObject::connect(center, &CUSBDeviceDataCenter::BurnWidgetMsg, [](QString id, QString msg) { print(id, msg); });
        QObject::connect(center, &CUSBDeviceDataCenter::BurnDevProgMsg,
                         [](QString id, QString msg) { print(id, "> " + msg); });
        QObject::connect(center, &CUSBDeviceDataCenter::DeviceStatusChanged, [](QString id, int from, int to) {
            print(id, QStringLiteral("[%1 -> %2]").arg(StationText::statusName(from), StationText::statusName(to)));
        });
        QObject::connect(center, &CUSBDeviceDataCenter::DeviceFlowReturned,
                         [](QString id, int r) { print(id, QStringLiteral("flow returned %1").arg(r)); });
        QObject::connect(center, qOverload<QString, QString, QString, int>(&CUSBDeviceDataCenter::CenterSetUIKeyInfo),
                         [](QString id, QString name, QString value, int) { print(id, "key " + name + "=" + value); });
        QObject::connect(window, &CWindowInterfaces::GlobalLogRow, [](QString text) { print("Global", text); });
    }
    // The key table lives in the window's mirror; the console keeps it too.
    QObject::connect(center, qOverload<QString, qlonglong>(&CUSBDeviceDataCenter::CenterSetUIKeyCount),
                     [window](QString name, qlonglong n) { window->Key_Set_AvailNum(name.toLatin1().constData(), n); });

    if (core.bindEngine(QStringLiteral("tsr_usb_flow.dll")) != FlowEngine::Bound) {
        fprintf(stderr, "tsr-burn: cannot use the flow engine\n");
        return 1;
    }

    signal(SIGINT, on_sigint);
    signal(SIGTERM, on_sigint);
    // Scan when the bus changes (and once a second in case a notice was
    // lost), as the station does on its device-change messages.
    const int notifyId = TsrDevRegisterNotify([](int, const char*, void*) { g_busChanged.store(true); }, nullptr);
    QElapsedTimer sinceScan, clock;
    clock.start();
    bool timedOut = false, loadFailed = false;
    bool stopped = false;
    for (size_t round = 0; round < images.size() && !timedOut && !loadFailed; ++round) {
        const QString image = QString::fromLocal8Bit(images[round].c_str());
        const ImageSession::Outcome outcome = core.image()->loadBlocking(image, verify);
        if (outcome != ImageSession::Loaded) {
            if (outcome == ImageSession::LoadFailed)
                fprintf(stderr, "tsr-burn: Tsr_Image_load failed: %d\n", core.image()->lastEngineResult());
            else if (outcome == ImageSession::SecondGeneration)
                fprintf(stderr, "tsr-burn: %s belongs to the second-generation tool\n", images[round].c_str());
            loadFailed = true;
            break;
        }
        if (!quiet)
            print("Global", QStringLiteral("Partition Number: %1 %2")
                                .arg(core.image()->partitionNames().size())
                                .arg(core.image()->partitionNames().join(';') + ';'));
        // A device counts for this round once it has finished a run started in it.
        QMap<QString, int> runsBefore;
        for (CDeviceData* d : center->devices())
            runsBefore[d->id()] = d->runs();
        printf("round %zu: %s loaded\n", round + 1, images[round].c_str());
        fflush(stdout);
        if (!stopped)
            core.startBurn();
        for (;;) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            const qint64 elapsed = clock.elapsed();
            if (!stopped && (g_sigint.load() > 0 || (stopAfterMs >= 0 && elapsed >= stopAfterMs))) {
                core.stopBurn();
                stopped = true;
            }
            if (g_busChanged.exchange(false) || !sinceScan.isValid() || sinceScan.elapsed() > 1000) {
                sinceScan.start();
                core.ScanDevices();
            }
            core.startConnected();

            int finished = 0, busy = 0;
            for (CDeviceData* d : center->devices()) {
                // Busy while a flow runs on its thread (also when the device
                // left the bus meanwhile) or while it waits for its second stage.
                if (d->busy() || d->status() == DEV_STATUS_UBOOTRUN)
                    ++busy;
                else if (d->runs() > runsBefore.value(d->id()))
                    ++finished;
            }
            if (busy == 0 && (finished >= expected || stopped))
                break;
            if (elapsed > static_cast<qint64>(timeoutS) * 1000 || g_sigint.load() > 1) {
                timedOut = true;
                break;
            }
            QThread::msleep(20);
        }
    }
    if (notifyId > 0)
        TsrDevUnregisterNotify(notifyId);
    QCoreApplication::processEvents();

    int ok = 0, failed = 0;
    printf("\n%-8s %-10s %-10s %-12s %8s %5s\n", "device", "outcome", "status", "result", "time(s)", "runs");
    for (CDeviceData* d : center->devices()) {
        if (d->runs() == 0 && d->status() != DEV_STATUS_RUN)
            continue;
        const char* outcome = d->outcome() == DEV_STATUS_SUCCESS  ? "success"
                              : d->outcome() == DEV_STATUS_FAILED ? "failed"
                                                                  : "stopped";
        printf("%-8s %-10s %-10s 0x%08X   %8d %5d\n", d->id().toLocal8Bit().constData(), outcome,
               StationText::statusName(d->status()).toLatin1().constData(), static_cast<unsigned>(d->lastResult()),
               d->elapsedSeconds(), d->runs());
        if (d->outcome() == DEV_STATUS_SUCCESS)
            ++ok;
        else
            ++failed;
    }
    printf("summary: %d succeeded, %d failed%s\n", ok, failed,
           timedOut ? " (timed out)" : loadFailed ? " (image load failed)" : "");
    fflush(stdout);
    // Never tear the engine down under a flow that still runs on a device thread.
    if (timedOut || !core.shutdown(30000)) {
        fflush(stdout);
        _exit(3);
    }
    TsrCloseLog();
    return !loadFailed && failed == 0 && ok >= expected ? 0 : 1;
}
