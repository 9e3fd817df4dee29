/*
 * Parses the station's long automation options, builds the help and version texts, and runs
 * ExitWhenDone, which quits the application once the burns of a window are done.
 * parseAutomationOptions keeps every word that does not start with "--" in rest for the window's
 * own command line. ExitWhenDone listens to the core's burn records, device scans and device
 * status changes, and appends one Burn per record in arrival order. After each event check()
 * decides whether enough burns have finished; finish() then waits briefly for the totals label,
 * prints a line per burn and the totals, optionally saves a screenshot and exits. A timeout stops
 * every flow and finishes with code 1.
 */
#include "automation.h"

#include "burnrecords.h"
#include "devicedata.h"
#include "mainwindow.h"
#include "stationcore.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QPixmap>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>

#ifndef TSR_VERSION
// Used by stationVersionLine when the build defines no TSR_VERSION.
#define TSR_VERSION "0.0.0"
#endif

AutomationOptions parseAutomationOptions(const QStringList& args)
{
    AutomationOptions o;
    // Words without a leading "--" ("-s", "-i", an image path) pass through unchanged in order; a
    // bare "--" is taken as an option named "--" and rejected as unknown.
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        if (!arg.startsWith(QLatin1String("--"))) {
            o.rest << arg;
            continue;
        }
        // Splits at the first '=': "--timeout=30" gives name "--timeout" and inline value "30";
        // "--report=" has a value that is empty, which the value lambda rejects.
        const int eq = arg.indexOf(QLatin1Char('='));
        const QString name = eq < 0 ? arg : arg.left(eq);
        const bool hasValue = eq >= 0;
        const QString inlineValue = hasValue ? arg.mid(eq + 1) : QString();
        // The value of an option that needs one: inline or the next word.
        auto value = [&](QString* out) {
            if (hasValue) {
                *out = inlineValue;
            } else if (i + 1 < args.size()) {
                *out = args.at(++i);
            } else {
                o.error = QStringLiteral("%1 needs a value").arg(name);
                return false;
            }
            // An empty value is refused whether it came inline or as the next word.
            if (out->isEmpty()) {
                o.error = QStringLiteral("%1 needs a value").arg(name);
                return false;
            }
            return true;
        };
        // A whole number above 0, else the error names what it should be.
        auto positive = [&](const QString& text, const QString& what, int* out) {
            bool ok = false;
            // toInt fails on "", "abc" or "3s"; "0" and "-5" parse but fail the n <= 0 test, e.g.
            // "--timeout=0" gives: --timeout needs seconds above 0, not "0".
            const int n = text.toInt(&ok);
            if (!ok || n <= 0) {
                o.error = QStringLiteral("%1 needs %2 above 0, not \"%3\"").arg(name, what, text);
                return false;
            }
            *out = n;
            return true;
        };
        // "--help=x" and "--version=x" fall through to the unknown-option branch.
        if (name == QLatin1String("--help") && !hasValue) {
            o.help = true;
        } else if (name == QLatin1String("--version") && !hasValue) {
            o.version = true;
        } else if (name == QLatin1String("--exit-when-done")) {
            // Without "=N" this means every device; the next word is never taken, so
            // "--exit-when-done 3" leaves "3" in rest, where the window reads it as an image path.
            o.exitWhenDone = 0;
            if (hasValue && !positive(inlineValue, QStringLiteral("a count"), &o.exitWhenDone))
                return o;
        } else if (name == QLatin1String("--timeout")) {
            QString v;
            if (!value(&v) || !positive(v, QStringLiteral("seconds"), &o.timeoutS))
                return o;
        } else if (name == QLatin1String("--report")) {
            if (!value(&o.reportFile))
                return o;
        } else if (name == QLatin1String("--sim")) {
            if (!value(&o.simDir))
                return o;
        } else if (name == QLatin1String("--screenshot")) {
            if (!value(&o.screenshot))
                return o;
        } else {
            // The whole word, value included, is quoted in the message.
            o.error = QStringLiteral("unknown option %1 (see --help)").arg(arg);
            return o;
        }
    }
    // Checked after the loop so the two options may come in either order; any earlier error has
    // already returned.
    if (o.timeoutS > 0 && o.exitWhenDone < 0)
        o.error = QStringLiteral("--timeout needs --exit-when-done");
    return o;
}

QString automationHelp(const QString& program)
{
    // %1 is the program name given by the caller.
    return QStringLiteral(
               "Usage: %1 [options] [-s] [-i] [-r] [-c] [IMAGE]\n"
               "The burn station. With an image package it loads it at start.\n"
               "\n"
               "  -s                    start burning once the package is loaded\n"
               "  -i                    do not check the package's checksum before loading\n"
               "  -r                    reset the devices after the burn\n"
               "  -c                    allow overwriting every key a device holds\n"
               "\n"
               "Automation (long options only, never taken for an image path):\n"
               "  --exit-when-done[=N]  quit once N burns have finished (default: every\n"
               "                        device present when burning started); exit code 0\n"
               "                        when all succeeded, 1 otherwise; a line per device\n"
               "                        and the totals on standard output\n"
               "  --timeout S           with --exit-when-done: after S seconds stop every\n"
               "                        running flow and quit with 1 (a burn still waiting\n"
               "                        for its second stage is recorded as stopped)\n"
               "  --report FILE         also append the burn records of this run to FILE\n"
               "                        (they always go to Log/<yyyy.MM.dd>/burns.jsonl\n"
               "                        beside the program)\n"
               "  --sim DIR             burn the devices of the device simulator at DIR\n"
               "                        (instead of the TSR_DEVSIM environment variable)\n"
               "  --screenshot FILE     with --exit-when-done: save a PNG of the finished\n"
               "                        window to FILE before quitting\n"
               "  --version             print the version and quit\n"
               "  --help                print this text and quit\n"
               "\n"
               "Exit codes: 0 all burns succeeded (or no --exit-when-done), 1 a burn failed\n"
               "or was stopped, or burning could not start, 2 a wrong command line.\n")
        .arg(program);
}

QString stationVersionLine()
{
    // Puts the build's version beside the window's own kVersion.
    return QStringLiteral("Tsr_Pyreline %1 (station %2)")
        .arg(QStringLiteral(TSR_VERSION), QString::fromLatin1(MainWindow::kVersion));
}

// count > 0 fixes the target at that many records; otherwise the target stays -1 until check()
// sees every device burned and sets it to the number recorded then.
ExitWhenDone::ExitWhenDone(MainWindow* window, int count, const QString& screenshot, FILE* out, QObject* parent,
                           int timeoutS)
    : QObject(parent), m_window(window), m_target(count > 0 ? count : -1), m_fixed(count > 0),
      m_screenshot(screenshot), m_out(out), m_timeoutS(timeoutS)
{
    // Wall time of the summary line runs from construction.
    m_clock.start();
    if (timeoutS > 0)
        QTimer::singleShot(timeoutS * 1000, this, &ExitWhenDone::timedOut);
    // The window is dereferenced here, so it must be valid at construction even though later code
    // allows it to vanish through the QPointer.
    StationCore* core = window->core();
    // Queued, so burnRecorded always runs from the event loop, after the code that emitted
    // Recorded has returned.
    connect(core->records(), &BurnRecords::Recorded, this, &ExitWhenDone::burnRecorded, Qt::QueuedConnection);
    connect(core, &StationCore::DevicesScanned, this, &ExitWhenDone::devicesScanned);
    connect(core->center(), &CUSBDeviceDataCenter::DeviceStatusChanged, this, [this] { check(); });
}

void ExitWhenDone::devicesScanned(int, int)
{
    check();
}

void ExitWhenDone::burnRecorded(BurnRecord record)
{
    // One entry per record, not per device: a device burned twice counts twice towards finished().
    Burn b;
    b.id = record.deviceId;
    b.outcome = record.outcome;
    b.result = record.result;
    b.ms = record.started.msecsTo(record.ended);
    m_burns.append(b);
    check();
}

void ExitWhenDone::check()
{
    // Nothing finishes before the first record, so a run with no burn only ends through the
    // timeout.
    if (!m_window || m_burns.isEmpty())
        return;
    // Fixed target: with --exit-when-done=3 the third record finishes the run, whatever the
    // devices still do.
    if (m_fixed) {
        if (finished() >= m_target)
            finish();
        return;
    }
    // Every device on the bus has had its burn. The last scan may be older
    // than a device that arrived since: ask the bus once more before quitting.
    if (!allBurned() || m_scanning)
        return;
    // ScanDevices can come back into check() through DevicesScanned or a status change; m_scanning
    // makes such an inner call return at once so only this outer call decides.
    m_scanning = true;
    m_window->ScanDevices();
    m_scanning = false;
    if (!allBurned())
        return;
    // The target becomes the number of records at this moment, used by nothing but target().
    m_target = finished();
    finish();
}

bool ExitWhenDone::allBurned() const
{
    // None runs or waits for its second stage, and none stands connected
    // without a record of this run (the refresh tick is about to start it).
    QSet<QString> recorded;
    // Ids with at least one record of this run.
    for (const Burn& b : m_burns)
        recorded.insert(b.id);
    for (CDeviceData* d : m_window->core()->center()->devices()) {
        // Only devices of type TSR_DEV_TYPE_DNL hold the run open; other types are skipped.
        if (d->type() != TSR_DEV_TYPE_DNL)
            continue;
        // busy() alone is not enough: a device's record reaches this thread
        // before its thread lets go of it. A device whose flow runs may be
        // off the bus for a moment (its row then reads "disconnect").
        const bool done = recorded.contains(d->id());
        // A running device or one waiting in DEV_STATUS_UBOOTRUN blocks the quit even when it
        // already has a record.
        if (d->status() == DEV_STATUS_UBOOTRUN || d->status() == DEV_STATUS_RUN)
            return false;
        // Without a record, a busy or connected device blocks; an unrecorded device that is
        // neither, e.g. one disconnected and idle, does not.
        if (!done && (d->busy() || d->status() == DEV_STATUS_CONNECT))
            return false;
    }
    return true;
}

void ExitWhenDone::timedOut()
{
    // A timeout after finish() started, or after the window went, does nothing.
    if (m_finishing || !m_window)
        return;
    m_timedOut = true;
    fprintf(stderr, "Tsr_Pyreline: timed out after %d s: every running flow is asked to stop\n", m_timeoutS);
    // The flows return and their burns are recorded (as stopped, unless one
    // finishes first); the shut-down records the burns that wait for their
    // second stage. Their records reach this object queued.
    StationCore* core = m_window->core();
    // stopBurn asks the flows to stop; shutdown then waits for them, 30000 ms at most, and a false
    // return is only reported.
    core->stopBurn();
    if (!core->shutdown(30000))
        fprintf(stderr, "Tsr_Pyreline: %d flows still run after the timeout\n", core->center()->busyCount());
    // Gives the queued records up to 100 ms to arrive before the count is taken; later ones are
    // still appended and printed by finish().
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    m_target = finished();
    finish();
}

// A timed-out run is 1 even if every recorded burn succeeded; a run with no record is also 1.
int ExitWhenDone::exitCode() const
{
    if (m_timedOut || m_burns.isEmpty())
        return 1;
    for (const Burn& b : m_burns)
        if (b.outcome != BurnRecord::Success)
            return 1;
    return 0;
}

void ExitWhenDone::finish()
{
    // finish() runs once; check() and timedOut can both reach it.
    if (m_finishing)
        return;
    m_finishing = true;
    // The rows and totals get their last results through queued signals of
    // the device centre, behind the records: wait until the totals count
    // every success and failure (stops are not counted there), 3 s at most.
    int expected = 0;
    // The totals label counts successes and failures only, so stopped burns are left out of the
    // number to wait for.
    for (const Burn& b : m_burns)
        expected += b.outcome != BurnRecord::Stopped;
    QElapsedTimer waited;
    waited.start();
    while (m_window && waited.elapsed() < 3000) {
        const QString totals = m_window->totalsLabel() ? m_window->totalsLabel()->text() : QString();
        // The label starts as "Total:  Success: ..." with no digits, so nothing matches until the
        // first result is counted; with only stopped burns (expected 0) the loop then waits the
        // full 3 s.
        const QRegularExpression total(QStringLiteral("Total:(\\d+)"));
        const QRegularExpressionMatch m = total.match(totals);
        if (m.hasMatch() && m.captured(1).toInt() >= expected)
            break;
        // Lets the queued centre signals update the rows and totals between looks at the label.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // The report and exit run from the event loop after finish() returns, so check() or timedOut
    // unwind first.
    QTimer::singleShot(0, this, [this] {
        int ok = 0, failed = 0, stopped = 0;
        for (const Burn& b : m_burns) {
            const BurnRecord::Outcome o = static_cast<BurnRecord::Outcome>(b.outcome);
            ok += o == BurnRecord::Success;
            failed += o == BurnRecord::Failed;
            stopped += o == BurnRecord::Stopped;
            // One line per burn in finishing order: id padded to 10, outcome name to 8, result as
            // eight hex digits, duration with one decimal, e.g. ms 12345 prints "   12.3 s".
            fprintf(m_out, "%-10s %-8s 0x%08x %7.1f s\n", b.id.toLocal8Bit().constData(),
                    BurnRecord::outcomeName(o).toLatin1().constData(), static_cast<unsigned>(b.result), b.ms / 1000.0);
        }
        // Counts come from the outcomes; wall time is m_clock since construction.
        fprintf(m_out, "burns: %d  success: %d  failed: %d  stopped: %d  wall time: %.1f s%s\n",
                static_cast<int>(m_burns.size()), ok, failed, stopped, m_clock.elapsed() / 1000.0,
                m_timedOut ? "  (timed out)" : "");
        int code = exitCode();
        // A screenshot that cannot be saved turns the exit code to 1 even when every burn
        // succeeded.
        if (!m_screenshot.isEmpty() && m_window) {
            const QPixmap picture = m_window->grab();
            if (picture.save(m_screenshot, "PNG")) {
                fprintf(m_out, "screenshot: %s\n", QFileInfo(m_screenshot).absoluteFilePath().toLocal8Bit().constData());
            } else {
                fprintf(stderr, "Tsr_Pyreline: cannot save the screenshot to %s\n",
                        m_screenshot.toLocal8Bit().constData());
                code = 1;
            }
        }
        // Flushed before the exit so a script reading the output gets every line.
        fflush(m_out);
        // Listeners of done run before QCoreApplication::exit is called.
        emit done(code);
        QCoreApplication::exit(code);
    });
}
