// One USB device of the burn, identified by its hub port ("Hub%1-%2").
// Created on the GUI thread by the device centre, moved to a QThread of its
// own at its first start; its flow and every callback of that flow run there.
// Never deleted while the centre lives; reused when a device comes back on
// the same port.
#ifndef STATION_DEVICEDATA_H
#define STATION_DEVICEDATA_H

#include "tsr/dev_manage.h"
#include "tsr/flow_engine.h"
#include "tsr/station_contract.h"
#include "tsr/tool_interfaces.h"

#include <mutex>
#include <QObject>
#include <QString>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>

#include <atomic>
#include <cstdint>

class BurnRecords;

enum DevStatus {
    DEV_STATUS_DISCONNECT = 0,
    DEV_STATUS_CONNECT = 1,
    DEV_STATUS_RUN = 2,
    DEV_STATUS_UBOOTRUN = 3,
    DEV_STATUS_SUCCESS = 4,
    DEV_STATUS_FAILED = 5,
};

class CDeviceData : public QObject, public IUIInterface, public IDeviceInterface, public IKeyInterface
{
    Q_OBJECT
public:
    explicit CDeviceData(const QString& id, QObject* parent = nullptr);
    ~CDeviceData() override;

    // The engine entry every device calls; one for the process. Set by the
    // engine binding (tests may set their own).
    static void setPluginEntry(Tsr_Device_plugin_fn fn);
    static Tsr_Device_plugin_fn pluginEntry();
    // Where every finished burn is recorded; one for the process (the core
    // sets it; null: no records).
    static void setBurnRecords(BurnRecords* records);

    QString id() const { return m_id; }
    QString path() const;
    QString location() const;
    int type() const { return m_type.load(); }
    int status() const { return m_status.load(); }
    int lastStatus() const { return m_lastStatus.load(); }
    // Burn time in seconds: counts while running or waiting for the second
    // stage, keeps the last value otherwise.
    int elapsedSeconds();
    // Milliseconds waited for the second stage (0 when not waiting).
    qint64 waitedMs() const;

    // Takes over a scan record (under the record lock): status connect, path,
    // location, type.
    void UpdateDeviceData(const UsbDeviceInfo& record, int type);
    void markDisconnected();
    void markLastStatus(int status) { m_lastStatus.store(status); }

    // The window's interfaces the device forwards to.
    void setWindowInterfaces(IUIInterface* ui, IKeyInterface* key);

    // A start was queued for this device and has not yet been taken by its
    // thread, or its flow is running. The centre starts no device while this
    // holds: a device plugged back while its old flow still runs must wait.
    bool busy() const { return m_busy.load(); }
    bool claimStart(); // false when already busy; set on the GUI thread
    // Scan epoch current when the device began to wait for its second stage.
    quint64 waitEpoch() const { return m_waitEpoch.load(); }
    void setEpochSource(const std::atomic<quint64>* epoch) { m_epochSource = epoch; }

    // Results of the runs so far (for front ends and tests).
    int runs() const { return m_runs.load(); }
    int lastResult() const { return m_lastResult.load(); }
    // A burn still waiting for its second stage when the station stops is
    // recorded as stopped: the keys of its first stage sit in the device.
    void recordUnfinished();
    // Final status of the last finished run: DEV_STATUS_SUCCESS,
    // DEV_STATUS_FAILED, or DEV_STATUS_CONNECT for a stopped one; it
    // survives the device leaving the bus afterwards.
    int outcome() const { return m_outcome.load(); }
    void* paramBlock() { return m_paramBlock; }

    // IUIInterface (device side)
    int Get_UIVersion() override;
    void UI_set_prorgess(int pos) override;
    void UI_set_msg(const char* msgId) override;
    void UI_set_status(int status) override;
    void Device_Set_Msg(const char* msg) override;
    void UI_Get_Setting(int& iEraseCode, int& iEraseKey, int& iEraseBootloader, int& iReboot) override;
    void UI_Out_Log(const char* strLog) override;
    int UI_get_option(const char* optionName, int& Paratype, void** Valbuf, int& BufSize) override;
    int UI_set_option(const char* optionName, int Paratype, void* Valbuf, int BufSize) override;
    int UI_get_Enable(const char* OptionName, bool& Enable) override;
    int UI_set_Enable(const char* OptionName, bool Enable) override;
    // IDeviceInterface
    void Device_Get_Path(char* DevPath) override;
    void Device_Get_Type(char* DevType) override;
    void Device_Get_Para(char* DevPath, void** devPathPara) override;
    void Device_Get_Stop(bool& status) override;
    void Device_Get_Port(char* port) override;
    void Device_Out_Log(const char* strLog) override;
    // IKeyInterface (device side: display as signals, the rest to the window)
    void Key_Set_KeyInfo(const char* keyname, const char* keyinfo, int len) override;
    int Key_Set_AvailNum(const char* KeyName, long long AvailNum) override;
    int Key_Get_AllKeysNum(int& Number) override;
    int Key_Get_KeyName(char* KeyName, int index) override;
    int Key_Get_KeyType(const char* KeyName, int& KeyType) override;
    int Key_Get_KeyOverWrite(const char* KeyName, bool& bOverWrite) override;
    int Key_Input_Get_KeySize(const char* KeyName, int& len) override;
    int Key_Input_Get_KeyValue(const char* KeyName, char* keyvalue, int bufSize) override;
    int Key_Burn_Status(const char* KeyName, bool bSucc) override;
    int Key_Config_Read(const char* KeyName, bool& bRead) override;
    int Get_KeyVersion() override;
    int Key_Need_Burn(const char* KeyName, bool& bNeedBurn) override;

signals:
    void DevBurnPos(QString strID, int pos);
    void DevBurnSuccess(QString strID);
    void DevBurnFail(QString strID);
    void DevBurnStop(QString strID);
    void DevBurnUIMsg(QString strID, QString msg);
    void DevBurnProgMsg(QString strID, QString msg);
    void Dev(QString strID);
    void SetUIKeyCount(QString sKeyName, qlonglong AvailNum);
    void SetUIKeyInfo(QString strDevID, QString skeyname, QString skeyinfo, int len);
    void SendFailMsgCode(QString strDevID, uint Errcode);
    // Every status change (old, new), and the end of every run with the
    // engine's result; for front ends that show more than the window does.
    void DevStatusChanged(QString strID, int oldStatus, int newStatus);
    void DevFlowReturned(QString strID, int result);
    // A flow's log line (UI_Out_Log, Device_Out_Log), for a front end that
    // shows them as well as the log files.
    void DevFlowLog(QString strID, QString text);

public slots:
    void SetDevPath(QString path);
    void SetDeviceEnable(bool enable);
    void HandleStart(QString strID);
    int BurnProgress();
    void HandleStop(QString strID);
    void HandleDevDataType(int type);

private:
    void setStatus(int status);
    // The burn a run belongs to: a run after a second-stage wait continues
    // it, any other run begins a new one.
    void beginRun(bool secondStage);
    void recordIfFinished(int result);
    void writeRecord(int result, int outcome);

    const QString m_id;
    // std::mutex rather than QMutex: ThreadSanitizer sees its locking.
    mutable std::mutex m_recordMutex; // path, location
    QString m_path;
    QString m_location;
    std::atomic<bool> m_enabled{false};
    std::atomic<bool> m_stopFlag{false};
    unsigned char m_paramBlock[TSR_DEV_PARA_BLOCK_SIZE];
    std::atomic<int> m_status{DEV_STATUS_DISCONNECT};
    std::atomic<int> m_lastStatus{DEV_STATUS_DISCONNECT};
    std::atomic<IKeyInterface*> m_keyIface{nullptr};
    std::atomic<IUIInterface*> m_uiIface{nullptr};
    std::atomic<qint64> m_waitStartMs{-1}; // tick when the wait began (waitTimer)
    std::atomic<uint32_t> m_startTick{0};
    std::atomic<int> m_elapsedSeconds{0};
    std::atomic<int> m_type{TSR_DEV_TYPE_DNL};
    std::mutex m_idMutex;

    std::atomic<bool> m_busy{false};
    std::atomic<quint64> m_waitEpoch{0};
    const std::atomic<quint64>* m_epochSource = nullptr;
    std::atomic<int> m_runs{0};
    std::atomic<int> m_lastResult{0};
    std::atomic<int> m_outcome{DEV_STATUS_DISCONNECT};

    // The burn under way, for its record (device thread; the lock because
    // Key_Set_KeyInfo may come from a thread of the flow's own).
    std::mutex m_burnMutex;
    bool m_burnOpen = false;
    QDateTime m_burnStarted;
    int m_burnRuns = 0;
    QList<QPair<QString, QByteArray>> m_burnKeys;
    std::atomic<int> m_runOutcome{DEV_STATUS_DISCONNECT}; // set by UI_set_status of this run
};

#endif
