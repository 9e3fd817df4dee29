// The updater's files: settings, version lists, the install flag, and the
// rule that keeps a server-supplied path inside its directory.
#ifndef TSR_UPDATER_UPDATE_DATA_H
#define TSR_UPDATER_UPDATE_DATA_H

#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

// Receives the lines that go to the error output (each ends with "\n").
using ErrorOutput = std::function<void(const QString&)>;
// Writes to standard error; the default for the program.
ErrorOutput stderrOutput();

// Size limits of the downloaded (Base64) bodies. The version list is small
// by nature; a file's limit can be raised with "max_file_size" in save.json.
constexpr qint64 kVersionListLimit = 4 * 1024 * 1024;
constexpr qint64 kDefaultFileLimit = qint64(1) << 30;

struct UpdateSettings {
    QString serverAddress;
    QString exeName;
    QString toolPath;
    QString updateType;
    qint64 maxFileSize = kDefaultFileLimit;
};

// Reads "general" of the settings file. An unreadable file logs
// "Couldn't open json file." and leaves every setting empty (false returned).
bool loadSettings(const QString& path, UpdateSettings* out);

struct VersionEntry {
    QString pcPath;
    QString hash;
    QString serverPath;
    // False when the list gave no text as "hash" (a number, null, nothing):
    // such an entry is never current, so it is fetched rather than skipped.
    bool hashIsText = true;
};

// Reads "info" of a version list; an unreadable or malformed file is empty.
QVector<VersionEntry> loadVersionList(const QString& path);

// True when rel names a file strictly below the directory it is appended to:
// it begins with "/", every part between the slashes is non-empty and neither
// "." nor "..", and it holds no backslash or NUL (a list written on Windows
// would mean a separator there).
bool isContainedPath(const QString& rel);

// serverPath values that would collide with the updater's own files in the
// download directory (the fetched version list, the installer directory).
bool isReservedDownloadName(const QString& serverPath);

// Both paths of the entry are acceptable. When not, *offending (optional)
// receives the first path that is not.
bool isSafeEntry(const VersionEntry& e, QString* offending = nullptr);

// The download address of a server path: the server address followed by the
// path, percent-encoded except for its slashes.
QString downloadAddress(const QString& serverAddress, const QString& serverPath);

struct Comparison {
    QStringList addresses;    // to download
    QStringList serverPaths;  // the same entries, by server path
    QStringList refused;      // unsafe entries (their offending path)
    bool empty() const { return addresses.isEmpty() && refused.isEmpty(); }
};

// A server entry is current when the local list has an entry with the same
// pcPath and hash; every other safe entry is to be downloaded. Unsafe
// entries are logged and never downloaded.
Comparison compareVersionLists(const QVector<VersionEntry>& server,
                               const QVector<VersionEntry>& local,
                               const QString& serverAddress, const ErrorOutput& err);

// "install_flag" of the INI file (0 when missing).
int readInstallFlag(const QString& iniPath);
// Sets it and writes the file at once; false when the file could not be written.
bool writeInstallFlag(const QString& iniPath, int value);

#endif
