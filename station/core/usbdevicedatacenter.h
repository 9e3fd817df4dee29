// The device centre: owns every CDeviceData, merges scans into them, starts
// and stops them, and relays their signals to the front end. Lives on the
// GUI thread; every connection to devices and to the window is queued.
#ifndef STATION_USBDEVICEDATACENTER_H
#define STATION_USBDEVICEDATACENTER_H

#include "devicedata.h"

#include <QList>
#include <mutex>
#include <QObject>
#include <QString>

#include <atomic>

class CUSBDeviceDataCenter : public QObject
{
    Q_OBJECT
public:
    // The nice value of every device thread: flows run below the GUI thread.
    static constexpr int kFlowThreadNice = 10;

    explicit CUSBDeviceDataCenter(QObject* parent = nullptr);
    // Device threads are never stopped while the centre lives. The
    // destructor ends them and deletes the devices, except a device whose
    // flow still runs (StationCore::shutdown gave up waiting): it and its
    // thread are left to the end of the process.
    ~CUSBDeviceDataCenter() override;

    void setWindowInterfaces(IUIInterface* ui, IKeyInterface* key);

    int deviceCount() const;
    CDeviceData* deviceAt(int index) const;
    CDeviceData* device(const QString& id) const; // first with this id, or null
    QList<CDeviceData*> devices() const;

    // A scan is about to ask the bus: returns its epoch. Pass it to the merge
    // so that a device that began to wait for its second stage after the scan
    // began is not taken back by it (the scan may have seen it still there).
    quint64 beginScan();
    // Merges one scan of "dnl" records (type 0) under the centre's mutex.
    void UpdateDeviceData(UsbDeviceInfo* const* records, int count, int type);
    void UpdateDeviceData(UsbDeviceInfo* const* records, int count, int type, quint64 epoch);

    // Devices with a start queued or a flow running.
    int busyCount() const;
    // Waits (spinning this thread's event loop) until no device is busy;
    // false when timeoutMs passed first.
    bool waitIdle(int timeoutMs);

signals:
    void BurnWidgetMsg(QString strID, QString msg);
    void BurnDevProgMsg(QString strID, QString msg);
    void BurnPos(QString strID, int pos);
    void BurnSuccess(QString strID);
    void BurnFail(QString strID);
    void BurnStop(QString strID);
    void DevStart(QString strID);
    void DevStop(QString strID);
    void DevDataType(int type);
    void CenterSetUIKeyCount(const char* KeyName, qlonglong AvailNum);
    void CenterSetUIKeyCount(QString KeyName, qlonglong AvailNum);
    void CenterSetUIKeyInfo(const char* keyname, const char* keyinfo, int len);
    void CenterSetUIKeyInfo(QString strDeviceID, QString keyname, QString keyinfo, int len);
    void CenterSetUIErrorCode(QString strDeviceID, uint ErrCode);
    // Relays of the devices' additional signals.
    void DeviceStatusChanged(QString strID, int oldStatus, int newStatus);
    void DeviceFlowReturned(QString strID, int result);
    // A device object was created by a merge.
    void DeviceAdded(QString strID);

public slots:
    void HandleDevStart(QString strID);
    void HandleDevStop(QString strID);
    void HandleDevMsg(QString strID, QString msg);
    void HandleDevProgMsg(QString strID, QString msg);
    void HandleDevPos(QString strID, int pos);
    void HandleDevBurnFail(QString strID);
    void HandleDevBurnSuccess(QString strID);
    void HandleDevBurnStop(QString strID);
    void HandleDevType(int type);
    void HandleSetUIKeyCount(const char* KeyName, qlonglong AvailNum);
    void HandleSetUIKeyCount(QString KeyName, qlonglong AvailNum);
    void HandleSetUIKeyInfo(const char* keyname, const char* keyinfo, int len);
    void HandleSetUIKeyInfo(QString strDeviceID, QString keyname, QString keyinfo, int len);
    void HandleErrorCode(QString strDeviceID, uint ErrCode);
    void HandleDevStatusChanged(QString strID, int oldStatus, int newStatus);
    void HandleDevFlowReturned(QString strID, int result);

private:
    mutable std::mutex m_mutex; // m_DeviceDataVector during a merge
    QList<CDeviceData*> m_DeviceDataVector;
    std::atomic<IKeyInterface*> m_keyIface{nullptr};
    std::atomic<IUIInterface*> m_uiIface{nullptr};
    std::atomic<quint64> m_scanEpoch{0};
};

#endif
