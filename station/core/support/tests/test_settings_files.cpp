// trans_settings.ini, BurnCfgUI.ini and PassWordPath.ini as the station reads
// and writes them.
#include "burn_settings.h"
#include "language_texts.h"
#include "station_seam.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <thread>

namespace {

// Reads a whole file for byte comparisons. An unreadable file yields "<missing>" rather than empty
// bytes, so a missing file never equals an expected empty content.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// ASSERT_TRUE in a void helper returns only from this helper, so a failed open marks the test
// failed while the caller carries on.
void writeFile(const QString& path, const QByteArray& content)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

// Shared language file. SWITCH has blanks inside its quotes, ui_EraseAll has an empty value, one
// quoted and one unquoted value hold a comma, and ui_NormalErase exists only in the Chinese
// section.
const QByteArray kTexts = "SWITCH = \"English  \"\n"
                          "[English]\n"
                          "window_title = Burn station\n"
                          "ui_EraseAll =\n"
                          "hint_change_Language = \"Next time you open the tool, the language will change\"\n"
                          "hint_unquoted = one, two\n"
                          "[Chinese]\n"
                          "window_title = 烧录站\n"
                          "ui_NormalErase = 普通擦除\n";

class LanguageTextsTest : public ::testing::Test
{
protected:
    // Each test gets a fresh copy of kTexts in its own temporary directory, because switchLanguage
    // rewrites the file.
    void SetUp() override { writeFile(path(), kTexts); }
    QString path() const { return LanguageTexts::pathIn(m_dir.path()); }
    QTemporaryDir m_dir;
};

TEST_F(LanguageTextsTest, LooksUpTheCurrentLanguage)
{
    LanguageTexts t(path());
    EXPECT_EQ(t.language(), QStringLiteral("English"));  // blanks around SWITCH dropped
    EXPECT_EQ(t.text(QStringLiteral("window_title")), QStringLiteral("Burn station"));
    EXPECT_EQ(t.text(QStringLiteral("ui_EraseAll")), QString());          // empty value
    EXPECT_EQ(t.text(QStringLiteral("ui_EraseAll"), QStringLiteral("Erase all")), QStringLiteral("Erase all"));
    EXPECT_EQ(t.text(QStringLiteral("ui_NormalErase")), QString());       // only in Chinese
    EXPECT_EQ(t.text(QStringLiteral("hint_change_Language")),
              QStringLiteral("Next time you open the tool, the language will change"));
    // The unquoted value must come back whole as "one, two", so a comma does not split it into a
    // list.
    EXPECT_EQ(t.text(QStringLiteral("hint_unquoted")), QStringLiteral("one, two"));
    QStringList langs = t.languages();
    langs.sort();
    EXPECT_EQ(langs, QStringList({"Chinese", "English"}));
}

TEST_F(LanguageTextsTest, SwitchStoresTheNameWithoutSlashesForLaterReaders)
{
    {
        LanguageTexts t(path());
        // Slashes are removed from the name before use. language() then reports "Chinese", and
        // Chinese texts are served at once without a second read.
        EXPECT_TRUE(t.switchLanguage(QStringLiteral("Chi/nese/")));
        EXPECT_EQ(t.language(), QStringLiteral("Chinese"));
        EXPECT_EQ(t.text(QStringLiteral("window_title")), QString::fromUtf8("烧录站"));
    }
    // A new reader built after the first went out of scope still sees Chinese, so the switch was
    // written to the file, not only kept in memory.
    LanguageTexts again(path());
    EXPECT_EQ(again.language(), QStringLiteral("Chinese"));
    EXPECT_EQ(again.text(QStringLiteral("ui_NormalErase")), QString::fromUtf8("普通擦除"));
    QStringList langs = again.languages();  // "SWITCH" is no language
    langs.sort();
    EXPECT_EQ(langs, QStringList({"Chinese", "English"}));
    // The rewrite kept the other language's texts.
    again.switchLanguage(QStringLiteral("English"));
    EXPECT_EQ(LanguageTexts(path()).text(QStringLiteral("window_title")), QStringLiteral("Burn station"));
}

TEST_F(LanguageTextsTest, MissingFileOrLanguageGivesEmptyTexts)
{
    // A path that does not exist gives an empty language and empty texts rather than an error.
    LanguageTexts none(m_dir.filePath(QStringLiteral("absent.ini")));
    EXPECT_EQ(none.language(), QString());
    EXPECT_EQ(none.text(QStringLiteral("window_title")), QString());

    // SWITCH names a language with no section, so lookups come back empty even though an English
    // section exists: there is no fallback to another language.
    writeFile(path(), "SWITCH=Klingon\n[English]\nwindow_title=Burn station\n");
    EXPECT_EQ(LanguageTexts(path()).text(QStringLiteral("window_title")), QString());
}

TEST_F(LanguageTextsTest, EmptyPathReadsTheCurrentDirectory)
{
    const QString old = QDir::currentPath();
    // The directory is restored right after construction and the text is still found, so the file
    // is located when t is built, not at lookup.
    ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
    LanguageTexts t;
    QDir::setCurrent(old);
    EXPECT_EQ(t.text(QStringLiteral("window_title")), QStringLiteral("Burn station"));
}

class BurnCfgTest : public ::testing::Test
{
protected:
    QTemporaryDir m_dir;
    // m_files is declared after m_dir, and members initialise in declaration order, so m_dir
    // exists when its path is taken.
    BurnCfgFiles m_files{m_dir.path()};
};

TEST_F(BurnCfgTest, KeysReadAsBooleansMissingOnesFalse)
{
    // Each way a key can be missing is covered: Reset has no Show, Rpmb has only Show, and
    // EraseKey has no section at all.
    writeFile(m_files.burnCfgPath(),
              "[EraseBootLoader]\nShow=true\nEnable=false\n"
              "[EraseFlash]\nShow=true\nEnable=true\n"
              "[Reset]\nEnable=true\n"
              "[EraseFastboot]\nShow=false\nEnable=true\nUpdate=true\n"
              "[Rpmb]\nShow=true\n");
    const BurnCfgUi c = m_files.readBurnCfg();
    EXPECT_TRUE(c.eraseBootLoader.show);
    EXPECT_FALSE(c.eraseBootLoader.enable);
    EXPECT_TRUE(c.eraseFlash.show && c.eraseFlash.enable);
    EXPECT_FALSE(c.reset.show);  // no Show key: the reset box stays disabled
    EXPECT_TRUE(c.reset.enable);
    EXPECT_FALSE(c.eraseFastboot.show);
    EXPECT_TRUE(c.eraseFastboot.enable && c.eraseFastboot.update);
    EXPECT_TRUE(c.rpmb.show);
    EXPECT_FALSE(c.rpmb.enable || c.rpmb.update);
    EXPECT_FALSE(c.eraseKey.show || c.eraseKey.enable);

    // With the file gone, every flag reads false, just as an absent key does.
    QFile::remove(m_files.burnCfgPath());
    const BurnCfgUi none = m_files.readBurnCfg();
    EXPECT_FALSE(none.eraseFlash.show || none.eraseFlash.enable || none.rpmb.update);
}

TEST_F(BurnCfgTest, ToggleWritesEnableOnlyWhenUpdateIsSet)
{
    const QByteArray original = "[EraseFastboot]\nShow=true\nEnable=true\nUpdate=false\n"
                                "[Rpmb]\nShow=true\nEnable=false\nUpdate=true\n";
    writeFile(m_files.burnCfgPath(), original);
    // EraseFastboot has Update=false, so the store returns false and the file stays byte for byte
    // as written: no rewrite happens.
    EXPECT_FALSE(m_files.storeEraseFastboot(false, m_files.readBurnCfg().eraseFastboot.update));
    EXPECT_EQ(readAll(m_files.burnCfgPath()), original);

    // Rpmb has Update=true, so the store succeeds. EraseFastboot keeps its own Enable=true, which
    // shows that only the Rpmb section changed.
    EXPECT_TRUE(m_files.storeRpmb(true, m_files.readBurnCfg().rpmb.update));
    BurnCfgUi c = m_files.readBurnCfg();
    EXPECT_TRUE(c.rpmb.enable);
    EXPECT_TRUE(c.eraseFastboot.enable);
    EXPECT_TRUE(readAll(m_files.burnCfgPath()).contains("Enable=true"));
    // The update flag is the argument passed in, not a value read from the file; with true,
    // Enable=false is written.
    EXPECT_TRUE(m_files.storeRpmb(false, true));
    EXPECT_FALSE(m_files.readBurnCfg().rpmb.enable);
}

TEST_F(BurnCfgTest, PasswordPathRoundTrip)
{
    EXPECT_EQ(m_files.readPasswordPath(), QString());
    // Non-ASCII text, a blank and a trailing slash must survive the round trip unchanged.
    const QString dir = QString::fromUtf8("/media/密码 keys/");
    EXPECT_TRUE(m_files.writePasswordPath(dir));
    // A new BurnCfgFiles on the same directory reads the value, so it comes from disk.
    EXPECT_EQ(BurnCfgFiles(m_dir.path()).readPasswordPath(), dir);
    // A file with the PassWord section but not the expected key reads as empty.
    writeFile(m_files.passwordPathFile(), "[PassWord]\nOther=1\n");
    EXPECT_EQ(m_files.readPasswordPath(), QString());
}

TEST(BurnSettingsRules, ControlStatesToSettings)
{
    // In Qt's check-state numbering, 2 is checked, 1 partially checked and 0 unchecked; only 2
    // maps to 1.
    EXPECT_EQ(BurnSettings::fromCheckState(2), 1);
    EXPECT_EQ(BurnSettings::fromCheckState(1), 0);  // partially checked is not checked
    EXPECT_EQ(BurnSettings::fromCheckState(0), 0);
    // eraseKeyFrom gives 1 only when the first argument is true and the second is 1.
    EXPECT_EQ(BurnSettings::eraseKeyFrom(true, 1), 1);
    EXPECT_EQ(BurnSettings::eraseKeyFrom(false, 1), 0);  // erase flash unticked
    EXPECT_EQ(BurnSettings::eraseKeyFrom(true, 0), 0);
}

TEST(EraseCombo, EraseAllOnlyWhileEnabledAndBuiltInTextsWhenMissing)
{
    QTemporaryDir dir;
    writeFile(LanguageTexts::pathIn(dir.path()), kTexts);
    LanguageTexts english(LanguageTexts::pathIn(dir.path()));
    // With erase-all off, only the normal entry is offered. English has no ui_NormalErase and an
    // empty ui_EraseAll, so both entries use built-in wording.
    EXPECT_EQ(eraseComboTexts(false, english), QStringList({"Normal erase"}));
    EXPECT_EQ(eraseComboTexts(true, english), QStringList({"Normal erase", "Erase all"}));
    english.switchLanguage(QStringLiteral("Chinese"));
    // After the switch, the normal entry takes the Chinese text, while erase-all, which Chinese
    // lacks, keeps its built-in text.
    EXPECT_EQ(eraseComboTexts(true, english), QStringList({QString::fromUtf8("普通擦除"), "Erase all"}));
}

TEST(RecordingSeamAnswers, QueuesAnswerInOrderThenDefaults)
{
    RecordingSeam seam;
    // Each queued value is used by the next matching call. Later calls get the defaults: false for
    // question, true for startDetached.
    seam.queueAnswer(true);
    seam.queueStartResult(false);
    EXPECT_TRUE(seam.question(QStringLiteral("t"), QStringLiteral("q1")));
    EXPECT_FALSE(seam.question(QStringLiteral("t"), QStringLiteral("q2")));
    EXPECT_FALSE(seam.startDetached(QStringLiteral("/bin/p"), {QStringLiteral("-a")}, QStringLiteral("/w")));
    EXPECT_TRUE(seam.startDetached(QStringLiteral("/bin/p"), {}, {}));
    // The warning comes from another thread and must still be recorded alongside the calls made on
    // this one.
    std::thread other([&] { seam.warning(QStringLiteral("w"), QStringLiteral("from a device thread")); });
    other.join();
    const auto calls = seam.calls();
    // Five calls in call order: two questions, two starts, then the warning. Index 2 is the first
    // startDetached, with its arguments and directory.
    ASSERT_EQ(calls.size(), 5);
    EXPECT_EQ(calls[1].text, QStringLiteral("q2"));
    EXPECT_EQ(calls[2].args, QStringList({"-a"}));
    EXPECT_EQ(calls[2].workingDir, QStringLiteral("/w"));
    EXPECT_EQ(seam.count(RecordingSeam::Kind::Warning), 1);
}

}
