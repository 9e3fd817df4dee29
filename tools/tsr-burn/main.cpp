// tsr-burn: the console front end of the station core. Lives in the run tree
// beside the station (same engine, CofferkitCfg.ini, license/, catalogue and
// records), loads image packages one round after the other, watches the USB
// bus (real and simulated devices) and burns every "dnl" and "pinewick"
// device that appears, each on its own thread. Everything but the arguments
// and the printing is the station's core (station/core).
#include "error_catalogue.h"
#include "language_texts.h"
#include "station_seam.h"
#include "stationcore.h"
#include "stationstate.h"
#include "stationtext.h"

#include "tsr/dev_manage.h"
#include "tsr/log.h"
#include "tsr/platform.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMap>
#include <QSet>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef TSR_BURN_VERSION
#define TSR_BURN_VERSION "0"
#endif

namespace {

std::atomic<int> g_sigint{0};
std::atomic<bool> g_busChanged{true};

void on_sigint(int) { g_sigint.fetch_add(1); }

// The host's own lines. The process's standard output is taken over by
// collectLibraryOutput: libraries print there too (version lines), and those
// belong in the debug log.
FILE* g_out = stdout;

// The debug channel: every line to the debug log file; while an image loads,
// its error lines are also kept so a failed load can say why on the console.
int g_debugFd = -1;
std::mutex g_loadMutex;
bool g_collectLoad = false;
QStringList g_loadErrors;

void debugSink(const char* line, void*)
{
    const size_t n = strlen(line);
    if (g_debugFd >= 0) {
        std::string l(line, n);
        l.push_back('\n');
        (void)!write(g_debugFd, l.data(), l.size());
    }
    std::lock_guard<std::mutex> lk(g_loadMutex);
    if (g_collectLoad && (strstr(line, "ERR") || strstr(line, "use up") || strstr(line, "[LUA]")))
        g_loadErrors.append(QString::fromLocal8Bit(line, static_cast<int>(n)).trimmed());
}

// The core's qDebug lines are diagnostics like the libraries' ones.
void qtToDebugLog(QtMsgType, const QMessageLogContext&, const QString& msg)
{
    tsr_debug_output(msg.toLocal8Bit().constData());
}

void collectLoad(bool on)
{
    std::lock_guard<std::mutex> lk(g_loadMutex);
    g_collectLoad = on;
    if (on)
        g_loadErrors.clear();
}

// Standard output becomes a pipe whose lines go to the debug channel; the
// host keeps the real one for itself.
bool collectLibraryOutput()
{
    fflush(stdout);
    const int own = dup(STDOUT_FILENO);
    int p[2];
    if (own < 0 || pipe(p) != 0)
        return false;
    FILE* out = fdopen(own, "w");
    if (!out || dup2(p[1], STDOUT_FILENO) < 0)
        return false;
    close(p[1]);
    fcntl(p[0], F_SETFD, FD_CLOEXEC);
    g_out = out;
    std::thread([fd = p[0]] {
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return;
            pending.append(buf, static_cast<size_t>(n));
            size_t eol;
            while ((eol = pending.find('\n')) != std::string::npos) {
                tsr_debug_output(pending.substr(0, eol).c_str());
                pending.erase(0, eol + 1);
            }
        }
    }).detach();
    return true;
}

void usage(FILE* to)
{
    fprintf(to,
            "usage: tsr-burn --image PKG.img [--image PKG2.img ...] [options]\n"
            "  Each --image is one round: the package is loaded, then devices are burned until\n"
            "  the round is done (see --exit-when-done). Without --exit-when-done or --devices,\n"
            "  the last round burns every device plugged until Ctrl-C.\n"
            "  --exit-when-done[=N]  end the round once N devices finished (default: every device\n"
            "                    present when burning started); exit code 0 when all succeeded\n"
            "  --devices N       the same as --exit-when-done=N\n"
            "  --report FILE     also append the burn records of this run to FILE\n"
            "  --sim DIR         also burn the devices of the simulator started with tsr-devsim --dir DIR\n"
            "  --run-dir DIR     run tree holding the engine (default: this program's directory when\n"
            "                    it holds the engine, else ../run beside it)\n"
            "  --timeout S       give up after S seconds (default: none)\n"
            "  --verify          check the package before the flow reads it\n"
            "  --erase           ask the flow to erase the flash first\n"
            "  --stop-after MS   request a stop of every running flow after MS milliseconds\n"
            "  --debug-log FILE  the libraries' diagnostic lines (default: Log/tsr-burn-debug.txt\n"
            "                    beside this program); the log service's Log directory goes beside it\n"
            "  --verbose         also show the flows' log lines (tsr_ui_dmsg, tsr_dev_dmsg)\n"
            "  --quiet           print only the load lines, warnings and the summary\n"
            "  --version         print the version and end\n"
            "  --help            this text\n"
            "Ctrl-C stops every running flow and ends once they returned; a second Ctrl-C\n"
            "only says what is still running (a flow ended in the middle could leave a key\n"
            "in a device that was never reported).\n");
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
    fprintf(g_out, "%-8s %s\n", who.toLocal8Bit().constData(), text.toLocal8Bit().constData());
    fflush(g_out);
}

void warn(const QString& text)
{
    fflush(g_out);
    fprintf(stderr, "tsr-burn: %s\n", text.toLocal8Bit().constData());
}

QString hexCode(uint32_t code)
{
    return QStringLiteral("0x") + QString::number(code, 16).toUpper().rightJustified(8, QLatin1Char('0'));
}

// The catalogue's words for a code ("stage/step/module/code"), "" for 0 or
// when the catalogue has none.
QString catalogueText(const QString& catalogue, uint32_t code, StationSeam& seam)
{
    QString text;
    if (code == 0 || ErrorCatalogue::errorCodeText(catalogue, code, text, seam) != ErrorCatalogue::Ok)
        return QString();
    return text;
}

QString codeText(const QString& catalogue, uint32_t code, StationSeam& seam)
{
    const QString text = catalogueText(catalogue, code, seam);
    return text.isEmpty() ? hexCode(code) : hexCode(code) + ' ' + text;
}

// A failure in the flow's key step while a key is used up reads as what it
// is rather than as a code.
QString noKeyLeft(const QString& catalogueWords, const QStringList& usedUp)
{
    const QStringList parts = catalogueWords.split(QLatin1Char('/'));
    if (usedUp.isEmpty() || parts.size() < 2 || !parts[1].contains(QLatin1String("key"), Qt::CaseInsensitive))
        return QString();
    QStringList out;
    for (const QString& name : usedUp)
        out.append(QStringLiteral("no key left for %1").arg(name));
    return out.join(QStringLiteral("; "));
}

bool parseCount(const std::string& s, int* out)
{
    char* end = nullptr;
    const long v = strtol(s.c_str(), &end, 10);
    if (s.empty() || *end || v < 1 || v > 100000)
        return false;
    *out = static_cast<int>(v);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> images;
    std::string runDir, debugLog, simDir, report;
    // -1: burn until Ctrl-C; 0: every device present when burning started.
    int expected = -1, timeoutS = 0, stopAfterMs = -1;
    bool verify = false, quiet = false, erase = false, verbose = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "tsr-burn: %s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        auto count = [&](const std::string& v) {
            int n = 0;
            if (!parseCount(v, &n)) {
                fprintf(stderr, "tsr-burn: %s needs a count of 1 or more, not '%s'\n", a.c_str(), v.c_str());
                exit(2);
            }
            return n;
        };
        if (a == "--image") images.push_back(next());
        else if (a == "--run-dir") runDir = next();
        else if (a == "--devices") expected = count(next());
        else if (a == "--exit-when-done") expected = 0;
        else if (a.rfind("--exit-when-done=", 0) == 0) expected = count(a.substr(strlen("--exit-when-done=")));
        else if (a == "--report") report = next();
        else if (a == "--timeout") timeoutS = count(next());
        else if (a == "--stop-after") stopAfterMs = atoi(next().c_str());
        else if (a == "--debug-log") debugLog = next();
        else if (a == "--sim") simDir = next();
        else if (a == "--verify") verify = true;
        else if (a == "--erase") erase = true;
        else if (a == "--quiet") quiet = true;
        else if (a == "--verbose") verbose = true;
        else if (a == "--version") { printf("tsr-burn %s\n", TSR_BURN_VERSION); return 0; }
        else if (a == "-h" || a == "--help") { usage(stdout); return 0; }
        else { fprintf(stderr, "tsr-burn: unknown argument %s\n", a.c_str()); usage(stderr); return 2; }
    }
    if (images.empty()) {
        usage(stderr);
        return 2;
    }
    if (!report.empty()) {
        // A report that cannot be written would only show in the debug log.
        QDir().mkpath(QFileInfo(QString::fromLocal8Bit(report.c_str())).absolutePath());
        const int fd = open(report.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            fprintf(stderr, "tsr-burn: cannot write the report %s: %s\n", report.c_str(), strerror(errno));
            return 1;
        }
        close(fd);
    }
    int qargc = 1;
    QCoreApplication app(qargc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(TSR_BURN_VERSION));
    const QString cwd = QDir::currentPath();
    auto absolute = [&cwd](const std::string& p) {
        return QDir(cwd).absoluteFilePath(QString::fromLocal8Bit(p.c_str()));
    };
    const QString programDir = QCoreApplication::applicationDirPath();
    QString run;
    if (!runDir.empty())
        run = absolute(runDir);
    else if (QFileInfo::exists(programDir + QStringLiteral("/libtsr_usb_flow.so")))
        run = programDir;
    else
        run = QDir(programDir).absoluteFilePath(QStringLiteral("../run"));
    run = QDir::cleanPath(run);

    QString debugPath =
        debugLog.empty() ? programDir + QStringLiteral("/Log/tsr-burn-debug.txt") : absolute(debugLog);
    auto openDebug = [&debugPath] {
        QDir().mkpath(QFileInfo(debugPath).absolutePath());
        return open(debugPath.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    };
    g_debugFd = openDebug();
    if (g_debugFd < 0 && debugLog.empty()) {
        // An installed run tree may not be writable for the user.
        debugPath = QDir::tempPath() + QStringLiteral("/tsr-burn-debug-%1.txt").arg(getuid());
        g_debugFd = openDebug();
    }
    if (g_debugFd < 0 && !debugLog.empty()) {
        fprintf(stderr, "tsr-burn: cannot open %s\n", debugLog.c_str());
        return 1;
    }
    tsr_debug_set_sink(debugSink, nullptr);
    qInstallMessageHandler(qtToDebugLog);
    collectLibraryOutput();
    if (!debugLog.empty()) {
        const QByteArray cfg = "dir=" + QFileInfo(debugPath).absolutePath().toLocal8Bit();
        TsrOpenLogini(cfg.constData());
    } else {
        TsrOpenLogini("");
    }
    // The engine opens "./usb_flow/..." relative to the current directory, as the station does.
    if (chdir(run.toLocal8Bit().constData()) != 0) {
        warn(QStringLiteral("cannot enter run tree %1").arg(run));
        return 1;
    }
    tsr_lib_set_directory(run.toLocal8Bit().constData());
    if (!simDir.empty() && TsrDevSetSimulator(absolute(simDir).toLocal8Bit().constData()) != 0) {
        warn(QStringLiteral("cannot use the simulator in %1").arg(absolute(simDir)));
        return 1;
    }
    tsr_crash_handler_install(nullptr);

    ConsoleSeam seam;
    StationCore core(&seam);
    core.routeErrorBoxes();
    core.setBurnPinewick(true);
    if (!report.empty())
        core.setReportFile(absolute(report));
    CWindowInterfaces* window = core.window();
    CUSBDeviceDataCenter* center = core.center();
    // The station's language choice picks the catalogue, as in the window.
    QString language = LanguageTexts(LanguageTexts::pathIn(run)).language();
    if (language.isEmpty())
        language = QStringLiteral("English");
    const QString catalogue = ErrorCatalogue::path(run, language);
    // The controls a station operator would set: reset after the burn, and
    // erase the flash when asked.
    window->setControlEnabled(StationControl::EraseFlash, true);
    window->setControlChecked(StationControl::EraseFlash, erase);
    window->setControlEnabled(StationControl::Reset, true);
    window->setControlChecked(StationControl::Reset, true);

    QMap<QString, int> shownDecile; // progress is printed in steps of 10 %
    QSet<QString> keyShown;         // devices that were shown a key in their current burn
    if (!quiet) {
        QObject::connect(center, &CUSBDeviceDataCenter::BurnPos, [&](QString id, int pos) {
            auto it = shownDecile.find(id);
            if (it != shownDecile.end() && it.value() == pos / 10)
                return;
            shownDecile[id] = pos / 10;
            fprintf(g_out, "%-8s %3d%%\n", id.toLocal8Bit().constData(), pos);
            fflush(g_out);
        });
        QObject::connect(center, &CUSBDeviceDataCenter::BurnWidgetMsg, [](QString id, QString msg) { print(id, StationText::withHexErrcode(msg)); });
        QObject::connect(center, &CUSBDeviceDataCenter::BurnDevProgMsg,
                         [](QString id, QString msg) { print(id, "> " + StationText::withHexErrcode(msg)); });
        QObject::connect(center, &CUSBDeviceDataCenter::DeviceStatusChanged, [](QString id, int from, int to) {
            print(id, QStringLiteral("[%1 -> %2]").arg(StationText::statusName(from), StationText::statusName(to)));
        });
    }
    QObject::connect(center, &CUSBDeviceDataCenter::DeviceStatusChanged, [&keyShown](QString id, int from, int to) {
        if (to == DEV_STATUS_RUN && from != DEV_STATUS_UBOOTRUN && from != DEV_STATUS_DISCONNECT)
            keyShown.remove(id);
    });
    QObject::connect(center, qOverload<QString, QString, QString, int>(&CUSBDeviceDataCenter::CenterSetUIKeyInfo),
                     [&keyShown, quiet](QString id, QString name, QString value, int) {
                         keyShown.insert(id);
                         if (!quiet)
                             print(id, "key " + name + "=" + value);
                     });
    QObject::connect(center, &CUSBDeviceDataCenter::DeviceFlowReturned, [&](QString id, int r) {
        if (quiet)
            return;
        const uint32_t code = static_cast<uint32_t>(r);
        const QString words = catalogueText(catalogue, code, seam);
        QString line = QStringLiteral("flow returned %1").arg(hexCode(code));
        if (!words.isEmpty())
            line += ' ' + words;
        CDeviceData* d = center->device(id);
        const QString keys = d && d->status() == DEV_STATUS_FAILED && !keyShown.contains(id)
                                 ? noKeyLeft(words, core.keysUsedUp())
                                 : QString();
        if (!keys.isEmpty())
            line += QStringLiteral(" (") + keys + ')';
        print(id, line);
    });
    QObject::connect(window, &CWindowInterfaces::GlobalLogRow, [quiet](QString text) {
        if (!quiet)
            print("Global", text);
    });
    if (verbose) {
        // Devices are created by scans; each is connected once, on arrival.
        QObject::connect(center, &CUSBDeviceDataCenter::DeviceAdded, [center](QString id) {
            if (CDeviceData* d = center->device(id))
                QObject::connect(d, &CDeviceData::DevFlowLog, center,
                                 [](QString dev, QString text) { print(dev, "| " + text); }, Qt::QueuedConnection);
        });
    }
    // The key table lives in the window's mirror; the console keeps it too.
    QObject::connect(center, qOverload<QString, qlonglong>(&CUSBDeviceDataCenter::CenterSetUIKeyCount),
                     [window](QString name, qlonglong n) { window->Key_Set_AvailNum(name.toLatin1().constData(), n); });

    if (core.bindEngine(QStringLiteral("tsr_usb_flow.dll")) != FlowEngine::Bound) {
        warn(QStringLiteral("cannot use the flow engine in %1").arg(run));
        return 1;
    }

    signal(SIGINT, on_sigint);
    signal(SIGTERM, on_sigint);
    // Scan when the bus changes (and once a second in case a notice was
    // lost), as the station does on its device-change messages.
    const int notifyId = TsrDevRegisterNotify([](int, const char*, void*) { g_busChanged.store(true); }, nullptr);
    QElapsedTimer sinceScan, clock;
    qint64 burnNs = 0;  // from Start to the end of the round's last device, every round
    clock.start();
    bool timedOut = false, loadFailed = false;
    bool stopped = false;
    int sigintSeen = 0;
    int wanted = 0;
    QMap<QString, int> runsBefore;
    for (size_t round = 0; round < images.size() && !timedOut && !loadFailed && !stopped; ++round) {
        const QString image = absolute(images[round]);
        collectLoad(true);
        const ImageSession::Outcome outcome = core.image()->loadBlocking(image, verify);
        collectLoad(false);
        if (outcome != ImageSession::Loaded) {
            if (outcome == ImageSession::SecondGeneration) {
                warn(QStringLiteral("%1 belongs to the second-generation tool").arg(image));
            } else {
                if (outcome == ImageSession::LoadFailed)
                    warn(QStringLiteral("Tsr_Image_load failed: %1")
                             .arg(codeText(catalogue, static_cast<uint32_t>(core.image()->lastEngineResult()), seam)));
                std::lock_guard<std::mutex> lk(g_loadMutex);
                for (const QString& e : g_loadErrors)
                    warn(QStringLiteral("  ") + e);
                warn(QStringLiteral("the debug log is %1").arg(debugPath));
            }
            loadFailed = true;
            break;
        }
        {
            // Keys an earlier run took and never reported may sit in a device:
            // the line engineer has to look before burning on.
            std::lock_guard<std::mutex> lk(g_loadMutex);
            for (const QString& e : g_loadErrors)
                if (e.contains(QLatin1String("unreported key")))
                    warn(QStringLiteral("warning: %1 (tsr-keys unreported %2)").arg(e, programDir));
        }
        if (!quiet)
            print("Global", QStringLiteral("Partition Number: %1 %2")
                                .arg(core.image()->partitionNames().size())
                                .arg(core.image()->partitionNames().join(';') + ';'));
        fprintf(g_out, "round %zu: %s loaded\n", round + 1, image.toLocal8Bit().constData());
        for (const KeyTableRow& k : window->keyTable())
            fprintf(g_out, "keys: %s %lld left\n", k.name.toLocal8Bit().constData(), k.count);
        fflush(g_out);

        // A device counts for this round once it has finished a run started in it.
        runsBefore.clear();
        for (CDeviceData* d : center->devices())
            runsBefore[d->id()] = d->runs();
        core.ScanDevices();
        sinceScan.start();
        int present = 0;
        for (CDeviceData* d : center->devices())
            if (d->status() == DEV_STATUS_CONNECT)
                ++present;
        const bool lastRound = round + 1 == images.size();
        wanted = expected > 0 ? expected : expected == 0 ? present : (lastRound ? -1 : 1);
        const QStringList shortKeys = core.keysShortOf(present);
        if (present > 0 && !shortKeys.isEmpty())
            warn(QStringLiteral("warning: fewer keys left than devices present (%1): %2")
                     .arg(present)
                     .arg(shortKeys.join(QStringLiteral(", "))));
        if (wanted == 0) {
            warn(QStringLiteral("no device present to burn"));
            break;
        }
        if (g_sigint.load() > 0) {
            // Ctrl-C during the load: nothing was started.
            warn(QStringLiteral("stopped before burning"));
            stopped = true;
            break;
        }
        core.startBurn();
        QElapsedTimer burnClock;
        burnClock.start();
        // Every exit of the loop below ends this round's burn.
        struct AddOnExit {
            QElapsedTimer& clock;
            qint64& total;
            ~AddOnExit() { total += clock.nsecsElapsed(); }
        } addBurnTime{burnClock, burnNs};
        for (;;) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            const qint64 elapsed = clock.elapsed();
            const int sig = g_sigint.load();
            if (sig > sigintSeen) {
                sigintSeen = sig;
                if (sig == 1)
                    warn(QStringLiteral("stopping: every running flow is asked to stop; waiting for them "
                                        "to return and report their keys"));
                else
                    warn(QStringLiteral("still waiting for %1 running flows to return (a flow ended in the "
                                        "middle could leave an unreported key in its device)")
                             .arg(center->busyCount()));
            }
            if (!stopped && (sig > 0 || (stopAfterMs >= 0 && elapsed >= stopAfterMs))) {
                core.stopBurn();
                stopped = true;
            }
            if (g_busChanged.exchange(false) || sinceScan.elapsed() > 1000) {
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
            if (busy == 0 && ((wanted > 0 && finished >= wanted) || stopped))
                break;
            if (timeoutS > 0 && elapsed > static_cast<qint64>(timeoutS) * 1000) {
                timedOut = true;
                break;
            }
            // Polled, not woken per event: the device threads post an event
            // per chunk, and each wake of this thread (above their priority)
            // would preempt one of them.
            QThread::msleep(20);
        }
    }
    if (notifyId > 0)
        TsrDevUnregisterNotify(notifyId);
    QCoreApplication::processEvents();

    fprintf(g_out, "\n%-8s %-10s %-10s %-12s %8s %5s  %s\n", "device", "outcome", "status", "result", "time(s)", "runs",
            "reason");
    for (CDeviceData* d : center->devices()) {
        if (d->runs() == 0 && d->status() != DEV_STATUS_RUN)
            continue;
        const char* outcome = d->outcome() == DEV_STATUS_SUCCESS  ? "success"
                              : d->outcome() == DEV_STATUS_FAILED ? "failed"
                                                                  : "stopped";
        const uint32_t code = static_cast<uint32_t>(d->lastResult());
        QString reason = catalogueText(catalogue, code, seam);
        if (d->outcome() == DEV_STATUS_FAILED && !keyShown.contains(d->id())) {
            const QString keys = noKeyLeft(reason, core.keysUsedUp());
            if (!keys.isEmpty())
                reason = keys + QStringLiteral(": ") + reason;
        }
        fprintf(g_out, "%-8s %-10s %-10s 0x%08X   %8d %5d  %s\n", d->id().toLocal8Bit().constData(), outcome,
                StationText::statusName(d->status()).toLatin1().constData(), code, core.burnSeconds(d->id()),
                d->runs(), reason.toLocal8Bit().constData());
    }
    // The summary counts this run's last round, like the exit code.
    const StationCore::Tally t = core.tally(runsBefore);
    fprintf(g_out, "summary: %d succeeded, %d failed, %d stopped%s\n", t.succeeded, t.failed, t.stopped,
            timedOut ? " (timed out)" : loadFailed ? " (image load failed)" : "");
    // Without the host's start (engine, package load) and end.
    if (burnNs > 0)
        fprintf(g_out, "burn time: %.3f s from Start to the end of the last device\n", double(burnNs) / 1e9);
    fflush(g_out);
    // Never tear the engine down under a flow that still runs on a device
    // thread. After a timeout the flows are asked to stop, briefly.
    if (!core.shutdown(timedOut ? 5000 : 30000)) {
        fflush(g_out);
        _exit(3);
    }
    TsrCloseLog();
    const bool allGood = t.failed == 0 && t.stopped == 0 && (wanted <= 0 || t.succeeded >= wanted);
    return !loadFailed && !timedOut && allGood && t.succeeded > 0 ? 0 : 1;
}
