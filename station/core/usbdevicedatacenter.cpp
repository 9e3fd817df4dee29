/*
 * Keeps one CDeviceData for each USB port seen by the scans and relays the devices' signals to the
 * window under the centre's own signal names. Each scan result is matched to the list by its
 * "Hub<hub>-<port>" id: a known device coming back is reconnected, a missing one is marked
 * disconnected, and an unknown one is created on the centre's thread, wired to the centre through
 * queued connections and handed the window interfaces. The first start of a device moves it onto
 * its own DeviceThread, where all its flows run from then on. m_mutex guards the list, the window
 * interfaces are atomics, and m_scanEpoch numbers the scans so that a device waiting for its
 * second stage ignores scans begun before it started waiting.
 */
#include "usbdevicedatacenter.h"

#include "stationtext.h"

#include "tsr/log.h"
#include "tsr/platform.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <mutex>
#include <QThread>

#include <vector>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// A device's thread: registers itself with the crash handler (so that a
// crash or a stack overflow inside a flow is still reported), then runs its
// event loop for the life of the process.
class DeviceThread : public QThread
{
protected:
    // Lowers its own priority, then runs an event loop, so the device's queued calls, its starts
    // among them, are handled on this thread.
    void run() override
    {
        tsr_crash_handler_thread_init();
        // Many flows burning at once keep every core busy; at equal priority
        // the GUI thread waits its turn behind all of them and the window
        // stutters (a tenth of a second and more with 32 devices). This
        // thread only ever runs its device's flows, so it yields for good.
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), CUSBDeviceDataCenter::kFlowThreadNice);
        exec();
    }
};

// Hub 12, port 3 gives "Hub12-3", the id by which scans are matched to devices.
QString idOf(const UsbDeviceInfo& r) { return QStringLiteral("Hub%1-%2").arg(r.hub).arg(r.port); }

} // namespace

CUSBDeviceDataCenter::CUSBDeviceDataCenter(QObject* parent) : QObject(parent) {}

CUSBDeviceDataCenter::~CUSBDeviceDataCenter()
{
    // Only reached at the end of the process. A device whose flow still runs
    // keeps its object and its thread: deleting either under the flow would
    // crash it.
    QList<QThread*> threads;
    // Each device thread is collected once; devices never started still live on the centre's
    // thread and have no thread of their own.
    for (CDeviceData* d : m_DeviceDataVector)
        if (d->thread() != thread() && !threads.contains(d->thread()))
            threads.append(d->thread());
    for (QThread* t : threads)
        t->quit();
    // Each thread gets up to two seconds to finish its event loop.
    for (QThread* t : threads)
        t->wait(2000);
    for (CDeviceData* d : m_DeviceDataVector) {
        if (d->busy() && d->thread() != thread() && d->thread()->isRunning())
            continue;
        delete d;
    }
    // Only threads that have ended are deleted; one still running is left alive with its device.
    for (QThread* t : threads)
        if (t->isFinished())
            delete t;
}

// The interfaces are stored first so devices created by later scans receive them at 808; devices
// already in the list are updated under the lock.
void CUSBDeviceDataCenter::setWindowInterfaces(IUIInterface* ui, IKeyInterface* key)
{
    m_uiIface.store(ui);
    m_keyIface.store(key);
    std::unique_lock<std::mutex> lk(m_mutex);
    for (CDeviceData* d : m_DeviceDataVector)
        d->setWindowInterfaces(ui, key);
}

int CUSBDeviceDataCenter::deviceCount() const
{
    std::unique_lock<std::mutex> lk(m_mutex);
    return m_DeviceDataVector.size();
}

CDeviceData* CUSBDeviceDataCenter::deviceAt(int index) const
{
    std::unique_lock<std::mutex> lk(m_mutex);
    // An index out of range gives null rather than an assertion.
    return index >= 0 && index < m_DeviceDataVector.size() ? m_DeviceDataVector.at(index) : nullptr;
}

CDeviceData* CUSBDeviceDataCenter::device(const QString& id) const
{
    std::unique_lock<std::mutex> lk(m_mutex);
    for (CDeviceData* d : m_DeviceDataVector)
        if (d->id() == id)
            return d;
    return nullptr;
}

QList<CDeviceData*> CUSBDeviceDataCenter::devices() const
{
    std::unique_lock<std::mutex> lk(m_mutex);
    // Callers get a copy, so they can walk it without holding the lock.
    return m_DeviceDataVector;
}

// The epoch is raised before it is returned, so the first scan is 1 and no scan is ever 0; devices
// read it through the pointer given at 787.
quint64 CUSBDeviceDataCenter::beginScan() { return ++m_scanEpoch; }

void CUSBDeviceDataCenter::UpdateDeviceData(UsbDeviceInfo* const* records, int count, int type)
{
    UpdateDeviceData(records, count, type, beginScan());
}

void CUSBDeviceDataCenter::UpdateDeviceData(UsbDeviceInfo* const* records, int count, int type, quint64 epoch)
{
    // A negative count or a null array counts as an empty scan, which marks every connected device
    // as disconnected.
    if (count < 0 || !records)
        count = 0;
    if (count > TSR_SCAN_MAX)
        count = TSR_SCAN_MAX;
    QList<QString> added;
    {
        std::unique_lock<std::mutex> lk(m_mutex);
        // The records that match an existing device are marked, so the loop at 782 creates devices
        // only for the rest.
        std::vector<bool> used(static_cast<size_t>(count), false);
        for (CDeviceData* d : m_DeviceDataVector) {
            int found = -1;
            for (int i = 0; i < count; ++i)
                if (idOf(*records[i]) == d->id()) {
                    found = i;
                    break;
                }
            const int st = d->status();
            const QString name = StationText::statusName(st);
            const QByteArray id = d->id().toLatin1();
            if (found >= 0) {
                used[static_cast<size_t>(found)] = true;
                // A device counts as back if it was disconnected, or if it waits for its second
                // stage and this scan began after it started waiting: with waitEpoch 5, scan 5
                // leaves it waiting and scan 6 reconnects it.
                const bool back = st == DEV_STATUS_DISCONNECT || (st == DEV_STATUS_UBOOTRUN && epoch > d->waitEpoch());
                if (back) {
                    qDebug() << "UpdateDeviceData m_DeviceDataVector dev:" << d->id() << "status" << name
                             << " change to connect";
                    TsrOutputLog(0, "%s status:%s change to connect", id.constData(), name.toLatin1().constData());
                    // The old status is recorded before the new record updates the device.
                    d->markLastStatus(st);
                    d->UpdateDeviceData(*records[found], type);
                }
            } else if (st > DEV_STATUS_DISCONNECT) {
                if (st == DEV_STATUS_UBOOTRUN) {
                    // Expected to be away while it boots its second stage.
                    qDebug() << d->id() << " status is wait connect";
                } else {
                    qDebug() << d->id() << " change status" << name << " to disconnect";
                    TsrOutputLog(0, "%s status%s change to disconnect", id.constData(), name.toLatin1().constData());
                    d->markDisconnected();
                }
            }
        }
        for (int i = 0; i < count; ++i) {
            if (used[static_cast<size_t>(i)])
                continue;
            auto* d = new CDeviceData(idOf(*records[i]));
            qDebug() << "Set connect" << d->id();
            // The device reads the shared scan counter to know which scans began after it started
            // waiting.
            d->setEpochSource(&m_scanEpoch);
            d->UpdateDeviceData(*records[i], type);
            // The connections are queued because the device later moves to its own thread and its
            // flows emit from there.
            connect(this, &CUSBDeviceDataCenter::DevStart, d, &CDeviceData::HandleStart, Qt::QueuedConnection);
            connect(this, &CUSBDeviceDataCenter::DevStop, d, &CDeviceData::HandleStop, Qt::QueuedConnection);
            connect(this, &CUSBDeviceDataCenter::DevDataType, d, &CDeviceData::HandleDevDataType, Qt::QueuedConnection);
            connect(d, &CDeviceData::DevBurnUIMsg, this, &CUSBDeviceDataCenter::HandleDevMsg, Qt::QueuedConnection);
            connect(d, &CDeviceData::DevBurnProgMsg, this, &CUSBDeviceDataCenter::HandleDevProgMsg, Qt::QueuedConnection);
            connect(d, &CDeviceData::DevBurnPos, this, &CUSBDeviceDataCenter::HandleDevPos, Qt::QueuedConnection);
            connect(d, &CDeviceData::DevBurnSuccess, this, &CUSBDeviceDataCenter::HandleDevBurnSuccess, Qt::QueuedConnection);
            connect(d, &CDeviceData::DevBurnFail, this, &CUSBDeviceDataCenter::HandleDevBurnFail, Qt::QueuedConnection);
            connect(d, &CDeviceData::DevBurnStop, this, &CUSBDeviceDataCenter::HandleDevBurnStop, Qt::QueuedConnection);
            connect(d, &CDeviceData::SetUIKeyCount, this,
                    qOverload<QString, qlonglong>(&CUSBDeviceDataCenter::HandleSetUIKeyCount), Qt::QueuedConnection);
            connect(d, &CDeviceData::SetUIKeyInfo, this,
                    qOverload<QString, QString, QString, int>(&CUSBDeviceDataCenter::HandleSetUIKeyInfo),
                    Qt::QueuedConnection);
            connect(d, &CDeviceData::SendFailMsgCode, this, &CUSBDeviceDataCenter::HandleErrorCode, Qt::QueuedConnection);
            connect(d, &CDeviceData::DevStatusChanged, this, &CUSBDeviceDataCenter::HandleDevStatusChanged,
                    Qt::QueuedConnection);
            connect(d, &CDeviceData::DevFlowReturned, this, &CUSBDeviceDataCenter::HandleDevFlowReturned,
                    Qt::QueuedConnection);
            // Window interfaces set before this scan reach the new device here.
            d->setWindowInterfaces(m_uiIface.load(), m_keyIface.load());
            m_DeviceDataVector.append(d);
            added.append(d->id());
        }
    }
    // DeviceAdded is emitted only after the lock is released, so its slots can call devices() or
    // device(), which take the same non-recursive mutex.
    for (const QString& id : added)
        emit DeviceAdded(id);
}

int CUSBDeviceDataCenter::busyCount() const
{
    int n = 0;
    for (CDeviceData* d : devices())
        if (d->busy())
            ++n;
    return n;
}

// Events are handled each round so the devices' queued returns reach the centre; busyness is
// checked before the timeout, so a timeout of 0 still checks once.
bool CUSBDeviceDataCenter::waitIdle(int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (busyCount() == 0)
            return true;
        if (t.elapsed() >= timeoutMs)
            return false;
        QThread::msleep(10);
    }
}

void CUSBDeviceDataCenter::HandleDevStart(QString strID)
{
    bool claimed = false;
    for (CDeviceData* d : devices()) {
        // Only a connected device with this id is started.
        if (d->id() != strID || d->status() != DEV_STATUS_CONNECT)
            continue;
        // A flow of this device may still run (it was unplugged and plugged
        // back during it, or the start is already queued): never a second one.
        if (!d->claimStart()) {
            qDebug() << strID << "is still running a flow, not started again";
            continue;
        }
        claimed = true;
        qDebug().noquote() << QStringLiteral("Dev:%1 thread is:%2,")
                                  .arg(quintptr(d), 0, 16)
                                  .arg(quintptr(d->thread()), 0, 16);
        // On its first start a device still lives on the centre's thread; it moves to a new
        // DeviceThread, which is kept alive until the destructor.
        if (d->thread() == thread()) {
            auto* t = new DeviceThread;
            d->moveToThread(t);
            qDebug().noquote() << QStringLiteral("Dev:%1 moveto thread:%2,").arg(quintptr(d), 0, 16).arg(quintptr(t), 0, 16);
            t->start(QThread::InheritPriority);
        } else if (d->thread()->isRunning()) {
            qDebug().noquote() << QStringLiteral("Origin thread isRunning:%1,").arg(quintptr(d->thread()), 0, 16);
            d->thread()->start();
        } else {
            // Device threads only end with the centre; one that ended anyway
            // is started again (its objects cannot be pulled to a new one).
            qDebug().noquote() << QStringLiteral("Restart thread:%1,").arg(quintptr(d->thread()), 0, 16);
            d->thread()->start();
        }
        qDebug().noquote() << QStringLiteral("emit %1 start!").arg(strID);
    }
    // Only a claimed start reaches the device: a start queued behind a
    // running flow would run the flow again as soon as it returned.
    if (claimed)
        emit DevStart(strID);
}

void CUSBDeviceDataCenter::HandleDevStop(QString strID)
{
    for (CDeviceData* d : devices())
        if (d->id() == strID)
            qDebug().noquote() << QStringLiteral("HandleDevStop set %1 stop!").arg(strID);
    // DevStop is emitted even when no device has this id.
    emit DevStop(strID);
}

// The handlers below run on the centre's thread through the queued connections made at 792 to 807
// and re-emit each device signal under the centre's name.
void CUSBDeviceDataCenter::HandleDevMsg(QString strID, QString msg) { emit BurnWidgetMsg(strID, msg); }
void CUSBDeviceDataCenter::HandleDevProgMsg(QString strID, QString msg) { emit BurnDevProgMsg(strID, msg); }
void CUSBDeviceDataCenter::HandleDevPos(QString strID, int pos) { emit BurnPos(strID, pos); }
void CUSBDeviceDataCenter::HandleDevBurnFail(QString strID) { emit BurnFail(strID); }
void CUSBDeviceDataCenter::HandleDevBurnSuccess(QString strID) { emit BurnSuccess(strID); }
void CUSBDeviceDataCenter::HandleDevBurnStop(QString strID) { emit BurnStop(strID); }
void CUSBDeviceDataCenter::HandleDevType(int type) { emit DevDataType(type); }
void CUSBDeviceDataCenter::HandleSetUIKeyCount(const char* KeyName, qlonglong AvailNum)
{
    emit CenterSetUIKeyCount(KeyName, AvailNum);
}
void CUSBDeviceDataCenter::HandleSetUIKeyCount(QString KeyName, qlonglong AvailNum)
{
    emit CenterSetUIKeyCount(KeyName, AvailNum);
}
void CUSBDeviceDataCenter::HandleSetUIKeyInfo(const char* keyname, const char* keyinfo, int len)
{
    emit CenterSetUIKeyInfo(keyname, keyinfo, len);
}
void CUSBDeviceDataCenter::HandleSetUIKeyInfo(QString strDeviceID, QString keyname, QString keyinfo, int len)
{
    emit CenterSetUIKeyInfo(strDeviceID, keyname, keyinfo, len);
}
void CUSBDeviceDataCenter::HandleErrorCode(QString strDeviceID, uint ErrCode) { emit CenterSetUIErrorCode(strDeviceID, ErrCode); }
void CUSBDeviceDataCenter::HandleDevStatusChanged(QString strID, int oldStatus, int newStatus)
{
    emit DeviceStatusChanged(strID, oldStatus, newStatus);
}
void CUSBDeviceDataCenter::HandleDevFlowReturned(QString strID, int result) { emit DeviceFlowReturned(strID, result); }
