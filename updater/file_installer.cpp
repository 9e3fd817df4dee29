#include "file_installer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSet>
#include <QTemporaryFile>

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <unistd.h>

QByteArray decodeBase64File(const QByteArray& content, bool* ok)
{
    // Files made with a line-wrapping encoder carry line breaks; those are
    // layout, not content. Everything else must be Base64.
    QByteArray compact;
    compact.reserve(content.size());
    for (char c : content) {
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t')
            compact.append(c);
    }
    // A lone character after the last full group encodes no byte: a cut file.
    int unpadded = compact.size();
    while (unpadded > 0 && compact.at(unpadded - 1) == '=')
        --unpadded;
    if (unpadded % 4 == 1) {
        *ok = false;
        return QByteArray();
    }
    const QByteArray::FromBase64Result r = QByteArray::fromBase64Encoding(
        compact, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    *ok = r.decodingStatus == QByteArray::Base64DecodingStatus::Ok;
    return *ok ? r.decoded : QByteArray();
}

static bool looksLikeProgram(const QByteArray& data)
{
    return data.startsWith("\x7f" "ELF") || data.startsWith("#!");
}

bool replaceFile(const QString& path, const QByteArray& data, QString* why)
{
    const QFileInfo target(path);
    QTemporaryFile tmp(target.absolutePath() + QLatin1String("/.") + target.fileName() +
                       QLatin1String(".XXXXXX"));
    if (!tmp.open()) {
        *why = tmp.errorString();
        return false;
    }
    if (tmp.write(data) != data.size() || !tmp.flush()) {
        *why = tmp.errorString();
        return false;
    }
    // The new content must be on disk before it replaces the old file.
    if (::fsync(tmp.handle()) != 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    QFile::Permissions perms;
    if (target.exists() && target.isFile() && !target.isSymLink()) {
        perms = QFile::permissions(path);
    } else {
        perms = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser |
                QFile::ReadGroup | QFile::ReadOther;
        if (looksLikeProgram(data))
            perms |= QFile::ExeOwner | QFile::ExeUser | QFile::ExeGroup | QFile::ExeOther;
    }
    if (!tmp.setPermissions(perms)) {
        *why = tmp.errorString();
        return false;
    }
    tmp.close();
    if (std::rename(QFile::encodeName(tmp.fileName()).constData(),
                    QFile::encodeName(path).constData()) != 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    tmp.setAutoRemove(false);
    return true;
}

static bool isBelow(const QString& canonicalPath, const QString& canonicalRoot)
{
    return canonicalPath == canonicalRoot ||
           canonicalPath.startsWith(canonicalRoot + QLatin1Char('/'));
}

InstallResult FileInstaller::install(const QString& sourceDir, const QString& targetDir,
                                     const QStringList& expected)
{
    InstallResult result;
    bool failed = false;
    QString message = QStringLiteral("Can not update:\n");
    auto fail = [&](const QString& what, const QString& why) {
        m_err(QStringLiteral("Can not update %1: %2\n").arg(what, why));
        failed = true;
        message += what + QLatin1Char('\n');
    };

    QMap<QString, QString> pcPathOf;
    for (const VersionEntry& e : loadVersionList(sourceDir + QLatin1String("/version_info.json"))) {
        QString offending;
        if (!isSafeEntry(e, &offending)) {
            fail(offending, QStringLiteral("the path leaves its directory"));
            continue;
        }
        pcPathOf.insert(e.serverPath, e.pcPath);
    }

    // The list is taken first: with an installer, the target lies below the
    // source and must not be walked while it is written.
    QStringList keys;
    const QDir source(sourceDir);
    QDirIterator it(sourceDir, QDir::Files | QDir::NoSymLinks | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        keys << QLatin1Char('/') + source.relativeFilePath(it.next()).trimmed();

    const QString targetRoot = QFileInfo(targetDir).canonicalFilePath();
    QSet<QString> installed;
    for (const QString& key : keys) {
        const auto found = pcPathOf.constFind(key);
        if (found == pcPathOf.constEnd())
            continue;
        installed.insert(key);
        const QString target = targetDir + found.value();
        const QString parent = QFileInfo(target).absolutePath();
        if (!QDir(parent).exists() && !QDir().mkdir(parent)) {
            fail(target, QStringLiteral("cannot create its directory"));
            continue;
        }
        // A symbolic link in the station directory must not carry a file
        // out of it either.
        if (targetRoot.isEmpty() || !isBelow(QFileInfo(parent).canonicalFilePath(), targetRoot)) {
            fail(target, QStringLiteral("the path leaves its directory"));
            continue;
        }
        QFile in(sourceDir + key);
        if (!in.open(QIODevice::ReadOnly)) {
            fail(target, in.errorString());
            continue;
        }
        bool decoded = false;
        const QByteArray data = decodeBase64File(in.readAll(), &decoded);
        if (!decoded) {
            fail(target, QStringLiteral("the downloaded file is not Base64"));
            continue;
        }
        QString why;
        if (!replaceFile(target, data, &why))
            fail(target, why);
    }
    for (const QString& serverPath : expected) {
        const auto found = pcPathOf.constFind(serverPath);
        if (found != pcPathOf.constEnd() && !installed.contains(serverPath))
            fail(targetDir + found.value(), QStringLiteral("its download is missing"));
    }

    if (failed) {
        m_prompter->warning(QStringLiteral("Error"), message);
        result.message = message;
        return result;
    }

    QFile list(sourceDir + QLatin1String("/version_info.json"));
    QString why;
    if (!list.open(QIODevice::ReadOnly) ||
        !replaceFile(targetDir + QLatin1String("/version_info.json"), list.readAll(), &why)) {
        m_err(QStringLiteral("Can not copy version file to %1: %2\n")
                  .arg(targetDir, why.isEmpty() ? list.errorString() : why));
        result.message = QStringLiteral("Can not copy version file!");
        m_prompter->warning(QStringLiteral("Error"), result.message);
        return result;
    }
    result.ok = true;
    return result;
}
