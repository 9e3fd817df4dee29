/*
 * Runs one update cycle for a station. check reloads save.json, fetches the server's version list
 * into a fresh download directory, compares it with the station's list, and then fetches every
 * changed entry. m_expected carries the fetched server paths from check to update. update then
 * dispatches on update_type. "files" installs the downloads over the station once the user agrees
 * and the tool is not running. "install" installs them into an installer directory, sets the
 * install flag, replaces the station's version list and starts the installer detached. Status and
 * button states go out through signals, and every path that finishes sends closeRequested.
 */
#include "updater_core.h"

#include <tsr/platform.h>

#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

// m_downloads gets the same error output, so download errors and core errors reach one sink.
UpdaterCore::UpdaterCore(const UpdaterOptions& options, UpdatePrompter* prompter, ErrorOutput err,
                         QObject* parent)
    : QObject(parent),
      m_options(options),
      m_prompter(prompter),
      m_err(err),
      m_downloads(err)
{
    // The settings are read by every check, so that an edited save.json counts.
    m_checkNewEnabled = true;
}

QString UpdaterCore::downloadDir() const
{
    return m_options.updaterDir + QLatin1String("/download");
}

QString UpdaterCore::stationDir() const
{
    // Cleaned, so that messages name "/opt/station/x" and not "/opt/station/tessaro_tool_update/../x".
    return QDir::cleanPath(m_options.updaterDir + QLatin1Char('/') + m_settings.toolPath);
}

QString UpdaterCore::localVersionList() const
{
    return stationDir() + QLatin1String("/version_info.json");
}

QString UpdaterCore::tempIni() const
{
    return m_options.updaterDir + QLatin1String("/temp.ini");
}

// Emits on every call, even when the text is unchanged.
void UpdaterCore::setStatus(const QString& text)
{
    m_status = text;
    emit statusChanged(text);
}

void UpdaterCore::setCheckNewEnabled(bool on)
{
    m_checkNewEnabled = on;
    emit checkNewEnabledChanged(on);
}

void UpdaterCore::setUpdateEnabled(bool on)
{
    m_updateEnabled = on;
    emit updateEnabledChanged(on);
}

void UpdaterCore::cancel()
{
    m_downloads.abortAll();
}

// A negative limit means no timer, so the loop ends only with allFinished. The result is true when
// everything finished and false when the limit ran out first.
bool UpdaterCore::waitForDownloads(int limitMs)
{
    // Nothing is pending, so no loop is entered.
    if (m_downloads.isFinished())
        return true;
    // A local event loop keeps the window painted and its buttons answering
    // while the downloads run; it ends with the last download or the limit.
    QEventLoop loop;
    connect(&m_downloads, &DownloadManager::allFinished, &loop, &QEventLoop::quit);
    QTimer limit;
    if (limitMs >= 0) {
        limit.setSingleShot(true);
        connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        limit.start(limitMs);
    }
    loop.exec();
    if (m_downloads.isFinished())
        return true;
    // Late answers must not land in the download directory while the
    // comparison (or the next download) works on it.
    m_downloads.abortAll();
    return false;
}

UpdaterCore::CheckResult UpdaterCore::check(bool atStartup)
{
    // The result is ignored: a failed load leaves empty settings, so the fetch below fails and the
    // check ends as nothing new.
    loadSettings(m_options.updaterDir + QLatin1String("/save.json"), &m_settings);
    // After an installer run, the station's list is discarded. An absent local list is empty, so
    // every safe server entry counts as changed.
    if (readInstallFlag(tempIni()) == 1)
        QFile::remove(localVersionList());

    // Both buttons stay off while the check runs. The nothing-new path leaves check-new off as
    // well.
    setCheckNewEnabled(false);
    setUpdateEnabled(false);
    m_expected.clear();

    // Emptied first, so files left by an earlier check are neither compared nor installed.
    QDir(downloadDir()).removeRecursively();
    QDir().mkpath(downloadDir());

    m_downloads.setDownloadDir(downloadDir());
    m_downloads.setServerAddress(m_settings.serverAddress);
    // The list gets the small limit. The file limit from the settings applies only to the second
    // fetch.
    m_downloads.setSizeLimit(kVersionListLimit);
    m_downloads.execute({m_settings.serverAddress + QLatin1String("/version_info.json")});
    // Only the startup check has a time limit, so an unreachable server cannot hold the window
    // open. A manual check waits until the download ends.
    waitForDownloads(atStartup ? m_options.startupWaitMs : -1);

    const Comparison c = compareVersionLists(
        loadVersionList(downloadDir() + QLatin1String("/version_info.json")),
        loadVersionList(localVersionList()), m_settings.serverAddress, m_err);

    // Also reached when the list could not be fetched or parsed, because the server list is then
    // empty. Hence the combined status text.
    if (c.empty()) {
        qDebug() << "nothing new";
        // Only a silent start skips the box. A manual check always shows it.
        if (!(atStartup && m_options.silent))
            m_prompter->information(QStringLiteral("Update"), QStringLiteral("Already updated."));
        setUpdateEnabled(false);
        setStatus(QStringLiteral("Nothing new or no connection."));
        // Only the startup check asks to close, after closeDelayMs.
        if (atStartup)
            emit closeRequested(m_options.closeDelayMs);
        return CheckResult::NothingNew;
    }

    // Refused entries are not fetched; they still make the check report an
    // update, so that the installation names them instead of the updater
    // claiming the station is current.
    m_expected = c.serverPaths;
    // Raised to the file limit, from "max_file_size" or the built-in default, before the changed
    // entries are fetched.
    m_downloads.setSizeLimit(m_settings.maxFileSize);
    m_downloads.execute(c.addresses);
    // Waits without a limit, so the update button turns on only after every download has ended or
    // failed.
    waitForDownloads(-1);
    setUpdateEnabled(true);
    setCheckNewEnabled(true);
    setStatus(QStringLiteral("You need to update!"));
    return CheckResult::NeedUpdate;
}

bool UpdaterCore::stationIsRunning()
{
    // "Station.EXE " becomes "Station": trimmed, then a final ".exe" of any case is cut.
    QString name = m_settings.exeName.trimmed();
    // A settings file written for Windows names the program "X.exe".
    if (name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
        name.chop(4);
    if (name.isEmpty()) {
        m_err(QStringLiteral("No exe_name in save.json: cannot tell whether the tool is running\n"));
        // Unknown counts as running, so updateFiles refuses rather than overwriting a tool that
        // may be open.
        return true;
    }
    const int pid = tsr_process_find(QFile::encodeName(name).constData());
    if (pid < 0) {
        m_err(QStringLiteral("Could not list the running programs: cannot tell whether %1 is running\n")
                  .arg(name));
        return true;
    }
    // A negative pid means the lookup failed, zero means not running, positive means running.
    return pid > 0;
}

UpdaterCore::UpdateResult UpdaterCore::update()
{
    // Exact, case-sensitive match. Any other value, including an empty one, gives NoType.
    if (m_settings.updateType == QLatin1String("files"))
        return updateFiles();
    if (m_settings.updateType == QLatin1String("install"))
        return updateInstall();
    return UpdateResult::NoType;
}

UpdaterCore::UpdateResult UpdaterCore::updateFiles()
{
    // The question comes before the running check, so Cancel returns without looking for the
    // process.
    if (!m_prompter->askOkCancel(
            QStringLiteral("Warning"),
            QStringLiteral("This may replace some config files(ini,txt,config...),you can copy them "
                           "out if necessary,go on?")))
        return UpdateResult::Cancelled;

    if (stationIsRunning()) {
        m_prompter->information(QStringLiteral("Tips"),
                                QStringLiteral("Your tool is running, please close your tool first "
                                               "and try again."));
        return UpdateResult::StationRunning;
    }

    // Only the paths fetched by the last check are expected in the download directory.
    FileInstaller installer(m_prompter, m_err);
    const InstallResult r = installer.install(downloadDir(), stationDir(), m_expected);
    if (r.ok) {
        setStatus(QStringLiteral("Ok,successfully updated,you can start your tool now."));
        m_prompter->information(QStringLiteral("Result"), QStringLiteral("Successfully updated!"));
    } else {
        m_prompter->warning(QStringLiteral("Result"), QStringLiteral("Failed!"));
    }
    // Sent after both success and failure, but not after Cancel or a running tool.
    emit closeRequested(0);
    return r.ok ? UpdateResult::Succeeded : UpdateResult::Failed;
}

// The installer is the entry marked as a program: "setup.exe" in lists made
// for Windows, "setup.run" or "setup.sh" here.
static QString installerName(const QVector<VersionEntry>& list)
{
    for (const VersionEntry& e : list) {
        // ".exe" may appear anywhere in pcPath, while ".run" and ".sh" must end it. The first such
        // entry wins: "/bin/setup.run" gives "setup.run".
        if (e.pcPath.contains(QLatin1String(".exe")) || e.pcPath.endsWith(QLatin1String(".run")) ||
            e.pcPath.endsWith(QLatin1String(".sh")))
            return e.pcPath.section(QLatin1Char('/'), -1).trimmed();
    }
    return QString();
}

UpdaterCore::UpdateResult UpdaterCore::updateInstall()
{
    // Inside the download directory. isReservedDownloadName keeps server entries from using this
    // name.
    const QString installerDir = downloadDir() + QLatin1String("/my_installer");
    QDir().mkpath(installerDir);
    FileInstaller installer(m_prompter, m_err);
    const InstallResult r = installer.install(downloadDir(), installerDir, m_expected);
    if (!r.ok) {
        // An incomplete or undecodable installer is never started.
        m_err(QStringLiteral("The installer was not started: its files could not be installed\n"));
        emit closeRequested(0);
        return UpdateResult::InstallerFailed;
    }

    // Set before the installer starts, so the next check discards the station's list. A failed
    // write is only reported.
    if (!writeInstallFlag(tempIni(), 1))
        m_err(QStringLiteral("Could not write install_flag to %1\n").arg(tempIni()));

    const QString local = localVersionList();
    const QString fresh = installerDir + QLatin1String("/version_info.json");
    // QFile::copy does not overwrite, so the old list is removed first. A failure warns but the
    // installer still starts.
    if ((QFile::exists(local) && !QFile::remove(local)) || !QFile::copy(fresh, local))
        m_prompter->warning(QStringLiteral("Error"), QStringLiteral("Can not copy version file!"));

    // The name comes from the server list just downloaded, not from the station's list.
    const QString name = installerName(loadVersionList(downloadDir() + QLatin1String("/version_info.json")));
    const QString program = installerDir + QLatin1Char('/') + name;
    // The installer runs detached with its own directory as the working directory, so it can
    // outlive the updater.
    if (name.isEmpty() || !QProcess::startDetached(program, {}, installerDir)) {
        m_err(QStringLiteral("Could not start the installer %1\n").arg(program));
        m_prompter->warning(QStringLiteral("Error"), QStringLiteral("Can not start the installer!"));
        emit closeRequested(0);
        return UpdateResult::InstallerFailed;
    }
    emit closeRequested(0);
    return UpdateResult::InstallerStarted;
}
