// Rules of the station core that need no flow: the texts of the status
// display, the window's option and key interfaces over their mirror, the
// device side of the interfaces, and what reaches the log service.
#include "qt_test_app.h"

#include "devicedata.h"
#include "stationcore.h"
#include "key_config.h"
#include "station_seam.h"
#include "stationstate.h"
#include "stationtext.h"
#include "windowinterfaces.h"

#include "tsr/log.h"
#include "tsr/platform.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QThread>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Under a minute the text is bare seconds, from 60 s it is m:ss, and only from 3660 s is it
// h:mm:ss, so 3600 to 3659 still read as 60:00 to 60:59; zero seconds gives an empty text.
TEST(StationText, BurnTime)
{
    const struct {
        int s;
        const char* text;
    } cases[] = {
        {0, ""}, {1, "1"}, {59, "59"}, {60, "1:00"}, {61, "1:01"}, {3599, "59:59"}, {3605, "60:05"},
        {3659, "60:59"}, {3660, "1:01:00"}, {3661, "1:01:01"}, {86399, "23:59:59"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StationText::burnTime(c.s), QString::fromLatin1(c.text)) << c.s;
}

// Ticks are 32-bit milliseconds and the result is truncated to whole seconds: 4999 - 1000 = 3999
// ms gives 3.
TEST(StationText, ElapsedSecondsAcrossTheTickWrap)
{
    EXPECT_EQ(StationText::elapsedSeconds(1000, 4999), 3);
    // The difference is taken modulo 2^32 rather than as a negative number: 0x100 ms before the
    // wrap plus 0x400 after it is 1280 ms, truncated to 1 s.
    EXPECT_EQ(StationText::elapsedSeconds(0xFFFFFF00u, 0x00000400u), 1); // 0x500 ms across the wrap
    // A start exactly 3600000 ms before the wrap and an end at tick 0 give 3600000 ms, one hour.
    EXPECT_EQ(StationText::elapsedSeconds(0xFFFFFFFFu - 3600000u + 1u, 0u), 3600);
}

// The decimal after "errcode" is rewritten as the 8-digit lowercase hex of its 32-bit value (291
// is 0x123, -1 wraps to 0xffffffff), a non-number reads as 0, and a text without "errcode" passes
// unchanged.
TEST(StationText, ErrorCodeTexts)
{
    const struct {
        const char* msg;
        const char* shown;
    } msgs[] = {
        {"Burn Failed, errcode 291", "Burn Failed, errcode 0x00000123"},
        {"Burn Failed, errcode -1", "Burn Failed, errcode 0xffffffff"},
        {"errcode:abc", "errcode:0x00000000"},
        {"no code here", "no code here"},
    };
    for (const auto& m : msgs)
        EXPECT_EQ(StationText::withHexErrcode(QString::fromLatin1(m.msg)), QString::fromLatin1(m.shown)) << m.msg;

    // The bar keeps its message, loses its percentage, gains the catalogue text.
    EXPECT_EQ(StationText::errorBarText("Erase 45%", "Time out"), QStringLiteral("Erase  Time out"));
    // The percentage goes even with a space before its sign, and a line break in the catalogue
    // text becomes a space.
    EXPECT_EQ(StationText::errorBarText("Erase 45 %", "Time\nout"), QStringLiteral("Erase  Time out"));
    EXPECT_EQ(StationText::errorBarText("Write\nboot 7%", "Lost"), QStringLiteral("Write boot Lost"));
    // With an empty message no separator is added, so the bar holds only the catalogue text.
    EXPECT_EQ(StationText::errorBarText("", "Time out"), QStringLiteral("Time out"));
    // The statistic line, unlike the bar, keeps the percentage and puts the code in brackets as
    // 8-digit hex, directly followed by the text.
    EXPECT_EQ(StationText::errorStatisticLine("Erase 45%", 0x123, "Time out"), QStringLiteral("Erase 45% [0x00000123]Time out"));
}

TEST(StationText, CountersAndSizes)
{
    // Every call adds one to the second number and a true flag also adds one to the first; text
    // that is not "a/b" restarts from zero, as 81 shows.
    EXPECT_EQ(StationText::nextStatistic("", false), QStringLiteral("0/1"));
    EXPECT_EQ(StationText::nextStatistic("0/1", true), QStringLiteral("1/2"));
    EXPECT_EQ(StationText::nextStatistic("", true), QStringLiteral("1/1"));
    EXPECT_EQ(StationText::nextStatistic("x/y", false), QStringLiteral("0/1"));
    const QString start = QStringLiteral("Total:  Success:  Failed:  ");
    // Empty counters count from zero, a false flag adds to Success and a true one to Failed, and
    // the result comes back in the function's own spacing rather than the input's.
    const QString one = StationText::nextTotals(start, false);
    EXPECT_EQ(one, QStringLiteral("Total:1  Success:1  Failed:0 "));
    EXPECT_EQ(StationText::nextTotals(one, true), QStringLiteral("Total:2  Success:1  Failed:1 "));

    // Below 1024 the size is in bytes; from 1024 on it is whole kilobytes, truncated (1048575
    // bytes is 1023.99 KB, shown as 1,023), with commas between thousands and always a trailing
    // space.
    const struct {
        qint64 bytes;
        const char* text;
    } sizes[] = {
        {0, "0Bytes "},         {1023, "1023Bytes "},      {1024, "1KB "},
        {1048575, "1,023KB "},  {1024 * 999, "999KB "},    {1024LL * 1000000, "1,000,000KB "},
        {1024LL * 1234567, "1,234,567KB "},
    };
    for (const auto& s : sizes)
        EXPECT_EQ(StationText::packageSize(s.bytes), QString::fromLatin1(s.text)) << s.bytes;

    const QDateTime when(QDate(2026, 3, 14), QTime(9, 59, 59));
    // The file is <dir>/Log/<year.month.day>/<month.day-hour>.txt, so each hour gets its own file
    // and minutes and seconds never show.
    EXPECT_EQ(StationText::deviceLogFile("/app", when), QStringLiteral("/app/Log/2026.03.14/03.14-09.txt"));
}

// ---- the window's options -------------------------------------------------------

class WindowOptions : public ::testing::Test
{
protected:
    // The burn settings are process-wide and outlive each test, so they are cleared before every
    // test that checks them; the device then uses the window as both its option and its key
    // interface.
    void SetUp() override
    {
        ensureQtApp();
        StationState::burnSettings().eraseCode = 0;
        StationState::burnSettings().eraseKey = 0;
        StationState::burnSettings().eraseBootloader = 0;
        StationState::burnSettings().reboot = 0;
        dev.setWindowInterfaces(&w, &w);
    }
    int32_t boolOption(IUIInterface& ui, const char* name, int* result = nullptr)
    {
        // Outputs start at -7 so that an answer leaving them untouched fails the type and size
        // checks.
        int type = -7, size = -7;
        void* buf = nullptr;
        const int r = ui.UI_get_option(name, type, &buf, size);
        if (result)
            *result = r;
        // Any nonzero result turns into -1, and the raw result is handed back only when asked for.
        if (r != 0)
            return -1;
        EXPECT_EQ(type, TSR_OPTION_TYPE_BOOL) << name;
        EXPECT_EQ(size, 1) << name;
        int32_t v;
        memcpy(&v, buf, sizeof v);
        return v;
    }
    int setOption(IUIInterface& ui, const char* name, int32_t value, int type = TSR_OPTION_TYPE_BOOL)
    {
        return ui.UI_set_option(name, type, &value, sizeof value);
    }
    bool enabled(IUIInterface& ui, const char* name, bool start = false)
    {
        // The caller's seed lets a test tell an answer that was written from one that left the
        // value untouched.
        bool e = start;
        EXPECT_EQ(ui.UI_get_Enable(name, e), 0);
        return e;
    }

    CWindowInterfaces w;
    CDeviceData dev{QStringLiteral("Hub1-4")};
};

TEST_F(WindowOptions, GetOptionReadsTheControlsThroughWindowAndDevice)
{
    w.setControlChecked(StationControl::EraseBootloader, true);
    w.setControlChecked(StationControl::EraseFlash, true);
    w.setEraseIndex(1);
    w.setControlChecked(StationControl::EraseFastboot, false);
    w.setControlChecked(StationControl::RpmbInit, true);
    // Each check runs once on the window and once through the device, which forwards to the window
    // bound in SetUp.
    for (IUIInterface* ui : {static_cast<IUIInterface*>(&w), static_cast<IUIInterface*>(&dev)}) {
        EXPECT_EQ(boolOption(*ui, "erase_bootloader"), 1);
        EXPECT_EQ(boolOption(*ui, "erase_flash"), 1);
        // Erase-all reads as 1 here because erase-flash is ticked and the combo index is 1.
        EXPECT_EQ(boolOption(*ui, "erase_key"), 1);
        EXPECT_EQ(boolOption(*ui, "erase_fastboot"), 0);
        EXPECT_EQ(boolOption(*ui, "rpmb_init"), 1);
        int r = 0;
        boolOption(*ui, "Erase_Flash", &r);
        EXPECT_EQ(r, -1) << "names compare exactly";
    }
    // SetUp cleared eraseKey, so by now the steps above have copied the window's state into the
    // process-wide settings.
    EXPECT_EQ(StationState::burnSettings().eraseKey.load(), 1);
    // Erase-all counts only while erase-flash is ticked, whatever the combo shows.
    w.setControlChecked(StationControl::EraseFlash, false);
    EXPECT_EQ(boolOption(w, "erase_key"), 0);
    int code = -1, key = -1, boot = -1, reboot = -1;
    // With erase-flash unticked both code and key read 0, while the erase-bootloader box still
    // gives boot 1.
    w.UI_Get_Setting(code, key, boot, reboot);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(key, 0);
    EXPECT_EQ(boot, 1);
    EXPECT_EQ(reboot, 0);
    // The device reads the process-wide settings, never the controls.
    w.setControlChecked(StationControl::Reset, true);
    dev.UI_Get_Setting(code, key, boot, reboot);
    // The Reset box reaches the device only through the process-wide setting, as the direct reset
    // of that setting at 177 shows.
    EXPECT_EQ(reboot, 1);
    StationState::burnSettings().reboot = 0;
    dev.UI_Get_Setting(code, key, boot, reboot);
    EXPECT_EQ(reboot, 0);
}

// The type says whether the path names an existing directory or file and is left untouched for a
// path that does not exist; size is the length of the path and the buffer holds it as local 8-bit
// text.
TEST_F(WindowOptions, PasswordPathTypeFollowsTheFileSystem)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("pwd.txt");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    const struct {
        QString path;
        int type; // -7: untouched
    } cases[] = {{dir.path(), TSR_OPTION_TYPE_DIR}, {file, TSR_OPTION_TYPE_FILE}, {dir.filePath("none"), -7}};
    for (const auto& c : cases) {
        w.setPasswordPath(c.path);
        int type = -7, size = 0;
        void* buf = nullptr;
        ASSERT_EQ(dev.UI_get_option("password_path", type, &buf, size), 0);
        EXPECT_EQ(type, c.type) << c.path.toStdString();
        EXPECT_EQ(size, c.path.size());
        EXPECT_STREQ(static_cast<const char*>(buf), c.path.toLocal8Bit().constData());
    }
    // The buffer holds 255 bytes: a longer path is cut, still terminated.
    w.setPasswordPath(QString(400, QLatin1Char('p')));
    int type = 0, size = 0;
    void* buf = nullptr;
    ASSERT_EQ(w.UI_get_option("password_path", type, &buf, size), 0);
    // A 400-character path comes back cut to the buffer size minus one, leaving room for the
    // terminator.
    EXPECT_EQ(strlen(static_cast<const char*>(buf)), size_t(TSR_OPTION_BUFFER_SIZE - 1));
}

// Each boolean flag sets its control and emits ControlCheckedChanged exactly once, with the new
// state as the signal's second argument.
TEST_F(WindowOptions, SetOptionChangesTheMirrorAndTellsTheWidgets)
{
    QSignalSpy checked(&w, &CWindowInterfaces::ControlCheckedChanged);
    QSignalSpy index(&w, &CWindowInterfaces::EraseIndexChanged);
    const struct {
        const char* name;
        StationControl control;
    } flags[] = {{"erase_bootloader", StationControl::EraseBootloader},
                 {"erase_flash", StationControl::EraseFlash},
                 {"erase_fastboot", StationControl::EraseFastboot},
                 {"rpmb_init", StationControl::RpmbInit}};
    for (const auto& f : flags) {
        SCOPED_TRACE(f.name);
        checked.clear();
        EXPECT_EQ(setOption(w, f.name, 1), 0);
        EXPECT_TRUE(w.controlChecked(f.control));
        ASSERT_EQ(checked.count(), 1);
        EXPECT_EQ(checked.at(0).at(1).toBool(), true);
        EXPECT_EQ(setOption(w, f.name, 0), 0);
        EXPECT_FALSE(w.controlChecked(f.control));
        // A value of any other type is refused and leaves the control as it was.
        EXPECT_EQ(setOption(w, f.name, 1, 2), -1) << "only boolean values";
        EXPECT_FALSE(w.controlChecked(f.control));
    }
    // password_path is read-only and unknown names are refused.
    EXPECT_EQ(setOption(w, "password_path", 1), -1);
    EXPECT_EQ(setOption(w, "unknown", 1), -1);

    // Erase-all is selectable only while the menu option offers it.
    w.setEraseIndex(0);
    // While EnableEraseKey is off the request still returns 0, but the index stays and no signal
    // is sent.
    EXPECT_EQ(setOption(w, "erase_key", 1), 0);
    EXPECT_EQ(w.eraseIndex(), 0);
    EXPECT_EQ(index.count(), 0);
    w.setControlChecked(StationControl::EnableEraseKey, true);
    EXPECT_EQ(setOption(w, "erase_key", 1), 0);
    EXPECT_EQ(w.eraseIndex(), 1);
    // Only exactly 1 selects erase-all; any other value, here 7, selects index 0, so the two calls
    // give the two index signals counted below.
    EXPECT_EQ(setOption(w, "erase_key", 7), 0);
    EXPECT_EQ(w.eraseIndex(), 0);
    EXPECT_EQ(index.count(), 2);

    // Through a device a flow changes nothing.
    checked.clear();
    // A device answers success to both requests yet the window's controls and signals stay
    // untouched.
    EXPECT_EQ(setOption(dev, "erase_bootloader", 1), 0);
    EXPECT_EQ(dev.UI_set_Enable("erase_bootloader", true), 0);
    EXPECT_FALSE(w.controlChecked(StationControl::EraseBootloader));
    EXPECT_FALSE(w.controlEnabled(StationControl::EraseBootloader));
    EXPECT_EQ(checked.count(), 0);
}

TEST_F(WindowOptions, EnableStatesThroughWindowAndDevice)
{
    QSignalSpy spy(&w, &CWindowInterfaces::ControlEnabledChanged);
    const struct {
        const char* name;
        StationControl control;
    } settable[] = {{"erase_bootloader", StationControl::EraseBootloader},
                    {"erase_flash", StationControl::EraseFlash},
                    {"erase_fastboot", StationControl::EraseFastboot},
                    {"rpmb_init", StationControl::RpmbInit}};
    for (const auto& s : settable) {
        SCOPED_TRACE(s.name);
        // Each set_Enable emits ControlEnabledChanged, so four names set on and off give the 8
        // signals checked at 276.
        EXPECT_EQ(w.UI_set_Enable(s.name, true), 0);
        EXPECT_TRUE(w.controlEnabled(s.control));
        EXPECT_TRUE(enabled(w, s.name));
        EXPECT_TRUE(enabled(dev, s.name));
        EXPECT_EQ(w.UI_set_Enable(s.name, false), 0);
        // The seed is true, so the false answer must really have been written.
        EXPECT_FALSE(enabled(dev, s.name, true));
    }
    EXPECT_EQ(spy.count(), 8);
    // erase_key: enabled means the combo is enabled and shows erase-all; it
    // cannot be set. Unknown names leave the answer untouched.
    w.setControlChecked(StationControl::EraseFlash, true); // enables the combo
    w.setEraseIndex(0);
    // With the combo enabled but at index 0, erase_key reads disabled and overwrites the true
    // seed.
    EXPECT_FALSE(enabled(w, "erase_key", true));
    w.setEraseIndex(1);
    EXPECT_TRUE(enabled(w, "erase_key"));
    // Disabling erase_key returns 0 but changes nothing.
    EXPECT_EQ(w.UI_set_Enable("erase_key", false), 0);
    EXPECT_TRUE(enabled(w, "erase_key"));
    // An unknown name leaves the seed as it is, here true.
    EXPECT_TRUE(enabled(dev, "no_such_option", true));
    EXPECT_FALSE(enabled(dev, "password_path", false));
}

// ---- keys -----------------------------------------------------------------------------

TEST(WindowKeys, AnswersFromAPlainList)
{
    ensureQtApp();
    // CRLF and LF line ends both work, blank lines are skipped and a trailing newline adds no key,
    // so each list gives three names.
    const QByteArray lists[] = {"mac\r\ndevkey\r\n\r\nhdcp", "mac\ndevkey\n\nhdcp\n"};
    for (const QByteArray& text : lists) {
        KeyConfig cfg;
        cfg.appendPlainList(text);
        CWindowInterfaces w;
        CDeviceData dev(QStringLiteral("Hub1-1"));
        // The device is bound before the configuration is set and still answers from it, so it
        // reads through the window at each call.
        dev.setWindowInterfaces(&w, &w);
        w.setKeyConfig(cfg);
        int n = 0;
        EXPECT_EQ(dev.Key_Get_AllKeysNum(n), 0);
        EXPECT_EQ(n, 3);
        char name[TSR_KEY_NAME_BUFFER_SIZE];
        const char* expect[] = {"mac", "devkey", "hdcp"};
        for (int i = 0; i < 3; ++i) {
            // The 'x' fill makes the string comparison prove that a terminator was written.
            memset(name, 'x', sizeof name);
            EXPECT_EQ(dev.Key_Get_KeyName(name, i), 0);
            EXPECT_STREQ(name, expect[i]);
        }
        strcpy(name, "untouched");
        // An index past the end still returns 0 and leaves the buffer as it was.
        EXPECT_EQ(dev.Key_Get_KeyName(name, 3), 0);
        EXPECT_STREQ(name, "untouched");
        int type = 99;
        EXPECT_EQ(dev.Key_Get_KeyType("mac", type), 0);
        EXPECT_EQ(type, 0) << "keys of the plain list come from key files";
    }
}

// Keys are found inside nested groups; "scan", "file" and "readonly" map to types 1, 0 and 2, and
// the read attribute is compared ignoring case.
TEST(WindowKeys, AnswersFromAnXmlConfiguration)
{
    ensureQtApp();
    RecordingSeam seam;
    KeyConfig cfg;
    ASSERT_TRUE(cfg.appendXml(R"(<TsrKeyConfig>
        <key name="mac" mode="scan" read="true"/>
        <group><key name="hdcp" mode="file"/></group>
        <key name="serial" mode="readonly" read="FALSE"/>
        <key name="upper" mode="File"/>
        <key name="odd" mode="printed"/>
        <key name="mac" mode="file"/>
      </TsrKeyConfig>)", seam));
    CWindowInterfaces w;
    w.setKeyConfig(cfg);
    // A key shown as a column reads true even without a read attribute, as hdcp does.
    w.setShownKeyColumns({QStringLiteral("hdcp")});
    const struct {
        const char* name;
        int type; // 99: untouched
        bool read;
    } keys[] = {
        {"mac", 1, true},        // the first of two entries of that name counts, the second is dropped
        {"hdcp", 0, true},       // shown as a column of the device table
        {"serial", 2, false},
        {"upper", 99, false},    // modes are spelled exactly
        {"odd", 99, false},
        {"missing", 99, false},
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(k.name);
        int type = 99;
        // The seed is true, so each false answer, the unknown name's included, is written rather
        // than left.
        bool read = true;
        EXPECT_EQ(w.Key_Get_KeyType(k.name, type), 0);
        EXPECT_EQ(type, k.type);
        EXPECT_EQ(w.Key_Config_Read(k.name, read), 0);
        EXPECT_EQ(read, k.read);
    }
    int n = 0;
    w.Key_Get_AllKeysNum(n);
    // Keys with an unknown mode still count: mac, hdcp, serial, upper and odd make five, with the
    // repeated mac dropped.
    EXPECT_EQ(n, 5);
    // A well-formed configuration shows no box.
    EXPECT_EQ(seam.calls().size(), 0);

    // A child element inside "key": the box, and the keys read before it stay.
    KeyConfig broken;
    // Parsing stops at the fault, so b and the c after it are both lost and only a remains, giving
    // the count of 1 at 372.
    EXPECT_FALSE(broken.appendXml(R"(<c><key name="a" mode="file"/><key name="b" mode="file"><x/></key><key name="c"/></c>)", seam));
    EXPECT_EQ(seam.count(RecordingSeam::Kind::Critical) + seam.count(RecordingSeam::Kind::Warning)
                  + seam.count(RecordingSeam::Kind::Information),
              1);
    w.setKeyConfig(broken);
    w.Key_Get_AllKeysNum(n);
    EXPECT_EQ(n, 1);
}

TEST(WindowKeys, KeyTableRowsAndOverwriteFlags)
{
    ensureQtApp();
    CWindowInterfaces w;
    QSignalSpy rows(&w, &CWindowInterfaces::KeyTableRowChanged);
    bool over = true;
    // For a key not yet in the table the overwrite query fails and leaves the output untouched.
    EXPECT_EQ(w.Key_Get_KeyOverWrite("mac", over), -1);
    EXPECT_TRUE(over);
    // A new name adds a row and a known one updates its count; the signal's third argument is true
    // for a new row and false for an update.
    EXPECT_EQ(w.Key_Set_AvailNum("mac", 10), 0);
    EXPECT_EQ(w.Key_Set_AvailNum("devkey", 5), 0);
    EXPECT_EQ(w.Key_Set_AvailNum("mac", 9), 0);
    ASSERT_EQ(rows.count(), 3);
    EXPECT_TRUE(rows.at(0).at(2).toBool());
    EXPECT_FALSE(rows.at(2).at(2).toBool());
    const QList<KeyTableRow> table = w.keyTable();
    ASSERT_EQ(table.size(), 2);
    EXPECT_EQ(table.at(0).count, 9);
    EXPECT_EQ(w.Key_Get_KeyOverWrite("mac", over), 0);
    // New rows start with overwrite off.
    EXPECT_FALSE(over);
    w.setKeyOverwrite(QStringLiteral("mac"), true);
    EXPECT_EQ(w.Key_Get_KeyOverWrite("mac", over), 0);
    EXPECT_TRUE(over);
    EXPECT_EQ(w.Key_Get_KeyOverWrite("MAC", over), -1) << "names compare case-sensitively";
    // The switch for all keys also reaches devkey, which was never set on its own.
    w.setAllKeysOverwrite(true);
    EXPECT_EQ(w.Key_Get_KeyOverWrite("devkey", over), 0);
    EXPECT_TRUE(over);
}

// ---- the device side -------------------------------------------------------------

TEST(DeviceSide, IdentityAndKeyBlocks)
{
    ensureQtApp();
    CDeviceData dnl(QStringLiteral("Hub12-3"));
    CDeviceData pinewick(QStringLiteral("Hub1-1"));
    // A device reports "dnl" until a data-type change switches it.
    pinewick.HandleDevDataType(TSR_DEV_TYPE_PINEWICK);
    char type[TSR_DEV_TYPE_BUFFER_SIZE];
    memset(type, 'x', sizeof type);
    dnl.Device_Get_Type(type);
    // The 'x' after the name proves that the terminator is written and nothing past it.
    EXPECT_EQ(memcmp(type, "dnl\0x", 5), 0);
    memset(type, 'x', sizeof type);
    pinewick.Device_Get_Type(type);
    EXPECT_EQ(memcmp(type, "pinewick\0x", 10), 0);
    char port[TSR_DEV_PORT_BUFFER_SIZE];
    dnl.Device_Get_Port(port);
    EXPECT_STREQ(port, "Hub12-3");
    void* para = nullptr;
    // With a null first argument the device hands out its own parameter block, whose last byte is
    // zero.
    dnl.Device_Get_Para(nullptr, &para);
    ASSERT_NE(para, nullptr);
    EXPECT_EQ(para, dnl.paramBlock());
    EXPECT_EQ(static_cast<unsigned char*>(para)[TSR_DEV_PARA_BLOCK_SIZE - 1], 0);

    // A key block is len bytes without a terminator: exactly what is shown,
    // never more (a heap block of that size, so a read past it is caught).
    QSignalSpy info(&dnl, &CDeviceData::SetUIKeyInfo);
    std::vector<char> block(6, 'k');
    dnl.Key_Set_KeyInfo("mac", block.data(), 6);
    std::vector<char> big(300, 'b');
    dnl.Key_Set_KeyInfo("devkey", big.data(), 300);
    // The NUL inside the five bytes ends the text at "ab".
    dnl.Key_Set_KeyInfo("short", "ab\0cd", 5);
    ASSERT_EQ(info.count(), 3);
    EXPECT_EQ(info.at(0).at(2).toString(), QStringLiteral("kkkkkk"));
    // The 300-byte block is cut to TSR_KEY_INFO_MAX characters.
    EXPECT_EQ(info.at(1).at(2).toString().size(), TSR_KEY_INFO_MAX);
    EXPECT_EQ(info.at(2).at(2).toString(), QStringLiteral("ab"));
    // The first argument of the signal is the device's port id.
    EXPECT_EQ(info.at(0).at(0).toString(), QStringLiteral("Hub12-3"));

    // The stop request is process-wide.
    bool stop = false;
    // The flag is set through StationState, not through the device, and the device reports it.
    StationState::setStopRequested(true);
    dnl.Device_Get_Stop(stop);
    EXPECT_TRUE(stop);
    StationState::setStopRequested(false);
    dnl.Device_Get_Stop(stop);
    EXPECT_FALSE(stop);
}

// Texts of flows and devices go to the log as data: a "%n" or "%s" in them is
// written as it is, never expanded.
TEST(DeviceSide, FlowTextsAreLoggedLiterally)
{
    ensureQtApp();
    QTemporaryDir dir;
    // Logging is pointed at the temporary directory so the test reads back only what it wrote
    // itself.
    TsrOpenLogini(("dir=" + dir.path()).toLocal8Bit().constData());
    CWindowInterfaces w;
    CDeviceData dev(QStringLiteral("Hub7-7"));
    dev.Device_Out_Log("dev 100%n %s %x\n");
    dev.UI_Out_Log("flow %n%s");
    w.UI_set_msg("global %n%s%d");
    w.UI_Out_Log("out %s%n");
    // Closing the log before reading makes sure everything written has reached the files.
    TsrCloseLog();
    useTestLogDir();
    QString all;
    // Every file in every day directory under Log is read, the layout deviceLogFile builds.
    for (const QFileInfo& day : QDir(dir.filePath("Log")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
        for (const QFileInfo& f : QDir(day.filePath()).entryInfoList(QDir::Files)) {
            QFile file(f.filePath());
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            all += QString::fromLocal8Bit(file.readAll());
        }
    // Device lines carry the port in brackets and the function name, and the text's own newline is
    // kept.
    EXPECT_TRUE(all.contains(QStringLiteral("[Hub7-7] Device_Out_Log:dev 100%n %s %x\n"))) << all.toStdString();
    EXPECT_TRUE(all.contains(QStringLiteral("UI_Out_Log:flow %n%s"))) << all.toStdString();
    // The message of UI_set_msg is checked only for its literal text, not for a prefix.
    EXPECT_TRUE(all.contains(QStringLiteral("global %n%s%d"))) << all.toStdString();
    EXPECT_TRUE(all.contains(QStringLiteral("UI_Out_Log:out %s%n"))) << all.toStdString();
}

// A library's error box: shown at once on the GUI thread (the image load of
// a partition burn runs there), a device thread waits until it was shown.
TEST(ErrorBoxes, ReachTheSeamFromAnyThread)
{
    ensureQtApp();
    RecordingSeam seam;
    {
        StationCore core(&seam);
        // From here tsr_error_box reaches the seam until the core is destroyed.
        core.routeErrorBoxes();
        // On the GUI thread the box is recorded before the call returns.
        tsr_error_box("Error", "on the GUI thread");
        ASSERT_EQ(seam.calls().size(), 1);
        std::atomic<bool> returned{false};
        std::thread flow([&] {
            tsr_error_box("Error", "from a device thread");
            returned = true;
        });
        // The box waits for this thread's event loop.
        QThread::msleep(50);
        // The GUI thread only sleeps here without handling events, so the device thread must still
        // be blocked in its call and nothing new has been recorded.
        EXPECT_FALSE(returned.load());
        EXPECT_EQ(seam.calls().size(), 1);
        // waitUntil gives the event loop the chance the box needs, after which the device thread's
        // call returns.
        EXPECT_TRUE(waitUntil([&] { return returned.load(); }));
        flow.join();
        ASSERT_EQ(seam.calls().size(), 2);
        EXPECT_EQ(seam.calls().at(1).title, QStringLiteral("Error"));
        EXPECT_EQ(seam.calls().at(1).text, QStringLiteral("from a device thread"));
    }
    // Without the core the platform's own handler answers again.
    tsr_error_box("Error", "after the core");
    // The count stays at 2, so destroying the core took the seam out of the path.
    EXPECT_EQ(seam.calls().size(), 2);
}

// Binding failures the station cannot start without: each one box, and no
// device entry left bound.
TEST(EngineBinding, FatalFailuresShowTheirBox)
{
    ensureQtApp();
    // Library names are looked up in the run directory.
    tsr_lib_set_directory(TSR_RUN_DIR);
    const struct {
        const char* library;
        const char* box; // start of the text
    } cases[] = {
        {"no_such_engine.dll", "Load no_such_engine.dll failed! "},
        {"Log.dll", "Load Tsr_flow_init failed!"}, // a library without the engine's exports
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        RecordingSeam seam;
        StationCore core(&seam);
        // A missing file and a library without the engine's exports both end in Fatal, each with
        // one critical box titled "error".
        EXPECT_EQ(core.bindEngine(QString::fromLatin1(c.library)), FlowEngine::Fatal);
        ASSERT_EQ(seam.count(RecordingSeam::Kind::Critical), 1);
        EXPECT_EQ(seam.calls().at(0).title, QStringLiteral("error"));
        EXPECT_TRUE(seam.calls().at(0).text.startsWith(QString::fromLatin1(c.box))) << seam.calls().at(0).text.toStdString();
        // A failed binding leaves no plugin entry behind for the devices.
        EXPECT_EQ(CDeviceData::pluginEntry(), nullptr);
        EXPECT_TRUE(core.shutdown(100)) << "nothing to wait for, nothing to tear down";
    }
}

// Flows of many devices read the mirror while the window changes it.
TEST(WindowMirror, ConcurrentReadersSeeWholeValues)
{
    ensureQtApp();
    CWindowInterfaces w;
    KeyConfig a, b;
    a.appendPlainList("mac\ndevkey\n");
    b.appendPlainList("one\ntwo\nthree\n");
    w.setKeyConfig(a);
    w.setImagePath(QStringLiteral("/a.img"));
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    // Eight readers each own a device bound to the window and read options, keys and the image
    // path while the loop at 576 keeps changing them.
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&] {
            CDeviceData dev(QStringLiteral("Hub9-9"));
            dev.setWindowInterfaces(&w, &w);
            while (!done.load()) {
                int type = 0, size = 0, n = 0;
                void* buf = nullptr;
                if (dev.UI_get_option("erase_flash", type, &buf, size) != 0)
                    ++bad;
                int32_t v;
                memcpy(&v, buf, sizeof v);
                if (v != 0 && v != 1)
                    ++bad;
                dev.Key_Get_AllKeysNum(n);
                if (n != 2 && n != 3)
                    ++bad;
                // The zeroed name counts an unwritten answer as bad, since it matches neither
                // list.
                char name[TSR_KEY_NAME_BUFFER_SIZE] = {0};
                dev.Key_Get_KeyName(name, 0);
                if (strcmp(name, "mac") != 0 && strcmp(name, "one") != 0)
                    ++bad;
                char path[TSR_IMG_PATH_BUFFER_SIZE];
                bool check;
                // The image path is read from the window directly, with no device in between.
                w.Tool_Get_ImgPath(path, type, check);
                if (strcmp(path, "/a.img") != 0 && strcmp(path, "/bb.img") != 0)
                    ++bad;
            }
        });
    // Every round swaps each value between the two forms the readers accept and also changes the
    // key table through Key_Set_AvailNum.
    for (int i = 0; i < 2000; ++i) {
        w.setControlChecked(StationControl::EraseFlash, i % 2);
        w.setKeyConfig(i % 2 ? a : b);
        w.setImagePath(i % 2 ? QStringLiteral("/a.img") : QStringLiteral("/bb.img"));
        w.Key_Set_AvailNum("mac", i);
    }
    done = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
