/*
 * Runs a console burn host around a flow engine plugin. HostWindow answers the engine's
 * window-level callbacks (tool identity, image path, settings, options, key list) from the state
 * BurnCore keeps. HostDevice answers the per-device callbacks, forwarding the shared ones to the
 * window, and runs the plugin on its own long-lived worker thread. Every callback reports outward
 * through core_.emit. A device moves from connect to run on start(), then to success, failed, back
 * to connect, or to waitUboot; updateDevices re-records a waitUboot device only in a scan newer
 * than the one during which the wait began.
 */
#include "burn_core.h"

#include "tsr/platform.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace tsr {

namespace {

// Copies at most size-1 bytes and always terminates, so size must be at least 1; with size 256, a
// 300-character string gives 255 characters and a terminator.
void copy_text(char* dst, size_t size, const std::string& s)
{
    size_t n = s.size() < size - 1 ? s.size() : size - 1;
    memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

// Index order matches the values array in UI_get_option; index 3 (password_path) is a text option
// and is handled apart from the others there and in UI_get_Enable.
const char* const kOptionNames[6] = {"erase_bootloader", "erase_flash", "erase_key",
                                     "password_path", "erase_fastboot", "rpmb_init"};

} // namespace

const char* dev_status_name(int status)
{
    // The status value indexes the table directly; anything outside 0..5, such as -1 or 6, reads
    // "unknown".
    static const char* const names[] = {"disconnect", "connect", "run", "waitUboot", "success", "failed"};
    return status >= 0 && status <= 5 ? names[status] : "unknown";
}

// ---- window side -----------------------------------------------------------

void HostWindow::Tool_Get_ToolInfo(int& type) { type = TSR_TOOL_TYPE; }

// The caller's buffer must hold sizeof(TSR_TOOL_UID) bytes.
void HostWindow::Tool_Get_uid(char* uid) { memcpy(uid, TSR_TOOL_UID, sizeof(TSR_TOOL_UID)); }

void HostWindow::Tool_Get_ImgPath(char* path, int& type, bool& bCheck)
{
    // The engine's path buffer is taken as 256 bytes, so a longer image path is cut to 255
    // characters.
    copy_text(path, 256, core_.imagePath());
    type = 1;
    bCheck = false; // the host checks the package itself before the load
}

void HostWindow::UI_set_msg(const char* msgId)
{
    // Window-level events carry an empty device id; a null message becomes empty text.
    core_.emit({BurnEvent::Message, "", 0, msgId ? msgId : ""});
}

void HostWindow::UI_Get_Setting(int& iEraseCode, int& iEraseKey, int& iEraseBootloader, int& iReboot)
{
    BurnSettings s = core_.settings();
    iEraseCode = s.eraseCode;
    iEraseKey = s.eraseKey;
    iEraseBootloader = s.eraseBootloader;
    iReboot = s.reboot;
}

void HostWindow::UI_Out_Log(const char* strLog)
{
    core_.emit({BurnEvent::Log, "", 0, std::string("UI_Out_Log:") + (strLog ? strLog : "")});
}

int HostWindow::UI_get_option(const char* optionName, int& Paratype, void** Valbuf, int& BufSize)
{
    if (!optionName)
        return -1;
    BurnSettings s = core_.settings();
    // erase_key reads 1 only when both erasing code and keys are chosen: eraseCode 0 with eraseKey
    // 1 gives 0. Slot 3 is a placeholder for the text option.
    const int values[6] = {s.eraseBootloader, s.eraseCode, s.eraseCode && s.eraseKey, 0,
                           core_.eraseFastboot.load(), core_.rpmbInit.load()};
    for (int i = 0; i < 6; ++i) {
        if (strcmp(optionName, kOptionNames[i]) != 0)
            continue;
        // The window and every device forward here, and the returned pointer points into
        // optionBuf_, so the buffer is written under the lock; a later call for the same option
        // rewrites the value the caller was given.
        std::lock_guard<std::mutex> lk(optMutex_);
        if (i == 3) // no password path in the console host: an empty text
        {
            optionBuf_[i][0] = '\0';
            BufSize = 0;
        } else {
            // Integer options come back as one 32-bit value: Paratype 1, and BufSize counts
            // values, not bytes.
            int32_t v = values[i];
            memcpy(optionBuf_[i], &v, sizeof v);
            Paratype = 1;
            BufSize = 1;
        }
        *Valbuf = optionBuf_[i];
        return 0;
    }
    // An unknown name returns -1 and leaves every output untouched.
    return -1;
}

int HostWindow::UI_set_option(const char* optionName, int Paratype, void* Valbuf, int)
{
    // Only integer values (Paratype 1) are accepted, and four bytes are read from Valbuf.
    if (!optionName || Paratype != 1 || !Valbuf)
        return -1;
    int32_t v;
    memcpy(&v, Valbuf, sizeof v);
    BurnSettings s = core_.settings();
    // erase_key is true only for exactly 1, so 2 gives false; the other options take any nonzero
    // value as true.
    if (strcmp(optionName, "erase_bootloader") == 0)
        s.eraseBootloader = v != 0;
    else if (strcmp(optionName, "erase_flash") == 0)
        s.eraseCode = v != 0;
    else if (strcmp(optionName, "erase_key") == 0)
        s.eraseKey = v == 1;
    else if (strcmp(optionName, "erase_fastboot") == 0)
        core_.eraseFastboot.store(v != 0);
    else if (strcmp(optionName, "rpmb_init") == 0)
        core_.rpmbInit.store(v != 0);
    else
        return -1;
    // All four settings are written back, including the unchanged ones; for erase_fastboot and
    // rpmb_init the snapshot goes back as it was read.
    core_.setSettings(s);
    return 0;
}

int HostWindow::UI_get_Enable(const char* OptionName, bool& Enable)
{
    // Always returns 0; Enable is left as the caller set it for a null name, an unknown name, or
    // password_path.
    if (!OptionName)
        return 0;
    // "erase_key" is enabled only while erasing all (keys included) is chosen.
    if (strcmp(OptionName, "erase_key") == 0)
        Enable = core_.settings().eraseKey == 1;
    else
        for (const char* n : kOptionNames)
            if (strcmp(OptionName, n) == 0 && strcmp(n, "password_path") != 0)
                Enable = true;
    return 0;
}

void HostWindow::Key_Set_KeyInfo(const char* keyname, const char* keyinfo, int len)
{
    // The value is bounded by len clamped to 0..255, so a negative len gives empty text; the
    // message has no separator, e.g. "Set k1abc".
    std::string value(keyinfo ? keyinfo : "", keyinfo ? strnlen(keyinfo, len < 0 ? 0 : (len > 255 ? 255 : len)) : 0);
    core_.emit({BurnEvent::KeyInfo, "", 0, std::string("Set ") + (keyname ? keyname : "") + value});
}

int HostWindow::Key_Set_AvailNum(const char* KeyName, long long AvailNum)
{
    core_.emit({BurnEvent::Log, "", 0, std::string("keys left ") + (KeyName ? KeyName : "") + ": " + std::to_string(AvailNum)});
    return 0;
}

int HostWindow::Key_Get_AllKeysNum(int& Number)
{
    // Counts the key names given to setImage.
    Number = (int)core_.keyNames().size();
    return 0;
}

int HostWindow::Key_Get_KeyName(char* KeyName, int index)
{
    auto names = core_.keyNames();
    // An index out of range leaves KeyName untouched but still returns 0; the buffer is taken as
    // 128 bytes.
    if (index >= 0 && index < (int)names.size())
        copy_text(KeyName, 128, names[(size_t)index]);
    return 0;
}

int HostWindow::Key_Get_KeyType(const char* KeyName, int& KeyType)
{
    // KeyType is written only for a known name; unknown names leave it unchanged and still return
    // 0.
    for (const auto& n : core_.keyNames())
        if (KeyName && n == KeyName)
            KeyType = 0; // every key of the plain key list comes from key files
    return 0;
}

int HostWindow::Key_Get_KeyOverWrite(const char* KeyName, bool& bOverWrite)
{
    // A known name returns 0 with no overwrite; an unknown one returns -1.
    for (const auto& n : core_.keyNames())
        if (KeyName && n == KeyName) {
            bOverWrite = false;
            return 0;
        }
    return -1;
}

int HostWindow::Key_Config_Read(const char*, bool& bRead)
{
    // Key configuration is never read in this host.
    bRead = false;
    return 0;
}

// ---- device side ---------------------------------------------------------

HostDevice::HostDevice(BurnCore& core, std::string id) : core_(core), id_(std::move(id)) {}

// quit_ is set under qMutex_ so the worker's wait predicate sees it; a flow already running
// finishes before join returns, because quit_ is checked only between flows.
HostDevice::~HostDevice()
{
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lk(qMutex_);
            quit_ = true;
        }
        qCond_.notify_all();
        thread_.join();
    }
}

uint32_t HostDevice::elapsedMs() const
{
    int s = status_.load();
    // While running or waiting for the second stage the clock still runs; otherwise it stops at
    // endTick_. With a start of 0xFFFFFF00 and an end of 0x100 the result is 0x200, or 512 ms.
    uint32_t end = (s == DEV_STATUS_RUN || s == DEV_STATUS_UBOOTRUN) ? tsr_tick_count() : endTick_.load();
    return end - startTick_.load(); // 32-bit arithmetic survives the wrap
}

void HostDevice::setRecord(const UsbDeviceInfo& rec, int type)
{
    {
        std::lock_guard<std::mutex> lk(recordMutex_);
        // strnlen is bounded by the field size, so a field without a terminator is not read past
        // its end.
        path_.assign(rec.devicePath, strnlen(rec.devicePath, sizeof rec.devicePath));
        location_.assign(rec.location, strnlen(rec.location, sizeof rec.location));
        type_ = type;
    }
    // Exchanging and comparing means a repeated record for a device that is already connected
    // emits no event.
    int old = status_.exchange(DEV_STATUS_CONNECT);
    if (old != DEV_STATUS_CONNECT)
        core_.emit({BurnEvent::Status, id_, DEV_STATUS_CONNECT, std::string(dev_status_name(old)) + " -> connect"});
}

void HostDevice::markDisconnected()
{
    int old = status_.exchange(DEV_STATUS_DISCONNECT);
    if (old != DEV_STATUS_DISCONNECT)
        core_.emit({BurnEvent::Status, id_, DEV_STATUS_DISCONNECT, std::string(dev_status_name(old)) + " -> disconnect"});
}

bool HostDevice::start()
{
    // A device still in a flow, or not in connect, refuses; the compare-exchange lets only one of
    // two concurrent starts succeed.
    if (active())
        return false;
    int expected = DEV_STATUS_CONNECT;
    if (!status_.compare_exchange_strong(expected, DEV_STATUS_RUN))
        return false;
    // active_ rises before the work is queued, so waitIdle counts the device as busy before the
    // worker picks it up; the worker lowers it after runFlow.
    active_.fetch_add(1);
    progress_.store(0);
    startTick_.store(tsr_tick_count());
    core_.emit({BurnEvent::Status, id_, DEV_STATUS_RUN, "connect -> run"});
    {
        std::lock_guard<std::mutex> lk(qMutex_);
        // Each start adds one pending run, and the worker takes one per flow.
        ++pendingStarts_;
        if (!thread_.joinable())
            thread_ = std::thread(&HostDevice::worker, this); // created at the first start, kept
    }
    qCond_.notify_one();
    return true;
}

void HostDevice::worker()
{
    tsr_crash_handler_thread_init();
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(qMutex_);
            // Wakes for quit or a pending start; quit wins even while starts are still pending.
            qCond_.wait(lk, [this] { return quit_ || pendingStarts_ > 0; });
            if (quit_)
                return;
            --pendingStarts_;
        }
        runFlow();
        active_.fetch_sub(1);
    }
}

void HostDevice::runFlow()
{
    // With no plugin the result is -1, which is handled as a stop and returns the device to
    // connect.
    int r = core_.plugin() ? core_.plugin()(this, this, this) : -1;
    lastResult_.store(r);
    burns_.fetch_add(1);
    // A flow that ended without setting a final status: -1 is a stop, the engine
    // has already set "failed" for other errors.
    if (r == -1) {
        UI_set_status(-1);
    } else if (status_.load() == DEV_STATUS_RUN) {
        UI_set_status(r == 0 ? TSR_UI_STATUS_SUCCESS : TSR_UI_STATUS_FAILED);
    }
    // Stored after UI_set_status, so this tick replaces the one that call stored.
    endTick_.store(tsr_tick_count());
    core_.emit({BurnEvent::Result, id_, r, ""});
}

void HostDevice::UI_set_prorgess(int pos)
{
    // Stored for pollers as well as emitted.
    progress_.store(pos);
    core_.emit({BurnEvent::Progress, id_, pos, ""});
}

void HostDevice::UI_set_msg(const char* msgId) { core_.emit({BurnEvent::Message, id_, 0, msgId ? msgId : ""}); }

void HostDevice::UI_set_status(int status)
{
    int next;
    switch (status) {
    case TSR_UI_STATUS_SUCCESS: next = DEV_STATUS_SUCCESS; break;
    // A stop returns the device to connect so that it can be started again.
    case -1: next = DEV_STATUS_CONNECT; break;
    case TSR_UI_STATUS_WAIT_UBOOT: next = DEV_STATUS_UBOOTRUN; break;
    default: next = DEV_STATUS_FAILED; break;
    }
    // The epoch is stored before the status changes, so a scan that sees waitUboot also sees the
    // epoch it belongs to.
    if (next == DEV_STATUS_UBOOTRUN)
        waitEpoch_.store(core_.scanEpoch());
    int old = status_.exchange(next);
    // Waiting for the second stage is not an end: endTick_ and outcome_ keep their values and
    // elapsedMs keeps counting.
    if (next != DEV_STATUS_UBOOTRUN) {
        endTick_.store(tsr_tick_count());
        outcome_.store(next);
    }
    core_.emit({BurnEvent::Status, id_, next, std::string(dev_status_name(old)) + " -> " + dev_status_name(next)});
}

void HostDevice::Device_Set_Msg(const char* msg) { core_.emit({BurnEvent::DeviceMessage, id_, 0, msg ? msg : ""}); }

// The console host has no widgets: window and device read the same settings.
void HostDevice::UI_Get_Setting(int& iEraseCode, int& iEraseKey, int& iEraseBootloader, int& iReboot)
{
    core_.window().UI_Get_Setting(iEraseCode, iEraseKey, iEraseBootloader, iReboot);
}

void HostDevice::UI_Out_Log(const char* strLog)
{
    core_.emit({BurnEvent::Log, id_, 0, std::string("UI_Out_Log:") + (strLog ? strLog : "")});
}

int HostDevice::UI_get_option(const char* optionName, int& Paratype, void** Valbuf, int& BufSize)
{
    return core_.window().UI_get_option(optionName, Paratype, Valbuf, BufSize);
}

int HostDevice::UI_get_Enable(const char* OptionName, bool& Enable)
{
    return core_.window().UI_get_Enable(OptionName, Enable);
}

void HostDevice::Device_Get_Path(char* DevPath)
{
    // setRecord may rewrite the path from the scanning thread, so the copy is taken under the same
    // lock.
    std::lock_guard<std::mutex> lk(recordMutex_);
    copy_text(DevPath, 256, path_);
}

void HostDevice::Device_Get_Type(char* DevType)
{
    std::lock_guard<std::mutex> lk(recordMutex_);
    // Type 1 gives "pinewick" and any other type "dnl"; the buffer must hold at least 9 bytes.
    strcpy(DevType, type_ == 1 ? "pinewick" : "dnl");
}

// Hands out a pointer to this device's own paramBlock_.
void HostDevice::Device_Get_Para(char*, void** devPathPara) { *devPathPara = paramBlock_; }

// Stop is core-wide, so one request stops every device's flow.
void HostDevice::Device_Get_Stop(bool& status) { status = core_.stopRequested(); }

void HostDevice::Device_Get_Port(char* port) { copy_text(port, 128, id_); }

void HostDevice::Device_Out_Log(const char* strLog)
{
    std::string text = strLog ? strLog : "";
    // Only one trailing newline is removed.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    core_.emit({BurnEvent::Log, id_, 0, "Device_Out_Log:" + text});
}

void HostDevice::Key_Set_KeyInfo(const char* keyname, const char* keyinfo, int len)
{
    // A key is a block of len bytes, not always terminated: never read past it.
    size_t n = keyinfo && len > 0 ? strnlen(keyinfo, (size_t)(len > 255 ? 255 : len)) : 0;
    // The event value is the len given, not the number of bytes kept.
    core_.emit({BurnEvent::KeyInfo, id_, len, std::string(keyname ? keyname : "") + "=" + std::string(keyinfo ? keyinfo : "", n)});
}

int HostDevice::Key_Set_AvailNum(const char* KeyName, long long AvailNum)
{
    return core_.window().Key_Set_AvailNum(KeyName, AvailNum);
}
int HostDevice::Key_Get_AllKeysNum(int& Number) { return core_.window().Key_Get_AllKeysNum(Number); }
int HostDevice::Key_Get_KeyName(char* KeyName, int index) { return core_.window().Key_Get_KeyName(KeyName, index); }
int HostDevice::Key_Get_KeyType(const char* KeyName, int& KeyType) { return core_.window().Key_Get_KeyType(KeyName, KeyType); }
int HostDevice::Key_Get_KeyOverWrite(const char* KeyName, bool& bOverWrite)
{
    return core_.window().Key_Get_KeyOverWrite(KeyName, bOverWrite);
}
int HostDevice::Key_Input_Get_KeySize(const char* KeyName, int& len) { return core_.window().Key_Input_Get_KeySize(KeyName, len); }
int HostDevice::Key_Input_Get_KeyValue(const char* KeyName, char* keyvalue, int bufSize)
{
    return core_.window().Key_Input_Get_KeyValue(KeyName, keyvalue, bufSize);
}
int HostDevice::Key_Burn_Status(const char* KeyName, bool bSucc) { return core_.window().Key_Burn_Status(KeyName, bSucc); }
int HostDevice::Key_Config_Read(const char* KeyName, bool& bRead) { return core_.window().Key_Config_Read(KeyName, bRead); }
int HostDevice::Get_KeyVersion() { return core_.window().Get_KeyVersion(); }
int HostDevice::Key_Need_Burn(const char* KeyName, bool& bNeedBurn) { return core_.window().Key_Need_Burn(KeyName, bNeedBurn); }

// ---- core --------------------------------------------------------------------

void BurnCore::setImage(std::string path, bool verify, std::vector<std::string> keyNames)
{
    // Guarded by mutex_, which imagePath and keyNames also take, because devices read these from
    // their own threads.
    std::lock_guard<std::mutex> lk(mutex_);
    imagePath_ = std::move(path);
    verify_ = verify;
    keyNames_ = std::move(keyNames);
}

std::string BurnCore::imagePath() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return imagePath_;
}

std::vector<std::string> BurnCore::keyNames() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return keyNames_;
}

BurnSettings BurnCore::settings() const
{
    BurnSettings s;
    // Slot order is eraseCode, eraseKey, eraseBootloader, reboot, the same in setSettings.
    s.eraseCode = settings_[0].load();
    s.eraseKey = settings_[1].load();
    s.eraseBootloader = settings_[2].load();
    s.reboot = settings_[3].load();
    return s;
}

void BurnCore::setSettings(const BurnSettings& s)
{
    settings_[0].store(s.eraseCode);
    settings_[1].store(s.eraseKey);
    settings_[2].store(s.eraseBootloader);
    settings_[3].store(s.reboot);
}

void BurnCore::updateDevices(UsbDeviceInfo* const* records, int count, int type, uint64_t epoch)
{
    std::lock_guard<std::mutex> lk(mutex_);
    // Marks the records matched to existing devices; a negative count gives an empty list and both
    // loops are skipped.
    std::vector<bool> used((size_t)(count > 0 ? count : 0), false);
    // The id comes from hub and port, e.g. hub 2, port 5 gives "Hub2-5", so a device in the same
    // slot maps back to the same HostDevice.
    auto idOf = [](const UsbDeviceInfo& r) { return "Hub" + std::to_string(r.hub) + "-" + std::to_string(r.port); };
    for (auto& d : devices_) {
        int found = -1;
        for (int i = 0; i < count; ++i)
            if (idOf(*records[i]) == d->id()) {
                found = i;
                break;
            }
        int st = d->status();
        if (found >= 0) {
            used[(size_t)found] = true;
            // Only a disconnected device, or one waiting for its second stage and seen in a scan
            // newer than the one during which its wait began, takes the new record; connected,
            // running and finished devices keep their state.
            if (st == DEV_STATUS_DISCONNECT || (st == DEV_STATUS_UBOOTRUN && epoch > d->waitEpoch()))
                d->setRecord(*records[found], type);
        } else if (st > DEV_STATUS_DISCONNECT && st != DEV_STATUS_UBOOTRUN) {
            // A device waiting for its second stage is expected to be away.
            d->markDisconnected();
        }
    }
    // Records matched by no existing device become new devices, each starting in connect.
    for (int i = 0; i < count; ++i) {
        if (used[(size_t)i])
            continue;
        auto dev = std::make_unique<HostDevice>(*this, idOf(*records[i]));
        dev->setRecord(*records[i], type);
        devices_.push_back(std::move(dev));
    }
}

int BurnCore::startConnected()
{
    // Holds mutex_ across the loop, so the list cannot grow while devices are being started.
    std::lock_guard<std::mutex> lk(mutex_);
    int n = 0;
    for (auto& d : devices_)
        if (d->start())
            ++n;
    return n;
}

bool BurnCore::waitIdle(int timeoutMs)
{
    // Polls every 20 ms and checks the timeout only after a busy poll: with 100 ms it checks at 0,
    // 20, …, 100 and returns false at 100 if a device is still active; idle at the first check
    // returns true even with 0.
    for (int waited = 0;; waited += 20) {
        bool busy = false;
        for (auto* d : devices())
            busy = busy || d->active();
        if (!busy)
            return true;
        if (waited >= timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<HostDevice*> BurnCore::devices()
{
    std::lock_guard<std::mutex> lk(mutex_);
    // The pointers are returned with the lock released, so callers use them without holding
    // mutex_.
    std::vector<HostDevice*> out;
    for (auto& d : devices_)
        out.push_back(d.get());
    return out;
}

HostDevice* BurnCore::device(const std::string& id)
{
    // Linear search by id; returns nullptr when no device has it.
    std::lock_guard<std::mutex> lk(mutex_);
    for (auto& d : devices_)
        if (d->id() == id)
            return d.get();
    return nullptr;
}

} // namespace tsr
