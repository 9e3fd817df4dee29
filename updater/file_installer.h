// Decodes the downloaded Base64 files into a target directory at the places
// the downloaded version list gives, then installs that list beside them.
#ifndef TSR_UPDATER_FILE_INSTALLER_H
#define TSR_UPDATER_FILE_INSTALLER_H

#include "update_data.h"
#include "update_prompter.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

struct InstallResult {
    bool ok = false;
    QString message;  // the "Can not update:" text, or the version-file text
};

// Strict Base64: line breaks and blanks are allowed between the characters,
// anything else that is not Base64 fails (ok = false).
QByteArray decodeBase64File(const QByteArray& content, bool* ok);

// Writes data to path through a new file beside it that is renamed over the
// old one, so a failure leaves the old file as it was. A replaced file keeps
// its permissions; a new one is made executable when it is a program (ELF or
// "#!"). On failure *why tells the reason.
bool replaceFile(const QString& path, const QByteArray& data, QString* why);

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
