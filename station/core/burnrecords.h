// The burn records: one JSON line for every finished burn (success, failure
// or stop) in <program dir>/Log/yyyy.MM.dd/burns.jsonl, and optionally in a
// second file the front end names (--report). They tie a device to the
// package and the keys it got, for audits long after the log rotated.
//
// The core feeds the writer itself: a device begins a burn at its first run,
// collects the keys its flow shows, counts its runs (a second stage is one
// more run of the same burn) and hands the finished burn over on its own
// thread. Front ends write no records of their own; they only name the
// report file through StationCore::setReportFile and may listen to
// BurnRecorded.
//
// A line is written whole or not at all: one write() on a descriptor opened
// with O_APPEND, then fdatasync(), so a crash never leaves half a line and a
// burn reported finished is on disk.
#ifndef STATION_BURNRECORDS_H
#define STATION_BURNRECORDS_H

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>

// What the package header says, read once per package path.
struct BurnPackageInfo {
    QString path;
    qint64 size = 0;       // image_size of the header
    quint32 version = 0;   // header version
    quint32 checksum = 0;  // header crc
    bool readable = false; // false: the header could not be read
};

struct BurnRecord {
    enum Outcome { Success, Failed, Stopped };

    QDateTime started; // first run of the burn began (UTC)
    QDateTime ended;   // last run returned (UTC)
    QString host;
    QString programVersion;
    QString deviceId;   // "Hub%1-%2"
    QString devicePath;
    BurnPackageInfo package;
    // Empty: the whole package was burned; otherwise the partitions chosen.
    QStringList partitions;
    // Keys shown for the device, in the order shown: name and value. A value
    // longer than 64 bytes is kept as "sha256:<hex>".
    QList<QPair<QString, QString>> keys;
    Outcome outcome = Failed;
    int result = 0;     // the flow's result code of the last run
    QString resultText; // catalogue text of a non-zero result ("" for 0)
    int runs = 0;       // flow runs of this burn (2 with a second stage)

    // "success", "failed", "stopped"
    static QString outcomeName(Outcome outcome);
    // The value as a record keeps it (the SHA-256 rule above).
    static QString keyValue(const QByteArray& value);
    // One line of JSON, ending in "\n".
    QByteArray toJsonLine() const;
    // Parses a line written by toJsonLine; false for anything else.
    static bool fromJsonLine(const QByteArray& line, BurnRecord* out);
};

Q_DECLARE_METATYPE(BurnRecord)

class BurnRecords : public QObject
{
    Q_OBJECT
public:
    // appDir: the program directory the day files go under.
    explicit BurnRecords(const QString& appDir, QObject* parent = nullptr);

    QString appDir() const;
    void setAppDir(const QString& dir);
    // An extra file every record of this run is also appended to ("" none).
    void setReportFile(const QString& path);
    QString reportFile() const;
    // Host and version written into every record (defaults: the machine's
    // host name and the application's version).
    void setStation(const QString& host, const QString& version);
    // The catalogue used for result texts ("" none: texts stay empty).
    void setCatalogue(const QString& path);
    // Asked at the end of every burn for the package path and the partitions
    // chosen (the core answers from the window's mirror).
    void setContext(std::function<void(QString* packagePath, QStringList* partitions)> context);

    // <appDir>/Log/yyyy.MM.dd/burns.jsonl for a record ended at `when`
    // (local time, like the logs).
    static QString dayFile(const QString& appDir, const QDateTime& when);
    // The header facts of a package (readable false when it cannot be read).
    static BurnPackageInfo readPackage(const QString& path);

    // Completes host, version, package, partitions and the result text where
    // the record leaves them empty, then appends it to the day file and the
    // report file. Any thread. False when a file could not be written (the
    // reason is logged and kept in lastError).
    bool append(BurnRecord record);
    QString lastError() const;

    // Appends one whole line to `path` (directories created): one write()
    // with O_APPEND, then fdatasync.
    static bool appendLine(const QString& path, const QByteArray& line, QString* error);

signals:
    // After every record appended (emitted on the thread that appended).
    void BurnRecorded(QString deviceId, int outcome, int result);
    // The same, with the whole record as written.
    void Recorded(BurnRecord record);

private:
    mutable std::mutex m_mutex;
    QString m_appDir;
    QString m_reportFile;
    QString m_host;
    QString m_version;
    QString m_catalogue;
    std::function<void(QString*, QStringList*)> m_context;
    BurnPackageInfo m_package; // cache of the last package read
    QString m_lastError;
};

#endif
