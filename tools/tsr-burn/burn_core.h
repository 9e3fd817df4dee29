// The station's non-GUI burn core: the tool, image, UI and key interfaces of
// the "window", one device object per hub port with its own worker thread,
// the device table merged from scans, and the status rules of a burn.
// The console host drives it; it holds no GUI code.
#ifndef TSR_BURN_CORE_H
#define TSR_BURN_CORE_H

#include "tsr/dev_manage.h"
#include "tsr/flow_engine.h"
#include "tsr/tool_interfaces.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tsr {

enum DevStatus {
    DEV_STATUS_DISCONNECT = 0,
    DEV_STATUS_CONNECT = 1,
    DEV_STATUS_RUN = 2,
    DEV_STATUS_UBOOTRUN = 3,
    DEV_STATUS_SUCCESS = 4,
    DEV_STATUS_FAILED = 5,
};
const char* dev_status_name(int status);

// Everything the core reports goes through one sink, stamped with the device
// id (empty for global events), so a console or a GUI can show it.
struct BurnEvent {
    enum Kind { Progress, Message, DeviceMessage, Status, Log, KeyInfo, Result } kind;
    std::string id;
    int value = 0;
    std::string text;
};
using BurnSink = std::function<void(const BurnEvent&)>;

class BurnCore;

// The window's side: tool, image, UI and key interfaces.
class HostWindow : public IToolInterface, public IImageInterface, public IUIInterface, public IKeyInterface {
public:
    explicit HostWindow(BurnCore& core) : core_(core) {}
    // IToolInterface
    int Get_ToolVersion() override { return TSR_TOOL_VERSION; }
    void Tool_Get_ToolInfo(int& type) override;
    void Tool_Get_uid(char* uid) override;
    void Tool_Get_OS(int& OsType) override { OsType = TSR_TOOL_OS; }
    // IImageInterface
    int Get_ImageVersion() override { return TSR_IMAGE_IF_VERSION; }
    void Tool_Get_ImgPath(char* path, int& type, bool& bCheck) override;
    void Img_need_partial_upgrade(bool& bSet) override { bSet = false; }
    int Img_Get_AllPartsNum(int&) override { return 0; }
    int Img_Get_PartName(char*, int) override { return -1; }
    // IUIInterface
    int Get_UIVersion() override { return TSR_UI_IF_VERSION; }
    void UI_set_prorgess(int) override {}
    void UI_set_msg(const char* msgId) override;
    void UI_set_status(int) override {}
    void Device_Set_Msg(const char*) override {}
    void UI_Get_Setting(int& iEraseCode, int& iEraseKey, int& iEraseBootloader, int& iReboot) override;
    void UI_Out_Log(const char* strLog) override;
    int UI_get_option(const char* optionName, int& Paratype, void** Valbuf, int& BufSize) override;
    int UI_set_option(const char* optionName, int Paratype, void* Valbuf, int BufSize) override;
    int UI_get_Enable(const char* OptionName, bool& Enable) override;
    int UI_set_Enable(const char*, bool) override { return 0; }
    // IKeyInterface
    void Key_Set_KeyInfo(const char* keyname, const char* keyinfo, int len) override;
    int Key_Set_AvailNum(const char* KeyName, long long AvailNum) override;
    int Key_Get_AllKeysNum(int& Number) override;
    int Key_Get_KeyName(char* KeyName, int index) override;
    int Key_Get_KeyType(const char* KeyName, int& KeyType) override;
    int Key_Get_KeyOverWrite(const char* KeyName, bool& bOverWrite) override;
    int Key_Input_Get_KeySize(const char*, int&) override { return 0; }
    int Key_Input_Get_KeyValue(const char*, char*, int) override { return 0; }
    int Key_Burn_Status(const char*, bool) override { return 0; }
    int Key_Config_Read(const char* KeyName, bool& bRead) override;
    int Get_KeyVersion() override { return TSR_KEY_IF_VERSION; }
    int Key_Need_Burn(const char*, bool& bNeedBurn) override { bNeedBurn = true; return 0; }

private:
    BurnCore& core_;
    std::mutex optMutex_;
    char optionBuf_[6][255] = {};
};

// One device, identified by its hub port. Never deleted; reused when a device
// comes back on the same port.
class HostDevice : public IUIInterface, public IDeviceInterface, public IKeyInterface {
public:
    HostDevice(BurnCore& core, std::string id);
    ~HostDevice();

    const std::string& id() const { return id_; }
    int status() const { return status_.load(); }
    int progress() const { return progress_.load(); }
    int lastResult() const { return lastResult_.load(); }
    int burns() const { return burns_.load(); }
    // A flow is running on the device's thread or queued for it.
    bool active() const { return active_.load() > 0; }
    // The final status of the last finished run (SUCCESS, FAILED, or CONNECT
    // for a stopped one); it survives the device leaving the bus afterwards.
    int outcome() const { return outcome_.load(); }
    uint32_t elapsedMs() const;
    void setRecord(const UsbDeviceInfo& rec, int type);
    // The scan epoch current when the device began to wait for its second stage.
    uint64_t waitEpoch() const { return waitEpoch_.load(); }
    void markDisconnected();
    // CONNECT -> RUN on the device's own thread; refused while an earlier
    // flow of this device is still running (a device plugged back during it).
    bool start();

    // IUIInterface (device side)
    int Get_UIVersion() override { return TSR_UI_IF_VERSION; }
    void UI_set_prorgess(int pos) override;
    void UI_set_msg(const char* msgId) override;
    void UI_set_status(int status) override;
    void Device_Set_Msg(const char* msg) override;
    void UI_Get_Setting(int& iEraseCode, int& iEraseKey, int& iEraseBootloader, int& iReboot) override;
    void UI_Out_Log(const char* strLog) override;
    int UI_get_option(const char* optionName, int& Paratype, void** Valbuf, int& BufSize) override;
    int UI_set_option(const char*, int, void*, int) override { return 0; }
    int UI_get_Enable(const char* OptionName, bool& Enable) override;
    int UI_set_Enable(const char*, bool) override { return 0; }
    // IDeviceInterface
    void Device_Get_Path(char* DevPath) override;
    void Device_Get_Type(char* DevType) override;
    void Device_Get_Para(char* DevPath, void** devPathPara) override;
    void Device_Get_Stop(bool& status) override;
    void Device_Get_Port(char* port) override;
    void Device_Out_Log(const char* strLog) override;
    // IKeyInterface (device side: display goes to the sink, the rest to the window)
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

private:
    void worker();
    void runFlow();

    BurnCore& core_;
    const std::string id_;
    std::mutex recordMutex_;
    std::string path_;
    std::string location_;
    int type_ = 0;
    unsigned char paramBlock_[2309] = {};
    std::atomic<int> status_{DEV_STATUS_DISCONNECT};
    std::atomic<int> progress_{0};
    std::atomic<int> lastResult_{0};
    std::atomic<int> burns_{0};
    std::atomic<int> active_{0};
    std::atomic<int> outcome_{DEV_STATUS_DISCONNECT};
    std::atomic<uint64_t> waitEpoch_{0};
    std::atomic<uint32_t> startTick_{0};
    std::atomic<uint32_t> endTick_{0};

    std::mutex qMutex_;
    std::condition_variable qCond_;
    int pendingStarts_ = 0;
    bool quit_ = false;
    std::thread thread_;
};

struct BurnSettings {
    int eraseCode = 0, eraseKey = 0, eraseBootloader = 0, reboot = 1;
};

class BurnCore {
public:
    BurnCore(BurnSink sink, Tsr_Device_plugin_fn plugin) : window_(*this), sink_(std::move(sink)), plugin_(plugin) {}

    HostWindow& window() { return window_; }
    void emit(const BurnEvent& ev) { if (sink_) sink_(ev); }
    Tsr_Device_plugin_fn plugin() const { return plugin_; }

    // Image and key configuration of the loaded package.
    void setImage(std::string path, bool verify, std::vector<std::string> keyNames);
    std::string imagePath() const;
    bool verifyImage() const { return verify_; }
    std::vector<std::string> keyNames() const;

    BurnSettings settings() const;
    void setSettings(const BurnSettings& s);
    // The two flags behind the "erase_fastboot" and "rpmb_init" options.
    std::atomic<bool> eraseFastboot{false};
    std::atomic<bool> rpmbInit{false};
    bool stopRequested() const { return stop_.load(); }
    void requestStop(bool stop) { stop_.store(stop); }

    // Call before a scan; pass the result to updateDevices with its records.
    uint64_t beginScan() { return ++scanEpoch_; }
    uint64_t scanEpoch() const { return scanEpoch_.load(); }
    // Merges one scan (type 0 "dnl" records) into the device table. A device
    // waiting for its second stage is taken back only by a scan that began
    // after it started waiting: an older scan may still have seen it before it
    // left the bus.
    void updateDevices(UsbDeviceInfo* const* records, int count, int type, uint64_t epoch);
    // Starts every connected device (what the refresh tick does while burning).
    int startConnected();
    // Waits until no device runs a flow; false when timeoutMs passed first.
    bool waitIdle(int timeoutMs);
    std::vector<HostDevice*> devices();
    HostDevice* device(const std::string& id);

private:
    HostWindow window_;
    BurnSink sink_;
    Tsr_Device_plugin_fn plugin_;
    mutable std::mutex mutex_;
    std::string imagePath_;
    bool verify_ = false;
    std::vector<std::string> keyNames_;
    std::atomic<int> settings_[4] = {{0}, {0}, {0}, {1}};
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> scanEpoch_{0};
    std::vector<std::unique_ptr<HostDevice>> devices_;
};

} // namespace tsr

#endif
