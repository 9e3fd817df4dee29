// tsr-report: a summary of burn records (burns, yield, failures by code,
// devices per hour, by station) and a CSV export.
#include "report.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <cstdio>

namespace {

// Printed to standard output for --help and to standard error for command-line errors.
const char kUsage[] =
    "Usage: tsr-report [--csv FILE] RECORDS...\n"
    "Reads burn records (the station's Log/<yyyy.MM.dd>/burns.jsonl, a --report\n"
    "file, or a directory holding such files) and prints a summary: burns, yield,\n"
    "failures by code with their catalogue texts, devices per hour, by station.\n"
    "  --csv FILE   also write every record as a CSV line to FILE (\"-\": standard\n"
    "               output, instead of the summary)\n"
    "Exit codes: 0 done, 1 a file could not be read or holds damaged lines (said on\n"
    "standard error; the rest is still counted), 2 a wrong command line.\n";

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QStringList inputs;
    QString csv;
    // mid(1) drops the program name.
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            fputs(kUsage, stdout);
            return 0;
        } else if (a == QLatin1String("--csv") && i + 1 < args.size()) {
            csv = args.at(++i);
        } else if (a.startsWith(QLatin1String("--csv="))) {
            csv = a.mid(6);
        } else if (a.startsWith(QLatin1String("-")) && a != QLatin1String("-")) {
            fprintf(stderr, "tsr-report: unknown option %s\n%s", a.toLocal8Bit().constData(), kUsage);
            return 2;
        } else {
            inputs << a;
        }
    }
    if (inputs.isEmpty()) {
        fputs(kUsage, stderr);
        return 2;
    }

    // Unreadable files and damaged lines are reported, but everything that was read is still
    // summarized.
    const RecordsRead read = readRecords(inputs);
    for (const QString& u : read.unreadable)
        fprintf(stderr, "tsr-report: cannot read %s\n", u.toLocal8Bit().constData());
    if (!read.damaged.isEmpty())
        fprintf(stderr, "tsr-report: %d damaged line(s) skipped, first at %s\n", static_cast<int>(read.damaged.size()),
                read.damaged.first().toLocal8Bit().constData());

    QTextStream out(stdout);
    // "-" sends CSV to standard output in place of the summary, so that output holds only CSV.
    if (csv == QLatin1String("-")) {
        writeCsv(read.records, out);
    } else {
        printSummary(summarize(read.records), out);
        if (!csv.isEmpty()) {
            QFile f(csv);
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
                fprintf(stderr, "tsr-report: cannot write %s: %s\n", csv.toLocal8Bit().constData(),
                        f.errorString().toLocal8Bit().constData());
                return 1;
            }
            QTextStream cs(&f);
            writeCsv(read.records, cs);
            out << "csv: " << csv << " (" << read.records.size() << " records)\n";
        }
    }
    out.flush();
    // Exit 1 whenever anything was unreadable or damaged, even though output was written.
    return read.unreadable.isEmpty() && read.damaged.isEmpty() ? 0 : 1;
}
