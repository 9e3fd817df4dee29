// Decodes the downloaded Base64 files into a target directory at the places
// the downloaded version list gives, then installs that list beside them.
#ifndef TSR_UPDATER_FILE_INSTALLER_H
#define TSR_UPDATER_FILE_INSTALLER_H

#include "update_data.h"
#include "update_prompter.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <functional>

struct InstallResult {
    bool ok = false;
    QString message;  // the "Can not update:" text, or the version-file text
};

// Strict Base64 fed in pieces of any size. Line breaks and blanks between
// the characters are layout; "=" may only pad the last group, and may be
// left out; the unused bits of a padded group must be zero (another value
// means a damaged file, as no encoder writes one). Anything else fails.
class Base64Decoder {
public:
    // Appends the bytes decoded so far to *out; false once the input is bad.
    bool feed(const char* data, qint64 size, QByteArray* out);
    // Decodes the last, short group; false when the input is bad or cut.
    bool finish(QByteArray* out);

private:
    bool flushGroup(QByteArray* out);
    unsigned char m_group[4] = {0, 0, 0, 0};
    int m_have = 0;     // characters of the current group
    int m_padding = 0;  // "=" seen; nothing but layout may follow
    bool m_bad = false;
};

QByteArray decodeBase64File(const QByteArray& content, bool* ok);

// Writes data to path through a new file beside it that is renamed over the
// old one, so a failure leaves the old file as it was. A replaced file keeps
// its permissions; a new one is made executable when it is a program (ELF or
// "#!"). On failure *why tells the reason.
bool replaceFile(const QString& path, const QByteArray& data, QString* why);
// The same with the content decoded from a Base64 file as it is read, so
// that a large file is never held in memory.
bool replaceFileFromBase64(const QString& path, const QString& base64Source, QString* why);

class FileInstaller {
public:
    FileInstaller(UpdatePrompter* prompter, ErrorOutput err)
        : m_prompter(prompter), m_err(std::move(err)) {}

    // expected: the server paths that the check found new; a file among them
    // that is missing from the source (its download failed) fails the
    // installation instead of leaving an old file behind a new version list.
    InstallResult install(const QString& sourceDir, const QString& targetDir,
                          const QStringList& expected = QStringList());

private:
    UpdatePrompter* m_prompter;
    ErrorOutput m_err;
};

#endif
