/*
 * Pure string helpers for the burn status display: each function builds or parses one text from
 * its arguments alone, with no shared state, so any front end can call them in any order.
 */
#include "stationtext.h"

#include <QDir>
#include <QRegularExpression>

namespace StationText {

QString statusName(int status)
{
    // Indices 0 to 5 pick a name; any other value, e.g. 7 or -1, is returned as its number.
    static const char* const names[] = {"disconnect", "connect", "run", "waitUboot", "success", "failed"};
    return status >= 0 && status <= 5 ? QString::fromLatin1(names[status]) : QString::number(status);
}

QString burnTime(int seconds)
{
    // Zero and negative seconds give an empty cell.
    if (seconds <= 0)
        return QString();
    const int m = seconds / 60;
    // Hours appear only above 60 minutes, so 3600 s still shows as "60:00".
    if (m > 60)
        return QStringLiteral("%1:%2:%3")
            .arg(m / 60)
            .arg(m % 60, 2, 10, QLatin1Char('0'))
            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    // Example: 125 s gives m = 2 and "2:05"; 45 s gives "45".
    if (m > 0)
        return QStringLiteral("%1:%2").arg(m).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QString::number(seconds);
}

int elapsedSeconds(uint32_t startTick, uint32_t nowTick)
{
    // Unsigned 32-bit subtraction gives the right span across one wrap of
    // the tick counter (about 49.7 days).
    const uint32_t ms = nowTick - startTick;
    return static_cast<int>(ms / 1000u);
}

QString withHexErrcode(const QString& msg)
{
    const int p = msg.indexOf(QLatin1String("errcode"));
    if (p < 0)
        return msg;
    // Example: "errcode 42" gives from = 8 and "errcode 0x0000002a"; a negative number wraps, so
    // -1 gives 0xffffffff.
    const int from = p + 8; // "errcode" and one separator
    // The message must reach past "errcode" and one more character; otherwise it is returned
    // unchanged.
    if (from > msg.size())
        return msg;
    bool ok = false;
    const qlonglong n = msg.mid(from).trimmed().toLongLong(&ok);
    // An unparsable number is shown as eight zeros.
    const uint32_t code = ok ? static_cast<uint32_t>(n) : 0u;
    return msg.left(from) + QStringLiteral("0x%1").arg(code, 8, 16, QLatin1Char('0'));
}

QString errorBarText(const QString& oldText, const QString& catalogueText)
{
    QString t = oldText.isEmpty() ? catalogueText : oldText + QLatin1Char(' ') + catalogueText;
    t.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // The bar shows "<message> <n>%": the number before the percent sign is
    // not part of the message.
    int p = t.indexOf(QLatin1String(" %"));
    // Only the first " %" is looked at, or, when there is none, the first '%'.
    if (p >= 1) {
        t.remove(qMax(0, p - 2), p - 2 < 0 ? 4 + (p - 2) : 4);
    } else {
        p = t.indexOf(QLatin1Char('%'));
        if (p > 0)
            t.remove(qMax(0, p - 2), p - 2 < 0 ? 3 + (p - 2) : 3);
    }
    return t;
}

QString errorStatisticLine(const QString& oldText, uint32_t code, const QString& catalogueText)
{
    return QStringLiteral("%1 [0x%2]%3").arg(oldText).arg(code, 8, 16, QLatin1Char('0')).arg(catalogueText);
}

QString nextStatistic(const QString& current, bool failed)
{
    // A text without a slash counts as 0/0; e.g. "2/10" with failed true gives "3/11".
    int fails = 0, burns = 0;
    const int slash = current.indexOf(QLatin1Char('/'));
    if (slash >= 0) {
        fails = current.left(slash).trimmed().toInt();
        burns = current.mid(slash + 1).trimmed().toInt();
    }
    return QStringLiteral("%1/%2").arg(fails + (failed ? 1 : 0)).arg(burns + 1);
}

QString nextTotals(const QString& current, bool failed)
{
    // Reads the number between two labels: an empty or missing end label means up to the end of
    // the text, and a missing start label gives 0.
    auto between = [&](const QString& from, const QString& to) {
        const int a = current.indexOf(from);
        if (a < 0)
            return 0;
        const int start = a + from.size();
        const int b = to.isEmpty() ? current.size() : current.indexOf(to, start);
        return current.mid(start, (b < 0 ? current.size() : b) - start).trimmed().toInt();
    };
    const int total = between(QStringLiteral("Total:"), QStringLiteral("Success:"));
    const int success = between(QStringLiteral("Success:"), QStringLiteral("Failed:"));
    const int fails = between(QStringLiteral("Failed:"), QString());
    // Example: "Total:5  Success:4  Failed:1 " after a success gives "Total:6  Success:5  Failed:1
    // ".
    return QStringLiteral("Total:%1  Success:%2  Failed:%3 ")
        .arg(total + 1)
        .arg(success + (failed ? 0 : 1))
        .arg(fails + (failed ? 1 : 0));
}

QString packageSize(qint64 bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1Bytes ").arg(bytes);
    const qint64 k = bytes / 1024;
    // Kilobytes are truncated and grouped in thousands with commas, e.g. 1536000 bytes gives k =
    // 1500 and "1,500KB ".
    if (k < 1000)
        return QStringLiteral("%1KB ").arg(k);
    if (k < 1000000)
        return QStringLiteral("%1,%2KB ").arg(k / 1000).arg(k % 1000, 3, 10, QLatin1Char('0'));
    return QStringLiteral("%1,%2,%3KB ")
        .arg(k / 1000000)
        .arg((k / 1000) % 1000, 3, 10, QLatin1Char('0'))
        .arg(k % 1000, 3, 10, QLatin1Char('0'));
}

QString deviceLogFile(const QString& appDir, const QDateTime& when)
{
    // A line written at 14:30 goes to Log/<yyyy.MM.dd>/<MM.dd>-14.txt, so each hour gets its own
    // file inside a folder per day.
    return QDir(appDir).filePath(QStringLiteral("Log/%1/%2.txt")
                                     .arg(when.toString(QStringLiteral("yyyy.MM.dd")),
                                          when.toString(QStringLiteral("MM.dd-hh"))));
}

} // namespace StationText
