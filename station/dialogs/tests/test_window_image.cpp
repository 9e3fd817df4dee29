// The window's image loading, menus and dialogs with the files the station
// ships (language texts, catalogues, help) and a stand-in engine: what the
// operator sees after each menu entry.
#include "cdefineprogressbar.h"
#include "column_dialog.h"
#include "dialog_pwd.h"
#include "dialogs_fixture.h"
#include "dlg_instruct.h"
#include "mainwindow.h"
#include "recent_images.h"
#include "ui_mainwindow.h"
#include "wait_dialog.h"

#include <burn_settings.h>
#include <package_builder.h>
#include <station_seam.h>
#include <stationcore.h>
#include <tsr/dev_manage.h>
#include <tsr/platform.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMovie>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

namespace {

using Kind = RecordingSeam::Kind;
// The data directory from the source tree; `SetUp` copies it into the station directory as the
// build ships it.
const QString kData = QStringLiteral(TSR_SOURCE_DIR "/station/data");

// Records each start and really launches the program, so scripts written by tests leave their
// record files.
class StartingSeam : public RecordingSeam {
public:
    bool startDetached(const QString& program, const QStringList& args,
                       const QString& workingDir) override
    {
        RecordingSeam::startDetached(program, args, workingDir);
        return QProcess::startDetached(program, args, workingDir);
    }
};

// Returns an empty array when the file cannot be opened, so a missing record makes a comparison
// fail rather than stop the test.
QByteArray readAllFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The file the window's image chooser returns; `open()` installs `chooseImage` in place of the
// real file dialog.
QString g_image;
QString chooseImage(QWidget*, bool)
{
    return g_image;
}

// Runs `operate` on the next modal dialog once it is up.
void onModal(std::function<void(QWidget*)> operate)
{
    // The 100 ms delay lets the dialog's own event loop start. `onModal` must therefore be called
    // before the action that opens the dialog, and a missing dialog fails only inside this lambda.
    QTimer::singleShot(100, [operate] {
        QWidget* w = QApplication::activeModalWidget();
        ASSERT_TRUE(w) << "no modal dialog";
        operate(w);
    });
}

class WindowImageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureQtApp();
        ASSERT_TRUE(tmp.isValid());
        ASSERT_TRUE(engine.ok());
        engine.reset(0, false);
        // The fake engine library exports a setter for the plugin result; each test starts with 0.
        setPluginResult = reinterpret_cast<void (*)(int)>(
            tsr_lib_symbol(engine.lib, "fake_engine_set_plugin_result"));
        ASSERT_TRUE(setPluginResult);
        setPluginResult(0);
        // Both user and system settings go into the temporary directory, so the recent list, the
        // language choice and the second-generation lookup stay inside this test.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, tmp.filePath("config"));
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, tmp.filePath("etc"));
        // The station's directory holds what the build ships beside it.
        QDirIterator it(kData, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString src = it.next();
            const QString rel = QDir(kData).relativeFilePath(src);
            // `.gif` files are skipped, so the instruction dialog shows its built-in page, as
            // InstructionsHelpAndUpdater expects.
            if (rel == "CMakeLists.txt" || rel.endsWith(".gif"))
                continue;
            // Creates subdirectories such as help/ before copying into them.
            QDir().mkpath(QFileInfo(appDir() + "/" + rel).path());
            ASSERT_TRUE(QFile::copy(src, appDir() + "/" + rel)) << rel.toStdString();
        }
    }
    void TearDown() override
    {
        // The window is destroyed before the simulator is detached.
        window.reset();
        TsrDevSetSimulator(nullptr);
    }
    QString appDir() const { return tmp.filePath("station"); }
    QString path(const QString& name) const { return tmp.filePath(name); }
    // Device watching is off, so devices are only scanned at start-up and when `ScanDevices` is
    // called.
    void open()
    {
        StationOptions o;
        o.appDir = appDir();
        o.engineLibrary = QStringLiteral(TSR_FAKE_ENGINE);
        o.seam = &seam;
        o.watchDevices = false;
        window.reset(new MainWindow(o));
        window->imageFileChooser = chooseImage;
        window->show();
    }
    Ui::MainWindow* ui() const { return window->form(); }
    QString package(const QString& name, bool secondGeneration = false)
    {
        TestPackage p;
        if (!secondGeneration)
            p.add("tsr", "usb_flow", "flow");
        // Boot is 3000 bytes and system 1 byte; the flow item is added only for current packages.
        p.add("PARTITION", "boot", std::string(3000, 'b')).add("PARTITION", "system", "s");
        p.write(path(name).toStdString());
        return path(name);
    }
    // One "title|text" entry per recorded call of the given kind, in order.
    QStringList boxes(Kind kind) const
    {
        QStringList out;
        for (const auto& c : seam.calls(kind))
            out << c.title + "|" + c.text;
        return out;
    }
    QStringList opened() const
    {
        QStringList out;
        // Turns each opened URL into a local path, so tests compare plain file paths.
        for (const auto& c : seam.calls(Kind::OpenUrl))
            out << QUrl(c.text).toLocalFile();
        return out;
    }

    QTemporaryDir tmp;
    FakeEngine engine;
    void (*setPluginResult)(int) = nullptr;
    StartingSeam seam;
    std::unique_ptr<MainWindow> window;
};

TEST_F(WindowImageTest, LoadFromFileDialogAndRecentList)
{
    open();
    EXPECT_TRUE(window->recentImageMenu()->actions().isEmpty());
    const QString good = package("good.img");
    g_image = good;
    // The engine holds the load until the wait dialogs were seen with the
    // shipped texts.
    engine.reset(0, true);
    QStringList seen;
    QElapsedTimer since;
    since.start();
    QTimer watch;
    // Every 20 ms, records each distinct title and label of the active wait dialog. It releases
    // the engine once it has been called and both dialogs were seen, or after 10 s, so the test
    // cannot hang.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (auto* d = qobject_cast<TsrWaitDialog*>(QApplication::activeModalWidget())) {
            const QString s = d->windowTitle() + "|" + d->findChild<QLabel*>("HitLabel")->text();
            if (!seen.contains(s))
                seen << s;
        }
        if ((engine.calls() == 1 && seen.size() == 2) || since.elapsed() > 10000)
            engine.release();
    });
    watch.start(20);
    window->HandleImg();
    watch.stop();
    // Released again in case the watch never did.
    engine.release();
    EXPECT_EQ(seen, (QStringList{"Check Image|Checking the image package, please wait...",
                                 "Load Image|Loading the image package, please wait..."}));
    EXPECT_TRUE(ui()->BTN_Start->isEnabled());
    EXPECT_TRUE(ui()->actionPartitionBurn->isEnabled());
    EXPECT_EQ(RecentImages::entries(), QStringList{good});
    ASSERT_EQ(window->recentImageMenu()->actions().size(), 1);
    EXPECT_EQ(window->recentImageMenu()->actions()[0]->text(), good);
    EXPECT_EQ(engine.calls(), 1);
    bool sizeShown = false;
    for (QLabel* l : window->findChildren<QLabel*>())
        sizeShown = sizeShown || l->text() == QString("%1KB ").arg(QFileInfo(good).size() / 1024);
    EXPECT_TRUE(sizeShown) << "package size label";

    // A damaged package: its box, partition burn off, not added to the list.
    QFile::copy(good, path("bad.img"));
    QFile f(path("bad.img"));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // Overwrites the last byte so the content no longer matches its checksum.
    f.seek(f.size() - 1);
    f.putChar('!');
    f.close();
    g_image = path("bad.img");
    window->HandleImg();
    EXPECT_EQ(boxes(Kind::Critical), QStringList{"error|Check Image failed!"});
    EXPECT_FALSE(ui()->actionPartitionBurn->isEnabled());
    // A package that failed to load is not added to the recent list.
    EXPECT_EQ(RecentImages::entries(), QStringList{good});

    // The recent entry loads the package again.
    window->recentImageMenu()->actions()[0]->trigger();
    EXPECT_TRUE(ui()->actionPartitionBurn->isEnabled());
    EXPECT_EQ(engine.calls(), 2);

    // A restarted station lists it at once.
    window.reset();
    open();
    ASSERT_EQ(window->recentImageMenu()->actions().size(), 1);
    EXPECT_EQ(window->recentImageMenu()->actions()[0]->text(), good);
}

TEST_F(WindowImageTest, OlderPackageStartsTheSecondGenerationToolAndCloses)
{
    const QString standIn = path("v2tool.sh");
    const QString record = path("v2args.txt");
    ASSERT_TRUE(writeFile(standIn, QString("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1.tmp' && mv '%1.tmp' '%1'\n")
                                       .arg(record)
                                       .toUtf8()));
    QFile::setPermissions(standIn, QFile::permissions(standIn) | QFileDevice::ExeOwner);
    {
        QSettings s(QSettings::NativeFormat, QSettings::SystemScope, "Microsoft", "Windows");
        s.setValue("CurrentVersion/Tessaro/V2_Pyreline/InstallPath", standIn);
    }
    open();
    ASSERT_TRUE(window->isVisible());
    g_image = package("old.img", true);
    window->HandleImg();
    // The window hides instead of loading, and the start button stays disabled.
    EXPECT_FALSE(window->isVisible()) << "the window closes for the other tool";
    EXPECT_EQ(engine.calls(), 0);
    EXPECT_FALSE(ui()->BTN_Start->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), 5000);
    EXPECT_EQ(QString::fromUtf8(readAllFile(record)), "-nocrc\n" + g_image + "\n");
}

TEST_F(WindowImageTest, DownloadModeDeviceOffersTheSecondGenerationTool)
{
    const QString sim = path("sim");
    QProcess devsim;
    devsim.setProcessChannelMode(QProcess::MergedChannels);
    // A single download-mode device of the "pinewick" type. The loop below reads output for up to
    // 100 × 100 ms until the simulator prints "ready on".
    devsim.start(QStringLiteral(TSR_TOOL_BIN_DIR "/tsr-devsim"),
                 {"--dir", sim, "--exit-with-stdin", "--devices", "1", "--type", "pinewick"});
    ASSERT_TRUE(devsim.waitForStarted(5000));
    QByteArray out;
    for (int i = 0; i < 100 && !out.contains("ready on"); ++i) {
        devsim.waitForReadyRead(100);
        out += devsim.readAll();
    }
    ASSERT_TRUE(out.contains("ready on")) << out.toStdString();
    ASSERT_EQ(TsrDevSetSimulator(sim.toLocal8Bit().constData()), 0);
    const QString standIn = path("v2tool.sh");
    const QString record = path("v2args.txt");
    // This script writes only the number of arguments it received.
    ASSERT_TRUE(writeFile(standIn, QString("#!/bin/sh\necho \"$#\" > '%1.tmp' && mv '%1.tmp' '%1'\n")
                                       .arg(record)
                                       .toUtf8()));
    QFile::setPermissions(standIn, QFile::permissions(standIn) | QFileDevice::ExeOwner);
    {
        QSettings s(QSettings::NativeFormat, QSettings::SystemScope, "Microsoft", "Windows");
        s.setValue("CurrentVersion/Tessaro/V2_Pyreline/InstallPath", standIn);
    }

    // Counts the question boxes that offer a switch to the other tool.
    const auto v2Questions = [this] {
        int n = 0;
        for (const auto& c : seam.calls(Kind::Question))
            n += c.text == "Find v2 Device, is need switch to V2 Pyreline?";
        return n;
    };
    open();
    // The first scan after start-up asks (the empty answer queue says No).
    QTRY_COMPARE_WITH_TIMEOUT(v2Questions(), 1, 5000);
    EXPECT_TRUE(window->isVisible());
    // The only program started so far is the hidden updater, so the No answer launched nothing.
    EXPECT_EQ(seam.count(Kind::StartDetached), 1) << "only the hidden updater";
    // After No the next scan asks again.
    seam.queueAnswer(true);
    window->ScanDevices();
    QTRY_COMPARE_WITH_TIMEOUT(v2Questions(), 2, 5000);
    // Yes: the other tool starts (no image loaded: no arguments) and the
    // window closes.
    QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), 5000);
    // "0" means the tool was started with no arguments, because no image was loaded.
    EXPECT_EQ(readAllFile(record), "0\n");
    // The simulator runs with `--exit-with-stdin`, so closing its input ends it; `terminate`
    // follows in case it does not.
    devsim.closeWriteChannel();
    devsim.terminate();
    devsim.waitForFinished(5000);
}

TEST_F(WindowImageTest, ColumnChooserAndPasswordPath)
{
    open();
    // Accepting the dialog with nothing checked clears these columns and leaves only the fixed
    // columns in the table.
    window->setKeyColumns({"Mac", "Usid"});
    // Accepted with nothing checked: every key column goes.
    onModal([](QWidget* w) {
        ASSERT_TRUE(qobject_cast<ColumnDialog*>(w));
        w->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
    });
    ui()->actionShowCol->trigger();
    EXPECT_TRUE(window->keyColumns().isEmpty());
    EXPECT_TRUE(window->core()->window()->shownKeyColumns().isEmpty());
    EXPECT_EQ(ui()->tableWidget->columnCount(), MainWindow::kFixedColumns);

    onModal([](QWidget* w) {
        // This checkbox maps to the "Mac_Bt" key column.
        w->findChild<QCheckBox*>("checkBox_MAC_BT")->setChecked(true);
        w->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
    });
    ui()->actionShowCol->trigger();
    EXPECT_EQ(window->keyColumns(), QStringList{"Mac_Bt"});

    // A typed directory becomes the password path with one "/", in the
    // window and in PassWordPath.ini.
    ASSERT_TRUE(QDir(tmp.path()).mkdir("pwd"));
    const QString dir = path("pwd");
    onModal([dir](QWidget* w) {
        ASSERT_TRUE(qobject_cast<DialogPWD*>(w));
        w->findChild<QLineEdit*>("lineEdit")->setText(dir);
        w->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
    });
    ui()->actionInputPWD->trigger();
    // A trailing "/" is added, and the path is stored both in the window and in the settings file.
    EXPECT_EQ(window->core()->window()->passwordPath(), dir + "/");
    EXPECT_EQ(BurnCfgFiles(appDir()).readPasswordPath(), dir + "/");

    // Opened again it shows that path; Cancel keeps it.
    onModal([dir](QWidget* w) {
        // The dialog opens with the stored path; Cancel discards the edit.
        EXPECT_EQ(w->findChild<QLineEdit*>("lineEdit")->text(), dir + "/");
        w->findChild<QLineEdit*>("lineEdit")->setText("/elsewhere");
        w->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Cancel)->click();
    });
    ui()->actionInputPWD->trigger();
    EXPECT_EQ(window->core()->window()->passwordPath(), dir + "/");
    EXPECT_EQ(BurnCfgFiles(appDir()).readPasswordPath(), dir + "/");
}

TEST_F(WindowImageTest, InstructionsHelpAndUpdater)
{
    open();
    onModal([](QWidget* w) {
        auto* d = qobject_cast<DlgInstruct*>(w);
        ASSERT_TRUE(d);
        // `DlgInstruct` shows a valid animation when no shipped `.gif` files are present.
        ASSERT_TRUE(d->movie()) << "the built-in page";
        EXPECT_TRUE(d->movie()->isValid());
        d->reject();
    });
    ui()->actionOperation_Instruction->trigger();

    seam.clear();
    window->HandleHelp();
    window->HandleKeyHelp();
    window->HandleVersionInfo();
    // Help, key help and the release note each open a file in the station directory, named for the
    // current language.
    EXPECT_EQ(opened(), (QStringList{appDir() + "/help/Operator_Guide_English.html",
                                     appDir() + "/help/Key_Instructions_English.html",
                                     appDir() + "/V3_release_note.txt"}));

    // The documents follow a language switch at once.
    QAction* chinese = nullptr;
    // The language action is found by its text and triggered like a menu click.
    for (QAction* a : ui()->menuLanguage->actions())
        if (a->text() == "Chinese")
            chinese = a;
    ASSERT_TRUE(chinese);
    chinese->trigger();
    seam.clear();
    window->HandleHelp();
    window->HandleKeyHelp();
    EXPECT_EQ(opened(), (QStringList{appDir() + QString::fromUtf8("/help/操作指南_Chinese.html"),
                                     appDir() + "/help/Key_Instructions_Chinese.html"}));

    seam.clear();
    window->HandleUpdate();
    const auto starts = seam.calls(Kind::StartDetached);
    ASSERT_EQ(starts.size(), 1);
    // The updater is started from the station directory with no arguments.
    EXPECT_EQ(starts[0].text, appDir() + "/tessaro_tool_update/Tsr_tool_updater");
    EXPECT_TRUE(starts[0].args.isEmpty());
}

TEST_F(WindowImageTest, ShippedLanguageAndCatalogueAfterRestart)
{
    const QString sim = path("sim");
    QProcess devsim;
    devsim.setProcessChannelMode(QProcess::MergedChannels);
    devsim.start(QStringLiteral(TSR_TOOL_BIN_DIR "/tsr-devsim"),
                 {"--dir", sim, "--exit-with-stdin", "--devices", "1"});
    ASSERT_TRUE(devsim.waitForStarted(5000));
    QByteArray out;
    for (int i = 0; i < 100 && !out.contains("ready on"); ++i) {
        devsim.waitForReadyRead(100);
        out += devsim.readAll();
    }
    ASSERT_TRUE(out.contains("ready on")) << out.toStdString();
    ASSERT_EQ(TsrDevSetSimulator(sim.toLocal8Bit().constData()), 0);

    open();
    EXPECT_EQ(window->windowTitle(), "Tsr_Pyreline Burn Station V3.2.8");
    EXPECT_TRUE(boxes(Kind::Critical).isEmpty()) << "the shipped language file is complete";
    // The language switch is saved in the settings, so the reopened window shows the Chinese
    // title.
    for (QAction* a : ui()->menuLanguage->actions())
        if (a->text() == "Chinese")
            a->trigger();
    window.reset();
    open();
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Tsr_Pyreline 烧录站 V3.2.8"));

    // A device whose burn stops at identification: the USB transfer failed
    // because the device went away, in the first stage.
    setPluginResult(0x01020104);
    // A current package is loaded so the burn reaches the plugin, whose result was set on the line
    // above.
    g_image = package("good.img");
    window->HandleImg();
    window->ScanDevices();
    QTRY_VERIFY_WITH_TIMEOUT(window->deviceRow("Hub1-1") >= 0, 5000);
    window->HandleStartStop();
    // Waits for the device's progress bar message that reports a disconnect.
    QTRY_VERIFY_WITH_TIMEOUT(window->deviceBar("Hub1-1") &&
                                 window->deviceBar("Hub1-1")->message().contains(
                                     QString::fromUtf8("设备已断开")),
                             10000);
    const QString shown = window->deviceBar("Hub1-1")->message();
    // The message must also name the stage, the step and the USB transfer.
    for (const char* part : {"第一阶段", "识别设备", "USB 传输"})
        EXPECT_TRUE(shown.contains(QString::fromUtf8(part))) << shown.toStdString() << " / " << part;
    window->HandleStartStop();
    // The simulator exits when its input closes; `terminate` follows in case it does not.
    devsim.closeWriteChannel();
    devsim.terminate();
    devsim.waitForFinished(5000);
}

}  // namespace
