/*
 * Keeps a locked mirror of the window's controls, erase combo, paths, key configuration and key
 * table, so flows running on worker and device threads can read and change options without
 * touching widgets. The window's setters and the any-thread readers each take m_mutex for one
 * field or group. The tool, image, UI and key interface methods answer flows from that mirror.
 * When a flow changes a value, the method updates the mirror under the lock, releases it, and then
 * emits a signal so the window can show the change. Changes to controls that the burn settings
 * read are copied into StationState by syncBurnSettings while the lock is held. Option values are
 * handed back through per-thread buffers that live as long as this object.
 */
#include "windowinterfaces.h"

#include "stationstate.h"
#include "textbuffer.h"

#include "tsr/log.h"

#include <QDebug>
#include <QFileInfo>
#include <QMap>
#include <mutex>

#include <cstring>

namespace {

// The position of each name is its option index, which the switches below and optionSlot depend
// on: 0 erase_bootloader, 1 erase_flash, 2 erase_key, 3 password_path, 4 erase_fastboot, 5
// rpmb_init.
const char* const kOptionNames[TSR_OPTION_COUNT] = {"erase_bootloader", "erase_flash", "erase_key",
                                                    "password_path", "erase_fastboot", "rpmb_init"};

// Does a linear strcmp search and returns -1 for a null or unknown name. Callers treat -1 as
// either a rejection or a no-op.
int optionIndex(const char* name)
{
    if (!name)
        return -1;
    for (int i = 0; i < TSR_OPTION_COUNT; ++i)
        if (strcmp(name, kOptionNames[i]) == 0)
            return i;
    return -1;
}



} // namespace

CWindowInterfaces::CWindowInterfaces(QObject* parent) : QObject(parent)
{
    // StationControl travels as an argument of ControlCheckedChanged and ControlEnabledChanged,
    // and queued connections need the type registered to copy it into events.
    qRegisterMetaType<StationControl>("StationControl");
}

// Must be called with m_mutex held, because operator[] may insert into the shared map. A thread's
// first call allocates and zeroes its whole set, and entries are never erased, so a returned
// pointer stays valid while the window lives. index must come from optionIndex, in
// 0..TSR_OPTION_COUNT-1.
char* CWindowInterfaces::optionSlot(int index)
{
    std::unique_ptr<OptionSlots>& set = m_optionSlots[std::this_thread::get_id()];
    if (!set) {
        set.reset(new OptionSlots);
        memset(set->slot, 0, sizeof set->slot);
    }
    return set->slot[index];
}

// Indexes m_controls by the enumerator's value; the seven entries line up with the seven
// StationControl values.
CWindowInterfaces::Control& CWindowInterfaces::control(StationControl c) { return m_controls[static_cast<int>(c)]; }

const CWindowInterfaces::Control& CWindowInterfaces::control(StationControl c) const
{
    return m_controls[static_cast<int>(c)];
}

// The burn settings follow the controls (the check box and combo slots of the
// window), whoever changed them. Called with the lock held.
void CWindowInterfaces::syncBurnSettings()
{
    BurnSettings& s = StationState::burnSettings();
    s.eraseBootloader.store(control(StationControl::EraseBootloader).checked ? 1 : 0);
    s.eraseCode.store(control(StationControl::EraseFlash).checked ? 1 : 0);
    // Erase-key depends on both the combo's enabled state and its index, so checking erase-flash
    // (which enables the combo) can change it even when the index stays the same.
    s.eraseKey.store(BurnSettings::eraseKeyFrom(control(StationControl::EraseKey).enabled, m_eraseIndex));
    s.reboot.store(control(StationControl::Reset).checked ? 1 : 0);
}

void CWindowInterfaces::setControlChecked(StationControl c, bool checked)
{
    std::unique_lock<std::mutex> lk(m_mutex);
    control(c).checked = checked;
    // Erase-flash enables the erase combo (checkBox_Code_changed).
    if (c == StationControl::EraseFlash)
        control(StationControl::EraseKey).enabled = checked;
    // The sync runs after the combo's enabled state is updated, so the stored erase-key value
    // reflects both changes.
    syncBurnSettings();
}

void CWindowInterfaces::setControlEnabled(StationControl c, bool enabled)
{
    std::unique_lock<std::mutex> lk(m_mutex);
    control(c).enabled = enabled;
    syncBurnSettings();
}

void CWindowInterfaces::setEraseIndex(int index)
{
    std::unique_lock<std::mutex> lk(m_mutex);
    m_eraseIndex = index;
    syncBurnSettings();
}

// The entry count is not read by syncBurnSettings, so no sync is needed here.
void CWindowInterfaces::setEraseEntries(int count)
{
    std::unique_lock<std::mutex> lk(m_mutex);
    m_eraseEntries = count;
}

void CWindowInterfaces::setPasswordPath(const QString& path)
{
    std::unique_lock<std::mutex> lk(m_mutex);
    m_passwordPath = path;
}

void CWindowInterfaces::setImagePath(const QString& path)
{
    std::unique_lock<std::mutex> lk(m_mutex);
    m_imagePath = path;
}

void CWindowInterfaces::setKeyConfig(const KeyConfig& keys)
{
    std::unique_lock<std::mutex> lk(m_mutex);
    m_keys = keys;
}

void CWindowInterfaces::setShownKeyColumns(const QStringList& names)
{
    std::unique_lock<std::mutex> lk(m_mutex);
    m_shownColumns = names;
}

void CWindowInterfaces::setKeyOverwrite(const QString& name, bool overwrite)
{
    std::unique_lock<std::mutex> lk(m_mutex);
    // Only the first row with a matching name changes. An unknown name is ignored and no row is
    // created.
    for (KeyTableRow& r : m_keyTable)
        if (r.name == name) {
            r.overwrite = overwrite;
            return;
        }
}

void CWindowInterfaces::setAllKeysOverwrite(bool overwrite)
{
    std::unique_lock<std::mutex> lk(m_mutex);
    for (KeyTableRow& r : m_keyTable)
        r.overwrite = overwrite;
}

void CWindowInterfaces::clearKeyTable()
{
    std::unique_lock<std::mutex> lk(m_mutex);
    m_keyTable.clear();
}

void CWindowInterfaces::setPartitionChoice(bool partial, const QStringList& chosen)
{
    std::unique_lock<std::mutex> lk(m_mutex);
    m_partial = partial;
    m_partitions = chosen;
}

bool CWindowInterfaces::controlChecked(StationControl c) const
{
    std::unique_lock<std::mutex> lk(m_mutex);
    return control(c).checked;
}

bool CWindowInterfaces::controlEnabled(StationControl c) const
{
    std::unique_lock<std::mutex> lk(m_mutex);
    return control(c).enabled;
}

int CWindowInterfaces::eraseIndex() const
{
    std::unique_lock<std::mutex> lk(m_mutex);
    return m_eraseIndex;
}

int CWindowInterfaces::eraseEntries() const
{
    std::unique_lock<std::mutex> lk(m_mutex);
    return m_eraseEntries;
}

QString CWindowInterfaces::passwordPath() const
{
    std::unique_lock<std::mutex> lk(m_mutex);
    return m_passwordPath;
}

QString CWindowInterfaces::imagePath() const
{
    std::unique_lock<std::mutex> lk(m_mutex);
    return m_imagePath;
}

KeyConfig CWindowInterfaces::keyConfig() const
{
    std::unique_lock<std::mutex> lk(m_mutex);
    return m_keys;
}

QStringList CWindowInterfaces::shownKeyColumns() const
{
    std::unique_lock<std::mutex> lk(m_mutex);
    return m_shownColumns;
}

QList<KeyTableRow> CWindowInterfaces::keyTable() const
{
    std::unique_lock<std::mutex> lk(m_mutex);
    return m_keyTable;
}

bool CWindowInterfaces::partialBurn() const
{
    std::unique_lock<std::mutex> lk(m_mutex);
    return m_partial;
}

QStringList CWindowInterfaces::partitionList() const
{
    std::unique_lock<std::mutex> lk(m_mutex);
    return m_partitions;
}

// ---- IToolInterface ----------------------------------------------------------

int CWindowInterfaces::Get_ToolVersion() { return TSR_TOOL_VERSION; }

void CWindowInterfaces::Tool_Get_ToolInfo(int& type) { type = TSR_TOOL_TYPE; }

void CWindowInterfaces::Tool_Get_uid(char* uid)
{
    if (uid)
        memcpy(uid, TSR_TOOL_UID, sizeof TSR_TOOL_UID); // 36 characters and the NUL
}

void CWindowInterfaces::Tool_Get_OS(int& OsType) { OsType = TSR_TOOL_OS; }

// ---- IImageInterface ---------------------------------------------------------

int CWindowInterfaces::Get_ImageVersion() { return TSR_IMAGE_IF_VERSION; }

void CWindowInterfaces::Tool_Get_ImgPath(char* path, int& type, bool& bCheck)
{
    // imagePath() takes the lock itself, so none is held here. The path is encoded in the local
    // 8-bit encoding and copied with a bound of TSR_IMG_PATH_BUFFER_SIZE.
    const QByteArray p = imagePath().toLocal8Bit();
    TextBuffer::copy(path, TSR_IMG_PATH_BUFFER_SIZE, p);
    type = 1;
    bCheck = false;
    qDebug() << "Tool_Get_ImgPath Path:" << p;
}

void CWindowInterfaces::Img_need_partial_upgrade(bool& bSet)
{
    bSet = partialBurn();
    qDebug() << "Img_need_partial_upgrade" << (bSet ? "true" : "false");
}

int CWindowInterfaces::Img_Get_AllPartsNum(int& Number)
{
    qDebug() << "Img_Get_AllPartsNum";
    std::unique_lock<std::mutex> lk(m_mutex);
    // Outside partition mode Number is left as the caller set it, and 0 is returned in both cases.
    if (m_partial)
        Number = m_partitions.size();
    return 0;
}

int CWindowInterfaces::Img_Get_PartName(char* PartName, int index)
{
    std::unique_lock<std::mutex> lk(m_mutex);
    // Returns -1 when not in partition mode as well as for an index outside the list.
    if (!m_partial || index < 0 || index >= m_partitions.size())
        return -1;
    TextBuffer::copy(PartName, TSR_IMG_PART_NAME_BUFFER_SIZE, m_partitions.at(index).toLatin1());
    return 0;
}

// ---- IUIInterface ------------------------------------------------------------

int CWindowInterfaces::Get_UIVersion()
{
    qDebug() << "MainWindow Get_UIVersion";
    return TSR_UI_IF_VERSION;
}

void CWindowInterfaces::UI_set_prorgess(int percents) { qDebug() << "MainWindow UI_set_prorgess: " << percents; }

void CWindowInterfaces::UI_set_msg(const char* msgId)
{
    // "%s" keeps the flow's text from being read as a format string. A null msgId is logged as an
    // empty line.
    const QString text = TextBuffer::fromFlow(msgId);
    emit GlobalLogRow(text);
    TsrOutputLog(0, "%s", msgId ? msgId : "");
}

void CWindowInterfaces::UI_set_status(int) {}

void CWindowInterfaces::Device_Set_Msg(const char*) {}

void CWindowInterfaces::UI_Get_Setting(int& iEraseCode, int& iEraseKey, int& iEraseBootloader, int& iReboot)
{
    // Reports the same four values that syncBurnSettings derives, then syncs, so StationState
    // matches what the flow was just told.
    std::unique_lock<std::mutex> lk(m_mutex);
    iEraseBootloader = control(StationControl::EraseBootloader).checked ? 1 : 0;
    iEraseCode = control(StationControl::EraseFlash).checked ? 1 : 0;
    iEraseKey = BurnSettings::eraseKeyFrom(control(StationControl::EraseKey).enabled, m_eraseIndex);
    iReboot = control(StationControl::Reset).checked ? 1 : 0;
    syncBurnSettings();
}

void CWindowInterfaces::UI_Out_Log(const char* strLog)
{
    const QByteArray line = QByteArray("UI_Out_Log:") + (strLog ? strLog : "");
    qDebug() << line;
    TsrOutputLog(0, "%s", line.constData());
}

int CWindowInterfaces::UI_get_option(const char* optionName, int& Paratype, void** Valbuf, int& BufSize)
{
    // Unknown names and a null Valbuf are rejected before the lock is taken.
    const int i = optionIndex(optionName);
    if (i < 0 || !Valbuf)
        return -1;
    std::unique_lock<std::mutex> lk(m_mutex);
    char* slot = optionSlot(i);
    BurnSettings& s = StationState::burnSettings();
    int32_t value = 0;
    switch (i) {
    case 0:
        value = control(StationControl::EraseBootloader).checked;
        s.eraseBootloader.store(value);
        break;
    case 1:
        value = control(StationControl::EraseFlash).checked;
        s.eraseCode.store(value);
        break;
    case 2:
        // Example: erase-flash checked with combo index 1 gives 1; with index 0, or with
        // erase-flash unchecked, it gives 0. The result is also stored as the burn settings'
        // erase-key value.
        value = control(StationControl::EraseFlash).checked && m_eraseIndex == 1;
        s.eraseKey.store(value);
        break;
    case 3: {
        const QFileInfo fi(m_passwordPath);
        // Paratype changes only when the path names an existing directory or file; otherwise the
        // caller's value stands.
        if (!m_passwordPath.isEmpty() && fi.isDir())
            Paratype = TSR_OPTION_TYPE_DIR;
        else if (!m_passwordPath.isEmpty() && fi.isFile())
            Paratype = TSR_OPTION_TYPE_FILE;
        memset(slot, 0, TSR_OPTION_BUFFER_SIZE);
        TextBuffer::copy(slot, TSR_OPTION_BUFFER_SIZE, m_passwordPath.toLocal8Bit());
        // BufSize is the path's length in QString characters, not the length of the encoded bytes.
        BufSize = m_passwordPath.size();
        *Valbuf = slot;
        qDebug() << "UI_get_option " << optionName << m_passwordPath;
        return 0;
    }
    case 4:
        // Erase-fastboot and RPMB have no burn-settings field, so these cases only read the
        // control.
        value = control(StationControl::EraseFastboot).checked;
        qDebug() << "UI_get_option " << optionName << value;
        break;
    case 5:
        value = control(StationControl::RpmbInit).checked;
        qDebug() << "UI_get_option " << optionName << value;
        break;
    }
    // Only the first 4 bytes of the slot are written; the rest keeps its earlier contents, which
    // are zero from creation. *Valbuf points into this thread's slot until the same thread asks
    // for the same option again.
    memcpy(slot, &value, sizeof value);
    Paratype = TSR_OPTION_TYPE_BOOL;
    BufSize = 1;
    *Valbuf = slot;
    return 0;
}

int CWindowInterfaces::UI_set_option(const char* optionName, int Paratype, void* Valbuf, int)
{
    const int i = optionIndex(optionName);
    // password_path cannot be set, and only bool-typed values are accepted. Any nonzero 32-bit
    // value counts as true; BufSize is not consulted.
    if (i < 0 || i == 3 || Paratype != TSR_OPTION_TYPE_BOOL || !Valbuf)
        return -1;
    int32_t value;
    memcpy(&value, Valbuf, sizeof value);
    qDebug() << "UI_set_option " << optionName << "Value:" << value;
    std::unique_lock<std::mutex> lk(m_mutex);
    switch (i) {
    case 0:
    case 1: {
        const StationControl c = i == 0 ? StationControl::EraseBootloader : StationControl::EraseFlash;
        control(c).checked = value != 0;
        if (c == StationControl::EraseFlash)
            control(StationControl::EraseKey).enabled = value != 0;
        syncBurnSettings();
        // The mutex is not recursive, so it is released before emitting. A directly connected
        // receiver that calls back into this object therefore cannot block on it.
        lk.unlock();
        emit ControlCheckedChanged(c, value != 0);
        return 0;
    }
    case 2: {
        // The combo holds erase-all only while the menu option offers it.
        int index = m_eraseIndex;
        // Example: with value 1 and the menu option checked the index becomes 1; with value 1 and
        // the option unchecked the current index is kept; any other value gives 0.
        // EraseIndexChanged fires only when the index actually moves.
        if (value != 1)
            index = 0;
        else if (control(StationControl::EnableEraseKey).checked)
            index = 1;
        const bool changed = index != m_eraseIndex;
        m_eraseIndex = index;
        syncBurnSettings();
        lk.unlock();
        if (changed)
            emit EraseIndexChanged(index);
        return 0;
    }
    default: {
        // Only options 4 and 5 reach this branch, since 3 was rejected and optionIndex returns
        // 0..5. No sync is needed because the burn settings do not read these controls.
        const StationControl c = i == 4 ? StationControl::EraseFastboot : StationControl::RpmbInit;
        control(c).checked = value != 0;
        lk.unlock();
        emit ControlCheckedChanged(c, value != 0);
        return 0;
    }
    }
}

int CWindowInterfaces::UI_get_Enable(const char* OptionName, bool& Enable)
{
    const int i = optionIndex(OptionName);
    std::unique_lock<std::mutex> lk(m_mutex);
    switch (i) {
    case 0: Enable = control(StationControl::EraseBootloader).enabled; break;
    case 1: Enable = control(StationControl::EraseFlash).enabled; break;
    // Erase-key reports enabled only while the combo is enabled and set to index 1.
    case 2: Enable = control(StationControl::EraseKey).enabled && m_eraseIndex == 1; break;
    case 4:
        Enable = control(StationControl::EraseFastboot).enabled;
        qDebug() << "UI_get_Enable " << OptionName << Enable;
        break;
    case 5:
        Enable = control(StationControl::RpmbInit).enabled;
        qDebug() << "UI_get_Enable " << OptionName << Enable;
        break;
    default: break; // password_path and unknown names: untouched
    }
    return 0;
}

int CWindowInterfaces::UI_set_Enable(const char* OptionName, bool Enable)
{
    qDebug() << "UI_set_Enable " << (OptionName ? OptionName : "") << "Enable:" << Enable;
    StationControl c;
    // This only changes the enabled flag. It does not sync burn settings and does not touch the
    // combo, so enabling erase-flash here does not enable erase-key.
    switch (optionIndex(OptionName)) {
    case 0: c = StationControl::EraseBootloader; break;
    case 1: c = StationControl::EraseFlash; break;
    case 4: c = StationControl::EraseFastboot; break;
    case 5: c = StationControl::RpmbInit; break;
    default: return 0; // erase_key, password_path and unknown names change nothing
    }
    {
        std::unique_lock<std::mutex> lk(m_mutex);
        control(c).enabled = Enable;
    }
    emit ControlEnabledChanged(c, Enable);
    return 0;
}

// ---- IKeyInterface -----------------------------------------------------------

void CWindowInterfaces::Key_Set_KeyInfo(const char* keyname, const char* keyinfo, int len)
{
    // The key value is capped at TSR_KEY_INFO_MAX by keyBlock and appended directly after the name
    // with no separator.
    const QByteArray value = TextBuffer::keyBlock(keyinfo, len, TSR_KEY_INFO_MAX);
    const QByteArray name(keyname ? keyname : "");
    qDebug() << "Key_Set_KeyInfo " << name << "Len:" << len << value;
    const QByteArray text = "Set " + name + value;
    emit GlobalLogRow(QString::fromLocal8Bit(text));
    TsrOutputLog(0, "%s", text.constData());
}

int CWindowInterfaces::Key_Set_AvailNum(const char* KeyName, long long AvailNum)
{
    const QString name = QString::fromLatin1(KeyName ? KeyName : "");
    qDebug() << "UI Key_Set_AvailNum: " << name << AvailNum;
    // The first row with this name gets its count updated; otherwise a new row is appended with
    // overwrite off. added tells the window whether to insert a row or update an existing one.
    bool added = true;
    {
        std::unique_lock<std::mutex> lk(m_mutex);
        for (KeyTableRow& r : m_keyTable)
            if (r.name == name) {
                r.count = AvailNum;
                added = false;
                break;
            }
        if (added)
            m_keyTable.append(KeyTableRow{name, false, AvailNum});
    }
    emit KeyTableRowChanged(name, AvailNum, added);
    return 0;
}

int CWindowInterfaces::Key_Get_AllKeysNum(int& Number)
{
    qDebug() << "Key_Get_AllKeysNum";
    std::unique_lock<std::mutex> lk(m_mutex);
    Number = m_keys.count();
    return 0;
}

int CWindowInterfaces::Key_Get_KeyName(char* KeyName, int index)
{
    std::unique_lock<std::mutex> lk(m_mutex);
    // When at() yields null, the caller's buffer is left unchanged and 0 is still returned.
    if (const KeyConfigEntry* e = m_keys.at(index))
        TextBuffer::copy(KeyName, TSR_KEY_NAME_BUFFER_SIZE, e->name.toLatin1());
    return 0;
}

int CWindowInterfaces::Key_Get_KeyType(const char* KeyName, int& KeyType)
{
    std::unique_lock<std::mutex> lk(m_mutex);
    // Whatever keyType does with KeyType, the call always reports 0.
    m_keys.keyType(TextBuffer::fromFlow(KeyName), KeyType);
    return 0;
}

int CWindowInterfaces::Key_Get_KeyOverWrite(const char* KeyName, bool& bOverWrite)
{
    const QString name = TextBuffer::fromFlow(KeyName);
    std::unique_lock<std::mutex> lk(m_mutex);
    // Returns -1, leaving bOverWrite untouched, when no key-table row carries this name.
    for (const KeyTableRow& r : m_keyTable)
        if (r.name == name) {
            bOverWrite = r.overwrite;
            return 0;
        }
    return -1;
}

int CWindowInterfaces::Key_Input_Get_KeySize(const char*, int&) { return 0; }

int CWindowInterfaces::Key_Input_Get_KeyValue(const char*, char*, int) { return 0; }

int CWindowInterfaces::Key_Burn_Status(const char* KeyName, bool bSucc)
{
    qDebug() << (KeyName ? KeyName : "") << " Key_Burn_Status" << (bSucc ? "true" : "false");
    return 0;
}

int CWindowInterfaces::Key_Config_Read(const char* KeyName, bool& bRead)
{
    const QString name = TextBuffer::fromFlow(KeyName);
    qDebug() << "get Key_Config_Read" << name;
    // The shown column names become map keys with the value true. The map and the key
    // configuration are read by configRead while the lock is held.
    QMap<QString, bool> shown;
    std::unique_lock<std::mutex> lk(m_mutex);
    for (const QString& c : m_shownColumns)
        shown.insert(c, true);
    bRead = m_keys.configRead(name, shown);
    qDebug() << name << " Key_Config_Read" << (bRead ? "true" : "false");
    return 0;
}

int CWindowInterfaces::Get_KeyVersion() { return TSR_KEY_IF_VERSION; }

int CWindowInterfaces::Key_Need_Burn(const char*, bool& bNeedBurn)
{
    // Every key is reported as needing a burn, whatever its name.
    bNeedBurn = true;
    return 0;
}
