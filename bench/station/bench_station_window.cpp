// The window while N simulated devices burn at once (the reference flow in
// two stages, so that every device also leaves the bus and comes back and the
// window scans on every arrival and removal).
//
// A probe timer fires every 5 ms on the GUI thread; how late each tick comes
// is the event loop's latency, which an operator feels as a sluggish window.
// Devices 0 is the idle window for three seconds: what the machine's own
// load costs, to read the other figures against.
// Counters: latency p50/p99/max in ms over the whole burn, the GUI thread's
// CPU milliseconds per second of burning, and the burn's wall time.
// The simulator keeps no partition bytes (--no-store), so the disk does not
// take part.
#include <benchmark/benchmark.h>

#include "window_fixture.h"

#include "cdefineprogressbar.h"
#include "mainwindow.h"
#include "station_seam.h"

#include "tsr/dev_manage.h"
#include "tsr/platform.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <ctime>
#include <unistd.h>
#include <vector>

using namespace windowtest;

namespace {

double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * (v.size() - 1) + 0.5));
    return v[i];
}

QString portOf(int i)
{
    return QStringLiteral("%1-%2").arg(i / 4 + 1).arg(i % 4 + 1);
}

void BM_WindowBurn(benchmark::State& state)
{
    const int devices = int(state.range(0));
    QTemporaryDir work;
    const QString package = work.filePath(QStringLiteral("bench.img"));
    if (!makePackage(package, {{QStringLiteral("bootloader"), 256 * 1024 + 17},
                               {QStringLiteral("boot"), 3 * 1024 * 1024 + 123},
                               {QStringLiteral("system"), 96 * 1024 * 1024 + 5}})) {
        state.SkipWithError("cannot pack the package");
        return;
    }
    std::vector<double> lateness;
    double cpuMs = 0, wallS = 0;
    int succeeded = 0;

    for (auto _ : state) {
        Sim sim({QStringLiteral("--devices"), QString::number(qMax(devices, 1)), QStringLiteral("--no-store")});
        if (!sim.ready()) {
            state.SkipWithError("tsr-devsim did not start");
            return;
        }
        TsrDevSetSimulator(devices > 0 ? sim.dir().toLocal8Bit().constData() : nullptr);
        QTemporaryDir appDir;
        writeStationFiles(appDir.path());
        RecordingSeam seam;
        StationOptions o;
        o.appDir = appDir.path();
        o.engineLibrary = QStringLiteral(TSR_RUN_DIR "/libtsr_usb_flow.so");
        o.seam = &seam;
        MainWindow window(o);
        window.resize(1280, 720);
        window.show();

        // Wait for the first scan to show every device, then start.
        QElapsedTimer wait;
        wait.start();
        // The first scan (300 ms after start) belongs to start-up, not to
        // the measurement.
        while ((devices > 0 ? window.deviceRow(QStringLiteral("Hub") + portOf(devices - 1)) < 0 : wait.elapsed() < 1000)
               && wait.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (!window.loadImage(package)) {
            state.SkipWithError("image load failed");
            return;
        }

        auto allDone = [&] {
            int n = 0;
            for (int i = 0; i < devices; ++i) {
                CDefineProgressBar* bar = window.deviceBar(QStringLiteral("Hub") + portOf(i));
                if (bar && (bar->message() == QLatin1String("Burn Success") || bar->styleSheet().contains("#FF0000")))
                    ++n;
            }
            return n;
        };

        QEventLoop loop;
        QTimer probe;
        probe.setTimerType(Qt::PreciseTimer);
        const int intervalMs = 5;
        QElapsedTimer clock;
        qint64 lastNs = -1;
        QObject::connect(&probe, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            if (lastNs >= 0)
                lateness.push_back(std::max(0.0, (now - lastNs) / 1e6 - intervalMs));
            lastNs = now;
            // No devices: the idle window for three seconds, the floor that
            // the machine itself sets for the latency.
            const bool done = devices == 0 ? clock.elapsed() >= 3000 : allDone() == devices;
            if (done || clock.elapsed() > 600000)
                loop.quit();
        });

        const double cpu0 = threadCpuMs();
        clock.start();
        probe.start(intervalMs);
        if (devices > 0)
            window.HandleStartStop();
        loop.exec();
        probe.stop();
        wallS += clock.elapsed() / 1e3;
        cpuMs += threadCpuMs() - cpu0;
        for (int i = 0; i < devices; ++i) {
            CDefineProgressBar* bar = window.deviceBar(QStringLiteral("Hub") + portOf(i));
            if (bar && bar->message() == QLatin1String("Burn Success"))
                ++succeeded;
        }
        state.SetIterationTime(clock.elapsed() / 1e3);
        TsrDevSetSimulator(nullptr);
    }
    if (succeeded != devices * int(state.iterations()))
        state.SkipWithError("not every device succeeded");
    state.counters["devices"] = devices;
    state.counters["lat_p50_ms"] = percentile(lateness, 0.50);
    state.counters["lat_p99_ms"] = percentile(lateness, 0.99);
    state.counters["lat_max_ms"] = lateness.empty() ? 0 : *std::max_element(lateness.begin(), lateness.end());
    state.counters["gui_cpu_ms_per_s"] = wallS > 0 ? cpuMs / wallS : 0;
    state.counters["burn_s"] = wallS / std::max<int64_t>(1, state.iterations());
}

} // namespace

BENCHMARK(BM_WindowBurn)->Arg(0)->Arg(8)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The engine opens "./usb_flow/..." as in the run tree.
    if (chdir(TSR_RUN_DIR) != 0)
        return 2;
    tsr_lib_set_directory(TSR_RUN_DIR);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
