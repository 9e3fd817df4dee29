/*
 * Reads and checks the updater's data files. loadSettings and loadVersionList both parse through
 * readJsonObject, which turns an unreadable or non-object file into a Qt warning and a false
 * result. compareVersionLists first filters each server entry through isSafeEntry, built on
 * isContainedPath and isReservedDownloadName. It then matches the safe entries against the local
 * list and turns each changed one into a download address through downloadAddress. The install
 * flag is one INI key read and written through QSettings.
 */
#include "update_data.h"

#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QUrl>

#include <cstdio>

ErrorOutput stderrOutput()
{
    // Converts to the local 8-bit encoding and flushes after every line, so messages appear at
    // once even when stderr is buffered.
    return [](const QString& line) {
        const QByteArray bytes = line.toLocal8Bit();
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
        std::fflush(stderr);
    };
}

// An unreadable file and a file that is not a JSON object both count as empty.
static bool readJsonObject(const QString& path, QJsonObject* out)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        qWarning("Couldn't open json file.");
        return false;
    }
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &perr);
    // A parse error and valid JSON whose top level is an array both end here.
    if (perr.error != QJsonParseError::NoError || !doc.isObject()) {
        qWarning().noquote() << "Couldn't parse json file" << path << ":" << perr.errorString();
        return false;
    }
    *out = doc.object();
    return true;
}

bool loadSettings(const QString& path, UpdateSettings* out)
{
    *out = UpdateSettings();
    QJsonObject root;
    if (!readJsonObject(path, &root))
        return false;
    const QJsonValue general = root.value(QStringLiteral("general"));
    if (!general.isObject()) {
        qWarning().noquote() << "No \"general\" object in" << path;
        return false;
    }
    const QJsonObject g = general.toObject();
    out->serverAddress = g.value(QStringLiteral("server_address")).toString();
    out->exeName = g.value(QStringLiteral("exe_name")).toString();
    out->toolPath = g.value(QStringLiteral("tool_path")).toString();
    out->updateType = g.value(QStringLiteral("update_type")).toString();
    // A positive byte count, as a number or as text; anything else keeps the
    // built-in limit.
    const QJsonValue limit = g.value(QStringLiteral("max_file_size"));
    if (!limit.isUndefined()) {
        bool ok = false;
        qint64 bytes = 0;
        // The upper bound stays below the largest qint64, so the cast is defined. Fractions are
        // truncated: 1.5 gives 1 byte.
        if (limit.isDouble() && limit.toDouble() >= 1 && limit.toDouble() < 9.0e18) {
            bytes = static_cast<qint64>(limit.toDouble());
            ok = true;
        } else if (limit.isString()) {
            // Text such as " 2048 " gives 2048. "0" parses but fails the positive check below.
            bytes = limit.toString().trimmed().toLongLong(&ok);
        }
        if (ok && bytes > 0)
            out->maxFileSize = bytes;
        else
            qWarning().noquote() << "Ignored \"max_file_size\" in" << path << ": not a positive byte count";
    }
    return true;
}

QVector<VersionEntry> loadVersionList(const QString& path)
{
    QVector<VersionEntry> list;
    QJsonObject root;
    if (!readJsonObject(path, &root))
        return list;
    const QJsonValue info = root.value(QStringLiteral("info"));
    if (!info.isArray()) {
        qWarning().noquote() << "No \"info\" array in" << path;
        return list;
    }
    for (const QJsonValue& v : info.toArray()) {
        if (!v.isObject())
            continue;
        const QJsonObject o = v.toObject();
        // Fields that are missing or not text read as empty strings.
        VersionEntry e{o.value(QStringLiteral("pcPath")).toString(),
                       o.value(QStringLiteral("hash")).toString(),
                       o.value(QStringLiteral("serverPath")).toString()};
        // A non-text hash in both lists would read as the same empty text, so this flag keeps them
        // from matching.
        if (!o.value(QStringLiteral("hash")).isString()) {
            e.hashIsText = false;
            qWarning().noquote() << "Malformed entry in" << path << ":" << e.pcPath
                                 << "has no text \"hash\"; it counts as changed";
        }
        list.push_back(e);
    }
    return list;
}

bool isContainedPath(const QString& rel)
{
    // "/" alone and relative paths such as "a/b" fail here.
    if (rel.size() < 2 || rel.at(0) != QLatin1Char('/'))
        return false;
    if (rel.contains(QLatin1Char('\\')) || rel.contains(QChar(0)))
        return false;
    // Splitting "/a//b" or "/a/" yields an empty part, so doubled and trailing slashes are
    // refused.
    const QStringList parts = rel.mid(1).split(QLatin1Char('/'));
    for (const QString& p : parts) {
        if (p.isEmpty() || p == QLatin1String(".") || p == QLatin1String(".."))
            return false;
    }
    return true;
}

bool isReservedDownloadName(const QString& serverPath)
{
    // Only the first part counts: "/my_installer/x" and "/version_info.json" are reserved,
    // "/data/version_info.json" is not.
    const QString first = serverPath.mid(1).section(QLatin1Char('/'), 0, 0);
    return first == QLatin1String("version_info.json") || first == QLatin1String("my_installer");
}

bool isSafeEntry(const VersionEntry& e, QString* offending)
{
    // The server path is checked first, so when both paths are bad, offending names the server
    // path.
    if (!isContainedPath(e.serverPath) || isReservedDownloadName(e.serverPath)) {
        if (offending)
            *offending = e.serverPath;
        return false;
    }
    if (!isContainedPath(e.pcPath)) {
        if (offending)
            *offending = e.pcPath;
        return false;
    }
    return true;
}

QString downloadAddress(const QString& serverAddress, const QString& serverPath)
{
    return serverAddress + QString::fromLatin1(QUrl::toPercentEncoding(serverPath, "/"));
}

Comparison compareVersionLists(const QVector<VersionEntry>& server,
                               const QVector<VersionEntry>& local,
                               const QString& serverAddress, const ErrorOutput& err)
{
    Comparison c;
    for (const VersionEntry& s : server) {
        QString offending;
        if (!isSafeEntry(s, &offending)) {
            err(QStringLiteral("Refused version list entry with an unsafe path: %1\n").arg(offending));
            c.refused << offending;
            continue;
        }
        bool current = false;
        for (const VersionEntry& l : local) {
            // Both sides need a text hash. Otherwise the entry is treated as changed.
            if (l.pcPath == s.pcPath && l.hash == s.hash && l.hashIsText && s.hashIsText) {
                current = true;
                break;
            }
        }
        if (!current) {
            // addresses and serverPaths are appended together, so index i names the same entry in
            // both.
            c.addresses << downloadAddress(serverAddress, s.serverPath);
            c.serverPaths << s.serverPath;
        }
    }
    return c;
}

int readInstallFlag(const QString& iniPath)
{
    QSettings ini(iniPath, QSettings::IniFormat);
    // Missing file or key gives 0. Non-numeric text also converts to 0.
    return ini.value(QStringLiteral("install_flag"), 0).toInt();
}

bool writeInstallFlag(const QString& iniPath, int value)
{
    QSettings ini(iniPath, QSettings::IniFormat);
    ini.setValue(QStringLiteral("install_flag"), value);
    // sync writes at once, so status reflects the write rather than a later automatic flush.
    ini.sync();
    return ini.status() == QSettings::NoError;
}
