// Texts and small rules of the burn status display that need no widget, so
// that both front ends and the tests share one implementation.
#ifndef STATION_STATIONTEXT_H
#define STATION_STATIONTEXT_H

#include <QDateTime>
#include <QString>

#include <cstdint>

namespace StationText {

// Device status names as they appear in log lines ("disconnect", "connect",
// "run", "waitUboot", "success", "failed").
QString statusName(int status);

// Burn time of a device table row: "" for 0, "%1" below a minute, "m:ss",
// and "h:mm:ss" once the minutes exceed 60 (3605 -> "60:05", 3661 -> "1:01:01").
QString burnTime(int seconds);

// Whole seconds between two 32-bit millisecond ticks, also when the tick
// counter wrapped in between.
int elapsedSeconds(uint32_t startTick, uint32_t nowTick);

// A flow message holding "errcode <decimal>": the number after it is shown as
// "0x" + eight hexadecimal digits. Other messages are returned unchanged.
QString withHexErrcode(const QString& msg);

// The bar text after an error code: old + " " + catalogue text, line feeds
// as blanks, the bar's percentage cut out. old empty: the catalogue text.
QString errorBarText(const QString& oldText, const QString& catalogueText);

// The statistic line of an error code: "%1 [0x%2]%3".
QString errorStatisticLine(const QString& oldText, uint32_t code, const QString& catalogueText);

// Column 3 of the device table, "failures/burns": one more burn, a failure
// or not ("" counts as "0/0"; unparsable parts count as 0).
QString nextStatistic(const QString& current, bool failed);

// The totals label "Total:%1  Success:%2  Failed:%3 " after one more burn.
QString nextTotals(const QString& current, bool failed);

// The package size label of an image: "%1Bytes ", "%1KB ", "%1,%2KB ", ...
QString packageSize(qint64 bytes);

// The per-device log file a line written at `when` goes to:
// <appDir>/Log/yyyy.MM.dd/MM.dd-hh.txt
QString deviceLogFile(const QString& appDir, const QDateTime& when);

} // namespace StationText

#endif
