/*
 * Installs an update from a download directory: reads the downloaded version list, decodes each
 * downloaded file it names from Base64 to that file's local path under the target directory, and,
 * only when every file succeeded, copies the list itself there. Every file goes through
 * replaceFileWith: a temporary file beside the target is filled, flushed, synced, given
 * permissions and renamed over the target, so a failure leaves the old file. Base64Decoder keeps
 * its group between feed() calls, so a file is decoded in 256 KiB pieces, and finish() must follow
 * the last feed. Failures are gathered into one message shown through the prompter.
 */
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

// Values 0 to 63 of the standard alphabet; -1 for anything else, "=" and layout included, which
// feed() handles before.
static int base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Packs four 6-bit values into 24 bits, first character highest: "TWE" gives 19, 22, 4, so bytes
// 77, 97 and a zero low byte.
bool Base64Decoder::flushGroup(QByteArray* out)
{
    // m_have characters (2 to 4) give m_have - 1 bytes.
    const unsigned bits = (unsigned(m_group[0]) << 18) | (unsigned(m_group[1]) << 12) |
                          (unsigned(m_group[2]) << 6) | unsigned(m_group[3]);
    const char bytes[3] = {char(bits >> 16), char(bits >> 8), char(bits)};
    // Missing characters count as zero, so a group of 2 needs its low 16 bits zero; other bits
    // there mean a changed character.
    if (m_have == 2 && (bits & 0xFFFF) != 0)
        return false;
    if (m_have == 3 && (bits & 0xFF) != 0)
        return false;
    out->append(bytes, m_have - 1);
    m_have = 0;
    // Cleared so the next group starts from zero, which the checks above rely on.
    m_group[0] = m_group[1] = m_group[2] = m_group[3] = 0;
    return true;
}

bool Base64Decoder::feed(const char* data, qint64 size, QByteArray* out)
{
    // m_bad is sticky: once set, every later feed() returns false at once.
    for (qint64 i = 0; i < size && !m_bad; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t')
            continue;
        if (c == '=') {
            // Pads a group of 2 (with "==") or 3 characters, and nothing else.
            if (m_have < 2 || m_have + m_padding >= 4) {
                m_bad = true;
                break;
            }
            ++m_padding;
            continue;
        }
        const int v = base64Value(c);
        // A data character after "=" fails, so padding can only end the whole input.
        if (v < 0 || m_padding > 0) {
            m_bad = true;
            break;
        }
        m_group[m_have++] = static_cast<unsigned char>(v);
        // A full group is written at once, so out grows as input arrives.
        if (m_have == 4 && !flushGroup(out))
            m_bad = true;
    }
    return !m_bad;
}

bool Base64Decoder::finish(QByteArray* out)
{
    if (m_bad)
        return false;
    // "QQ=" leaves 2 + 1, not 4, and fails; "QQ" with no padding is accepted.
    if (m_padding > 0 && m_have + m_padding != 4)
        m_bad = true;  // "=" where a full group needs "=="
    else if (m_have == 1)
        m_bad = true;  // a lone character encodes no byte: a cut file
    else if (m_have > 0 && !flushGroup(out))
        m_bad = true;
    return !m_bad;
}

QByteArray decodeBase64File(const QByteArray& content, bool* ok)
{
    Base64Decoder d;
    QByteArray out;
    *ok = d.feed(content.constData(), content.size(), &out) && d.finish(&out);
    // A failure returns an empty array, never a partial decode.
    return *ok ? out : QByteArray();
}

static bool looksLikeProgram(const QByteArray& data)
{
    // Only the first bytes matter; callers pass up to four.
    return data.startsWith("\x7f" "ELF") || data.startsWith("#!");
}

// Writes through a new file beside path, filled by fill(), that is renamed
// over the old one. fill() writes the content and tells its first bytes.
static bool replaceFileWith(const QString& path,
                            const std::function<bool(QFile&, QByteArray*, QString*)>& fill,
                            QString* why)
{
    const QFileInfo target(path);
    QTemporaryFile tmp(target.absolutePath() + QLatin1String("/.") + target.fileName() +
                       QLatin1String(".XXXXXX"));
    if (!tmp.open()) {
        *why = tmp.errorString();
        return false;
    }
    QByteArray head;
    // On any failed step the temporary file removes itself on return, leaving the target
    // untouched.
    if (!fill(tmp, &head, why))
        return false;
    if (!tmp.flush()) {
        *why = tmp.errorString();
        return false;
    }
    // The new content must be on disk before it replaces the old file.
    if (::fsync(tmp.handle()) != 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    QFile::Permissions perms;
    // An existing regular file keeps its permissions; a missing file or a symbolic link gets
    // rw-r--r--, plus execute for programs, and rename replaces the link itself.
    if (target.exists() && target.isFile() && !target.isSymLink()) {
        perms = QFile::permissions(path);
    } else {
        perms = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser |
                QFile::ReadGroup | QFile::ReadOther;
        if (looksLikeProgram(head))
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
    // The temporary name no longer exists after the rename, so nothing is left to remove.
    tmp.setAutoRemove(false);
    return true;
}

bool replaceFile(const QString& path, const QByteArray& data, QString* why)
{
    return replaceFileWith(
        path,
        [&data](QFile& out, QByteArray* head, QString* err) {
            *head = data.left(4);
            if (out.write(data) != data.size()) {
                *err = out.errorString();
                return false;
            }
            return true;
        },
        why);
}

bool replaceFileFromBase64(const QString& path, const QString& base64Source, QString* why)
{
    return replaceFileWith(
        path,
        [&base64Source](QFile& out, QByteArray* head, QString* err) {
            QFile in(base64Source);
            if (!in.open(QIODevice::ReadOnly)) {
                *err = in.errorString();
                return false;
            }
            Base64Decoder decoder;
            QByteArray decoded;
            QByteArray piece(256 * 1024, Qt::Uninitialized);
            bool more = true;
            // The round whose read returns 0 calls finish(), so the last short group is written in
            // this loop too.
            while (more) {
                const qint64 n = in.read(piece.data(), piece.size());
                if (n < 0) {
                    *err = in.errorString();
                    return false;
                }
                // Cleared each round, so only this round's bytes are written.
                decoded.clear();
                more = n > 0;
                const bool good = more ? decoder.feed(piece.constData(), n, &decoded)
                                       : decoder.finish(&decoded);
                if (!good) {
                    *err = QStringLiteral("the downloaded file is not Base64");
                    return false;
                }
                // Gathered across rounds, since one piece may decode to fewer than four bytes.
                if (head->size() < 4)
                    head->append(decoded.left(4 - head->size()));
                if (out.write(decoded) != decoded.size()) {
                    *err = out.errorString();
                    return false;
                }
            }
            return true;
        },
        why);
}

static bool isBelow(const QString& canonicalPath, const QString& canonicalRoot)
{
    // The appended "/" keeps "/a/bc" from counting as below "/a/b".
    return canonicalPath == canonicalRoot ||
           canonicalPath.startsWith(canonicalRoot + QLatin1Char('/'));
}

InstallResult FileInstaller::install(const QString& sourceDir, const QString& targetDir,
                                     const QStringList& expected)
{
    InstallResult result;
    bool failed = false;
    QString message = QStringLiteral("Can not update:\n");
    // Logs, marks the installation failed and adds the name to the message; the caller goes on, so
    // every problem is reported.
    auto fail = [&](const QString& what, const QString& why) {
        m_err(QStringLiteral("Can not update %1: %2\n").arg(what, why));
        failed = true;
        message += what + QLatin1Char('\n');
    };

    QMap<QString, QString> pcPathOf;
    // An unsafe entry fails the installation; a later entry with the same server path replaces an
    // earlier one in the map.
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
    // Regular files only, hidden ones included; "sourceDir/bin/tool" gives the key "/bin/tool",
    // compared with the list's server paths.
    QDirIterator it(sourceDir, QDir::Files | QDir::NoSymLinks | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        keys << QLatin1Char('/') + source.relativeFilePath(it.next()).trimmed();

    const QString targetRoot = QFileInfo(targetDir).canonicalFilePath();
    QSet<QString> installed;
    for (const QString& key : keys) {
        const auto found = pcPathOf.constFind(key);
        // A file the list does not name is not installed.
        if (found == pcPathOf.constEnd())
            continue;
        installed.insert(key);
        const QString target = targetDir + found.value();
        const QString parent = QFileInfo(target).absolutePath();
        // A symbolic link in the station directory must not carry a file out
        // of it, nor let a missing directory be created outside it: the
        // directory that would hold the new one is checked before mkdir.
        const bool missing = !QDir(parent).exists();
        // A missing parent is created with one mkdir, so its own parent is the one checked; two
        // missing levels give an empty canonical path and fail.
        const QString existing = missing ? QFileInfo(parent).absolutePath() : parent;
        const QString canonical = QFileInfo(existing).canonicalFilePath();
        // A target directory that does not exist gives an empty root, so every file fails.
        if (targetRoot.isEmpty() || canonical.isEmpty() || !isBelow(canonical, targetRoot)) {
            fail(target, QStringLiteral("the path leaves its directory"));
            continue;
        }
        if (missing && !QDir().mkdir(parent)) {
            fail(target, QStringLiteral("cannot create its directory"));
            continue;
        }
        QString why;
        if (!replaceFileFromBase64(target, sourceDir + key, &why))
            fail(target, why);
    }
    // Expected paths without a list entry are not checked.
    for (const QString& serverPath : expected) {
        const auto found = pcPathOf.constFind(serverPath);
        if (found != pcPathOf.constEnd() && !installed.contains(serverPath))
            fail(targetDir + found.value(), QStringLiteral("its download is missing"));
    }

    // No version list is written after any failure, so the target keeps its old one.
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
    // The only place the result becomes ok.
    result.ok = true;
    return result;
}
