// The wait dialog with its workers, the auxiliary dialogs and the
// recent-image list, as an operator meets them (offscreen).
#include "column_dialog.h"
#include "dialog_pwd.h"
#include "dialog_texts.h"
#include "dialogs_fixture.h"
#include "dlg_instruct.h"
#include "dlg_parttion.h"
#include "recent_images.h"
#include "wait_dialog.h"

#include <package_builder.h>
#include <tsr/platform.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMovie>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

namespace {

// Each test gets a fresh temporary directory, which is also where the dialogs read their language
// texts from.
class DialogsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureQtApp();
        ASSERT_TRUE(tmp.isValid());
        // Saved because some tests change the current directory, which the wait dialog searches
        // for its animation.
        m_oldCwd = QDir::currentPath();
        // The dialogs read their texts here; empty unless a test writes it.
        setDialogTextsDir(tmp.path());
    }
    void TearDown() override
    {
        // Restores the directory and clears the texts directory, so one test's language file never
        // reaches the next.
        QDir::setCurrent(m_oldCwd);
        setDialogTextsDir(QString());
    }
    QString path(const QString& name) const { return tmp.filePath(name); }
    void writeLanguage(const QByteArray& chineseGroup)
    {
        // SWITCH selects the Chinese group, filled with the lines the caller passes.
        ASSERT_TRUE(writeFile(path("trans_settings.ini"),
                              "SWITCH=Chinese\n[Chinese]\n" + chineseGroup));
    }

    QTemporaryDir tmp;

private:
    QString m_oldCwd;
};

// ---- wait dialog and workers --------------------------------------------------------

class WaitDialogTest : public DialogsTest {
};

TEST_F(WaitDialogTest, CheckResultBecomesTheDialogResult)
{
    TestPackage good;
    // One partition of 3000 bytes; the copy below differs only in its stored checksum.
    good.add("PARTITION", "boot", std::string(3000, 'b'));
    good.write(path("good.img").toStdString());
    TestPackage bad = good;
    // The checksum is taken as set instead of being stamped from the content, so it does not match
    // and the check is expected to report -1.
    bad.stampCrc = false;
    bad.crc = 0x12345678;
    bad.write(path("bad.img").toStdString());

    struct Case {
        QString file;
        int result;
    };
    const Case cases[] = {
        {path("good.img"), 0},
        {path("bad.img"), -1},
        {path("missing.img"), -1},
    };
    for (const Case& c : cases) {
        // A fresh dialog per case: each run must start exactly one worker, and that worker is the
        // image check thread.
        TsrWaitDialog d;
        d.setTask(TsrWaitDialog::CheckTask, c.file);
        EXPECT_EQ(execBounded(&d), c.result) << c.file.toStdString();
        EXPECT_EQ(d.workersStarted(), 1);
        EXPECT_TRUE(qobject_cast<QCheckImgThread*>(d.worker()) != nullptr);
    }
}

TEST_F(WaitDialogTest, LoadHandsTheInterfacesToTheEngineOnTheWorker)
{
    FakeEngine engine;
    ASSERT_TRUE(engine.ok()) << tsr_lib_error();
    // Zero, negative and positive codes all come back unchanged as the dialog's result.
    for (int expected : {0, -7, 3}) {
        engine.reset(expected, false);
        TsrWaitDialog d;
        d.setLibraryName(QStringLiteral(TSR_FAKE_ENGINE));
        // Distinct fixed addresses, compared by identity after the load to show the dialog passes
        // on exactly the pointers it was given.
        auto* img = reinterpret_cast<IImageInterface*>(0x1000);
        auto* ui = reinterpret_cast<IUIInterface*>(0x2000);
        auto* key = reinterpret_cast<IKeyInterface*>(0x3000);
        d.setInterfaces(img, ui, key);
        d.setTask(TsrWaitDialog::LoadTask, path("x.img"));
        EXPECT_EQ(execBounded(&d), expected);
        void* args[3];
        std::thread::id thread;
        engine.last(args, &thread);
        EXPECT_EQ(args[0], static_cast<void*>(img));
        EXPECT_EQ(args[1], static_cast<void*>(ui));
        EXPECT_EQ(args[2], static_cast<void*>(key));
        EXPECT_NE(thread, std::this_thread::get_id()) << "the engine ran on the GUI thread";
        EXPECT_EQ(engine.calls(), 1);
    }
}

TEST_F(WaitDialogTest, LoadFailsWithoutEngineOrEntry)
{
    struct Case {
        const char* library;
        int result;
    };
    // A library that cannot be loaded yields -2; one that loads but lacks the entry point yields
    // -1, so the two failures stay distinguishable.
    const Case cases[] = {
        {"/nonexistent/dir/libtsr_usb_flow.so", -2},
        {TSR_IMAGE_CHECK_LIBRARY, -1},  // loads, but has no Tsr_Image_load
    };
    for (const Case& c : cases) {
        TsrWaitDialog d;
        d.setLibraryName(QString::fromUtf8(c.library));
        d.setTask(TsrWaitDialog::LoadTask, path("x.img"));
        EXPECT_EQ(execBounded(&d), c.result) << c.library;
    }
}

TEST_F(WaitDialogTest, OneWorkerPerDialogEvenWhenShownAgain)
{
    FakeEngine engine;
    ASSERT_TRUE(engine.ok());
    engine.reset(0, false);
    TsrWaitDialog d;
    d.setLibraryName(QStringLiteral(TSR_FAKE_ENGINE));
    d.setTask(TsrWaitDialog::LoadTask, path("x.img"));
    // After the first run has ended, showing the dialog again must start neither a second worker
    // nor a second engine call.
    EXPECT_EQ(execBounded(&d), 0);
    d.show();
    QTest::qWait(800);  // more than two ticks of the start timer
    EXPECT_EQ(d.workersStarted(), 1);
    EXPECT_EQ(engine.calls(), 1);
}

TEST_F(WaitDialogTest, NoTaskKeepsWaitingUntilOneIsSet)
{
    FakeEngine engine;
    ASSERT_TRUE(engine.ok());
    engine.reset(5, false);
    TsrWaitDialog d;
    d.setLibraryName(QStringLiteral(TSR_FAKE_ENGINE));
    // Shown with no task, the dialog keeps waiting and starts nothing; it ends on its own once
    // setTask gives it work.
    d.show();
    QTest::qWait(700);
    EXPECT_EQ(d.workersStarted(), 0);
    EXPECT_TRUE(d.isVisible());
    d.setTask(TsrWaitDialog::LoadTask, path("x.img"));
    QTRY_VERIFY_WITH_TIMEOUT(!d.isVisible(), 5000);
    EXPECT_EQ(d.result(), 5);
    EXPECT_EQ(d.workersStarted(), 1);
}

TEST_F(WaitDialogTest, CannotBeClosedBeforeTheWorkerReports)
{
    FakeEngine engine;
    ASSERT_TRUE(engine.ok());
    // hold keeps the engine blocked inside Tsr_Image_load until release(), so the dialog stays
    // busy while the close attempts are made.
    engine.reset(9, true);
    TsrWaitDialog d;
    d.setLibraryName(QStringLiteral(TSR_FAKE_ENGINE));
    d.setTask(TsrWaitDialog::LoadTask, path("x.img"));
    d.show();
    // Waits until the engine call has begun, so the close attempts happen while the worker is
    // really inside the load.
    QTRY_COMPARE_WITH_TIMEOUT(engine.calls(), 1, 5000);
    // reject(), close() and Escape are each ignored while the worker has not reported.
    d.reject();
    d.close();
    QTest::keyClick(&d, Qt::Key_Escape);
    EXPECT_TRUE(d.isVisible());
    engine.release();
    QTRY_VERIFY_WITH_TIMEOUT(!d.isVisible(), 5000);
    EXPECT_EQ(d.result(), 9);
}

TEST_F(WaitDialogTest, DestroyedWhileTheWorkerIsStillLoading)
{
    FakeEngine engine;
    ASSERT_TRUE(engine.ok());
    // Held so the worker is still inside the engine when the dialog is deleted.
    engine.reset(0, true);
    auto* d = new TsrWaitDialog;
    d->setLibraryName(QStringLiteral(TSR_FAKE_ENGINE));
    d->setTask(TsrWaitDialog::LoadTask, path("x.img"));
    d->show();
    QTRY_COMPARE_WITH_TIMEOUT(engine.calls(), 1, 5000);
    // The engine finishes while the GUI thread is inside the destructor: the
    // worker's blocking report must not wait for a dialog that is going away.
    std::thread releaser([&] {
        // The delay lets delete begin before the engine returns.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        engine.release();
    });
    delete d;
    releaser.join();
    SUCCEED() << "no deadlock";
    EXPECT_EQ(engine.calls(), 1);
}

TEST_F(WaitDialogTest, AnimationBesideProgramOrInCurrentDirectory)
{
    // The current directory becomes the temporary one and nothing may sit beside the program, so
    // the animation can only be found here.
    ASSERT_TRUE(QDir::setCurrent(tmp.path()));
    ASSERT_FALSE(QFileInfo::exists(
        QDir(QCoreApplication::applicationDirPath()).filePath("waiting.gif")));
    {
        // Missing: the label is blank and the task still ends the dialog.
        TsrWaitDialog d;
        auto* label = d.findChild<QLabel*>("movieLabel");
        ASSERT_TRUE(label);
        EXPECT_TRUE(label->text().isEmpty());
        EXPECT_EQ(label->movie(), nullptr);
        d.setTask(TsrWaitDialog::CheckTask, path("missing.img"));
        EXPECT_EQ(execBounded(&d), -1);
    }
    ASSERT_TRUE(writeFile(path("waiting.gif"), tinyGif()));
    TsrWaitDialog d;
    // Canonical paths, so the comparison ignores how the directory is spelled or linked.
    EXPECT_EQ(QFileInfo(TsrWaitDialog::animationPath()).canonicalFilePath(),
              QFileInfo(path("waiting.gif")).canonicalFilePath());
    auto* label = d.findChild<QLabel*>("movieLabel");
    ASSERT_TRUE(label->movie());
    EXPECT_TRUE(label->movie()->isValid());
    // The animation plays from construction and is stopped when the task ends the run.
    EXPECT_EQ(label->movie()->state(), QMovie::Running);
    d.setTask(TsrWaitDialog::CheckTask, path("missing.img"));
    execBounded(&d);
    EXPECT_EQ(label->movie()->state(), QMovie::NotRunning);
}

// ---- column chooser -------------------------------------------------------------

TEST_F(DialogsTest, ColumnChooserReportsTheCheckedBoxes)
{
    struct Case {
        QStringList check;  // object names
        QStringList columns;
    };
    // Columns come back in a fixed order whatever order the boxes were ticked in, as the last case
    // shows.
    const Case cases[] = {
        {{}, {}},  // nothing checked: every key column goes
        {{"checkBox_MAC"}, {"Mac"}},
        {{"checkBox_MAC_BT", "checkBox_USID"}, {"Mac_Bt", "Usid"}},
        {{"checkBox_USID", "checkBox_MAC_WIFI", "checkBox_MAC_BT", "checkBox_MAC"},
         {"Mac", "Mac_Bt", "Mac_Wifi", "Usid"}},
    };
    for (const Case& c : cases) {
        ColumnDialog d;
        for (QCheckBox* b : d.findChildren<QCheckBox*>())
            EXPECT_FALSE(b->isChecked()) << "opens unchecked";
        for (const QString& name : c.check)
            d.findChild<QCheckBox*>(name)->setChecked(true);
        d.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
        // OK accepts even with nothing ticked; that case then yields no columns.
        EXPECT_EQ(d.result(), QDialog::Accepted);
        EXPECT_EQ(d.columns(), c.columns);
    }
    // After Cancel, mac() reports false even though its box was ticked.
    ColumnDialog cancelled;
    cancelled.findChild<QCheckBox*>("checkBox_MAC")->setChecked(true);
    cancelled.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(cancelled.result(), QDialog::Rejected);
    EXPECT_FALSE(cancelled.mac());
}

// ---- password path ---------------------------------------------------------------------

TEST_F(DialogsTest, PasswordPathTypedAndChosen)
{
    ASSERT_TRUE(QDir(tmp.path()).mkdir("keys"));
    ASSERT_TRUE(writeFile(path("pwd.txt"), "secret"));
    struct Case {
        QString typed;
        QString result;
    };
    // An existing directory gets exactly one trailing "/", whether typed with one or not; files,
    // paths that do not exist and the empty text come back as typed.
    const Case cases[] = {
        {path("keys"), path("keys") + "/"},  // a directory gets one "/"
        {path("keys") + "/", path("keys") + "/"},
        {path("pwd.txt"), path("pwd.txt")},
        {path("nothing/there"), path("nothing/there")},  // as typed
        {QString(), QString()},
    };
    for (const Case& c : cases) {
        DialogPWD d;
        d.findChild<QLineEdit*>("lineEdit")->setText(c.typed);
        d.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
        EXPECT_EQ(d.result(), QDialog::Accepted);
        EXPECT_EQ(d.path(), c.result) << c.typed.toStdString();
    }

    // The "..." button asks for a directory or a file by the radio buttons.
    DialogPWD d;
    EXPECT_TRUE(d.findChild<QRadioButton*>("radioButton_File")->isChecked());
    QList<bool> asked;
    // The chooser is told whether a directory is wanted; here it gives nothing for a file and the
    // keys directory for a directory.
    d.setChooser([&](QWidget*, bool dir) {
        asked << dir;
        return dir ? path("keys") : QString();
    });
    d.findChild<QPushButton*>("pushButton")->click();  // File: chooser gives nothing
    // An empty answer from the chooser leaves the line edit untouched.
    EXPECT_TRUE(d.findChild<QLineEdit*>("lineEdit")->text().isEmpty());
    d.findChild<QRadioButton*>("radioButton_Dir")->click();
    d.findChild<QPushButton*>("pushButton")->click();
    EXPECT_EQ(asked, (QList<bool>{false, true}));
    // The chosen directory gets the same trailing "/" as a typed one.
    EXPECT_EQ(d.findChild<QLineEdit*>("lineEdit")->text(), path("keys") + "/");
}

TEST_F(DialogsTest, PasswordPathPreselectsByWhatExists)
{
    ASSERT_TRUE(QDir(tmp.path()).mkdir("keys"));
    ASSERT_TRUE(writeFile(path("pwd.txt"), "secret"));
    struct Case {
        QString given;
        const char* selected;
    };
    const Case cases[] = {
        {path("keys"), "radioButton_Dir"},
        {path("pwd.txt"), "radioButton_File"},
        {path("gone"), "radioButton_File"},  // neither: the default stays
    };
    for (const Case& c : cases) {
        DialogPWD d;
        // setPath shows the path as given and picks the radio button by whether it names a
        // directory or a file.
        d.setPath(c.given);
        EXPECT_EQ(d.findChild<QLineEdit*>("lineEdit")->text(), c.given);
        EXPECT_TRUE(d.findChild<QRadioButton*>(c.selected)->isChecked()) << c.selected;
        // Cancel keeps the station's path: the caller reads path() only on OK.
        d.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Cancel)->click();
        EXPECT_EQ(d.result(), QDialog::Rejected);
    }
}

TEST_F(DialogsTest, DialogTextsComeFromTheLanguageFileWhenGiven)
{
    // Three keys: one translated, one empty and one for the instruction dialog; every other text
    // is left to the built-in defaults.
    writeLanguage(QString::fromUtf8("ui_PWD_PageTitle=输入密码\n"
                                    "ui_PWD_GroupHit=\n"
                                    "ui_Instruct_button_Next=下一步\n")
                      .toUtf8());
    DialogPWD pwd;
    EXPECT_EQ(pwd.windowTitle(), QString::fromUtf8("输入密码"));
    // An empty value keeps the built-in text, as does a missing key.
    EXPECT_EQ(pwd.findChild<QGroupBox*>("groupBox")->title(), "Choose PassWord:");
    EXPECT_EQ(pwd.findChild<QRadioButton*>("radioButton_Dir")->text(), "Dir");

    // An empty page list; only the button and title texts are looked at here.
    DlgInstruct ins(nullptr, {});
    EXPECT_EQ(ins.findChild<QPushButton*>("pushButton_Next")->text(), QString::fromUtf8("下一步"));
    EXPECT_EQ(ins.findChild<QPushButton*>("pushButton_Pre")->text(), "Previous");
    EXPECT_EQ(ins.windowTitle(), "Operation Instruction");
}

// ---- partition choice ---------------------------------------------------------------------

QStringList checkedRows(const DlgParttion& d, int rows)
{
    QStringList out;
    for (int r = 0; r < rows; ++r)
        if (d.rowBox(r)->isChecked())
            out << QString::number(r);
    return out;
}

TEST_F(DialogsTest, PartitionDialogStartsFromTheChoice)
{
    const QStringList all{"boot", "system", "data"};
    struct Case {
        QStringList chosen;
        QStringList rows;  // checked row numbers
        bool chooseAll;
    };
    // Only an empty choice ticks Choose All; naming every partition ticks all rows but not Choose
    // All, and an unknown name ticks nothing.
    const Case cases[] = {
        {{}, {"0", "1", "2"}, true},  // empty choice: all
        {{"system"}, {"1"}, false},
        {{"data", "boot"}, {"0", "2"}, false},
        {{"boot", "system", "data"}, {"0", "1", "2"}, false},
        {{"gone"}, {}, false},
    };
    for (const Case& c : cases) {
        DlgParttion d(all, c.chosen);
        EXPECT_EQ(checkedRows(d, 3), c.rows) << c.chosen.join(',').toStdString();
        EXPECT_EQ(d.findChild<QCheckBox*>("checkBox_ChooseAll")->isChecked(), c.chooseAll);
    }
}

TEST_F(DialogsTest, PartitionDialogRowsAndChooseAll)
{
    // An empty choice opens with every row ticked, which the row changes below start from.
    DlgParttion d({"boot", "system", "data"}, {});
    auto* all = d.findChild<QCheckBox*>("checkBox_ChooseAll");
    EXPECT_EQ(all->text(), "Choice All");
    d.rowBox(1)->setChecked(false);
    EXPECT_FALSE(all->isChecked()) << "unchecking a row unchecks all";
    d.rowBox(1)->setChecked(true);
    EXPECT_FALSE(all->isChecked()) << "checking a row never checks all";

    // Choose All drives the rows both ways, unlike the rows, which only ever clear it.
    all->click();  // on: every row
    EXPECT_EQ(checkedRows(d, 3), (QStringList{"0", "1", "2"}));
    all->click();  // off: none
    EXPECT_TRUE(checkedRows(d, 3).isEmpty());

    d.rowBox(2)->setChecked(true);
    d.rowBox(0)->setChecked(true);
    d.findChild<QPushButton*>("pushButton")->click();
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(d.partitions(), (QStringList{"boot", "data"}));  // table order

    // Unticking the only chosen row and accepting returns an empty list, which ImageLoader treats
    // as burning the whole package.
    DlgParttion none({"boot", "system"}, {"boot"});
    none.rowBox(0)->setChecked(false);
    none.findChild<QPushButton*>("pushButton")->click();
    EXPECT_TRUE(none.partitions().isEmpty());
}

// ---- instructions --------------------------------------------------------------------

TEST_F(DialogsTest, InstructionPagesStopAtOneAndThree)
{
    // Three copies of the same one-frame GIF; only the file name tells the pages apart.
    const QStringList pages{path("1.gif"), path("2.gif"), path("3.gif")};
    for (const QString& p : pages)
        ASSERT_TRUE(writeFile(p, tinyGif()));
    DlgInstruct d(nullptr, pages);
    auto* pre = d.findChild<QPushButton*>("pushButton_Pre");
    auto* next = d.findChild<QPushButton*>("pushButton_Next");
    auto* label = d.findChild<QLabel*>("label");
    EXPECT_EQ(d.page(), 1);
    EXPECT_FALSE(pre->isEnabled());
    ASSERT_TRUE(d.movie());
    EXPECT_EQ(d.movie()->fileName(), pages[0]);
    EXPECT_EQ(label->movie(), d.movie());

    // Calling the slots directly at the ends checks the bounds without relying on the disabled
    // buttons.
    d.HandlePrevious();  // nothing before page 1
    EXPECT_EQ(d.page(), 1);
    next->click();
    EXPECT_EQ(d.page(), 2);
    EXPECT_TRUE(pre->isEnabled());
    EXPECT_EQ(d.movie()->fileName(), pages[1]);
    next->click();
    EXPECT_EQ(d.page(), 3);
    // On the last page Next is disabled, as Previous is on the first.
    EXPECT_FALSE(next->isEnabled());
    d.HandleNext();  // nothing after page 3
    EXPECT_EQ(d.page(), 3);
    EXPECT_EQ(d.movie()->fileName(), pages[2]);
    EXPECT_EQ(d.movie()->state(), QMovie::Running);
    pre->click();
    EXPECT_EQ(d.page(), 2);
    EXPECT_TRUE(next->isEnabled());
    pre->click();
    EXPECT_EQ(d.page(), 1);
    EXPECT_FALSE(pre->isEnabled());
}

TEST_F(DialogsTest, InstructionPagesAreBuiltIn)
{
    // Default-constructed: the pages come from defaultPages(), each a real animation with more
    // than one frame.
    DlgInstruct d;
    for (int page = 1; page <= 3; ++page) {
        ASSERT_TRUE(d.movie()) << "page " << page;
        EXPECT_TRUE(d.movie()->isValid());
        EXPECT_EQ(d.movie()->fileName(), DlgInstruct::defaultPages()[page - 1]);
        EXPECT_GT(d.movie()->frameCount(), 1) << "an animation, not a still";
        d.HandleNext();
    }
}

TEST_F(DialogsTest, MissingInstructionAnimationLeavesTheLabelEmpty)
{
    ASSERT_TRUE(writeFile(path("2.gif"), tinyGif()));
    // Only page 2 exists on disk, so pages 1 and 3 show an empty label and no movie.
    DlgInstruct d(nullptr, {path("1.gif"), path("2.gif"), path("3.gif")});
    auto* label = d.findChild<QLabel*>("label");
    EXPECT_EQ(d.movie(), nullptr);
    EXPECT_EQ(label->movie(), nullptr);
    EXPECT_TRUE(label->text().isEmpty());
    d.HandleNext();
    ASSERT_TRUE(d.movie());  // page 2 has its animation
    EXPECT_EQ(label->movie(), d.movie());
    d.HandleNext();
    EXPECT_EQ(d.page(), 3);
    // Moving from a page with a movie to a missing one clears the label's movie too.
    EXPECT_EQ(label->movie(), nullptr);
}

// ---- recent images -------------------------------------------------------------------

class RecentImagesTest : public DialogsTest {
protected:
    void SetUp() override
    {
        DialogsTest::SetUp();
        // User-scope settings go to the temporary directory, so the recent list starts empty in
        // each test and the real user's list is untouched.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path("config"));
    }
};

TEST_F(RecentImagesTest, PlacesFillThenFile1IsReplaced)
{
    struct Step {
        QString add;
        QStringList after;  // File1..File3
    };
    // Trace: a, b and c fill File1 to File3; d finds all three taken and replaces File1; e
    // replaces File1 again; adding e a second time still writes it.
    const Step steps[] = {
        {"/img/a.img", {"/img/a.img", "", ""}},
        {"/img/b.img", {"/img/a.img", "/img/b.img", ""}},
        {"/img/c.img", {"/img/a.img", "/img/b.img", "/img/c.img"}},
        {"/img/d.img", {"/img/d.img", "/img/b.img", "/img/c.img"}},  // the fourth
        {"/img/e.img", {"/img/e.img", "/img/b.img", "/img/c.img"}},
        {"/img/e.img", {"/img/e.img", "/img/b.img", "/img/c.img"}},  // no duplicate check
    };
    for (const Step& s : steps) {
        RecentImages::add(s.add);
        // values() includes the empty places, so each step compares all three.
        EXPECT_EQ(RecentImages::values(), s.after) << s.add.toStdString();
    }
    // Kept where the user's settings live, under the station's names.
    EXPECT_TRUE(QFileInfo::exists(path("config/Tessaro Inc./Tsr_Pyreline.conf")));
}

TEST_F(RecentImagesTest, HolesAreFilledFirstAndSkippedInTheMenu)
{
    {
        // Only File2 is written, leaving holes at File1 and File3.
        QSettings s(QSettings::NativeFormat, QSettings::UserScope, "Tessaro Inc.", "Tsr_Pyreline");
        s.setValue("Recent File List/File2", "/img/two.img");
    }
    QMenu menu;
    RecentImages::fillMenu(&menu);
    // The menu skips the empty places, so it holds one action.
    ASSERT_EQ(menu.actions().size(), 1);
    EXPECT_EQ(menu.actions()[0]->text(), "/img/two.img");

    // File1 is empty, so the first add takes it; then File1 and File2 are taken and File3 is
    // empty, so the next add goes to File3.
    RecentImages::add("/img/one.img");
    EXPECT_EQ(RecentImages::values(), (QStringList{"/img/one.img", "/img/two.img", ""}));
    RecentImages::add("/img/three.img");
    EXPECT_EQ(RecentImages::entries(),
              (QStringList{"/img/one.img", "/img/two.img", "/img/three.img"}));
}

}  // namespace
