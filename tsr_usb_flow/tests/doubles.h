// Test doubles of the five station interfaces: each answers from its public
// fields and records every call as a line "Slot(args)" in `calls`.
#ifndef TSR_FLOW_TEST_DOUBLES_H
#define TSR_FLOW_TEST_DOUBLES_H

#include <tsr/tool_interfaces.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace flowtest {

// Call log shared by the doubles. Every member locks mutex_, so records made from other threads
// and reads made by the test never touch calls_ at the same time.
class Recorder {
public:
    Recorder() = default;
    // A mutex cannot be copied, so a copy gets its own mutex and a snapshot of o's calls taken
    // under o's lock.
    Recorder(const Recorder& o) : calls_(o.calls()) {}
    Recorder& operator=(const Recorder& o)
    {
        // The snapshot is taken before mutex_ is locked, so two locks are never held at once and
        // self-assignment does not lock mutex_ twice.
        auto c = o.calls();
        std::lock_guard<std::mutex> lock(mutex_);
        calls_ = std::move(c);
        return *this;
    }
    void record(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }
    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Counts the lines that start with prefix: count("Key_Get_KeyName") counts both
    // "Key_Get_KeyName(0)" and "Key_Get_KeyName(1)".
    int count(const std::string& prefix) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return int(std::count_if(calls_.begin(), calls_.end(),
                                 [&](const std::string& c) { return c.compare(0, prefix.size(), prefix) == 0; }));
    }
    // Exact match of a whole line with its arguments, such as "UI_set_status(3)".
    bool has(const std::string& call) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Spells booleans in recorded lines, as in "UI_set_Enable(name,true)".
inline std::string str(bool b) { return b ? "true" : "false"; }

class ToolDouble : public IToolInterface, public Recorder {
public:
    int type = TSR_TOOL_TYPE;
    std::string uid = TSR_TOOL_UID;
    // The version and OS getters answer without recording.
    int Get_ToolVersion() override { return TSR_TOOL_VERSION; }
    void Tool_Get_ToolInfo(int& t) override
    {
        record("Tool_Get_ToolInfo");
        t = type;
    }
    void Tool_Get_uid(char* out) override
    {
        record("Tool_Get_uid");
        // Copies the uid with its terminator, capped at 40 bytes, so a uid of 40 or more
        // characters arrives cut and without a terminator.
        memcpy(out, uid.c_str(), std::min<size_t>(uid.size() + 1, 40));
    }
    void Tool_Get_OS(int& os) override { os = TSR_TOOL_OS; }
};

// Image double: EngineEnv::load sets path and verify, value is returned as the image type, and
// parts lists the part names.
class ImageDouble : public IImageInterface, public Recorder {
public:
    int version = TSR_IMAGE_IF_VERSION;
    std::string path;
    int value = 1;
    bool verify = false;
    bool partial = false;
    int partsRc = 0;
    std::vector<std::string> parts;
    int failPartAt = -1;
    int Get_ImageVersion() override
    {
        record("Get_ImageVersion");
        return version;
    }
    void Tool_Get_ImgPath(char* p, int& type, bool& check) override
    {
        record("Tool_Get_ImgPath");
        strcpy(p, path.c_str());
        type = value;
        check = verify;
    }
    void Img_need_partial_upgrade(bool& b) override
    {
        record("Img_need_partial_upgrade");
        b = partial;
    }
    int Img_Get_AllPartsNum(int& n) override
    {
        record("Img_Get_AllPartsNum");
        n = int(parts.size());
        // The count is always the size of parts, even when partsRc reports a failure.
        return partsRc;
    }
    int Img_Get_PartName(char* name, int index) override
    {
        record("Img_Get_PartName(" + std::to_string(index) + ")");
        // Returns -1 at failPartAt and at any index outside parts; otherwise strcpy copies the
        // name into the caller's buffer.
        if (index == failPartAt || index < 0 || index >= int(parts.size()))
            return -1;
        strcpy(name, parts[index].c_str());
        return 0;
    }
};

class UiDouble : public IUIInterface, public Recorder {
public:
    int version = TSR_UI_IF_VERSION;
    // UI_Get_Setting hands these out as eraseCode, eraseKey, eraseBootloader and reboot, which are
    // 1, 0, 1, 1 by default.
    int settings[4] = {1, 0, 1, 1};
    // option name -> (type, bytes); get returns a pointer into this storage
    std::map<std::string, std::pair<int, std::string>> options;
    int optionRc = 0;
    int enableRc = 0;
    bool enabled = true;
    int Get_UIVersion() override
    {
        record("Get_UIVersion");
        return version;
    }
    void UI_set_prorgess(int p) override { record("UI_set_prorgess(" + std::to_string(p) + ")"); }
    void UI_set_msg(const char* m) override { record(std::string("UI_set_msg(") + m + ")"); }
    void UI_set_status(int s) override { record("UI_set_status(" + std::to_string(s) + ")"); }
    void Device_Set_Msg(const char* m) override { record(std::string("Device_Set_Msg(") + m + ")"); }
    void UI_Get_Setting(int& a, int& b, int& c, int& d) override
    {
        record("UI_Get_Setting");
        a = settings[0];
        b = settings[1];
        c = settings[2];
        d = settings[3];
    }
    void UI_Out_Log(const char* s) override { record(std::string("UI_Out_Log(") + s + ")"); }
    int UI_get_option(const char* name, int& type, void** val, int& size) override
    {
        record(std::string("UI_get_option(") + name + ")");
        auto it = options.find(name);
        // An unknown name returns -1 and leaves type, val and size as the caller set them.
        if (it == options.end())
            return -1;
        type = it->second.first;
        *val = &it->second.second[0];
        size = int(it->second.second.size());
        // Found names return optionRc, so a nonzero optionRc tests a failure that still delivers a
        // value. An empty stored string gives size 0.
        return optionRc;
    }
    int UI_set_option(const char* name, int type, void* val, int size) override
    {
        // Only records the call; options is not changed, so a later get still returns the old
        // value.
        record(std::string("UI_set_option(") + name + "," + std::to_string(type) + "," +
               std::string(static_cast<const char*>(val), size_t(size)) + "," + std::to_string(size) + ")");
        return optionRc;
    }
    int UI_get_Enable(const char* name, bool& e) override
    {
        record(std::string("UI_get_Enable(") + name + ")");
        // enabled is written even when enableRc signals failure.
        e = enabled;
        return enableRc;
    }
    int UI_set_Enable(const char* name, bool e) override
    {
        record(std::string("UI_set_Enable(") + name + "," + str(e) + ")");
        // Always returns 0 and does not change enabled.
        return 0;
    }
};

class KeyDouble : public IKeyInterface, public Recorder {
public:
    int version = TSR_KEY_IF_VERSION;
    std::vector<std::string> names = {"mac", "usid"};
    int failNameAt = -1;
    int rc = 0;           // result of the slots that return one
    int keyType = 1;
    bool read = true;
    bool overwrite = true;
    // Built with an explicit length of 6, so the embedded zero byte stays in the value.
    std::string input = std::string("in\0put", 6);
    bool needBurn = true;
    int Get_KeyVersion() override
    {
        record("Get_KeyVersion");
        return version;
    }
    void Key_Set_KeyInfo(const char* name, const char* info, int len) override
    {
        record(std::string("Key_Set_KeyInfo(") + name + "," + std::string(info, size_t(len)) + "," +
               std::to_string(len) + ")");
    }
    int Key_Set_AvailNum(const char* name, long long n) override
    {
        record(std::string("Key_Set_AvailNum(") + name + "," + std::to_string(n) + ")");
        return rc;
    }
    int Key_Get_AllKeysNum(int& n) override
    {
        record("Key_Get_AllKeysNum");
        n = int(names.size());
        return rc;
    }
    int Key_Get_KeyName(char* out, int i) override
    {
        record("Key_Get_KeyName(" + std::to_string(i) + ")");
        if (i == failNameAt)
            return -1;
        // names.at throws std::out_of_range for an index outside names, so the caller gets an
        // exception instead of a return code.
        strcpy(out, names.at(size_t(i)).c_str());
        return 0;
    }
    int Key_Get_KeyType(const char* name, int& t) override
    {
        record(std::string("Key_Get_KeyType(") + name + ")");
        t = keyType;
        return rc;
    }
    int Key_Get_KeyOverWrite(const char* name, bool& b) override
    {
        record(std::string("Key_Get_KeyOverWrite(") + name + ")");
        b = overwrite;
        return rc;
    }
    int Key_Input_Get_KeySize(const char* name, int& len) override
    {
        record(std::string("Key_Input_Get_KeySize(") + name + ")");
        len = int(input.size());
        return rc;
    }
    int Key_Input_Get_KeyValue(const char* name, char* buf, int size) override
    {
        record(std::string("Key_Input_Get_KeyValue(") + name + "," + std::to_string(size) + ")");
        // Copies at most size bytes, and fewer when input is shorter.
        memcpy(buf, input.data(), std::min<size_t>(input.size(), size_t(size)));
        return rc;
    }
    int Key_Burn_Status(const char* name, bool ok) override
    {
        record(std::string("Key_Burn_Status(") + name + "," + str(ok) + ")");
        return rc;
    }
    int Key_Config_Read(const char* name, bool& b) override
    {
        record(std::string("Key_Config_Read(") + name + ")");
        b = read;
        return rc;
    }
    int Key_Need_Burn(const char* name, bool& b) override
    {
        // Records the value b had on entry before overwriting it with needBurn, so the line shows
        // what the caller passed in.
        record(std::string("Key_Need_Burn(") + name + "," + str(b) + ")");
        b = needBurn;
        return rc;
    }
};

class DeviceDouble : public IDeviceInterface, public Recorder {
public:
    std::string path = "/dev/bus/usb/001/007";
    std::string type = "dnl";
    // A fixed marker pointer that the double only hands out and never dereferences.
    void* para = reinterpret_cast<void*>(0x1234);
    std::string port = "Hub1-1";
    bool stop = false;
    void Device_Get_Path(char* p) override
    {
        record("Device_Get_Path");
        strcpy(p, path.c_str());
    }
    void Device_Get_Type(char* t) override
    {
        record("Device_Get_Type");
        strcpy(t, type.c_str());
    }
    void Device_Get_Para(char* p, void** out) override
    {
        // Records the requested name p.
        record(std::string("Device_Get_Para(") + p + ")");
        *out = para;
    }
    void Device_Get_Stop(bool& s) override
    {
        record("Device_Get_Stop");
        s = stop;
    }
    void Device_Get_Port(char* p) override
    {
        record("Device_Get_Port");
        strcpy(p, port.c_str());
    }
    void Device_Out_Log(const char* s) override { record(std::string("Device_Out_Log(") + s + ")"); }
};

} // namespace flowtest

#endif
