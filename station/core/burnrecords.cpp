/*
 * Builds burn records, turns them into JSON lines and back, and appends them to disk. BurnRecord
 * converts itself to and from one compact JSON line. BurnRecords::append first fills the fields a
 * record leaves empty, using settings copied under m_mutex, the context callback, a cached package
 * header and the error catalogue. It then hands the line to appendLine, once for the day file and
 * once for the optional report file. All settings, the package cache and the last error sit behind
 * m_mutex. The signals fire after the writes are attempted, whether or not they succeeded.
 */
#include "burnrecords.h"

#include "error_catalogue.h"
#include "station_seam.h"

#include "tsr/image_format.h"
#include "tsr/log.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Values up to 64 bytes stay as text; a longer one is replaced by its hash, so a 65-byte value
// yields "sha256:" followed by 64 hex digits.
const int kKeyValuePlainMax = 64;

QString isoTime(const QDateTime& t)
{
    // An invalid time gives an empty string, which fromJsonLine reads back as an invalid
    // QDateTime.
    return t.isValid() ? t.toUTC().toString(Qt::ISODateWithMs) : QString();
}

// Always eight hex digits: 255 gives "0x000000ff", and a result of -1 cast to quint32 gives
// "0xffffffff".
QString hex32(quint32 v) { return QStringLiteral("0x%1").arg(v, 8, 16, QLatin1Char('0')); }

bool parseHex32(const QString& text, quint32* out)
{
    bool ok = false;
    // Only text with a "0x" prefix is parsed; without it, or with bad digits, false comes back and
    // *out keeps its value, so fromJsonLine leaves the checksum at 0.
    const uint v = text.startsWith(QLatin1String("0x")) ? text.mid(2).toUInt(&ok, 16) : 0;
    if (ok)
        *out = v;
    return ok;
}

} // namespace

// ---- BurnRecord ----------------------------------------------------------------

QString BurnRecord::outcomeName(Outcome outcome)
{
    // Any value that is neither Success nor Stopped, even one outside the enum, falls through to
    // "failed".
    switch (outcome) {
    case Success:
        return QStringLiteral("success");
    case Stopped:
        return QStringLiteral("stopped");
    case Failed:
        break;
    }
    return QStringLiteral("failed");
}

QString BurnRecord::keyValue(const QByteArray& value)
{
    // The hash covers the whole value, NULs included; only shorter values are cut at their first
    // NUL, so the 4 bytes "abc\0" give "abc".
    if (value.size() > kKeyValuePlainMax)
        return QStringLiteral("sha256:")
            + QString::fromLatin1(QCryptographicHash::hash(value, QCryptographicHash::Sha256).toHex());
    // Flows often pass the terminator in the length of a text key.
    const int nul = value.indexOf('\0');
    return QString::fromLatin1(nul >= 0 ? value.left(nul) : value);
}

QByteArray BurnRecord::toJsonLine() const
{
    // The result goes out twice, as a JSON number and as its hex code. Size and version are stored
    // as JSON doubles and cast back by fromJsonLine. Compact output holds no newline of its own,
    // so the added '\n' makes exactly one line.
    QJsonObject o;
    o.insert(QStringLiteral("started"), isoTime(started));
    o.insert(QStringLiteral("ended"), isoTime(ended));
    o.insert(QStringLiteral("host"), host);
    o.insert(QStringLiteral("version"), programVersion);
    o.insert(QStringLiteral("device"), deviceId);
    o.insert(QStringLiteral("path"), devicePath);
    QJsonObject pkg;
    pkg.insert(QStringLiteral("path"), package.path);
    pkg.insert(QStringLiteral("size"), static_cast<double>(package.size));
    pkg.insert(QStringLiteral("version"), static_cast<double>(package.version));
    pkg.insert(QStringLiteral("checksum"), hex32(package.checksum));
    pkg.insert(QStringLiteral("readable"), package.readable);
    o.insert(QStringLiteral("package"), pkg);
    o.insert(QStringLiteral("partitions"), QJsonArray::fromStringList(partitions));
    QJsonArray ks;
    for (const auto& k : keys) {
        QJsonObject e;
        e.insert(QStringLiteral("name"), k.first);
        e.insert(QStringLiteral("value"), k.second);
        ks.append(e);
    }
    o.insert(QStringLiteral("keys"), ks);
    o.insert(QStringLiteral("outcome"), outcomeName(outcome));
    o.insert(QStringLiteral("result"), result);
    o.insert(QStringLiteral("code"), hex32(static_cast<quint32>(result)));
    o.insert(QStringLiteral("text"), resultText);
    o.insert(QStringLiteral("runs"), runs);
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

bool BurnRecord::fromJsonLine(const QByteArray& line, BurnRecord* out)
{
    QJsonParseError err;
    // Trimming drops the line's own '\n'. A torn fragment left by a killed writer fails to parse
    // here and is rejected.
    const QJsonDocument doc = QJsonDocument::fromJson(line.trimmed(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    const QJsonObject o = doc.object();
    const QString outcome = o.value(QStringLiteral("outcome")).toString();
    // A line must carry a device, a numeric result and one of the three outcome names; every other
    // field takes its default when missing.
    if (!o.contains(QStringLiteral("device")) || !o.value(QStringLiteral("result")).isDouble()
        || (outcome != QLatin1String("success") && outcome != QLatin1String("failed")
            && outcome != QLatin1String("stopped")))
        return false;
    // The record is built in a local and copied to *out only after the checks pass, so a rejected
    // line leaves *out untouched.
    BurnRecord r;
    r.started = QDateTime::fromString(o.value(QStringLiteral("started")).toString(), Qt::ISODateWithMs);
    r.ended = QDateTime::fromString(o.value(QStringLiteral("ended")).toString(), Qt::ISODateWithMs);
    r.host = o.value(QStringLiteral("host")).toString();
    r.programVersion = o.value(QStringLiteral("version")).toString();
    r.deviceId = o.value(QStringLiteral("device")).toString();
    r.devicePath = o.value(QStringLiteral("path")).toString();
    const QJsonObject pkg = o.value(QStringLiteral("package")).toObject();
    r.package.path = pkg.value(QStringLiteral("path")).toString();
    r.package.size = static_cast<qint64>(pkg.value(QStringLiteral("size")).toDouble());
    r.package.version = static_cast<quint32>(pkg.value(QStringLiteral("version")).toDouble());
    parseHex32(pkg.value(QStringLiteral("checksum")).toString(), &r.package.checksum);
    r.package.readable = pkg.value(QStringLiteral("readable")).toBool();
    for (const QJsonValue& v : o.value(QStringLiteral("partitions")).toArray())
        r.partitions.append(v.toString());
    for (const QJsonValue& v : o.value(QStringLiteral("keys")).toArray()) {
        const QJsonObject e = v.toObject();
        r.keys.append(qMakePair(e.value(QStringLiteral("name")).toString(), e.value(QStringLiteral("value")).toString()));
    }
    r.outcome = outcome == QLatin1String("success") ? Success : outcome == QLatin1String("stopped") ? Stopped : Failed;
    r.result = o.value(QStringLiteral("result")).toInt();
    r.resultText = o.value(QStringLiteral("text")).toString();
    r.runs = o.value(QStringLiteral("runs")).toInt();
    *out = r;
    return true;
}

// ---- BurnRecords ---------------------------------------------------------------

BurnRecords::BurnRecords(const QString& appDir, QObject* parent)
    : QObject(parent), m_appDir(appDir), m_host(QSysInfo::machineHostName()),
      m_version(QCoreApplication::applicationVersion())
{
    // Registering the type lets Recorded carry a BurnRecord through queued connections to other
    // threads.
    qRegisterMetaType<BurnRecord>();
}

QString BurnRecords::appDir() const
{
    // Every setting is read and written under m_mutex, because append may run on any device thread
    // while the settings change.
    std::unique_lock<std::mutex> lk(m_mutex);
    return m_appDir;
}

void BurnRecords::setAppDir(const QString& dir)
{
    std::unique_lock<std::mutex> lk(m_mutex);
    m_appDir = dir;
}

void BurnRecords::setReportFile(const QString& path)
{
    std::unique_lock<std::mutex> lk(m_mutex);
    m_reportFile = path;
}

QString BurnRecords::reportFile() const
{
    std::unique_lock<std::mutex> lk(m_mutex);
    return m_reportFile;
}

void BurnRecords::setStation(const QString& host, const QString& version)
{
    std::unique_lock<std::mutex> lk(m_mutex);
    m_host = host;
    m_version = version;
}

void BurnRecords::setCatalogue(const QString& path)
{
    std::unique_lock<std::mutex> lk(m_mutex);
    m_catalogue = path;
}

void BurnRecords::setContext(std::function<void(QString*, QStringList*)> context)
{
    std::unique_lock<std::mutex> lk(m_mutex);
    m_context = std::move(context);
}

QString BurnRecords::dayFile(const QString& appDir, const QDateTime& when)
{
    // The day comes from local time, so a record is filed under the local date of `when` even
    // though the times inside it are UTC.
    return QDir(appDir).filePath(
        QStringLiteral("Log/%1/burns.jsonl").arg(when.toLocalTime().toString(QStringLiteral("yyyy.MM.dd"))));
}

BurnPackageInfo BurnRecords::readPackage(const QString& path)
{
    // The header is read as the raw bytes of IMG_HEAD from the start of the file. If the open
    // fails, the read is short or the magic differs, only path is set and readable stays false.
    BurnPackageInfo info;
    info.path = path;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return info;
    IMG_HEAD head;
    if (f.read(reinterpret_cast<char*>(&head), sizeof head) != static_cast<qint64>(sizeof head)
        || head.magic != TSR_IMG_MAGIC)
        return info;
    info.size = static_cast<qint64>(head.image_size);
    info.version = head.version;
    info.checksum = head.crc;
    info.readable = true;
    return info;
}

bool BurnRecords::appendLine(const QString& path, const QByteArray& line, QString* error)
{
    const QString dir = QFileInfo(path).absolutePath();
    // mkpath also succeeds when the directory already exists.
    if (!QDir().mkpath(dir)) {
        if (error)
            *error = QStringLiteral("cannot create %1").arg(dir);
        return false;
    }
    const QByteArray name = QFile::encodeName(path);
    // O_APPEND places every write at the current end of the file. A new file gets mode 0644, less
    // the umask. O_CLOEXEC keeps the descriptor out of processes started later.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    // A writer killed inside its write() can leave a torn tail (the kernel
    // may stop a write between pages). Our line then starts on a line of its
    // own, so the fragment never swallows a whole record; readers skip it.
    QByteArray out = line;
    struct stat st;
    char last = '\n';
    // Example: if the file ends in a torn '{"started', its last byte is not '\n', so out becomes
    // '\n' followed by the line and the fragment stays a line of its own. An empty file, or a
    // failing fstat or pread, leaves last at '\n' and prepends nothing.
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
        out.prepend('\n');
    // One write: with O_APPEND the line lands whole after every other line,
    // also with several processes appending. A short write is not resumed,
    // since a second write could interleave with another writer's line.
    ssize_t n;
    do {
        n = ::write(fd, out.constData(), static_cast<size_t>(out.size()));
    } while (n < 0 && errno == EINTR);
    // errno is saved before fdatasync or close can change it; it is used only when the write
    // itself returned -1.
    const int writeErrno = errno;
    bool ok = n == out.size();
    // The line must reach the disk before success is reported; a failed sync counts as a failure
    // even though the bytes were written.
    if (ok && ::fdatasync(fd) != 0) {
        ok = false;
        if (error)
            *error = QStringLiteral("cannot sync %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
    } else if (!ok && error) {
        *error = n < 0 ? QStringLiteral("cannot write %1: %2").arg(path, QString::fromLocal8Bit(strerror(writeErrno)))
                       : QStringLiteral("short write to %1 (%2 of %3 bytes)").arg(path).arg(n).arg(out.size());
    }
    ::close(fd);
    return ok;
}

bool BurnRecords::append(BurnRecord record)
{
    // Settings are copied under the lock and the lock is released again, so neither the context
    // callback nor the file appends run under it.
    QString appDir, report, catalogue;
    std::function<void(QString*, QStringList*)> context;
    {
        std::unique_lock<std::mutex> lk(m_mutex);
        appDir = m_appDir;
        report = m_reportFile;
        catalogue = m_catalogue;
        context = m_context;
        // Host and version the caller already set take precedence over the station's defaults.
        if (record.host.isEmpty())
            record.host = m_host;
        if (record.programVersion.isEmpty())
            record.programVersion = m_version;
    }
    // The context is asked only when the record names no package, and its partitions are used only
    // when the record has none.
    if (record.package.path.isEmpty() && context) {
        QString pkg;
        QStringList parts;
        context(&pkg, &parts);
        record.package.path = pkg;
        if (record.partitions.isEmpty())
            record.partitions = parts;
    }
    // A record that already holds readable package facts keeps them. Otherwise the cache, keyed by
    // path, is read again only when the path changes or the last read failed. That read runs under
    // the lock, so concurrent appends share one header read.
    if (!record.package.path.isEmpty() && !record.package.readable) {
        std::unique_lock<std::mutex> lk(m_mutex);
        // A package stays the same across a day's burns: read its header once.
        if (m_package.path != record.package.path || !m_package.readable)
            m_package = readPackage(record.package.path);
        record.package = m_package;
    }
    // A result of 0 never gets a text. A lookup that does not return Ok leaves the text empty.
    if (record.result != 0 && record.resultText.isEmpty() && !catalogue.isEmpty()) {
        QString text;
        // The operator saw any catalogue problem on the device table already.
        if (ErrorCatalogue::errorCodeText(catalogue, static_cast<uint32_t>(record.result), text,
                                          defaultStationSeam())
            == ErrorCatalogue::Ok)
            record.resultText = text;
    }
    // The end time defaults to now in UTC, and it also picks which day file the record goes to.
    if (!record.ended.isValid())
        record.ended = QDateTime::currentDateTimeUtc();

    const QByteArray line = record.toJsonLine();
    QString error;
    // The report file is written even when the day file cannot be: it may be
    // the one the line's automation reads.
    bool ok = appendLine(dayFile(appDir, record.ended), line, &error);
    if (!report.isEmpty()) {
        QString reportError;
        if (!appendLine(report, line, &reportError)) {
            // When both files fail, both reasons are kept, joined by "; ".
            error = error.isEmpty() ? reportError : error + QStringLiteral("; ") + reportError;
            ok = false;
        }
    }
    if (!ok) {
        TsrOutputLog(2, "burn record of %s not written: %s", record.deviceId.toLatin1().constData(),
                     error.toLocal8Bit().constData());
        // lastError holds only the latest failure, and a later success does not clear it.
        std::unique_lock<std::mutex> lk(m_mutex);
        m_lastError = error;
    }
    // Both signals fire even when writing failed, on the thread that appended; the outcome goes
    // out as the enum's int value.
    emit BurnRecorded(record.deviceId, record.outcome, record.result);
    emit Recorded(record);
    return ok;
}

QString BurnRecords::lastError() const
{
    std::unique_lock<std::mutex> lk(m_mutex);
    return m_lastError;
}
