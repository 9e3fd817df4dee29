/*
 * Wires the station's non-widget parts together and drives burns. The constructor links the burn
 * records, device centre, window interfaces and image session. bindEngine hands the engine's entry
 * points to the devices and the image session, and ScanDevices merges USB scan results into the
 * centre under a mutex. Start and stop set the process-wide stop flag through StationState, then
 * ask the centre to start or stop each burnable device by id. Status changes from the centre feed
 * per-device burn clocks that tally, burnSeconds and the key queries read back, and shutdown must
 * succeed before the engine is exited, which the destructor also tries.
 */
#include "stationcore.h"

#include "error_catalogue.h"
#include "language_texts.h"
#include "station_seam.h"
#include "stationstate.h"

#include "tsr/log.h"
#include "tsr/platform.h"
#include "tsr/station_contract.h"

#include <QCoreApplication>
#include <QDebug>
#include <mutex>
#include <QThread>
#include <QTime>

#include <algorithm>
#include <cstring>

#ifndef TSR_USB_VENDOR_ID
#define TSR_USB_VENDOR_ID 0x1209
#endif

StationCore::StationCore(StationSeam* seam, QObject* parent)
    : QObject(parent), m_seam(seam ? seam : &defaultStationSeam()), m_image(&m_window, m_seam),
      m_burnRecords(QCoreApplication::applicationDirPath())
{
    // Scan records start zeroed; ScanDevices zeroes them again before every scan.
    memset(m_records, 0, sizeof m_records);
    {
        const QString appDir = QCoreApplication::applicationDirPath();
        // The catalogue follows the language of the language file in the program directory, giving
        // ErrorMsg_<language>.xml beside the executable.
        LanguageTexts texts(LanguageTexts::pathIn(appDir));
        m_burnRecords.setCatalogue(ErrorCatalogue::path(appDir, texts.language()));
    }
    // The records ask for their context when they write: the image path, plus the partition list
    // only for a partial burn, otherwise partitions stays as the caller passed it.
    m_burnRecords.setContext([this](QString* package, QStringList* partitions) {
        *package = m_window.imagePath();
        if (m_window.partialBurn())
            *partitions = m_window.partitionList();
    });
    // Devices record through one static pointer shared by all CDeviceData; the destructor sets it
    // back to null.
    CDeviceData::setBurnRecords(&m_burnRecords);
    m_center.setWindowInterfaces(&m_window, &m_window);
    // The engine closes every Lua state when it loads an image: never while
    // a device's flow runs in one of them.
    m_image.setFlowsRunning([this] { return m_center.busyCount() > 0; });
    // Every status change of a device goes to trackBurnClock, which keeps the per-device times
    // that burnSeconds reads.
    connect(&m_center, &CUSBDeviceDataCenter::DeviceStatusChanged, this, &StationCore::trackBurnClock);
}

StationCore::~StationCore()
{
    // Waits at most 5 s; if flows still run, shutdown returns false and the engine is left alive.
    if (!m_shutDown)
        shutdown(5000);
    // A flow left running past the shut-down must not record into a writer
    // that is gone.
    CDeviceData::setBurnRecords(nullptr);
    // The library handler is removed only if routeErrorBoxes installed it, since its context
    // pointer is this object.
    if (m_routesBoxes)
        tsr_set_error_box_handler(nullptr, nullptr);
}

FlowEngine::Result StationCore::bindEngine(const QString& library)
{
    QString text;
    const FlowEngine::Result r = m_engine.bind(library, &m_window, &text);
    // A failure is both logged at level 2 and shown in a box titled "error"; the result is
    // returned either way.
    if (r != FlowEngine::Bound) {
        TsrOutputLog(2, "%s", text.toLocal8Bit().constData());
        m_seam->critical(QStringLiteral("error"), text);
    }
    // Runs also after a failed bind, so devices and the image session get whatever the engine now
    // holds.
    CDeviceData::setPluginEntry(m_engine.devicePlugin());
    m_image.setImageLoad(m_engine.imageLoad());
    return r;
}

namespace {
void errorBoxToSeam(const char* caption, const char* text, void* ctx)
{
    auto* core = static_cast<StationCore*>(ctx);
    // Null pointers from the library become empty strings.
    const QString c = QString::fromLocal8Bit(caption ? caption : "");
    const QString t = QString::fromLocal8Bit(text ? text : "");
    // On the core's own thread a blocking queued call would deadlock, so the box is shown
    // directly.
    if (QThread::currentThread() == core->thread()) {
        core->seam()->critical(c, t);
        return;
    }
    // A device or worker thread waits until the operator closed the box.
    QMetaObject::invokeMethod(
        core, [core, c, t] { core->seam()->critical(c, t); }, Qt::BlockingQueuedConnection);
}
} // namespace

void StationCore::routeErrorBoxes()
{
    tsr_set_error_box_handler(errorBoxToSeam, this);
    m_routesBoxes = true;
}

QStringList StationCore::startBurn()
{
    // The stop request is cleared before any device starts, so a new flow does not read a stale
    // stop.
    m_burning = true;
    StationState::setStopRequested(false);
    QStringList ids;
    for (CDeviceData* d : m_center.devices()) {
        // Unlike startConnected, busy devices are not skipped here; only burnable types in status
        // connect are taken.
        if (!burnable(d->type()) || d->status() != DEV_STATUS_CONNECT)
            continue;
        qDebug() << "MainWindow: emit" << d->id() << "to burn!";
        ids.append(d->id());
    }
    // The centre lives on this thread: the start is claimed at once (the
    // device is busy from here on), the device thread is reached queued.
    for (const QString& id : ids)
        m_center.HandleDevStart(id);
    return ids;
}

void StationCore::stopBurn()
{
    // The flag is set before the stop calls so every running flow that polls it sees the stop;
    // every burnable device is asked to stop, whatever its status.
    StationState::setStopRequested(true);
    for (CDeviceData* d : m_center.devices())
        if (burnable(d->type()))
            m_center.HandleDevStop(d->id());
    m_burning = false;
}

QStringList StationCore::startConnected()
{
    QStringList ids;
    // Outside a burn nothing is started and the list is empty.
    if (!m_burning)
        return ids;
    for (CDeviceData* d : m_center.devices()) {
        // Busy devices are skipped so a device whose flow already runs is not started twice.
        if (!burnable(d->type()) || d->status() != DEV_STATUS_CONNECT || d->busy())
            continue;
        const QByteArray id = d->id().toLatin1();
        qDebug() << "MainWindow: emit" << d->id() << "to burn!";
        TsrOutputLog(0, "MainWindow: emit %s to burn!", id.constData());
        ids.append(d->id());
    }
    for (const QString& id : ids)
        m_center.HandleDevStart(id);
    return ids;
}

QString StationCore::hardwareId(int productId)
{
    // Vendor and product id become four zero-padded hexadecimal digits each, and the whole string
    // is upper-cased, e.g. productId 10 gives PID_000A.
    return QStringLiteral("USB\\VID_%1&PID_%2")
        .arg(static_cast<unsigned>(TSR_USB_VENDOR_ID), 4, 16, QLatin1Char('0'))
        .arg(static_cast<unsigned>(productId), 4, 16, QLatin1Char('0'))
        .toUpper();
}

StationCore::ScanResult StationCore::ScanDevices()
{
    ScanResult res;
    {
        std::unique_lock<std::mutex> lk(m_scanMutex);
        TsrOutputLog(0, "ScanDevices begin!");
        memset(m_records, 0, sizeof m_records);
        // The first half of the slots takes the "dnl" scan and the second half the "pinewick"
        // scan, so neither scan overwrites the other.
        UsbDeviceInfo* ptrs[2 * TSR_SCAN_MAX];
        for (int i = 0; i < 2 * TSR_SCAN_MAX; ++i)
            ptrs[i] = &m_records[i];

        // The epoch from beginScan is handed to every merge of this scan.
        const quint64 epoch = m_center.beginScan();
        const QByteArray dnlFilter = hardwareId(TSR_USB_PID_DNL).toLatin1();
        const TsrGuid dnlGuid = TSR_GUID_DNL_INIT;
        int n = 0;
        ScanUSBDevice(dnlFilter.constData(), dnlGuid, ptrs, &n);
        // A count outside 0..TSR_SCAN_MAX is treated as no device at all.
        if (n < 0 || n > TSR_SCAN_MAX)
            n = 0;
        qDebug() << "ScanUSBDevice " << n << "dnl device";
        TsrOutputLog(0, "ScanUSBDevice %d dnl device", n);
        // With pinewick burning on, the merge waits until both kinds are scanned, because a merge
        // drops the devices it does not list.
        if (!m_burnPinewick)
            m_center.UpdateDeviceData(ptrs, n, TSR_DEV_TYPE_DNL, epoch);

        const QByteArray pwFilter = hardwareId(TSR_USB_PID_PINEWICK).toLatin1();
        const TsrGuid usbGuid = TSR_GUID_USB_DEVICE_INIT;
        int m = 0;
        ScanUSBDevice(pwFilter.constData(), usbGuid, ptrs + TSR_SCAN_MAX, &m);
        if (m < 0 || m > TSR_SCAN_MAX)
            m = 0;
        qDebug() << "ScanUSBDevice " << m << "pinewick device";
        TsrOutputLog(0, "ScanUSBDevice %d pinewick device", m);
        if (m_burnPinewick) {
            // One merge of both kinds: a merge takes every device it does not
            // list as gone. Then the pinewick ones get their type, before any
            // start can reach them (starts are claimed on this thread).
            // A merge takes at most TSR_SCAN_MAX records: the "dnl" ones first.
            const int pw = std::min(m, TSR_SCAN_MAX - n);
            UsbDeviceInfo* both[2 * TSR_SCAN_MAX];
            for (int i = 0; i < n; ++i)
                both[i] = ptrs[i];
            for (int i = 0; i < pw; ++i)
                both[n + i] = ptrs[TSR_SCAN_MAX + i];
            m_center.UpdateDeviceData(both, n + pw, TSR_DEV_TYPE_DNL, epoch);
            for (int i = 0; i < pw; ++i) {
                const UsbDeviceInfo& r = *ptrs[TSR_SCAN_MAX + i];
                // Devices are keyed by hub and port, e.g. hub 2 port 3 is "Hub2-3"; the type is
                // switched only for a connected, idle device that is not pinewick yet.
                CDeviceData* d = m_center.device(QStringLiteral("Hub%1-%2").arg(r.hub).arg(r.port));
                if (d && d->type() != TSR_DEV_TYPE_PINEWICK && d->status() == DEV_STATUS_CONNECT && !d->busy())
                    d->UpdateDeviceData(r, TSR_DEV_TYPE_PINEWICK);
            }
        }
        res.dnl = n;
        // The result counts every pinewick device scanned, including those that did not fit into
        // the merge.
        res.pinewick = m;
    }
    // Signals after the lock: a slot may open a question box and spin an
    // event loop that scans again.
    emit DevicesScanned(res.dnl, res.pinewick);
    // The question is raised only while idle with pinewick burning off, and at most once until
    // resetSecondGenerationAsked.
    if (res.pinewick > 0 && !m_burning && !m_burnPinewick) {
        qDebug() << "Find V1 device " << QTime::currentTime().toString(QStringLiteral("h:m:s"));
        if (!m_v2Asked) {
            m_v2Asked = true;
            emit SecondGenerationDevice();
        }
    }
    TsrOutputLog(0, "ScanDevices end!");
    return res;
}

bool StationCore::shutdown(int waitMs)
{
    // A call after a successful shut-down does nothing and returns true.
    if (m_shutDown)
        return true;
    StationState::setStopRequested(true);
    m_burning = false;
    // On timeout m_shutDown stays false, so a later call, or the destructor, tries again.
    if (!m_center.waitIdle(waitMs)) {
        TsrOutputLog(2, "%d flows still run, flow engine left alive", m_center.busyCount());
        return false;
    }
    // Unfinished burns are recorded while the engine is still alive, before it exits.
    for (CDeviceData* d : m_center.devices())
        d->recordUnfinished();
    m_engine.exit();
    m_shutDown = true;
    return true;
}

void StationCore::trackBurnClock(const QString& id, int from, int to)
{
    // A device seen for the first time gets an invalid timer, which the checks below treat as no
    // burn yet.
    BurnClock& c = m_burnClocks[id];
    if (to == DEV_STATUS_RUN) {
        // A run that follows the wait for the second stage continues the burn.
        if (!c.since.isValid() || c.endedMs >= 0) {
            c.since.start();
            c.endedMs = -1;
        }
        return;
    }
    // Without a started clock, or once the burn has ended, later statuses change nothing until the
    // next run.
    if (!c.since.isValid() || c.endedMs >= 0)
        return;
    // Going from run straight back to connect counts as a stopped run and ends the clock.
    const bool stoppedRun = from == DEV_STATUS_RUN && to == DEV_STATUS_CONNECT;
    if (to == DEV_STATUS_SUCCESS || to == DEV_STATUS_FAILED || stoppedRun)
        c.endedMs = c.since.elapsed();
}

int StationCore::burnSeconds(const QString& id) const
{
    const auto it = m_burnClocks.constFind(id);
    if (it == m_burnClocks.constEnd() || !it->since.isValid())
        return 0;
    // An open burn counts on; the division truncates, so 1999 ms gives 1 s.
    const qint64 ms = it->endedMs >= 0 ? it->endedMs : it->since.elapsed();
    return static_cast<int>(ms / 1000);
}

StationCore::Tally StationCore::tally(const QMap<QString, int>& runsBefore) const
{
    Tally t;
    for (CDeviceData* d : m_center.devices()) {
        // A device counts only if its run count grew past its value in runsBefore (absent ids give
        // 0), its flow has returned and it is not in status UBOOTRUN.
        if (d->runs() <= runsBefore.value(d->id()) || d->busy() || d->status() == DEV_STATUS_UBOOTRUN)
            continue;
        if (d->outcome() == DEV_STATUS_SUCCESS)
            ++t.succeeded;
        else if (d->outcome() == DEV_STATUS_FAILED)
            ++t.failed;
        else
            ++t.stopped;
    }
    return t;
}

QStringList StationCore::keysShortOf(int devices) const
{
    QStringList out;
    for (const KeyTableRow& r : m_window.keyTable())
        if (r.count < devices)
            out.append(QStringLiteral("%1 (%2 left)").arg(r.name).arg(r.count));
    return out;
}

QStringList StationCore::keysUsedUp() const
{
    QStringList out;
    for (const KeyTableRow& r : m_window.keyTable())
        if (r.count <= 0)
            out.append(r.name);
    return out;
}
