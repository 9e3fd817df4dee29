// Reading burn records back: a summary of a day (or of any set of records
// files) for the line, and a CSV export for a spreadsheet.
#ifndef TSR_REPORT_REPORT_H
#define TSR_REPORT_REPORT_H

#include "burnrecords.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTextStream>

struct RecordsRead {
    QList<BurnRecord> records;
    // Lines that are no record (a torn tail after a crash, a foreign line):
    // "file:line" for each.
    QStringList damaged;
    // Files that could not be read, with the reason.
    QStringList unreadable;
};

// Reads records files; a directory stands for every burns.jsonl under it.
RecordsRead readRecords(const QStringList& paths);

struct StationTotals {
    int burns = 0;
    int success = 0;
    int failed = 0;
    int stopped = 0;
    // Successes among the burns that ended with a result of the device
    // (stops by the operator are not counted); -1 without any.
    double yield() const;
};

struct Summary {
    StationTotals all;
    QMap<QString, StationTotals> byStation; // by host name
    struct Failure {
        int count = 0;
        QString text;
    };
    QMap<quint32, Failure> failuresByCode;
    // Successful devices per hour from the first start to the last end; -1
    // when that span is empty.
    double devicesPerHour = -1;
    QDateTime first, last;
};

Summary summarize(const QList<BurnRecord>& records);
void printSummary(const Summary& s, QTextStream& out);
// One header line, then one line per record.
void writeCsv(const QList<BurnRecord>& records, QTextStream& out);

#endif
