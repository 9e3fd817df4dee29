/*
 * Holds one device's state and implements the interfaces a flow engine calls while it burns that
 * device. HandleStart claims the device, switches it to run and calls the process-wide plugin
 * entry synchronously, passing this object as all three interfaces. It then settles a final status
 * and hands a burn record to the shared BurnRecords. Status, outcome and flags are atomics read
 * across threads; path and location sit under m_recordMutex; the open burn (start time, run count,
 * keys) sits under m_burnMutex. A burn may span two runs: a run that ends waiting for the second
 * stage keeps the burn open, and the next start continues it.
 */
#include "devicedata.h"

#include "burnrecords.h"

#include "stationstate.h"
#include "textbuffer.h"
#include "stationtext.h"

#include "tsr/log.h"
#include "tsr/platform.h"

#include <QDebug>
#include <mutex>

#include <cstring>

namespace {

// Shared by every device in the process: one flow engine entry and one record writer, each
// replaced atomically.
std::atomic<Tsr_Device_plugin_fn> g_plugin{nullptr};
// While this is null, writeRecord closes the burn without writing anything. The key cap below is
// 1048576 bytes.
std::atomic<BurnRecords*> g_records{nullptr};
// A key value beyond this is a file's worth, not a key: kept no further
// (its hash in the record then covers this many bytes).
const int kRecordKeyMax = 1 << 20;

} // namespace

CDeviceData::CDeviceData(const QString& id, QObject* parent) : QObject(parent), m_id(id)
{
    // Zeroed once here. Device_Get_Para hands the flow a pointer to this block, so its contents
    // carry over from one run of this object to the next.
    memset(m_paramBlock, 0, sizeof m_paramBlock);
}

CDeviceData::~CDeviceData() = default;

void CDeviceData::setPluginEntry(Tsr_Device_plugin_fn fn) { g_plugin.store(fn); }

Tsr_Device_plugin_fn CDeviceData::pluginEntry() { return g_plugin.load(); }

void CDeviceData::setBurnRecords(BurnRecords* records) { g_records.store(records); }

void CDeviceData::beginRun(bool secondStage)
{
    std::unique_lock<std::mutex> lk(m_burnMutex);
    // A first-stage run, or a second-stage run with no burn open, starts a new burn and resets the
    // start time, run count and keys. A second stage with a burn open only adds a run, so a
    // two-stage burn records runs = 2.
    if (!m_burnOpen || !secondStage) {
        m_burnOpen = true;
        m_burnStarted = QDateTime::currentDateTimeUtc();
        m_burnRuns = 0;
        m_burnKeys.clear();
    }
    ++m_burnRuns;
    // DISCONNECT here means the run has not yet reported a final status; UI_set_status overwrites
    // it on success, stop or failure.
    m_runOutcome.store(DEV_STATUS_DISCONNECT);
}

void CDeviceData::recordIfFinished(int result)
{
    const int status = m_status.load();
    if (status == DEV_STATUS_UBOOTRUN)
        return; // the second stage continues this burn
    // What the run itself said counts; a stop that came between the flow's
    // last status and its return leaves the device in connect.
    int outcome = m_runOutcome.load();
    // Example: a flow that returns after HandleStop without calling UI_set_status leaves this
    // marker, so the current status CONNECT is used and writeRecord files the burn as Stopped.
    if (outcome == DEV_STATUS_DISCONNECT)
        outcome = status;
    writeRecord(result, outcome);
}

void CDeviceData::recordUnfinished()
{
    // Only a device parked waiting for its second stage, and not running, is closed here, as a
    // stop with the last run's result; any other state is left alone.
    if (m_status.load() == DEV_STATUS_UBOOTRUN && !busy())
        writeRecord(m_lastResult.load(), DEV_STATUS_CONNECT);
}

void CDeviceData::writeRecord(int result, int outcome)
{
    BurnRecord rec;
    {
        std::unique_lock<std::mutex> lk(m_burnMutex);
        // Clearing m_burnOpen under the lock means each burn is written at most once, even when
        // both record paths reach this point.
        if (!m_burnOpen)
            return;
        m_burnOpen = false;
        rec.started = m_burnStarted;
        rec.runs = m_burnRuns;
        // The raw bytes are turned into the record's form only here, so a long key is hashed over
        // at most kRecordKeyMax bytes.
        for (const auto& k : m_burnKeys)
            rec.keys.append(qMakePair(k.first, BurnRecord::keyValue(k.second)));
    }
    rec.ended = QDateTime::currentDateTimeUtc();
    rec.deviceId = m_id;
    rec.devicePath = path();
    rec.result = result;
    // Any other outcome, such as CONNECT after a stop, is recorded as Stopped.
    if (outcome == DEV_STATUS_SUCCESS)
        rec.outcome = BurnRecord::Success;
    else if (outcome == DEV_STATUS_FAILED)
        rec.outcome = BurnRecord::Failed;
    else
        rec.outcome = BurnRecord::Stopped;
    // append does its disk writes on this calling thread before it returns.
    if (BurnRecords* records = g_records.load())
        records->append(rec);
}

QString CDeviceData::path() const
{
    std::unique_lock<std::mutex> lk(m_recordMutex);
    return m_path;
}

QString CDeviceData::location() const
{
    std::unique_lock<std::mutex> lk(m_recordMutex);
    return m_location;
}

int CDeviceData::elapsedSeconds()
{
    const int s = m_status.load();
    // The value is refreshed only while the device is running or waiting for its second stage. In
    // any other state the stored value comes back: frozen at the end of a run, or 0 after a stop.
    if (s == DEV_STATUS_RUN || s == DEV_STATUS_UBOOTRUN)
        m_elapsedSeconds.store(StationText::elapsedSeconds(m_startTick.load(), tsr_tick_count()));
    return m_elapsedSeconds.load();
}

qint64 CDeviceData::waitedMs() const
{
    const qint64 start = m_waitStartMs.load();
    if (m_status.load() != DEV_STATUS_UBOOTRUN || start < 0)
        return 0;
    // The difference is taken modulo 2^32, so a tick wrap still gives the right wait: a start of
    // 0xFFFFFF00 and a current tick of 0x100 give 0x200, which is 512 ms. A negative start means
    // no wait was stamped.
    return static_cast<uint32_t>(tsr_tick_count() - static_cast<uint32_t>(start));
}

void CDeviceData::setStatus(int status)
{
    // exchange returns the previous value atomically, so the signal carries the true old status,
    // and setting the same status again emits nothing.
    const int old = m_status.exchange(status);
    if (old != status)
        emit DevStatusChanged(m_id, old, status);
}

void CDeviceData::UpdateDeviceData(const UsbDeviceInfo& record, int type)
{
    QString path, location;
    {
        std::unique_lock<std::mutex> lk(m_recordMutex);
        const QString computed = QStringLiteral("Hub%1-%2").arg(record.hub).arg(record.port);
        // A mismatch is only logged; the path and location are still taken.
        if (computed != m_id) {
            qDebug() << "UpdateDeviceData wrong! " << m_id;
            qDebug() << "UpdateDeviceData " << computed;
        }
        // strnlen keeps the read inside the array, so a field that fills its whole buffer with no
        // NUL still converts.
        m_path = QString::fromLatin1(record.devicePath, static_cast<int>(strnlen(record.devicePath, sizeof record.devicePath)));
        m_location = QString::fromLocal8Bit(record.location, static_cast<int>(strnlen(record.location, sizeof record.location)));
    }
    m_type.store(type);
    TsrDevOutputLog(m_id.toLatin1().constData(), 0, "CDeviceData connect");
    setStatus(DEV_STATUS_CONNECT);
}

void CDeviceData::markDisconnected()
{
    // The status the device had before it left is kept, so a device that left while waiting for
    // its second stage has UBOOTRUN here.
    m_lastStatus.store(m_status.load());
    setStatus(DEV_STATUS_DISCONNECT);
}

void CDeviceData::setWindowInterfaces(IUIInterface* ui, IKeyInterface* key)
{
    m_uiIface.store(ui);
    m_keyIface.store(key);
}

bool CDeviceData::claimStart()
{
    bool expected = false;
    // Only the caller that flips m_busy from false to true wins; HandleStart clears it at the end,
    // or at once when the queued start has gone stale.
    return m_busy.compare_exchange_strong(expected, true);
}

void CDeviceData::SetDevPath(QString path)
{
    std::unique_lock<std::mutex> lk(m_recordMutex);
    m_path = path;
}

void CDeviceData::SetDeviceEnable(bool enable) { m_enabled.store(enable); }

void CDeviceData::HandleDevDataType(int type) { m_type.store(type); }

void CDeviceData::HandleStart(QString strID)
{
    {
        std::unique_lock<std::mutex> lk(m_idMutex);
        if (strID != m_id)
            return;
    }
    if (!m_busy.load() || m_status.load() != DEV_STATUS_CONNECT) {
        // Left the bus or finished since the start was queued.
        m_busy.store(false);
        return;
    }
    qDebug() << "In Dev HandleStart " << m_id;
    // Trace: WAIT_UBOOT sets the status to UBOOTRUN; leaving the bus stores UBOOTRUN in
    // m_lastStatus; reconnecting sets CONNECT without touching m_lastStatus. The next start is
    // therefore the second stage.
    const bool secondStage = m_lastStatus.load() == DEV_STATUS_UBOOTRUN;
    m_elapsedSeconds.store(0);
    m_startTick.store(tsr_tick_count());
    qDebug() << "change status connect to run";
    // Reset before the run, so a later stop or reconnect does not take this run for a second
    // stage.
    m_lastStatus.store(DEV_STATUS_CONNECT);
    setStatus(DEV_STATUS_RUN);
    // HandleStop sets this per-device flag; it is cleared before every run.
    m_stopFlag.store(false);
    beginRun(secondStage);

    // The flow runs on this thread, and the call returns only when the flow has finished.
    const int r = BurnProgress();
    // -1 is a stop: the device goes back to connect, and the burn is recorded as Stopped.
    if (r == -1) {
        UI_set_status(-1);
    } else if (m_status.load() == DEV_STATUS_RUN) {
        // The flow ended without a final status: a device left in "run"
        // could never be started again while it stays plugged.
        UI_set_status(r == 0 ? TSR_UI_STATUS_SUCCESS : TSR_UI_STATUS_FAILED);
    }
    m_elapsedSeconds.store(StationText::elapsedSeconds(m_startTick.load(), tsr_tick_count()));
    m_lastResult.store(r);
    m_runs.fetch_add(1);
    recordIfFinished(r);
    emit DevFlowReturned(m_id, r);
    // Cleared last, after the record is written, so claimStart cannot start a new run while this
    // one is still being recorded.
    m_busy.store(false);
}

int CDeviceData::BurnProgress()
{
    const QString path = this->path();
    qDebug() << "Tsr_Device_plugin begin " << m_id << "Path: " << path;
    const QByteArray id = m_id.toLatin1();
    TsrDevOutputLog(id.constData(), 0, "Tsr_Device_plugin begin, Path: %s", path.toLocal8Bit().constData());
    Tsr_Device_plugin_fn plugin = g_plugin.load();
    // Without a bound engine the result is -1, which HandleStart treats like a stop.
    int r = plugin ? plugin(this, this, this) : -1;
    if (!plugin)
        TsrDevOutputLog(id.constData(), 2, "no flow engine bound");
    qDebug() << "Tsr_Device_plugin return " << m_id << "Path: " << path;
    qDebug() << "Tsr_Device_plugin return " << m_id << r;
    // Any non-zero result, -1 included, goes out as an unsigned code; -1 becomes 0xFFFFFFFF.
    if (r != 0)
        emit SendFailMsgCode(m_id, static_cast<uint>(r));
    return r;
}

void CDeviceData::HandleStop(QString strID)
{
    if (strID != m_id)
        return;
    qDebug() << "In Dev HandleStop " << m_id;
    m_stopFlag.store(true);
    int expected = DEV_STATUS_RUN;
    // Only a running device moves to connect; a device waiting for its second stage, or an idle
    // one, keeps its status. The signal is emitted by hand because this swap bypasses setStatus.
    if (m_status.compare_exchange_strong(expected, DEV_STATUS_CONNECT)) {
        m_lastStatus.store(DEV_STATUS_RUN);
        emit DevStatusChanged(m_id, DEV_STATUS_RUN, DEV_STATUS_CONNECT);
        qDebug() << m_id << "change states " << "run to connect";
    }
    // Cleared in every state, so elapsedSeconds reports 0 until the next run.
    m_elapsedSeconds.store(0);
}

// ---- IUIInterface ------------------------------------------------------------

int CDeviceData::Get_UIVersion() { return TSR_UI_IF_VERSION; }

void CDeviceData::UI_set_prorgess(int pos) { emit DevBurnPos(m_id, pos); }

void CDeviceData::UI_set_msg(const char* msgId) { emit DevBurnUIMsg(m_id, TextBuffer::fromFlow(msgId)); }

void CDeviceData::UI_set_status(int status)
{
    qDebug() << "UI_set_status " << status;
    // Keeps the status this call is about to replace.
    m_lastStatus.store(m_status.load());
    switch (status) {
    case TSR_UI_STATUS_SUCCESS:
        m_outcome.store(DEV_STATUS_SUCCESS);
        m_runOutcome.store(DEV_STATUS_SUCCESS);
        setStatus(DEV_STATUS_SUCCESS);
        emit DevBurnSuccess(m_id);
        break;
    // -1 means the flow stopped.
    case -1:
        m_outcome.store(DEV_STATUS_CONNECT);
        m_runOutcome.store(DEV_STATUS_CONNECT);
        setStatus(DEV_STATUS_CONNECT);
        emit DevBurnStop(m_id);
        break;
    // This case leaves m_runOutcome alone; recordIfFinished then sees UBOOTRUN and keeps the burn
    // open.
    case TSR_UI_STATUS_WAIT_UBOOT:
        qDebug() << "change status run to \"wait uboot\"";
        // Remember which scans may already have been under way: only a
        // later one takes the device back (it may still have seen it).
        if (m_epochSource)
            m_waitEpoch.store(m_epochSource->load());
        m_waitStartMs.store(tsr_tick_count());
        setStatus(DEV_STATUS_UBOOTRUN);
        break;
    // Every other status value counts as a failure.
    default:
        m_outcome.store(DEV_STATUS_FAILED);
        m_runOutcome.store(DEV_STATUS_FAILED);
        setStatus(DEV_STATUS_FAILED);
        emit DevBurnFail(m_id);
        qDebug() << m_id << " change status fail";
        break;
    }
}

void CDeviceData::Device_Set_Msg(const char* msg) { emit DevBurnProgMsg(m_id, TextBuffer::fromFlow(msg)); }

void CDeviceData::UI_Get_Setting(int& iEraseCode, int& iEraseKey, int& iEraseBootloader, int& iReboot)
{
    // The values are those in effect when the flow asks for them, not those at the start of the
    // run.
    BurnSettings& s = StationState::burnSettings();
    iEraseCode = s.eraseCode.load();
    iEraseKey = s.eraseKey.load();
    iEraseBootloader = s.eraseBootloader.load();
    iReboot = s.reboot.load();
}

void CDeviceData::UI_Out_Log(const char* strLog)
{
    // A null log becomes an empty text after the prefix.
    const QByteArray line = QByteArray("UI_Out_Log:") + (strLog ? strLog : "");
    qDebug() << line;
    TsrOutputLog(0, "%s", line.constData());
    emit DevFlowLog(m_id, TextBuffer::fromFlow(strLog));
}

int CDeviceData::UI_get_option(const char* optionName, int& Paratype, void** Valbuf, int& BufSize)
{
    qDebug() << "CDeviceData UI_get_option ";
    IUIInterface* ui = m_uiIface.load();
    // Without a window interface this returns -1, whereas UI_get_Enable returns 0 and leaves
    // Enable as it was.
    return ui ? ui->UI_get_option(optionName, Paratype, Valbuf, BufSize) : -1;
}

int CDeviceData::UI_set_option(const char*, int, void*, int)
{
    // Options set by a flow are dropped, and 0 is returned every time.
    qDebug() << "CDeviceData UI_set_option ";
    return 0;
}

int CDeviceData::UI_get_Enable(const char* OptionName, bool& Enable)
{
    qDebug() << "CDeviceData UI_get_Enable ";
    IUIInterface* ui = m_uiIface.load();
    return ui ? ui->UI_get_Enable(OptionName, Enable) : 0;
}

int CDeviceData::UI_set_Enable(const char*, bool)
{
    qDebug() << "CDeviceData UI_set_Enable ";
    return 0;
}

// ---- IDeviceInterface --------------------------------------------------------

void CDeviceData::Device_Get_Path(char* DevPath) { TextBuffer::copy(DevPath, TSR_DEV_PATH_BUFFER_SIZE, path().toLatin1()); }

void CDeviceData::Device_Get_Type(char* DevType)
{
    if (!DevType)
        return;
    // Any type other than PINEWICK reports the DNL text. The copy takes the sizeof of the text
    // constant, so the flow's buffer must hold at least that many bytes.
    if (m_type.load() == TSR_DEV_TYPE_PINEWICK)
        memcpy(DevType, TSR_DEV_TYPE_PINEWICK_TEXT, sizeof TSR_DEV_TYPE_PINEWICK_TEXT);
    else
        memcpy(DevType, TSR_DEV_TYPE_DNL_TEXT, sizeof TSR_DEV_TYPE_DNL_TEXT);
}

void CDeviceData::Device_Get_Para(char*, void** devPathPara)
{
    // A null out-pointer is ignored.
    if (devPathPara)
        *devPathPara = m_paramBlock;
}

void CDeviceData::Device_Get_Stop(bool& status)
{
    // This reads the process-wide stop request, not the per-device m_stopFlag that HandleStop
    // sets.
    status = StationState::stopRequested();
    if (status)
        qDebug() << m_id << "Device_Get_Stop " << "true";
}

void CDeviceData::Device_Get_Port(char* port) { TextBuffer::copy(port, TSR_DEV_PORT_BUFFER_SIZE, m_id.toLatin1()); }

void CDeviceData::Device_Out_Log(const char* strLog)
{
    QByteArray text(strLog ? strLog : "");
    // Only one trailing newline is dropped, so the logged line does not end in an empty line.
    if (text.endsWith('\n'))
        text.chop(1);
    qDebug() << m_id << "Device_Out_Log:" << text;
    const QByteArray line = "Device_Out_Log:" + text;
    TsrDevOutputLog(m_id.toLatin1().constData(), 0, "%s", line.constData());
    emit DevFlowLog(m_id, TextBuffer::fromFlow(text.constData()));
}

// ---- IKeyInterface -----------------------------------------------------------

void CDeviceData::Key_Set_KeyInfo(const char* keyname, const char* keyinfo, int len)
{
    // len bytes at most: the block need not be terminated.
    const QByteArray value = TextBuffer::keyBlock(keyinfo, len, TSR_KEY_INFO_MAX);
    // Two copies are kept: value, cut to TSR_KEY_INFO_MAX for the window, and raw, capped at
    // kRecordKeyMax for the record. Null data or a len of 0 or less records nothing but still
    // updates the window.
    if (keyinfo && len > 0) {
        const QByteArray raw(keyinfo, qMin(len, kRecordKeyMax));
        const QString name = TextBuffer::fromFlow(keyname);
        std::unique_lock<std::mutex> lk(m_burnMutex);
        // A key shown again replaces its value in place and keeps its first position in the
        // record's order.
        bool replaced = false;
        for (auto& k : m_burnKeys)
            if (k.first == name) {
                k.second = raw;
                replaced = true;
            }
        if (!replaced)
            m_burnKeys.append(qMakePair(name, raw));
    }
    // The flow's len goes out unchanged, even when value was cut.
    emit SetUIKeyInfo(m_id, TextBuffer::fromFlow(keyname), QString::fromLatin1(value), len);
}

int CDeviceData::Key_Set_AvailNum(const char* KeyName, long long AvailNum)
{
    // Counts go only to the window, and 0 is returned every time.
    emit SetUIKeyCount(TextBuffer::fromFlow(KeyName), AvailNum);
    return 0;
}

int CDeviceData::Key_Get_AllKeysNum(int& Number)
{
    IKeyInterface* k = m_keyIface.load();
    // Without a window key interface, each query below returns its default (mostly 0) and leaves
    // its out-parameters as they were, except where noted.
    return k ? k->Key_Get_AllKeysNum(Number) : 0;
}

int CDeviceData::Key_Get_KeyName(char* KeyName, int index)
{
    IKeyInterface* k = m_keyIface.load();
    return k ? k->Key_Get_KeyName(KeyName, index) : 0;
}

int CDeviceData::Key_Get_KeyType(const char* KeyName, int& KeyType)
{
    IKeyInterface* k = m_keyIface.load();
    return k ? k->Key_Get_KeyType(KeyName, KeyType) : 0;
}

int CDeviceData::Key_Get_KeyOverWrite(const char* KeyName, bool& bOverWrite)
{
    IKeyInterface* k = m_keyIface.load();
    // Unlike the other queries, a missing interface gives -1 here.
    return k ? k->Key_Get_KeyOverWrite(KeyName, bOverWrite) : -1;
}

int CDeviceData::Key_Input_Get_KeySize(const char* KeyName, int& len)
{
    IKeyInterface* k = m_keyIface.load();
    return k ? k->Key_Input_Get_KeySize(KeyName, len) : 0;
}

int CDeviceData::Key_Input_Get_KeyValue(const char* KeyName, char* keyvalue, int bufSize)
{
    IKeyInterface* k = m_keyIface.load();
    return k ? k->Key_Input_Get_KeyValue(KeyName, keyvalue, bufSize) : 0;
}

int CDeviceData::Key_Burn_Status(const char* KeyName, bool bSucc)
{
    IKeyInterface* k = m_keyIface.load();
    return k ? k->Key_Burn_Status(KeyName, bSucc) : 0;
}

int CDeviceData::Key_Config_Read(const char* KeyName, bool& bRead)
{
    IKeyInterface* k = m_keyIface.load();
    if (!k) {
        // With no interface the flow is told not to read the key's configuration.
        bRead = false;
        return 0;
    }
    return k->Key_Config_Read(KeyName, bRead);
}

int CDeviceData::Get_KeyVersion()
{
    IKeyInterface* k = m_keyIface.load();
    // Without an interface, the interface version this build knows is reported.
    return k ? k->Get_KeyVersion() : TSR_KEY_IF_VERSION;
}

int CDeviceData::Key_Need_Burn(const char* KeyName, bool& bNeedBurn)
{
    IKeyInterface* k = m_keyIface.load();
    // With no key interface, or one older than the need-burn version, every key counts as needing
    // a burn.
    if (!k || k->Get_KeyVersion() < TSR_KEY_IF_VERSION_NEED_BURN) {
        bNeedBurn = true;
        return 0;
    }
    return k->Key_Need_Burn(KeyName, bNeedBurn);
}
