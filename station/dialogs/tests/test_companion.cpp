// The programs and documents the station starts: the second-generation tool
// (a stand-in records its arguments), the conflicting program (a real
// process of that name), the updater and the help documents.
#include "companion.h"
#include "dialogs_fixture.h"

#include <language_texts.h>
#include <station_seam.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <functional>

namespace {

using Kind = RecordingSeam::Kind;

// Records like the test seam, but really starts the program, as the
// window's seam does.
class StartingSeam : public RecordingSeam {
public:
    // Records the call in the base seam, then really starts the process, so the second-generation
    // test can see its arguments arrive.
    bool startDetached(const QString& program, const QStringList& args,
                       const QString& workingDir) override
    {
        RecordingSeam::startDetached(program, args, workingDir);
        return QProcess::startDetached(program, args, workingDir);
    }
};

class CompanionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureQtApp();
        ASSERT_TRUE(tmp.isValid());
        // System-scope settings go to the throw-away directory, so the install path written by
        // setInstallPath never reaches the machine's real settings.
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, tmp.filePath("etc"));
        // The station directory the programs are resolved against; the second-generation fallback
        // is computed relative to it.
        ASSERT_TRUE(QDir(tmp.path()).mkpath("station"));
    }
    QString path(const QString& name) const { return tmp.filePath(name); }
    QString appDir() const { return tmp.filePath("station"); }
    void setInstallPath(const QString& p)
    {
        QSettings s(QSettings::NativeFormat, QSettings::SystemScope, "Microsoft", "Windows");
        // The key the second-generation path is taken from, as secondGenerationPath() shows in the
        // first test.
        s.setValue("CurrentVersion/Tessaro/V2_Pyreline/InstallPath", p);
    }

    QTemporaryDir tmp;
    // A language table read from a path that does not exist, so the captions compared below are
    // the built-in English ones.
    LanguageTexts noTexts{QStringLiteral("/nonexistent/trans_settings.ini")};
};

TEST_F(CompanionTest, SecondGenerationToolGetsTheImage)
{
    const QString standIn = path("v2tool.sh");
    const QString record = path("v2args.txt");
    // The script writes each argument on its own line to a .tmp file and then renames it, so the
    // record appears whole and the wait below never reads it half written.
    ASSERT_TRUE(writeFile(standIn, QString("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1.tmp' && mv '%1.tmp' '%1'\n")
                                       .arg(record).toUtf8()));
    // Without the owner's execute bit the start fails with a permission error, as the next test
    // shows.
    QFile::setPermissions(standIn, QFile::permissions(standIn) | QFileDevice::ExeOwner);
    setInstallPath(standIn);

    StartingSeam seam;
    CompanionPrograms c(&seam, appDir());
    EXPECT_EQ(c.secondGenerationPath(), standIn);
    // The space in the path checks that the image reaches the tool as one argument after -nocrc.
    EXPECT_TRUE(c.startSecondGeneration("/images/a b/demo.img"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), 5000);
    QFile f(record);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(f.readAll()), "-nocrc\n/images/a b/demo.img\n");
    EXPECT_EQ(seam.count(Kind::Critical), 0);
}

TEST_F(CompanionTest, SecondGenerationToolThatCannotStart)
{
    StartingSeam seam;
    CompanionPrograms c(&seam, appDir());
    // Not installed: the sibling directory of the station.
    const QString fallback = QDir::cleanPath(appDir() + "/../V2/Pyreline");
    // No install path was written, so the tool is expected in V2/Pyreline beside the station
    // directory, with the ".." folded by cleanPath.
    EXPECT_EQ(c.secondGenerationPath(), fallback);
    EXPECT_FALSE(c.startSecondGeneration(QString()));
    ASSERT_EQ(seam.count(Kind::Critical), 1);
    EXPECT_EQ(seam.calls(Kind::Critical)[0].title, "error");
    EXPECT_EQ(seam.calls(Kind::Critical)[0].text,
              QString("startDetached V2 Pyreline failed! %1 is not exist").arg(fallback));
    // An empty image path adds no -nocrc either; the start is still attempted, with an empty
    // argument list.
    EXPECT_TRUE(seam.calls(Kind::StartDetached)[0].args.isEmpty()) << "no image, no arguments";

    // Present but not a program.
    ASSERT_TRUE(writeFile(path("notexec"), "data"));
    // A plain data file as the install path: it exists, so the message changes from the
    // missing-file text to a permission error.
    setInstallPath(path("notexec"));
    seam.clear();
    EXPECT_FALSE(c.startSecondGeneration("/x.img"));
    ASSERT_EQ(seam.count(Kind::Critical), 1);
    EXPECT_EQ(seam.calls(Kind::Critical)[0].text, "startDetached V2 Pyreline failed! Permission denied");
}

TEST_F(CompanionTest, SecondGenerationSwitchAsksFirst)
{
    RecordingSeam seam;
    CompanionPrograms c(&seam, appDir());
    // The queued answer is taken by the next question box; a "no" must leave nothing started.
    seam.queueAnswer(false);
    EXPECT_EQ(c.askAndStartSecondGeneration(noTexts, "/x.img"), CompanionPrograms::SwitchAnswer::Declined);
    EXPECT_EQ(seam.count(Kind::StartDetached), 0);
    ASSERT_EQ(seam.count(Kind::Question), 1);
    EXPECT_EQ(seam.calls(Kind::Question)[0].title, "Hint");
    EXPECT_EQ(seam.calls(Kind::Question)[0].text, "Find v2 Device, is need switch to V2 Pyreline?");

    seam.queueAnswer(true);
    // Yes plus a successful start gives Started, with the image passed after -nocrc.
    seam.queueStartResult(true);
    EXPECT_EQ(c.askAndStartSecondGeneration(noTexts, "/x.img"), CompanionPrograms::SwitchAnswer::Started);
    ASSERT_EQ(seam.count(Kind::StartDetached), 1);
    EXPECT_EQ(seam.calls(Kind::StartDetached)[0].args, (QStringList{"-nocrc", "/x.img"}));
}

TEST_F(CompanionTest, ConflictingProgramIsEndedOnYesOnly)
{
    const QString fake = path("Tsr_Developer_Tool");
    // A copy of sleep under the conflicting program's name, so the check finds a real running
    // process by that name.
    ASSERT_TRUE(QFile::copy("/bin/sleep", fake));
    RecordingSeam seam;
    CompanionPrograms c(&seam, appDir());

    EXPECT_EQ(c.checkConflictingProgram(noTexts), 0);
    EXPECT_EQ(seam.count(Kind::Question), 0) << "nothing running, nothing asked";

    QProcess proc;
    proc.start(fake, {"30"});
    ASSERT_TRUE(proc.waitForStarted(5000));
    seam.queueAnswer(false);
    EXPECT_EQ(c.checkConflictingProgram(noTexts), 0);
    EXPECT_EQ(proc.state(), QProcess::Running);
    ASSERT_EQ(seam.count(Kind::Question), 1);
    EXPECT_EQ(seam.calls(Kind::Question)[0].title, "Hint");
    EXPECT_EQ(seam.calls(Kind::Question)[0].text,
              "Find Tsr_Developer_Tool is running, quit it or not?");

    seam.queueAnswer(true);
    // A "yes" returns the id of the process it ended, and the process then finishes long before
    // its 30 seconds.
    EXPECT_EQ(c.checkConflictingProgram(noTexts), proc.processId());
    EXPECT_TRUE(proc.waitForFinished(5000));
    // Runs only if the check did not end it, so no sleeping process outlives the test.
    if (proc.state() != QProcess::NotRunning) {
        proc.kill();
        proc.waitForFinished(5000);
    }
}

TEST_F(CompanionTest, UpdaterStartsBesideTheStation)
{
    RecordingSeam seam;
    CompanionPrograms c(&seam, appDir());
    // Only the first start fails; the later one uses the seam's default result, which the second
    // call shows to be success.
    seam.queueStartResult(false);  // failure is only logged
    EXPECT_FALSE(c.startUpdater(true));
    EXPECT_TRUE(c.startUpdater(false));
    const auto calls = seam.calls(Kind::StartDetached);
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].text, appDir() + "/tessaro_tool_update/Tsr_tool_updater");
    // true starts the updater with the single argument hide; false starts it with no arguments.
    EXPECT_EQ(calls[0].args, QStringList{"hide"});
    EXPECT_TRUE(calls[1].args.isEmpty());
    EXPECT_EQ(seam.count(Kind::Critical) + seam.count(Kind::Warning), 0);
}

TEST_F(CompanionTest, DocumentsByLanguage)
{
    QDir(appDir()).mkpath("help");
    const QString help = appDir() + "/help/";
    for (const QString& name : {CompanionPrograms::keyHelpFile("English"),
                                CompanionPrograms::keyHelpFile("Chinese")})
        ASSERT_TRUE(writeFile(appDir() + "/" + name, "keys"));
    ASSERT_TRUE(writeFile(help + "Tsr_Pyreline_" + CompanionPrograms::guideTitle("English") + ".html", "g"));
    ASSERT_TRUE(writeFile(help + "Tsr_Pyreline_" + CompanionPrograms::guideTitle("Chinese") + ".html", "g"));
    ASSERT_TRUE(writeFile(appDir() + "/V3_release_note.txt", "notes"));
    // Distinct names per language, so the cases below can tell which language's file was opened.
    EXPECT_NE(CompanionPrograms::keyHelpFile("English"), CompanionPrograms::keyHelpFile("Chinese"));

    RecordingSeam seam;
    CompanionPrograms c(&seam, appDir());
    struct Case {
        std::function<bool()> open;
        QString file;
    };
    // The English guide has a fixed file name; French has no key help of its own and falls back to
    // the English file.
    const Case cases[] = {
        {[&] { return c.openGuide("English"); }, help + "Tsr_Pyreline_Operator_Guide.html"},
        {[&] { return c.openGuide("Chinese"); },
         help + "Tsr_Pyreline_" + CompanionPrograms::guideTitle("Chinese") + ".html"},
        {[&] { return c.openKeyHelp("Chinese"); }, appDir() + "/" + CompanionPrograms::keyHelpFile("Chinese")},
        {[&] { return c.openKeyHelp("English"); }, appDir() + "/" + CompanionPrograms::keyHelpFile("English")},
        {[&] { return c.openKeyHelp("French"); }, appDir() + "/" + CompanionPrograms::keyHelpFile("English")},
        {[&] { return c.openReleaseNote(); }, appDir() + "/V3_release_note.txt"},
    };
    for (const Case& k : cases) {
        // Each case starts from an empty record and must open exactly one URL, a local file URL
        // for the expected path.
        seam.clear();
        EXPECT_TRUE(k.open());
        ASSERT_EQ(seam.count(Kind::OpenUrl), 1);
        EXPECT_EQ(QUrl(seam.calls(Kind::OpenUrl)[0].text).toLocalFile(), k.file);
    }

    // Gone: said so, nothing opened.
    QFile::remove(appDir() + "/V3_release_note.txt");
    seam.clear();
    EXPECT_FALSE(c.openReleaseNote());
    EXPECT_EQ(seam.count(Kind::OpenUrl), 0);
    EXPECT_EQ(seam.count(Kind::Warning), 1);
}

}  // namespace
