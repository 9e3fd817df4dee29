// The updater against a real HTTP server on loopback: check, download,
// installation of both update types, and the window over it.
#include "download_manager.h"
#include "file_installer.h"
#include "main_window.h"
#include "updater_fixture.h"

#include <tsr/platform.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <sys/resource.h>

namespace {

// The exact confirmation text a "files" update shows first; the successful files update compares
// its first box against it.
const QString kFilesWarning = QStringLiteral(
    "This may replace some config files(ini,txt,config...),you can copy them out if "
    "necessary,go on?");

// Every byte value 0 to 255 once, in order, so a round trip through Base64 and installation shows
// that no byte is changed or dropped.
QByteArray allByteValues()
{
    QByteArray b;
    for (int i = 0; i < 256; ++i)
        b.append(static_cast<char>(i));
    return b;
}

}  // namespace

// ---- rules without a server ------------------------------------------------------

TEST(UpdaterRules, ContainedPaths)
{
    struct Case {
        const char* path;
        bool ok;
    };
    // A path passes only if it starts with one slash and has no empty, "." or ".." segment, no
    // trailing slash and no backslash; names that merely contain dots still pass.
    const Case cases[] = {
        {"/Tsr_Pyreline", true},
        {"/conf/BurnCfgUI.ini", true},
        {"/a b/c d.txt", true},
        {"/..", false},
        {"/../x", false},
        {"/a/../../x", false},
        {"/a/..", false},
        {"/./x", false},
        {"x.txt", false},       // appended without a slash it names a sibling
        {"../x", false},
        {"", false},
        {"/", false},
        {"//etc/passwd", false},
        {"/a/", false},
        {"/..\\x", false},      // a separator on Windows
        {"/a\\b", false},
        {"/...", true},          // an ordinary (odd) name
        {"/a..b", true},
    };
    // The path is streamed into the failure message so a failing case names itself.
    for (const Case& c : cases)
        EXPECT_EQ(isContainedPath(QString::fromUtf8(c.path)), c.ok) << c.path;

    // The download directory's own names are not file names of the server.
    EXPECT_FALSE(isSafeEntry({"/x", "h", "/version_info.json"}));
    // A server path under the installer directory is refused too, not only the exact reserved file
    // name.
    EXPECT_FALSE(isSafeEntry({"/x", "h", "/my_installer/setup.sh"}));
    QString offending;
    // The optional out-parameter receives the path that failed, here the pcPath.
    EXPECT_FALSE(isSafeEntry({"/../x", "h", "/x"}, &offending));
    EXPECT_EQ(offending, "/../x");
    // A pcPath equal to the reserved name and a serverPath that only ends in it, below another
    // directory, are both accepted.
    EXPECT_TRUE(isSafeEntry({"/version_info.json", "h", "/files/version_info.json"}));
}

TEST(UpdaterRules, AddressesAndPercentages)
{
    // Everything but the slashes is encoded, so "?" and "#" stay in the path.
    EXPECT_EQ(downloadAddress("http://h:1", "/a b/c?#%.txt"), "http://h:1/a%20b/c%3F%23%25.txt");
    struct Case {
        qint64 received, total;
        int percent;
    };
    // The result is the share in whole percent, e.g. 50 of 200 gives 25; an unknown (-1) or zero
    // total and a negative count give 0, and the last case needs 64-bit arithmetic because
    // 3000000000 times 100 overflows 32 bits.
    const Case cases[] = {{0, 100, 0}, {50, 200, 25}, {200, 200, 100}, {10, -1, 0},
                          {10, 0, 0},  {-1, 100, 0},  {3000000000LL, 6000000000LL, 50}};
    for (const Case& c : cases)
        EXPECT_EQ(DownloadManager::percent(c.received, c.total), c.percent) << c.received << "/" << c.total;
}

TEST(UpdaterRules, StrictBase64)
{
    bool ok = false;
    EXPECT_EQ(decodeBase64File("aGVsbG8=", &ok), "hello");
    EXPECT_TRUE(ok);
    // Wrapped output of a line-wrapping encoder.
    EXPECT_EQ(decodeBase64File("aGVs\r\nbG8g\nd29y bGQ=\n", &ok), "hello world");
    EXPECT_TRUE(ok);
    // Empty input decodes to empty bytes and still counts as success.
    EXPECT_EQ(decodeBase64File("", &ok), "");
    EXPECT_TRUE(ok);
    // Padding may be left out; the decoder does not care where pieces end.
    EXPECT_EQ(decodeBase64File("aGVsbG8", &ok), "hello");
    EXPECT_TRUE(ok);
    // The piece boundaries cut through four-character groups; the decoder must join them and give
    // the same bytes as one call, with finish() settling the last group.
    Base64Decoder pieces;
    QByteArray out;
    for (const char* piece : {"a", "GV", "sbG8gd", "29y", "bGQ", "="})
        ASSERT_TRUE(pieces.feed(piece, qstrlen(piece), &out)) << piece;
    ASSERT_TRUE(pieces.finish(&out));
    EXPECT_EQ(out, "hello world");
    // Each input must clear ok: a foreign character, an HTML error page, data after padding, a
    // lone character, and padding at the start or after a full group.
    for (const char* bad : {"aGVsbG8*", "<html>not found</html>", "aGVsbG8=aGVs", "a",
                            "aGVsbG9=",   // unused bits set: no encoder writes that
                            "aGVsbA=",    // half the padding of a two-character group
                            "aGVsbG8==",  // more padding than the group has room for
                            "=aGVs", "aGVs="}) {
        decodeBase64File(bad, &ok);
        EXPECT_FALSE(ok) << bad;
    }
}

// ---- the check ---------------------------------------------------------------------

using UpdaterCheck = UpdaterFixture;

// The same start-up check runs visible and silent: only the visible run shows the Already-updated
// box, but both ask to close after 100 ms.
TEST_F(UpdaterCheck, NothingNewSaysAlreadyUpdatedUnlessSilent)
{
    server.start(serverDir);
    writeSettings("files");
    const QVector<VersionEntry> list{{"/Tsr_Pyreline", "h1", "/Tsr_Pyreline"},
                                     {"/conf/a.ini", "h2", "/a.ini"}};
    writeServerList(list);
    writeLocalList(list);

    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "visible");
        // Boxes are cleared per run so the count of one or zero belongs to that mode alone.
        prompter.boxes.clear();
        auto core = makeCore(silent);
        // The spy is made before the check so it records the close request emitted during it.
        QSignalSpy close(core.get(), &UpdaterCore::closeRequested);
        EXPECT_EQ(core->check(true), UpdaterCore::CheckResult::NothingNew);
        EXPECT_EQ(prompter.has("Update", "Already updated."), !silent) << prompter.all().toStdString();
        EXPECT_EQ(prompter.boxes.size(), silent ? 0 : 1);
        EXPECT_EQ(core->statusText(), "Nothing new or no connection.");
        EXPECT_FALSE(core->updateEnabled());
        ASSERT_EQ(close.count(), 1);
        EXPECT_EQ(close.at(0).at(0).toInt(), 100);
    }
    EXPECT_TRUE(logHas("nothing new"));
    EXPECT_TRUE(logHas("all downloads finished"));
    // The stderr line carries the full address and the full saved path, ending in a newline.
    EXPECT_TRUE(errHas("Download of " + server.address() + "/version_info.json succeeded (saved to " +
                       updaterDir + "/download/version_info.json)\n"));

    // "Check New" never closes the window and is not silenced.
    prompter.boxes.clear();
    auto core = makeCore(true);
    QSignalSpy close(core.get(), &UpdaterCore::closeRequested);
    EXPECT_EQ(core->check(false), UpdaterCore::CheckResult::NothingNew);
    EXPECT_TRUE(prompter.has("Update", "Already updated."));
    EXPECT_EQ(close.count(), 0);
}

TEST_F(UpdaterCheck, UnreachableServerIsNothingNew)
{
    // An unused port makes the connection fail; a list that cannot be fetched reads as nothing new
    // rather than as an error result.
    const int port = unusedPort();
    ASSERT_GT(port, 0);
    const QString address = QStringLiteral("http://127.0.0.1:%1").arg(port);
    writeSettings("files", "NoSuchStation", address);
    writeLocalList({{"/Tsr_Pyreline", "h1", "/Tsr_Pyreline"}});
    // A download directory left over from an earlier run is emptied.
    writeFile(updaterDir + "/download/version_info.json", "{\"info\":[{\"pcPath\":\"/x\"}]}");

    auto core = makeCore(true);
    EXPECT_EQ(core->check(true), UpdaterCore::CheckResult::NothingNew);
    EXPECT_EQ(core->statusText(), "Nothing new or no connection.");
    EXPECT_TRUE(errHas("Download of " + address + "/version_info.json failed: ")) << errText().toStdString();
    EXPECT_TRUE(logHas("Couldn't open json file."));
    // The stale list is removed while the download directory itself is kept.
    EXPECT_FALSE(QFile::exists(updaterDir + "/download/version_info.json"));
    EXPECT_TRUE(QDir(updaterDir + "/download").exists());
}

TEST_F(UpdaterCheck, MissingSettingsAreEmpty)
{
    // No save.json: no server address, so nothing can be fetched.
    auto core = makeCore(true);
    EXPECT_EQ(core->check(true), UpdaterCore::CheckResult::NothingNew);
    EXPECT_TRUE(logHas("Couldn't open json file."));
    EXPECT_EQ(core->statusText(), "Nothing new or no connection.");
    EXPECT_TRUE(core->settings().serverAddress.isEmpty());
    // With no settings there is no update type, so update() returns NoType and shows no box.
    EXPECT_EQ(core->update(), UpdaterCore::UpdateResult::NoType);
    EXPECT_TRUE(prompter.boxes.isEmpty());
}

TEST_F(UpdaterCheck, StartupWaitIsBounded)
{
    // --hang keeps the version-list request open; makeCore gets 400 as its second argument and the
    // check must still return well within 5000 ms.
    server.start(serverDir, {"--hang", "/version_info.json"});
    writeSettings("files");
    auto core = makeCore(false, 400);
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(core->check(true), UpdaterCore::CheckResult::NothingNew);
    // Ends at the limit, not when the server gives up.
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_TRUE(errHas("/version_info.json failed: ")) << errText().toStdString();
    // The timed-out check counts as nothing new and, being visible, shows Already updated.
    EXPECT_TRUE(prompter.has("Update", "Already updated."));
}

// A server that never ends its answer must not grow the updater: the body
// goes to disk as it arrives and the version list has a limit of its own,
// so the check ends even without a time limit.
TEST_F(UpdaterCheck, EndlessVersionListFailsAtItsLimit)
{
    // --endless streams the list forever and no time limit is given, so only kVersionListLimit can
    // end the download.
    server.start(serverDir, {"--endless", "/version_info.json"});
    writeSettings("files");
    auto core = makeCore();
    EXPECT_EQ(core->check(false), UpdaterCore::CheckResult::NothingNew);
    EXPECT_TRUE(errHas(QStringLiteral("/version_info.json failed: larger than the limit of %1 bytes\n")
                           .arg(kVersionListLimit)))
        << errText().toStdString();
    // The oversized list leaves nothing in the download directory, hidden files included.
    EXPECT_EQ(QDir(updaterDir + "/download").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList());
}

// "max_file_size" bounds each file; one over it fails alone and the
// installation then names it instead of installing a cut file.
TEST_F(UpdaterCheck, FileOverItsLimitFailsAlone)
{
    writeServerList({{"/big.bin", "new", "/big.bin"}, {"/small.txt", "new", "/small.txt"}});
    serveFile("/big.bin", QByteArray(3000, 'b'));  // 4000 bytes as served
    serveFile("/small.txt", "small");
    server.start(serverDir);
    // A max_file_size of 1000 is below the 4000 served bytes of big.bin and above the 8 of
    // small.txt, whose Base64 form is "c21hbGw=".
    writeSettings("files", "NoSuchStation", QString(), {{"max_file_size", 1000}});
    // An empty station list makes both entries new.
    writeLocalList({});
    writeFile(stationDir + "/big.bin", "old");

    auto core = makeCore();
    // One failed file does not stop the check from reporting NeedUpdate.
    ASSERT_EQ(core->check(false), UpdaterCore::CheckResult::NeedUpdate);
    EXPECT_TRUE(errHas("/big.bin failed: larger than the limit of 1000 bytes\n")) << errText().toStdString();
    EXPECT_TRUE(errHas("/small.txt succeeded")) << errText().toStdString();
    EXPECT_FALSE(QFile::exists(updaterDir + "/download/big.bin"));
    EXPECT_EQ(core->update(), UpdaterCore::UpdateResult::Failed);
    EXPECT_TRUE(prompter.textOf("Error").contains(stationDir + "/big.bin\n")) << prompter.all().toStdString();
    // The installation fails without touching the station's big.bin.
    EXPECT_EQ(readFile(stationDir + "/big.bin"), "old");
}

// A "hash" that is no text is not equal to anything, not even to another
// missing one: the entry is fetched.
TEST_F(UpdaterCheck, HashThatIsNoTextIsFetched)
{
    // a.txt has hash 5 against null, b.txt has no hash on either side, and c.txt has equal text
    // hashes; only c.txt must be skipped.
    writeFile(serverDir + "/version_info.json",
              R"({"info":[{"pcPath":"/a.txt","hash":5,"serverPath":"/a.txt"},
                          {"pcPath":"/b.txt","serverPath":"/b.txt"},
                          {"pcPath":"/c.txt","hash":"h","serverPath":"/c.txt"}]})");
    writeFile(stationDir + "/version_info.json",
              R"({"info":[{"pcPath":"/a.txt","hash":null,"serverPath":"/a.txt"},
                          {"pcPath":"/b.txt","serverPath":"/b.txt"},
                          {"pcPath":"/c.txt","hash":"h","serverPath":"/c.txt"}]})");
    serveFile("/a.txt", "a");
    serveFile("/b.txt", "b");
    server.start(serverDir);
    writeSettings("files");
    auto core = makeCore();
    ASSERT_EQ(core->check(false), UpdaterCore::CheckResult::NeedUpdate);
    QStringList fetched = server.requests();
    fetched.sort();
    EXPECT_EQ(fetched, (QStringList{"/a.txt", "/b.txt", "/version_info.json"}));
    // The log names the entry whose hash is not text.
    EXPECT_TRUE(logHas("has no text \"hash\"")) << errText().toStdString();
}

TEST_F(UpdaterCheck, RedirectSavesNothing)
{
    // The version list itself is redirected: nothing is saved, nothing is new.
    writeServerList({{"/app.bin", "new", "/app.bin"}});
    // The redirect target holds a full copy of the list, so a followed redirect would have
    // succeeded; the request log shows it was not followed.
    QFile::copy(serverDir + "/version_info.json", serverDir + "/moved.json");
    server.start(serverDir, {"--redirect", "/version_info.json=/moved.json"});
    writeSettings("files");
    writeLocalList({{"/app.bin", "old", "/app.bin"}});
    auto core = makeCore(true);
    EXPECT_EQ(core->check(true), UpdaterCore::CheckResult::NothingNew);
    EXPECT_TRUE(errHas("Request was redirected.\n"));
    EXPECT_FALSE(QFile::exists(updaterDir + "/download/version_info.json"));
    EXPECT_EQ(server.requests(), QStringList{"/version_info.json"});  // not followed
}

TEST_F(UpdaterCheck, RedirectedFileFailsTheInstallation)
{
    // Two entries, so the installation meets one fetched file and one redirected one.
    writeServerList({{"/app.bin", "new", "/app.bin"}, {"/b.txt", "new", "/b.txt"}});
    serveFile("/app.bin", "new app");
    serveFile("/b.txt", "new b");
    server.start(serverDir, {"--redirect", "/app.bin=/elsewhere.bin"});
    writeSettings("files");
    writeLocalList({{"/app.bin", "old", "/app.bin"}, {"/b.txt", "old", "/b.txt"}});
    writeFile(stationDir + "/app.bin", "old app");
    writeFile(stationDir + "/b.txt", "old b");

    auto core = makeCore();
    ASSERT_EQ(core->check(false), UpdaterCore::CheckResult::NeedUpdate);
    EXPECT_TRUE(errHas("Request was redirected.\n"));
    // The redirected body is not saved under the entry's name.
    EXPECT_FALSE(QFile::exists(updaterDir + "/download/app.bin"));
    // The missing file is named; the station keeps its old version list so
    // that the next check offers the file again.
    EXPECT_EQ(core->update(), UpdaterCore::UpdateResult::Failed);
    EXPECT_EQ(prompter.textOf("Error"), "Can not update:\n" + stationDir + "/app.bin\n");
    EXPECT_TRUE(prompter.has("Result", "Failed!"));
    EXPECT_EQ(readFile(stationDir + "/app.bin"), "old app");
    // The first entry of the station's list still carries the old hash.
    EXPECT_EQ(loadVersionList(stationDir + "/version_info.json").at(0).hash, "old");
}

TEST_F(UpdaterCheck, UntrustedCertificateIsNotOverridden)
{
    const QString tests = QStringLiteral(TSR_SOURCE_DIR "/updater/tests");
    writeServerList({{"/app.bin", "new", "/app.bin"}});
    // --tls serves HTTPS with the test certificate and key from the source tree, a certificate no
    // system store trusts.
    server.start(serverDir, {"--tls", tests + "/tls_test_cert.pem", tests + "/tls_test_key.pem"});
    const QString address = QStringLiteral("https://127.0.0.1:%1").arg(server.port());
    writeSettings("files", "NoSuchStation", address);
    writeLocalList({{"/app.bin", "old", "/app.bin"}});

    auto core = makeCore(true);
    // The certificate error makes the check end like an unreachable server.
    EXPECT_EQ(core->check(true), UpdaterCore::CheckResult::NothingNew);
    EXPECT_TRUE(errHas("SSL error: The certificate is self-signed, and untrusted\n")) << errText().toStdString();
    EXPECT_TRUE(errHas("Download of " + address + "/version_info.json failed: ")) << errText().toStdString();
    EXPECT_FALSE(QFile::exists(updaterDir + "/download/version_info.json"));
}

// Three temp.ini contents run against a station whose list already matches the server's.
TEST_F(UpdaterCheck, InstallFlagMakesEveryEntryNew)
{
    const QVector<VersionEntry> list{{"/Tsr_Pyreline", "h1", "/Tsr_Pyreline"},
                                     {"/conf/a.ini", "h2", "/a.ini"}};
    writeServerList(list);
    serveFile("/Tsr_Pyreline", "station");
    serveFile("/a.ini", "[a]");
    server.start(serverDir);
    writeSettings("files");

    struct Case {
        const char* ini;
        bool everythingNew;
    };
    // Only install_flag=1 forces a full fetch; 0 and an empty file leave the usual hash
    // comparison.
    const Case cases[] = {{"[General]\ninstall_flag=1\n", true},
                          {"[General]\ninstall_flag=0\n", false},
                          {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        // The station list is rewritten for each case because the forced case removes it.
        writeLocalList(list);
        writeFile(updaterDir + "/temp.ini", c.ini);
        auto core = makeCore(true);
        const auto result = core->check(true);
        if (c.everythingNew) {
            EXPECT_EQ(result, UpdaterCore::CheckResult::NeedUpdate);
            EXPECT_EQ(core->statusText(), "You need to update!");
            EXPECT_FALSE(QFile::exists(stationDir + "/version_info.json"));
            // Downloads are stored as served, as Base64 text, and are decoded only when installed.
            EXPECT_EQ(readFile(updaterDir + "/download/Tsr_Pyreline"), QByteArray("station").toBase64());
            EXPECT_EQ(readFile(updaterDir + "/download/a.ini"), QByteArray("[a]").toBase64());
        } else {
            EXPECT_EQ(result, UpdaterCore::CheckResult::NothingNew);
            EXPECT_TRUE(QFile::exists(stationDir + "/version_info.json"));
        }
    }
    // After the last case, which wrote an empty temp.ini, the flag reads 0.
    EXPECT_EQ(readInstallFlag(updaterDir + "/temp.ini"), 0);
}

// ---- "files" updates -------------------------------------------------------------------

using UpdaterFiles = UpdaterFixture;

TEST_F(UpdaterFiles, ChangedHashIsInstalledAsDecodedBytes)
{
    // 256 values repeated 40 times, 10240 bytes covering every byte value.
    const QByteArray binary = allByteValues().repeated(40);
    // A changed hash under a nested server path, a new file in a subdirectory, an unchanged file
    // and a new empty file with spaces in its name.
    writeServerList({{"/Tsr_Pyreline", "new", "/files/Tsr_Pyreline"},
                     {"/conf/BurnCfgUI.ini", "new", "/BurnCfgUI.ini"},
                     {"/same.txt", "h", "/same.txt"},
                     {"/name with space.txt", "new", "/name with space.txt"}});
    serveFile("/files/Tsr_Pyreline", binary);
    serveFile("/BurnCfgUI.ini", "[ui]\nlang=en\n");
    serveFile("/same.txt", "server copy");
    serveFile("/name with space.txt", "");
    server.start(serverDir);
    writeSettings("files");
    writeLocalList({{"/Tsr_Pyreline", "old", "/files/Tsr_Pyreline"}, {"/same.txt", "h", "/same.txt"}});
    writeFile(stationDir + "/Tsr_Pyreline", "old program");
    // The old program is executable, so a later check can see the installation keeps permissions.
    QFile::setPermissions(stationDir + "/Tsr_Pyreline",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser |
                              QFile::WriteUser | QFile::ExeUser);
    writeFile(stationDir + "/same.txt", "station copy");

    auto core = makeCore();
    // The spy is made before the check so it records the enabling emitted during it.
    QSignalSpy updateEnabled(core.get(), &UpdaterCore::updateEnabledChanged);
    ASSERT_EQ(core->check(true), UpdaterCore::CheckResult::NeedUpdate);
    EXPECT_TRUE(core->updateEnabled());
    EXPECT_TRUE(core->checkNewEnabled());
    EXPECT_EQ(core->statusText(), "You need to update!");
    ASSERT_FALSE(updateEnabled.isEmpty());
    EXPECT_TRUE(updateEnabled.last().at(0).toBool());
    EXPECT_TRUE(prompter.boxes.isEmpty());
    QStringList fetched = server.requests();
    fetched.sort();
    // same.txt is not fetched because its hashes match, and the spaces are sent percent-encoded.
    EXPECT_EQ(fetched, (QStringList{"/BurnCfgUI.ini", "/files/Tsr_Pyreline", "/name%20with%20space.txt",
                                    "/version_info.json"}));

    // Cancel leaves everything as it was.
    prompter.answerOk = false;
    // The refused confirmation returns Cancelled before any file is written.
    EXPECT_EQ(core->update(), UpdaterCore::UpdateResult::Cancelled);
    EXPECT_EQ(readFile(stationDir + "/Tsr_Pyreline"), "old program");

    prompter.answerOk = true;
    // Clearing makes the expected two boxes the confirmation warning and the result of this run
    // alone.
    prompter.boxes.clear();
    QSignalSpy close(core.get(), &UpdaterCore::closeRequested);
    EXPECT_EQ(core->update(), UpdaterCore::UpdateResult::Succeeded) << errText().toStdString();
    ASSERT_EQ(prompter.boxes.size(), 2) << prompter.all().toStdString();
    EXPECT_EQ(prompter.boxes[0].title, "Warning");
    EXPECT_EQ(prompter.boxes[0].text, kFilesWarning);
    EXPECT_TRUE(prompter.has("Result", "Successfully updated!"));
    EXPECT_EQ(core->statusText(), "Ok,successfully updated,you can start your tool now.");
    EXPECT_EQ(close.count(), 1);

    EXPECT_EQ(readFile(stationDir + "/Tsr_Pyreline"), binary);
    EXPECT_TRUE(QFileInfo(stationDir + "/Tsr_Pyreline").isExecutable());  // permissions kept
    EXPECT_EQ(readFile(stationDir + "/conf/BurnCfgUI.ini"), "[ui]\nlang=en\n");
    EXPECT_EQ(readFile(stationDir + "/name with space.txt"), "");
    EXPECT_EQ(readFile(stationDir + "/same.txt"), "station copy");  // current: untouched
    // The station's list becomes a byte-for-byte copy of the server's.
    EXPECT_EQ(readFile(stationDir + "/version_info.json"), readFile(serverDir + "/version_info.json"));
    // Nothing but the installed files is left in the station directory.
    EXPECT_EQ(QDir(stationDir).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{"Tsr_Pyreline", "name with space.txt", "same.txt", "version_info.json"}));

    // The station is now current.
    auto again = makeCore(true);
    // A fresh core against the new station list sees nothing new.
    EXPECT_EQ(again->check(true), UpdaterCore::CheckResult::NothingNew);
}

TEST_F(UpdaterFiles, RunningStationRefusesUpdate)
{
    writeServerList({{"/app.txt", "new", "/app.txt"}});
    serveFile("/app.txt", "new");
    server.start(serverDir);
    // The program name the running check searches for.
    writeSettings("files", "Tsr_Pyreline");
    writeLocalList({{"/app.txt", "old", "/app.txt"}});
    writeFile(stationDir + "/app.txt", "old");

    // Without a program name there is no telling: refused as well.
    writeSettings("files", "");
    // An empty exe_name refuses the update without any installation.
    auto unnamed = makeCore();
    ASSERT_EQ(unnamed->check(false), UpdaterCore::CheckResult::NeedUpdate);
    EXPECT_EQ(unnamed->update(), UpdaterCore::UpdateResult::StationRunning);
    EXPECT_TRUE(errHas("No exe_name in save.json"));
    EXPECT_EQ(readFile(stationDir + "/app.txt"), "old");
    prompter.boxes.clear();
    writeSettings("files", "Tsr_Pyreline");

    // A short-lived stand-in for the station, under its program name.
    QTemporaryDir fakeDir;
    const QString fake = fakeDir.path() + "/Tsr_Pyreline";
    // A copy of /bin/sleep under the station's name makes tsr_process_find see a process of that
    // name.
    ASSERT_TRUE(QFile::copy("/bin/sleep", fake));
    QProcess station;
    station.start(fake, {"20"});
    ASSERT_TRUE(station.waitForStarted(5000));
    // The loop waits up to 5 s until the process is visible by name before the update is tried.
    QDeadlineTimer seen(5000);
    while (tsr_process_find("Tsr_Pyreline") <= 0 && !seen.hasExpired())
        QTest::qWait(20);
    ASSERT_GT(tsr_process_find("Tsr_Pyreline"), 0);

    auto core = makeCore();
    ASSERT_EQ(core->check(false), UpdaterCore::CheckResult::NeedUpdate);
    QSignalSpy close(core.get(), &UpdaterCore::closeRequested);
    // The refusal shows a Tips box, requests no close and keeps both the file and the station
    // list.
    EXPECT_EQ(core->update(), UpdaterCore::UpdateResult::StationRunning);
    EXPECT_TRUE(prompter.has("Tips", "Your tool is running, please close your tool first and try again."));
    EXPECT_EQ(close.count(), 0);  // the window stays open
    EXPECT_EQ(readFile(stationDir + "/app.txt"), "old");
    EXPECT_EQ(loadVersionList(stationDir + "/version_info.json").at(0).hash, "old");

    // A settings file written for Windows ("X.exe") names the same program.
    writeSettings("files", "Tsr_Pyreline.exe");
    // With ".exe" on the name the running program is still found and the update refused.
    auto windowsNamed = makeCore();
    ASSERT_EQ(windowsNamed->check(false), UpdaterCore::CheckResult::NeedUpdate);
    EXPECT_EQ(windowsNamed->update(), UpdaterCore::UpdateResult::StationRunning);
    EXPECT_EQ(readFile(stationDir + "/app.txt"), "old");

    // The sleeping process is killed so it does not outlive the test.
    station.kill();
    station.waitForFinished(3000);
}

TEST_F(UpdaterFiles, EscapingPathsAreRefused)
{
    // The target lies in the station directory's parent, where an escape would land.
    const QString outside = tmp.path() + "/escaped.txt";  // the station's parent
    QDir(stationDir).mkdir("inside");
    QTemporaryDir elsewhere;
    // A symbolic link inside the station that leads to another temporary directory.
    ASSERT_TRUE(QFile::link(elsewhere.path(), stationDir + "/linked"));
    // Escapes by "..", by nested "..", by a missing slash, by an unsafe server path, through the
    // link into an existing directory and through it into one still to be made, plus one sound
    // entry.
    writeServerList({{"/../escaped.txt", "new", "/evil1"},
                     {"/conf/../../escaped.txt", "new", "/evil2"},
                     {"escaped.txt", "new", "/evil3"},
                     {"/inside/x.txt", "new", "/../evil4"},
                     {"/linked/y.txt", "new", "/evil5"},
                     {"/linked/made/z.txt", "new", "/evil6"},
                     {"/good.txt", "new", "/good.txt"}});
    for (const char* name : {"/evil1", "/evil2", "/evil3", "/evil4", "/evil5", "/evil6"})
        serveFile(name, "payload");
    serveFile("/good.txt", "good");
    server.start(serverDir);
    writeSettings("files");
    writeLocalList({});

    auto core = makeCore();
    ASSERT_EQ(core->check(false), UpdaterCore::CheckResult::NeedUpdate);
    // These four break the path rules and are refused at check time; the two linked entries pass
    // the rules and are fetched.
    for (const char* p : {"/../escaped.txt", "/conf/../../escaped.txt", "escaped.txt", "/../evil4"})
        EXPECT_TRUE(errHas(QStringLiteral("Refused version list entry with an unsafe path: %1\n").arg(p))) << p;
    // Refused entries are never fetched.
    QStringList fetched = server.requests();
    fetched.sort();
    // Only the linked entries, the sound one and the list itself are requested.
    EXPECT_EQ(fetched, (QStringList{"/evil5", "/evil6", "/good.txt", "/version_info.json"}));

    EXPECT_EQ(core->update(), UpdaterCore::UpdateResult::Failed);
    const QString message = prompter.textOf("Error");
    EXPECT_TRUE(message.startsWith("Can not update:\n")) << message.toStdString();
    // The linked/y.txt entry is named by its full station path, refused at installation because it
    // leads out of the station.
    for (const QString& p : {QString("/../escaped.txt"), QString("/conf/../../escaped.txt"),
                             QString("escaped.txt"), QString("/../evil4"), stationDir + "/linked/y.txt"})
        EXPECT_TRUE(message.contains(p + "\n")) << p.toStdString() << " in " << message.toStdString();
    EXPECT_TRUE(prompter.has("Result", "Failed!"));

    EXPECT_FALSE(QFile::exists(outside));
    EXPECT_FALSE(QFile::exists(elsewhere.path() + "/y.txt"));
    // Not even the directory is made outside the station.
    EXPECT_FALSE(QFileInfo::exists(elsewhere.path() + "/made"));
    EXPECT_FALSE(QFile::exists(stationDir + "/escaped.txt"));
    EXPECT_FALSE(QFile::exists(stationDir + "/inside/x.txt"));
    // The sound entry is installed, but the station's list is not replaced:
    // it would claim the refused entries are current.
    EXPECT_EQ(readFile(stationDir + "/good.txt"), "good");
    EXPECT_TRUE(loadVersionList(stationDir + "/version_info.json").isEmpty());
}

TEST_F(UpdaterFiles, FailedWriteLeavesOldFile)
{
    // Larger than the file-size limit set around the installation below.
    const QByteArray big(64 * 1024, 'n');
    writeServerList({{"/big.bin", "new", "/big.bin"}, {"/bad.txt", "new", "/bad.txt"}});
    serveFile("/big.bin", big);
    // bad.txt is written raw, so its body is not Base64.
    writeFile(serverDir + "/bad.txt", "<html>this is no Base64 at all</html>");
    server.start(serverDir);
    writeSettings("files");
    writeLocalList({{"/big.bin", "old", "/big.bin"}, {"/bad.txt", "old", "/bad.txt"}});
    writeFile(stationDir + "/big.bin", "old big");
    writeFile(stationDir + "/bad.txt", "old bad");

    auto core = makeCore();
    ASSERT_EQ(core->check(false), UpdaterCore::CheckResult::NeedUpdate);

    // Writes past 16 KiB fail (EFBIG) for this process, also as root.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // 16 KiB lets the test's small writes through but not the 64 KiB big.bin.
    small.rlim_cur = 16 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto result = core->update();
    // The limit is restored right after update() so nothing else in the test is affected.
    setrlimit(RLIMIT_FSIZE, &saved);

    EXPECT_EQ(result, UpdaterCore::UpdateResult::Failed);
    // Both files are named, in the order the download directory lists them.
    QStringList named = prompter.textOf("Error").split('\n');
    // The heading, the two names and the empty piece after the final newline make four.
    ASSERT_EQ(named.size(), 4) << prompter.all().toStdString();
    EXPECT_EQ(named.takeFirst(), "Can not update:");
    EXPECT_EQ(named.takeLast(), "");
    // Sorting removes the dependence on the directory's listing order.
    named.sort();
    EXPECT_EQ(named, (QStringList{stationDir + "/bad.txt", stationDir + "/big.bin"}));
    EXPECT_TRUE(prompter.has("Result", "Failed!"));
    EXPECT_EQ(readFile(stationDir + "/big.bin"), "old big");
    EXPECT_EQ(readFile(stationDir + "/bad.txt"), "old bad");
    EXPECT_TRUE(errHas("not Base64"));
    // No half-written file is left beside them.
    EXPECT_EQ(QDir(stationDir).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{"bad.txt", "big.bin", "version_info.json"}));
    // A failed installation keeps the old station list, so the next check offers both files again.
    EXPECT_EQ(loadVersionList(stationDir + "/version_info.json").at(0).hash, "old");
}

// ---- "install" updates ---------------------------------------------------------------------

using UpdaterInstall = UpdaterFixture;

TEST_F(UpdaterInstall, InstallerIsDecodedFlaggedAndStarted)
{
    const QString marker = tmp.path() + "/installer_ran";
    // The script writes its working directory to the marker file.
    const QByteArray script = "#!/bin/sh\npwd > '" + marker.toUtf8() + "'\n";
    writeServerList({{"/data/payload.bin", "new", "/payload.bin"}, {"/setup.sh", "new", "/setup.sh"}});
    serveFile("/payload.bin", allByteValues());
    serveFile("/setup.sh", script);
    server.start(serverDir);
    writeSettings("install");
    // The flag starts at 0 so the test can see the installation set it.
    writeFile(updaterDir + "/temp.ini", "[General]\ninstall_flag=0\n");

    auto core = makeCore();
    ASSERT_EQ(core->check(true), UpdaterCore::CheckResult::NeedUpdate);
    QSignalSpy close(core.get(), &UpdaterCore::closeRequested);
    EXPECT_EQ(core->update(), UpdaterCore::UpdateResult::InstallerStarted)
        << errText().toStdString() << prompter.all().toStdString();
    // An "install" update shows no box at all, not even a confirmation.
    EXPECT_TRUE(prompter.boxes.isEmpty()) << prompter.all().toStdString();
    EXPECT_EQ(close.count(), 1);

    const QString installerDir = updaterDir + "/download/my_installer";
    EXPECT_EQ(readFile(installerDir + "/data/payload.bin"), allByteValues());
    EXPECT_EQ(readFile(installerDir + "/setup.sh"), script);
    // The installation sets the flag to 1 before starting the installer.
    EXPECT_EQ(readInstallFlag(updaterDir + "/temp.ini"), 1);
    EXPECT_EQ(readFile(stationDir + "/version_info.json"), readFile(serverDir + "/version_info.json"));

    QDeadlineTimer ran(10000);
    while (!QFile::exists(marker) && !ran.hasExpired())
        QTest::qWait(50);
    // The installer runs in the installer directory; canonicalFilePath resolves links in the
    // temporary path that pwd would print resolved.
    EXPECT_EQ(readFile(marker).trimmed(), QFileInfo(installerDir).canonicalFilePath().toUtf8());

    // The flag makes the next check offer everything again.
    auto next = makeCore(true);
    // With the flag at 1, even a station with the current list is offered everything.
    EXPECT_EQ(next->check(true), UpdaterCore::CheckResult::NeedUpdate);
}

TEST_F(UpdaterInstall, UndecodableInstallerIsNotStarted)
{
    writeServerList({{"/setup.sh", "new", "/setup.sh"}});
    // The script is served raw, so decoding it fails.
    writeFile(serverDir + "/setup.sh", "#!/bin/sh\necho not encoded\n");
    server.start(serverDir);
    writeSettings("install");

    auto core = makeCore();
    ASSERT_EQ(core->check(false), UpdaterCore::CheckResult::NeedUpdate);
    EXPECT_EQ(core->update(), UpdaterCore::UpdateResult::InstallerFailed);
    // The error names the installer file that could not be written.
    EXPECT_EQ(prompter.textOf("Error"), "Can not update:\n" + updaterDir + "/download/my_installer/setup.sh\n");
    EXPECT_FALSE(QFile::exists(updaterDir + "/download/my_installer/setup.sh"));
    EXPECT_EQ(readInstallFlag(updaterDir + "/temp.ini"), 0);
    // The flag stays 0 and the station gets no version list when the installer cannot start.
    EXPECT_FALSE(QFile::exists(stationDir + "/version_info.json"));
}

// ---- downloads and the window ------------------------------------------------------------

using UpdaterWindow = UpdaterFixture;

TEST_F(UpdaterWindow, ProgressTableFollowsRunningDownload)
{
    writeServerList({{"/big.bin", "new", "/big.bin"}});
    serveFile("/big.bin", QByteArray(200 * 1024, 'x'));
    // --slow spreads the 200 KiB body over about 2.5 s.
    server.start(serverDir, {"--slow", "/big.bin"});
    writeSettings("files");

    // The check runs inside the constructor; watch the table while the slow
    // download (about 2.5 s, so at least two refreshes) is under way.
    int rows = 0;
    int percent = -1;
    QString name;
    QTimer watch;
    watch.setInterval(100);
    // The timer can fire only if events are processed while the constructor's check waits; it
    // keeps a reading only while the bar is between 0 and 100.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            // The window is found by its title among the top-level widgets, since it does not
            // exist yet when the timer starts.
            auto* table = w->windowTitle() == "Tessaro Update" ? w->findChild<QTableWidget*>() : nullptr;
            if (!table || table->rowCount() == 0 || !table->item(0, 1) ||
                !table->item(0, 1)->text().endsWith("/big.bin"))
                continue;
            const int value = qobject_cast<QProgressBar*>(table->cellWidget(0, 0))->value();
            if (value > 0 && value < 100) {
                rows = table->rowCount();
                name = table->item(0, 1)->text();
                percent = value;
            }
        }
    });
    watch.start();
    UpdaterOptions o;
    o.updaterDir = updaterDir;
    // Not silent, so the constructor shows the window before its check.
    MainWindow window(o, &prompter, errOut());
    watch.stop();
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(name, server.address() + "/big.bin");
    EXPECT_GT(percent, 0);
    EXPECT_LT(percent, 100);

    EXPECT_EQ(window.windowTitle(), "Tessaro Update");
    EXPECT_TRUE(window.windowFlags() & Qt::WindowStaysOnTopHint);
    auto* table = window.findChild<QTableWidget*>();
    EXPECT_EQ(table->horizontalHeaderItem(0)->text(), "Progress");
    EXPECT_EQ(table->horizontalHeaderItem(1)->text(), "Name");
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.findChild<QPushButton*>("pushButtonCheckNew")->isVisible());
    EXPECT_FALSE(window.findChild<QPushButton*>("pushButtonStop")->isVisible());
    EXPECT_TRUE(window.findChild<QPushButton*>("pushButtonUpdate")->isEnabled());
    // After the downloads the table empties at the next refresh.
    window.refreshProgress();
    EXPECT_EQ(table->rowCount(), 0);
}

TEST_F(UpdaterWindow, UpdateButtonInstallsAndCloses)
{
    writeServerList({{"/a.txt", "new", "/a.txt"}});
    serveFile("/a.txt", "fresh");
    server.start(serverDir);
    writeSettings("files");

    UpdaterOptions o;
    o.updaterDir = updaterDir;
    o.silent = true;
    MainWindow window(o, &prompter, errOut());
    // A silent window is left hidden by the constructor even when the check finds an update.
    EXPECT_FALSE(window.isVisible());  // silent: shown by the program after the check
    window.show();
    QSignalSpy closed(&window, &MainWindow::closed);
    auto* update = window.findChild<QPushButton*>("pushButtonUpdate");
    ASSERT_TRUE(update->isEnabled());
    // The click runs update() and shows the result box before returning.
    QTest::mouseClick(update, Qt::LeftButton);
    EXPECT_TRUE(prompter.has("Result", "Successfully updated!")) << prompter.all().toStdString();
    EXPECT_EQ(readFile(stationDir + "/a.txt"), "fresh");
    // The close requested after success arrives from the event loop within 3 s.
    EXPECT_TRUE(closed.wait(3000));
    EXPECT_FALSE(window.isVisible());
}

TEST_F(UpdaterWindow, NothingNewAtStartClosesWindow)
{
    // An empty server list makes the start-up check find nothing new.
    writeServerList({});
    server.start(serverDir);
    writeSettings("files");
    UpdaterOptions o;
    o.updaterDir = updaterDir;
    MainWindow window(o, &prompter, errOut());
    EXPECT_TRUE(prompter.has("Update", "Already updated."));
    EXPECT_FALSE(window.findChild<QPushButton*>("pushButtonUpdate")->isEnabled());
    QSignalSpy closed(&window, &MainWindow::closed);
    // Nothing new at start closes the visible window within 3 s.
    EXPECT_TRUE(closed.wait(3000));
}

// ---- the program itself ----------------------------------------------------------------

using UpdaterProgram = UpdaterFixture;

// The shipped program, run from its own directory (its settings are beside
// it) with the station's "hide" argument.
TEST_F(UpdaterProgram, SilentStartEndsByItself)
{
    const QString program = updaterDir + "/Tsr_tool_updater";
    ASSERT_TRUE(QFile::copy(TSR_UPDATER_PROGRAM, program));
    // A link to the platform library is placed beside the copied program.
    ASSERT_TRUE(QFile::link(TSR_PLATFORM_LIBRARY, updaterDir + "/" + QFileInfo(TSR_PLATFORM_LIBRARY).fileName()));
    const QVector<VersionEntry> list{{"/Tsr_Pyreline", "h1", "/Tsr_Pyreline"}};
    writeServerList(list);
    writeLocalList(list);
    server.start(serverDir);

    struct Case {
        const char* what;
        bool reachable;
    };
    // A current station and an unreachable server must both end the silent program by itself.
    for (const Case& c : {Case{"current", true}, Case{"unreachable", false}}) {
        SCOPED_TRACE(c.what);
        const QString address =
            c.reachable ? server.address() : QStringLiteral("http://127.0.0.1:%1").arg(unusedPort());
        writeSettings("files", "NoSuchStation", address);
        QProcess p;
        p.setWorkingDirectory(tmp.path());  // not the program's directory
        p.start(program, {"hide"});
        ASSERT_TRUE(p.waitForStarted(5000));
        // The program has 15 s; on a timeout it is killed so no process is left behind before the
        // assertion fails.
        const bool ended = p.waitForFinished(15000);
        if (!ended) {
            p.kill();
            p.waitForFinished(3000);
        }
        ASSERT_TRUE(ended) << "the updater did not end";
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        // Both cases end normally with exit code 0.
        EXPECT_EQ(p.exitCode(), 0);
        const QString err = QString::fromLocal8Bit(p.readAllStandardError());
        if (c.reachable)
            EXPECT_TRUE(err.contains("/version_info.json succeeded (saved to " + updaterDir +
                                     "/download/version_info.json)"))
                << err.toStdString();
        else
            EXPECT_TRUE(err.contains("Download of " + address + "/version_info.json failed: ")) << err.toStdString();
        // The download directory exists after either run.
        EXPECT_TRUE(QDir(updaterDir + "/download").exists());
    }
}
