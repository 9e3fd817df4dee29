/*
 * Starts companion programs and opens documents, passing every process start, message box and URL
 * open through StationSeam. Paths are built from the application directory, which the constructor
 * makes absolute once. The second-generation tool's path comes from system settings, with a
 * fallback beside the station. The conflict check finds a process by name, asks the operator, then
 * terminates it. Every document open goes through openLocal, which shows a warning instead of
 * opening when the file is absent.
 */
#include "companion.h"

#include <language_texts.h>
#include <station_seam.h>
#include <tsr/platform.h>

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QUrl>

namespace {

const char* const kTitleError = "error";

// The comparison ignores case, so "chinese" and "CHINESE" both match. Any other value, including
// an empty one, selects the English documents.
bool isChinese(const QString& language)
{
    return language.compare(QLatin1String("Chinese"), Qt::CaseInsensitive) == 0;
}

}  // namespace

// Only a trailing ".exe" is removed, in any letter case. "Tool.EXE" becomes "Tool", while
// "Tool.exe.bak" stays as it is.
QString programNameHere(const QString& windowsName)
{
    QString name = windowsName;
    if (name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
        name.chop(4);
    return name;
}

// absolutePath resolves a relative appDir against the current directory at construction, so a
// later change of directory does not move the companions.
CompanionPrograms::CompanionPrograms(StationSeam* seam, const QString& appDir)
    : m_seam(seam), m_appDir(QDir(appDir).absolutePath())
{
}

// ---- second-generation tool ----------------------------------------------------------

QString CompanionPrograms::secondGenerationPath() const
{
    // The machine-wide key the tool's installer writes, at the same key path
    // on every system (on Linux a file under the system's configuration
    // directory, e.g. /etc/xdg/Microsoft/Windows.conf).
    QSettings s(QSettings::NativeFormat, QSettings::SystemScope, QStringLiteral("Microsoft"),
                QStringLiteral("Windows"));
    // An empty or missing value falls back to the path beside the station. cleanPath collapses the
    // "..", so appDir "/opt/tsr/bin" gives "/opt/tsr/V2/Pyreline".
    const QString installed =
        s.value(QStringLiteral("CurrentVersion/Tessaro/V2_Pyreline/InstallPath")).toString();
    if (!installed.isEmpty())
        return installed;
    return QDir::cleanPath(m_appDir + QStringLiteral("/../V2/Pyreline"));
}

// Without an image there are no arguments at all, not even "-nocrc".
QStringList CompanionPrograms::secondGenerationArgs(const QString& imagePath)
{
    if (imagePath.isEmpty())
        return {};
    return {QStringLiteral("-nocrc"), imagePath};
}

bool CompanionPrograms::startSecondGeneration(const QString& imagePath)
{
    const QString program = secondGenerationPath();
    const QStringList args = secondGenerationArgs(imagePath);
    qDebug() << "Execute: " << program;
    for (int i = 0; i < args.size(); ++i)
        qDebug() << "argument " << i << args[i];
    // An empty working directory is passed. Each argument is logged before the start is attempted.
    if (m_seam->startDetached(program, args, QString())) {
        qDebug() << "startDetached V2 Tool, close";
        return true;
    }
    // After a failed start, this tells an existing file apart from a missing one so the box
    // explains which. An existing file that is not executable is reported as "Permission denied".
    if (QFileInfo::exists(program)) {
        const QString why = QFileInfo(program).isExecutable()
                                ? QStringLiteral("Process failed to start")
                                : QStringLiteral("Permission denied");
        qDebug() << "Error: " << why;
        m_seam->critical(QString::fromLatin1(kTitleError),
                         QStringLiteral("startDetached V2 Pyreline failed! %1").arg(why));
    } else {
        qDebug() << "Error: " + program + "is not exist";
        m_seam->critical(QString::fromLatin1(kTitleError),
                         QStringLiteral("startDetached V2 Pyreline failed! %1 is not exist").arg(program));
    }
    return false;
}

// Declined means the operator said No and nothing was started. On Failed, startSecondGeneration
// has already shown its error box, so the caller need not show another.
CompanionPrograms::SwitchAnswer CompanionPrograms::askAndStartSecondGeneration(
    const LanguageTexts& texts, const QString& imagePath)
{
    const QString text = texts.text(QStringLiteral("hint_Find_V2Device"),
                                    QStringLiteral("Find v2 Device, is need switch to V2 Pyreline?"));
    const QString title = texts.text(QStringLiteral("hint_Title"), QStringLiteral("Hint"));
    if (!m_seam->question(title, text))
        return SwitchAnswer::Declined;
    return startSecondGeneration(imagePath) ? SwitchAnswer::Started : SwitchAnswer::Failed;
}

// ---- conflicting program -------------------------------------------------------------

int CompanionPrograms::checkConflictingProgram(const LanguageTexts& texts)
{
    // The search and the question both use the name with ".exe" stripped, for example
    // "Tsr_Developer_Tool".
    const QString name = programNameHere(QString::fromLatin1(kConflictingProgram));
    const int pid = tsr_process_find(name.toLocal8Bit().constData());
    // A process id of zero or less counts as not running, and no question is asked.
    if (pid <= 0)
        return 0;
    const QString text = texts.text(QStringLiteral("hint_ToolConflict"),
                                    QStringLiteral("Find %1 is running, quit it or not?"))
                             .arg(name);
    const QString title = texts.text(QStringLiteral("hint_MessageBox_title"), QStringLiteral("Hint"));
    if (!m_seam->question(title, text))
        return 0;
    qDebug() << "Close process" << name;
    // A nonzero result means termination failed. It returns 0, the same as when the operator says
    // No.
    if (tsr_process_terminate(pid) != 0) {
        // Not ours to end (another user's process): the operator must close it.
        qDebug() << "could not end" << name << pid;
        return 0;
    }
    return pid;
}

// ---- updater ---------------------------------------------------------------------

QString CompanionPrograms::updaterPath() const
{
    return m_appDir + QStringLiteral("/tessaro_tool_update/Tsr_tool_updater");
}

bool CompanionPrograms::startUpdater(bool hidden)
{
    // When hidden, "hide" is the only argument; otherwise the updater gets no arguments.
    const QStringList args = hidden ? QStringList{QStringLiteral("hide")} : QStringList{};
    const bool ok = m_seam->startDetached(updaterPath(), args, QString());
    if (!ok)
        qDebug() << "updater not started:" << updaterPath();
    return ok;
}

// ---- documents ------------------------------------------------------------------

QString CompanionPrograms::keyHelpFile(const QString& language)
{
    // The result is relative to appDir; openKeyHelp prepends the directory.
    return isChinese(language) ? QStringLiteral("help/Key_Instructions_Chinese.html")
                               : QStringLiteral("help/Key_Instructions_English.html");
}

QString CompanionPrograms::guideTitle(const QString& language)
{
    return isChinese(language) ? QString::fromUtf8("操作指南") : QStringLiteral("Operator_Guide");
}

QString CompanionPrograms::guideFile(const QString& language) const
{
    const QDir help(m_appDir + QStringLiteral("/help"));
    const QString title = guideTitle(language);
    // Entries are sorted by name, so the alphabetically first match wins. With
    // "a_Operator_Guide.pdf" and "b_Operator_Guide.pdf", the first is opened. A missing help
    // directory yields no entries and so an empty result.
    for (const QString& name : help.entryList(QDir::Files, QDir::Name))
        if (name.contains(title))
            return help.filePath(name);
    return QString();
}

bool CompanionPrograms::openLocal(const QString& path)
{
    // A directory fails isFile and is treated as missing. An empty path, meaning no guide was
    // found, is reported as the help directory rather than as an empty name.
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        qDebug() << "document missing:" << path;
        m_seam->warning(QString::fromLatin1(kTitleError),
                        QStringLiteral("%1 is not exist").arg(path.isEmpty() ? m_appDir + QStringLiteral("/help") : path));
        return false;
    }
    // Returns whatever the seam's openUrl reports; no box is shown here if that fails.
    return m_seam->openUrl(QUrl::fromLocalFile(path));
}

bool CompanionPrograms::openKeyHelp(const QString& language)
{
    return openLocal(m_appDir + QLatin1Char('/') + keyHelpFile(language));
}

bool CompanionPrograms::openGuide(const QString& language)
{
    return openLocal(guideFile(language));
}

bool CompanionPrograms::openReleaseNote()
{
    return openLocal(m_appDir + QStringLiteral("/V3_release_note.txt"));
}
