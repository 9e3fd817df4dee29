// Everything of the station that is not a widget, in one object the front
// ends (the window, the console host) drive: the flow-engine binding, the
// window's interfaces with their mirror, the device centre, the scans and
// the image session. Lives on the GUI thread.
#ifndef STATION_STATIONCORE_H
#define STATION_STATIONCORE_H

#include "burnrecords.h"
#include "flowengine.h"
#include "imagesession.h"
#include "usbdevicedatacenter.h"
#include "windowinterfaces.h"

#include "tsr/dev_manage.h"

#include <mutex>
#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class StationSeam;

class StationCore : public QObject
{
    Q_OBJECT
public:
    // `seam` shows the boxes (not owned; it must outlive the core).
    explicit StationCore(StationSeam* seam, QObject* parent = nullptr);
    // Calls shutdown() if the front end did not.
    ~StationCore() override;

    CWindowInterfaces* window() { return &m_window; }
    CUSBDeviceDataCenter* center() { return &m_center; }
    ImageSession* image() { return &m_image; }
    FlowEngine& engine() { return m_engine; }
    StationSeam* seam() const { return m_seam; }

    // ---- burn records ----
    // Every finished burn of this process is recorded here (the day file
    // under the program directory); the front end only adds its report file.
    BurnRecords* records() { return &m_burnRecords; }
    // Also append every record of this run to `path` ("" none).
    void setReportFile(const QString& path) { m_burnRecords.setReportFile(path); }

    // Binds the flow engine and hands it the window's tool interface; every
    // failure shows its box (title "error") and is logged. Fatal means the
    // front end must end with exit code -1.
    FlowEngine::Result bindEngine(const QString& library = QStringLiteral("tsr_usb_flow.dll"));

    // Routes the libraries' error boxes to the seam: on the GUI thread the
    // box is shown directly, another thread waits for it.
    void routeErrorBoxes();

    // ---- Start / Stop ----
    bool burning() const { return m_burning; }
    // Start: clears the stop request and starts every "dnl" device in
    // status connect; returns their ids.
    QStringList startBurn();
    // Stop: sets the stop request and stops every "dnl" device.
    void stopBurn();
    // What the refresh tick does while burning: starts the "dnl" devices in
    // status connect (plugged in while burning, or back from the second
    // stage). Returns their ids.
    QStringList startConnected();

    // ---- scans ----
    struct ScanResult {
        int dnl = 0;
        int pinewick = 0;
    };
    // One scan of both device kinds (serialised): "dnl" records are merged
    // into the centre; "pinewick" ones raise SecondGenerationDevice once
    // until the question is answered No (resetSecondGenerationAsked).
    ScanResult ScanDevices();
    void resetSecondGenerationAsked() { m_v2Asked = false; }
    // Burn "pinewick" devices like "dnl" ones (their flow entry is
    // usb_flow_pinewick) instead of offering the second-generation tool.
    void setBurnPinewick(bool on) { m_burnPinewick = on; }
    bool burnPinewick() const { return m_burnPinewick; }
    // The scan filters: "USB\VID_<vendor>&PID_C004" and "...&PID_C003".
    static QString hardwareId(int productId);

    // ---- shut-down ----
    // Sets the stop request, waits up to waitMs for every flow to return,
    // then calls Tsr_flow_exit. A flow that does not return in time keeps
    // the engine alive (false): it is never torn down under a running flow.
    bool shutdown(int waitMs);

    // ---- results of a burn ----
    struct Tally {
        int succeeded = 0;
        int failed = 0;
        int stopped = 0; // a stop request ended the burn: neither good nor bad
    };
    // The final outcomes of the devices that finished a run after `runsBefore`
    // (device id -> runs() at the start; absent ids count from 0).
    Tally tally(const QMap<QString, int>& runsBefore = {}) const;
    // Seconds of a device's last burn, from the start of its first run to
    // its final status: second stages and the waits for them included.
    // Counts on while the burn is open; 0 for a device never started.
    int burnSeconds(const QString& id) const;
    // The key table's names whose count is below `devices`, as
    // "name (count left)"; and the names with no key left at all.
    QStringList keysShortOf(int devices) const;
    QStringList keysUsedUp() const;

signals:
    // A "pinewick" device was found while idle: ask about the switch to
    // the second-generation tool.
    void SecondGenerationDevice();
    // After every scan (the window refreshes its device table).
    void DevicesScanned(int dnl, int pinewick);

private:
    StationSeam* m_seam;
    CWindowInterfaces m_window;
    CUSBDeviceDataCenter m_center;
    ImageSession m_image;
    FlowEngine m_engine;
    BurnRecords m_burnRecords;
    std::mutex m_scanMutex;
    UsbDeviceInfo m_records[2 * TSR_SCAN_MAX];
    bool m_burning = false;
    bool m_v2Asked = false;
    bool m_shutDown = false;
    bool m_routesBoxes = false;
    bool m_burnPinewick = false;
    bool burnable(int type) const { return type == TSR_DEV_TYPE_DNL || (m_burnPinewick && type == TSR_DEV_TYPE_PINEWICK); }
    // Burn clocks per device: running from the first run until the final status.
    struct BurnClock {
        QElapsedTimer since;
        qint64 endedMs = -1; // -1: the burn is open
    };
    QHash<QString, BurnClock> m_burnClocks;
    void trackBurnClock(const QString& id, int from, int to);
};

#endif
