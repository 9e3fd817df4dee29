// The window's side of the tool, image, UI and key interfaces handed to the
// flow engine. Flows call them from the image-load worker and from device
// threads, several at once, so they never touch a widget: every value they
// read is mirrored here under one lock. The window writes the mirror when an
// operator changes a control (setters, GUI thread, no signal back); writes by
// flows update the mirror at once and reach the widgets through queued
// signals.
#ifndef STATION_WINDOWINTERFACES_H
#define STATION_WINDOWINTERFACES_H

#include "key_config.h"

#include "tsr/station_contract.h"
#include "tsr/tool_interfaces.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

// The controls behind the options a flow may read or change.
enum class StationControl {
    EraseBootloader, // checkBox_bootloader
    EraseFlash,      // checkBox_Code
    EraseKey,        // comboBox_Erase (checked: not used; see eraseIndex)
    Reset,           // checkBox_Reset
    EraseFastboot,   // actionEraseFastboot (checked = the erase-fastboot flag)
    RpmbInit,        // actionRPMBinit (checked = the RPMB flag)
    EnableEraseKey,  // actionEnableEraseKey
};

// One row of the key table: name (column 0), its overwrite check state and
// the number of keys left (column 1).
struct KeyTableRow {
    QString name;
    bool overwrite = false;
    qlonglong count = 0;
};

class CWindowInterfaces : public QObject,
                          public IToolInterface,
                          public IImageInterface,
                          public IUIInterface,
                          public IKeyInterface
{
    Q_OBJECT
public:
    explicit CWindowInterfaces(QObject* parent = nullptr);

    // ---- the window writes the mirror (GUI thread; no signal comes back) ----
    void setControlChecked(StationControl c, bool checked);
    void setControlEnabled(StationControl c, bool enabled);
    // comboBox_Erase: current index and how many entries it holds (2 only
    // while erase-all is offered).
    void setEraseIndex(int index);
    void setEraseEntries(int count);
    void setPasswordPath(const QString& path);
    void setImagePath(const QString& path);
    void setKeyConfig(const KeyConfig& keys);
    // Key names shown as columns of the device table (column dialog).
    void setShownKeyColumns(const QStringList& names);
    void setKeyOverwrite(const QString& name, bool overwrite);
    void setAllKeysOverwrite(bool overwrite);
    void clearKeyTable();
    // Partition-burn mode and the partitions chosen for it.
    void setPartitionChoice(bool partial, const QStringList& chosen);

    // ---- readers (any thread) ----
    bool controlChecked(StationControl c) const;
    bool controlEnabled(StationControl c) const;
    int eraseIndex() const;
    int eraseEntries() const;
    QString passwordPath() const;
    QString imagePath() const;
    KeyConfig keyConfig() const;
    QStringList shownKeyColumns() const;
    QList<KeyTableRow> keyTable() const;
    bool partialBurn() const;
    QStringList partitionList() const;

    // IToolInterface
    int Get_ToolVersion() override;
    void Tool_Get_ToolInfo(int& type) override;
    void Tool_Get_uid(char* uid) override;
    void Tool_Get_OS(int& OsType) override;
    // IImageInterface
    int Get_ImageVersion() override;
    void Tool_Get_ImgPath(char* path, int& type, bool& bCheck) override;
    void Img_need_partial_upgrade(bool& bSet) override;
    int Img_Get_AllPartsNum(int& Number) override;
    int Img_Get_PartName(char* PartName, int index) override;
    // IUIInterface (window side)
    int Get_UIVersion() override;
    void UI_set_prorgess(int percents) override;
    void UI_set_msg(const char* msgId) override;
    void UI_set_status(int status) override;
    void Device_Set_Msg(const char* msg) override;
    void UI_Get_Setting(int& iEraseCode, int& iEraseKey, int& iEraseBootloader, int& iReboot) override;
    void UI_Out_Log(const char* strLog) override;
    int UI_get_option(const char* optionName, int& Paratype, void** Valbuf, int& BufSize) override;
    int UI_set_option(const char* optionName, int Paratype, void* Valbuf, int BufSize) override;
    int UI_get_Enable(const char* OptionName, bool& Enable) override;
    int UI_set_Enable(const char* OptionName, bool Enable) override;
    // IKeyInterface (window side)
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
    // A row of the global log view ("Global", time, text): UI_set_msg and
    // the "Set <key><value>" lines of Key_Set_KeyInfo.
    void GlobalLogRow(QString text);
    // A flow changed a control: show it.
    void ControlCheckedChanged(StationControl control, bool checked);
    void ControlEnabledChanged(StationControl control, bool enabled);
    void EraseIndexChanged(int index);
    // Key table: a row for `name` was added (added = true) or its count
    // changed.
    void KeyTableRowChanged(QString name, qlonglong count, bool added);

private:
    struct Control {
        bool checked = false;
        bool enabled = false;
    };
    Control& control(StationControl c);
    void syncBurnSettings();
    const Control& control(StationControl c) const;

    mutable std::mutex m_mutex;
    Control m_controls[7];
    int m_eraseIndex = 0;
    int m_eraseEntries = 1;
    QString m_passwordPath;
    QString m_imagePath;
    KeyConfig m_keys;
    QStringList m_shownColumns;
    QList<KeyTableRow> m_keyTable;
    bool m_partial = false;
    QStringList m_partitions;
    // The six option buffers, one set per calling thread: flows of several
    // devices read options at once, and each reads its buffer after the
    // call returned, so a shared set would be overwritten under a reader.
    // A set lives as long as the window (a flow may keep the pointer).
    struct OptionSlots {
        char slot[TSR_OPTION_COUNT][TSR_OPTION_BUFFER_SIZE];
    };
    char* optionSlot(int index); // with m_mutex held
    std::map<std::thread::id, std::unique_ptr<OptionSlots>> m_optionSlots;
};

Q_DECLARE_METATYPE(StationControl)

#endif
