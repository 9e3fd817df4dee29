// The window's image loading over the core with the real wait dialogs and a
// stand-in engine: the steps, their boxes, the hand-over of older packages,
// and the partition burn that loads on the GUI thread.
#include "dialogs_fixture.h"
#include "dlg_parttion.h"
#include "image_loader.h"
#include "wait_dialog.h"

#include <language_texts.h>
#include <package_builder.h>
#include <station_seam.h>
#include <stationcore.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace {

using Kind = RecordingSeam::Kind;

// Records like the test seam, but really starts programs.
class StartingSeam : public RecordingSeam {
public:
    // Records the call through the base class first, so `seam.count(Kind::StartDetached)` and the
    // recorded arguments still see it, and then really launches the program; the script written by
    // a test only leaves its record file behind if it actually runs.
    bool startDetached(const QString& program, const QStringList& args,
                       const QString& workingDir) override
    {
        RecordingSeam::startDetached(program, args, workingDir);
        return QProcess::startDetached(program, args, workingDir);
    }
};

// Gives one "title: text" entry per critical box, in the order shown, so a test can compare the
// whole sequence of boxes; an empty list means no box appeared.
QStringList boxTexts(const RecordingSeam& seam)
{
    QStringList out;
    for (const auto& c : seam.calls(Kind::Critical))
        out << c.title + ": " + c.text;
    return out;
}

// Ends the process when the GUI thread does not come back: a deadlock fails
// the test at once instead of at the time limit of the run.
class Watchdog {
public:
    // The thread checks `m_done` every 100 ms, `seconds * 10` times; for example, 20 seconds gives
    // 200 checks, about 20 s. `_exit(3)` ends the process without running destructors, so a GUI
    // thread stuck in a wait cannot hold it up.
    explicit Watchdog(int seconds)
        : m_thread([this, seconds] {
              for (int i = 0; i < seconds * 10 && !m_done; ++i)
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              if (!m_done) {
                  std::fprintf(stderr, "deadlock: the GUI thread did not return\n");
                  _exit(3);
              }
          })
    {
    }
    ~Watchdog()
    {
        // Set before `join` so the polling loop stops at its next check, at most about 100 ms
        // later.
        m_done = true;
        m_thread.join();
    }

private:
    // Must be declared before `m_thread`: members are built in declaration order, and the thread
    // reads this flag as soon as it starts.
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

class ImageLoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureQtApp();
        ASSERT_TRUE(tmp.isValid());
        ASSERT_TRUE(engine.ok());
        // The fake engine is set to report success (0) and not to hold the load.
        engine.reset(0, false);
        engine.setProbe(true);
        // Points system-scope settings into the temporary directory, so a lookup of the
        // second-generation tool reads only what a test writes there.
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, tmp.filePath("etc"));
        core.reset(new StationCore(&seam));
        // The engine has to be bound to the core before the loader is created over that core.
        ASSERT_EQ(core->bindEngine(QStringLiteral(TSR_FAKE_ENGINE)), FlowEngine::Bound);
        loader.reset(new ImageLoader(core.get(), nullptr, &texts));
        loader->setEngineLibrary(QStringLiteral(TSR_FAKE_ENGINE));
    }
    void TearDown() override
    {
        // The loader is destroyed before the core because it was built over `core.get()`.
        loader.reset();
        core.reset();
        engine.setProbe(false);
    }
    QString path(const QString& name) const { return tmp.filePath(name); }
    // secondGeneration: without the flow item, so an older tool's package.
    QString package(const QString& name, bool secondGeneration = false)
    {
        TestPackage p;
        // Only current packages carry the flow item; leaving it out is what makes a package count
        // as older.
        if (!secondGeneration)
            p.add("tsr", "usb_flow", "flow");
        // The partition names come out in item order: boot, system, data.
        p.add("PARTITION", "boot", std::string(1000, 'b'))
            .add("PARTITION", "system", std::string(2000, 's'))
            .add("PARTITION", "data", std::string(500, 'd'));
        p.write(path(name).toStdString());
        return path(name);
    }

    QTemporaryDir tmp;
    FakeEngine engine;
    StartingSeam seam;
    LanguageTexts texts{QStringLiteral("/nonexistent/trans_settings.ini")};
    std::unique_ptr<StationCore> core;
    std::unique_ptr<ImageLoader> loader;
};

TEST_F(ImageLoadTest, StepsAndTheirBoxes)
{
    const QString good = package("good.img");
    TestPackage bad;
    bad.add("tsr", "usb_flow", "flow").add("PARTITION", "boot", "x");
    // With stamping off, the fixed value in `crc` is written as-is, so it does not match the
    // content and the check step fails.
    bad.stampCrc = false;
    bad.crc = 0xDEADBEEF;
    bad.write(path("bad.img").toStdString());

    struct Case {
        const char* what;
        QString file;
        bool check;
        int engineResult;
        ImageLoader::Outcome outcome;
        QStringList boxes;
        int engineCalls;
    };
    // The cases share one loader, and their order matters: the last one, "good", leaves the
    // package loaded for the checks after the loop. A missing file fails at the version step and a
    // bad checksum at the check step, both before the engine is called. With the check off, the
    // same bad file goes to the engine.
    const Case cases[] = {
        {"no such file", path("none.img"), true, 0, ImageLoader::Outcome::Failed,
         {"error: Get Image version failed!"}, 0},
        {"bad checksum", path("bad.img"), true, 0, ImageLoader::Outcome::Failed,
         {"error: Check Image failed!"}, 0},
        {"check off", path("bad.img"), false, 0, ImageLoader::Outcome::Loaded, {}, 1},
        {"engine refuses", good, true, -5, ImageLoader::Outcome::Failed,
         {"error: Load Image failed!"}, 1},
        {"good", good, true, 0, ImageLoader::Outcome::Loaded, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seam.clear();
        // Resets the engine's call count and sets what it returns, so `engineCalls` counts only
        // this case.
        engine.reset(c.engineResult, false);
        EXPECT_EQ(loader->load(c.file, c.check), c.outcome);
        EXPECT_EQ(boxTexts(seam), c.boxes);
        EXPECT_EQ(engine.calls(), c.engineCalls);
        // A failed load must leave nothing from a previous success: no partition names, no size
        // text, and no partial burn.
        if (c.outcome == ImageLoader::Outcome::Failed) {
            EXPECT_TRUE(loader->partitionNames().isEmpty());
            EXPECT_TRUE(loader->sizeText().isEmpty());
            EXPECT_FALSE(core->window()->partialBurn());
        }
    }
    EXPECT_EQ(loader->partitionNames(), (QStringList{"boot", "system", "data"}));
    EXPECT_EQ(core->window()->imagePath(), good);
}

TEST_F(ImageLoadTest, SizeLabelOfTheLoadedPackage)
{
    // A package of exactly 1,048,575 bytes: 1023 whole KiB.
    TestPackage p;
    p.add("tsr", "usb_flow", "flow").add("PARTITION", "boot", "");
    const size_t overhead = p.bytes().size();
    p.items[1].data.assign(1048575 - overhead, 'x');
    p.write(path("size.img").toStdString());
    ASSERT_EQ(QFileInfo(path("size.img")).size(), 1048575);
    ASSERT_EQ(loader->load(path("size.img"), true), ImageLoader::Outcome::Loaded);
    // 1048575 / 1024 is 1023 with remainder 1023. The remainder is dropped rather than rounded up,
    // and the text has a thousands separator and a trailing space.
    EXPECT_EQ(loader->sizeText(), "1,023KB ");
}

TEST_F(ImageLoadTest, VersionOnePackageGoesToTheSecondGenerationTool)
{
    const QString standIn = path("v2tool.sh");
    const QString record = path("v2args.txt");
    ASSERT_TRUE(writeFile(standIn, QString("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1.tmp' && mv '%1.tmp' '%1'\n")
                                       .arg(record)
                                       .toUtf8()));
    QFile::setPermissions(standIn, QFile::permissions(standIn) | QFileDevice::ExeOwner);
    {
        // The loader reads the second-generation tool's install path from this key in system-scope
        // settings, which `SetUp` pointed into the temporary directory.
        QSettings s(QSettings::NativeFormat, QSettings::SystemScope, "Microsoft", "Windows");
        s.setValue("CurrentVersion/Tessaro/V2_Pyreline/InstallPath", standIn);
    }
    const QString old = package("old.img", true);
    EXPECT_EQ(loader->load(old, true), ImageLoader::Outcome::SecondGeneration);
    EXPECT_EQ(engine.calls(), 0) << "the engine never sees an older package";
    EXPECT_TRUE(boxTexts(seam).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), 5000);
    QFile f(record);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The older tool receives "-nocrc" followed by the package path.
    EXPECT_EQ(QString::fromUtf8(f.readAll()), "-nocrc\n" + old + "\n");
}

TEST_F(ImageLoadTest, PartitionChoiceReachesTheEngineOnTheGuiThread)
{
    ASSERT_EQ(loader->load(package("p.img"), false), ImageLoader::Outcome::Loaded);
    // Erase Flash is ticked so each case can show whether the choice unticks it.
    core->window()->setControlChecked(StationControl::EraseFlash, true);
    QSignalSpy eraseOff(loader.get(), &ImageLoader::eraseFlashOff);

    struct Case {
        QStringList chosen;
        bool partial;
        QString parts;
        bool eraseUnticked;
    };
    // Choosing only system is partial and unticks erase, since an erase would wipe the other
    // partitions. Choosing all three is still partial, but erase stays ticked. Choosing nothing
    // loads the whole package.
    const Case cases[] = {
        {{"system"}, true, "system;", true},
        {{"boot", "system", "data"}, true, "boot;system;data;", false},
        {{}, false, "", false},  // nothing chosen: the whole package
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen.join(',').toStdString());
        // Ticked again on every pass, because an earlier case may have unticked it.
        core->window()->setControlChecked(StationControl::EraseFlash, true);
        eraseOff.clear();
        engine.reset(0, false);
        // Created for each pass, so it stops when this pass ends.
        Watchdog dog(20);
        EXPECT_EQ(loader->applyPartitionChoice(c.chosen), ImageLoader::PartitionOutcome::Loaded);
        bool partial = false;
        EXPECT_EQ(engine.sawParts(&partial), c.parts);
        EXPECT_EQ(partial, c.partial);
        void* args[3];
        std::thread::id thread;
        // The fake engine reports the thread of its last call; that thread must be the test's,
        // which is the GUI thread.
        engine.last(args, &thread);
        EXPECT_EQ(thread, std::this_thread::get_id());
        EXPECT_EQ(loader->eraseFlashUnticked(), c.eraseUnticked);
        EXPECT_EQ(eraseOff.count(), c.eraseUnticked ? 1 : 0);
        EXPECT_EQ(core->window()->controlChecked(StationControl::EraseFlash), !c.eraseUnticked);
    }
    EXPECT_TRUE(boxTexts(seam).isEmpty());

    engine.reset(-3, false);
    // With the engine returning an error, the choice fails and exactly one box is shown.
    EXPECT_EQ(loader->applyPartitionChoice({"boot"}), ImageLoader::PartitionOutcome::Failed);
    EXPECT_EQ(boxTexts(seam), QStringList{"error: Load Img to partition burn failed!"});

    // A new load forgets the choice.
    engine.reset(0, false);
    // Reloading sends the full package again, with no partial flag, and clears the window's
    // partial state.
    ASSERT_EQ(loader->load(path("p.img"), false), ImageLoader::Outcome::Loaded);
    bool partial = true;
    engine.sawParts(&partial);
    EXPECT_FALSE(partial);
    EXPECT_FALSE(core->window()->partialBurn());
}

TEST_F(ImageLoadTest, PartitionDialogDrivesTheChoice)
{
    ASSERT_EQ(loader->load(package("p.img"), false), ImageLoader::Outcome::Loaded);
    // The operator unticks "boot" and "data" and presses OK.
    QTimer::singleShot(100, [] {
        auto* dlg = qobject_cast<DlgParttion*>(QApplication::activeModalWidget());
        ASSERT_TRUE(dlg);
        dlg->rowBox(0)->setChecked(false);
        dlg->rowBox(2)->setChecked(false);
        dlg->findChild<QPushButton*>("pushButton")->click();
    });
    {
        Watchdog dog(20);
        EXPECT_EQ(loader->choosePartitions(), ImageLoader::PartitionOutcome::Loaded);
    }
    EXPECT_EQ(core->window()->partitionList(), QStringList{"system"});
    bool partial = false;
    EXPECT_EQ(engine.sawParts(&partial), "system;");
    EXPECT_TRUE(partial);

    // Opened again it shows that choice; closing it changes nothing.
    QTimer::singleShot(100, [] {
        auto* dlg = qobject_cast<DlgParttion*>(QApplication::activeModalWidget());
        ASSERT_TRUE(dlg);
        EXPECT_FALSE(dlg->rowBox(0)->isChecked());
        EXPECT_TRUE(dlg->rowBox(1)->isChecked());
        dlg->reject();
    });
    const int before = engine.calls();
    EXPECT_EQ(loader->choosePartitions(), ImageLoader::PartitionOutcome::Cancelled);
    EXPECT_EQ(engine.calls(), before);
    EXPECT_EQ(core->window()->partitionList(), QStringList{"system"});
}

}  // namespace
