/*
 * Reads burn records stored one JSON object per line, from files or from directory trees searched
 * for burns.jsonl, and reports them as a readable summary or as CSV. readRecords returns the
 * parsed records together with the unreadable paths and the file:line of each damaged line.
 * summarize folds those records into overall and per-host totals, failure counts by result code,
 * and the span from earliest start to latest end. printSummary and writeCsv then format a Summary
 * or the raw records onto a text stream. Yield counts only burns that ended in success or failure,
 * so stopped burns do not lower it.
 */
#include "report.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

RecordsRead readRecords(const QStringList& paths)
{
    RecordsRead read;
    QStringList files;
    for (const QString& p : paths) {
        // Directories are searched recursively, and the found files are sorted so records come in
        // path order. A directory with no burns.jsonl is listed as unreadable so the exit code
        // shows it.
        if (QFileInfo(p).isDir()) {
            QStringList found;
            QDirIterator it(p, {QStringLiteral("burns.jsonl")}, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext())
                found << it.next();
            std::sort(found.begin(), found.end());
            if (found.isEmpty())
                read.unreadable << QStringLiteral("%1: no burns.jsonl under it").arg(p);
            files << found;
        } else {
            // Plain paths are added unchecked; a missing one is reported when opening fails below.
            files << p;
        }
    }
    for (const QString& f : files) {
        QFile file(f);
        if (!file.open(QIODevice::ReadOnly)) {
            read.unreadable << QStringLiteral("%1: %2").arg(f, file.errorString());
            continue;
        }
        // n counts every line, blank ones included, so damaged entries name the real 1-based line,
        // for example "burns.jsonl:3".
        int n = 0;
        while (!file.atEnd()) {
            const QByteArray line = file.readLine();
            ++n;
            // Blank lines are skipped and never counted as damaged.
            if (line.trimmed().isEmpty())
                continue;
            BurnRecord r;
            if (BurnRecord::fromJsonLine(line, &r))
                read.records << r;
            else
                read.damaged << QStringLiteral("%1:%2").arg(f).arg(n);
        }
    }
    return read;
}

double StationTotals::yield() const
{
    // Example: 3 successes, 1 failure and 2 stopped give 3 / 4 = 0.75. With nothing decided it
    // returns -1, which percent shows as "-".
    const int decided = success + failed;
    return decided > 0 ? static_cast<double>(success) / decided : -1;
}

namespace {

void count(StationTotals& t, const BurnRecord& r)
{
    ++t.burns;
    switch (r.outcome) {
    case BurnRecord::Success:
        ++t.success;
        break;
    case BurnRecord::Failed:
        ++t.failed;
        break;
    case BurnRecord::Stopped:
        ++t.stopped;
        break;
    }
}

// Example: 0.756 becomes "75.6%".
QString percent(double y) { return y < 0 ? QStringLiteral("-") : QString::number(100.0 * y, 'f', 1) + QLatin1Char('%'); }

// Quotes a field only when it holds a comma, quote, CR or LF, and doubles inner quotes: a"b,c
// becomes "a""b,c".
QString csvField(const QString& s)
{
    if (!s.contains(QLatin1Char(',')) && !s.contains(QLatin1Char('"')) && !s.contains(QLatin1Char('\n'))
        && !s.contains(QLatin1Char('\r')))
        return s;
    QString q = s;
    q.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

} // namespace

Summary summarize(const QList<BurnRecord>& records)
{
    Summary s;
    for (const BurnRecord& r : records) {
        count(s.all, r);
        // Records are keyed by host; an empty host gets its own bucket, printed as "(no host)".
        count(s.byStation[r.host], r);
        if (r.outcome == BurnRecord::Failed) {
            Summary::Failure& f = s.failuresByCode[static_cast<quint32>(r.result)];
            ++f.count;
            // The text comes from the first failed record with a non-empty text for that code.
            if (f.text.isEmpty())
                f.text = r.resultText;
        }
        // Invalid times are ignored; first is the earliest start and last the latest end over all
        // records.
        if (r.started.isValid() && (!s.first.isValid() || r.started < s.first))
            s.first = r.started;
        if (r.ended.isValid() && (!s.last.isValid() || r.ended > s.last))
            s.last = r.ended;
    }
    if (s.first.isValid() && s.last.isValid()) {
        const qint64 ms = s.first.msecsTo(s.last);
        // Successes per hour over the span. Example: 30 successes over 1,800,000 ms give 60.0. A
        // span of zero or less leaves the initial value.
        if (ms > 0)
            s.devicesPerHour = s.all.success * 3600000.0 / ms;
    }
    return s;
}

void printSummary(const Summary& s, QTextStream& out)
{
    out << "burns: " << s.all.burns << "  success: " << s.all.success << "  failed: " << s.all.failed
        << "  stopped: " << s.all.stopped << "\n";
    out << "yield: " << percent(s.all.yield()) << " (successes of the burns that ended with a result)\n";
    if (s.first.isValid())
        out << "from " << s.first.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) << " to "
            << s.last.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) << "\n";
    out << "devices per hour: " << (s.devicesPerHour < 0 ? QStringLiteral("-") : QString::number(s.devicesPerHour, 'f', 1))
        << "\n";
    if (!s.failuresByCode.isEmpty()) {
        out << "failures by code:\n";
        // Most frequent first.
        QList<quint32> codes = s.failuresByCode.keys();
        // A stable sort keeps the container's key order among codes with equal counts.
        std::stable_sort(codes.begin(), codes.end(), [&](quint32 a, quint32 b) {
            return s.failuresByCode.value(a).count > s.failuresByCode.value(b).count;
        });
        for (quint32 c : codes) {
            const Summary::Failure& f = s.failuresByCode.value(c);
            // The code is printed as 8 zero-padded hex digits, with the count right-aligned in 5
            // columns.
            out << QStringLiteral("  0x%1 %2  %3\n")
                       .arg(c, 8, 16, QLatin1Char('0'))
                       .arg(f.count, 5)
                       .arg(f.text.isEmpty() ? QStringLiteral("(no catalogue text)") : f.text);
        }
    }
    out << "by station:\n";
    for (auto it = s.byStation.constBegin(); it != s.byStation.constEnd(); ++it)
        out << QStringLiteral("  %1  burns: %2  success: %3  failed: %4  stopped: %5  yield: %6\n")
                   .arg(it.key().isEmpty() ? QStringLiteral("(no host)") : it.key())
                   .arg(it->burns)
                   .arg(it->success)
                   .arg(it->failed)
                   .arg(it->stopped)
                   .arg(percent(it->yield()));
}

void writeCsv(const QList<BurnRecord>& records, QTextStream& out)
{
    // The 16 header columns match the order of the fields list below.
    out << "started,ended,host,version,device,path,package,package_size,package_version,package_checksum,"
           "partitions,keys,outcome,code,text,runs\n";
    for (const BurnRecord& r : records) {
        QStringList keys;
        // Keys are written as name=value joined by ';', like partitions. A field holding a comma
        // is quoted as a whole by csvField.
        for (const auto& k : r.keys)
            keys << k.first + QLatin1Char('=') + k.second;
        const QStringList fields = {
            r.started.toUTC().toString(Qt::ISODateWithMs),
            r.ended.toUTC().toString(Qt::ISODateWithMs),
            r.host,
            r.programVersion,
            r.deviceId,
            r.devicePath,
            r.package.path,
            QString::number(r.package.size),
            QString::number(r.package.version),
            QStringLiteral("0x%1").arg(r.package.checksum, 8, 16, QLatin1Char('0')),
            r.partitions.join(QLatin1Char(';')),
            keys.join(QLatin1Char(';')),
            BurnRecord::outcomeName(r.outcome),
            QStringLiteral("0x%1").arg(static_cast<quint32>(r.result), 8, 16, QLatin1Char('0')),
            r.resultText,
            QString::number(r.runs),
        };
        QStringList quoted;
        for (const QString& f : fields)
            quoted << csvField(f);
        out << quoted.join(QLatin1Char(',')) << "\n";
    }
}
