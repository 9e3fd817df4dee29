// The burn options: BurnCfgUI.ini (which option controls are shown and how
// they start), PassWordPath.ini (the password path), and the rules that turn
// control states into the four burn settings the flows read. No widgets here:
// the window applies the values to its controls.
//
// Both files are opened, read or written and closed within each call; nothing
// is cached. Missing files or keys read as false or empty; a write that fails
// is reported by the result only.
#ifndef TSR_BURN_SETTINGS_H
#define TSR_BURN_SETTINGS_H

#include <QString>
#include <QStringList>
#include <atomic>

class LanguageTexts;

// One section of BurnCfgUI.ini.
struct BurnCfgOption
{
    bool show = false;    // control enabled
    bool enable = false;  // control checked
    bool update = false;  // menu options only: a toggle writes back "Enable"
};

struct BurnCfgUi
{
    BurnCfgOption eraseBootLoader;  // [EraseBootLoader] checkBox_bootloader
    BurnCfgOption eraseFlash;       // [EraseFlash]      checkBox_Code
    BurnCfgOption eraseKey;         // [EraseKey]        read, drives nothing
    BurnCfgOption reset;            // [Reset]           checkBox_Reset
    BurnCfgOption eraseFastboot;    // [EraseFastboot]   actionEraseFastboot
    BurnCfgOption rpmb;             // [Rpmb]            actionRPMBinit
};

class BurnCfgFiles
{
public:
    static constexpr const char* kBurnCfgFile = "BurnCfgUI.ini";
    static constexpr const char* kPasswordFile = "PassWordPath.ini";

    explicit BurnCfgFiles(const QString& appDir);

    QString burnCfgPath() const;
    QString passwordPathFile() const;

    BurnCfgUi readBurnCfg() const;
    // After a toggle of a menu option: when update is true, writes the new
    // state ("true"/"false") to the section's "Enable" key and returns whether
    // the file was written; when false the file is left alone (returns false).
    bool storeEraseFastboot(bool enabled, bool update) const;
    bool storeRpmb(bool enabled, bool update) const;

    // "/PassWord/Path"; empty when missing.
    QString readPasswordPath() const;
    bool writePasswordPath(const QString& path) const;

private:
    bool storeEnable(const char* section, bool enabled, bool update) const;

    QString m_dir;
};

// The four process-wide burn settings, 0 or 1: written on the GUI thread by
// the option controls, read by device threads.
struct BurnSettings
{
    std::atomic<int> eraseCode{0};
    std::atomic<int> eraseKey{0};
    std::atomic<int> eraseBootloader{0};
    std::atomic<int> reboot{0};

    // A check box's stateChanged value: 2 (checked) gives 1, anything else 0.
    static int fromCheckState(int state) { return state == 2 ? 1 : 0; }
    // Erase-all counts only while the erase-flash option enables the combo.
    static int eraseKeyFrom(bool comboEnabled, int comboIndex)
    {
        return comboEnabled && comboIndex == 1 ? 1 : 0;
    }
};

// The entries of the erase combo: normal erase, and erase-all only while the
// erase-key menu option is ticked; an entry whose text is empty in the
// language file is left out.
QStringList eraseComboTexts(bool eraseKeyEnabled, const LanguageTexts& texts);

#endif
