// Test set-up for the updater: a Qt application, a throw-away update server
// on loopback, a station tree in a temporary directory and recorders for the
// boxes, the error output and the Qt log.
#ifndef TSR_UPDATER_TESTS_UPDATER_FIXTURE_H
#define TSR_UPDATER_TESTS_UPDATER_FIXTURE_H

#include "update_data.h"
#include "update_prompter.h"
#include "updater_core.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

#include <memory>
#include <ostream>

// Readable failure messages for Qt texts.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QStringList& l, std::ostream* os)
{
    *os << '{';
    for (const QString& s : l) {
        PrintTo(s, os);
        *os << ' ';
    }
    *os << '}';
}

// The one QApplication of the test process (offscreen platform from the ENV).
void ensureQtApp();

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int unusedPort();

class TestServer {
public:
    ~TestServer() { stop(); }
    // Starts update_server.py on root; extra: its further options. Waits for
    // its READY line (bounded) and fails the test when it does not come.
    void start(const QString& root, const QStringList& extra = {});
    void stop();
    int port() const { return m_port; }
    QString address() const;
    // Request paths seen so far, in order.
    QStringList requests() const;

private:
    QProcess m_proc;
    QTemporaryDir m_logDir;
    int m_port = 0;
};

class RecordingPrompter : public UpdatePrompter {
public:
    struct Box {
        QString kind, title, text;
    };
    bool askOkCancel(const QString& title, const QString& text) override
    {
        boxes.push_back({QStringLiteral("question"), title, text});
        return answerOk;
    }
    void information(const QString& title, const QString& text) override
    {
        boxes.push_back({QStringLiteral("information"), title, text});
    }
    void warning(const QString& title, const QString& text) override
    {
        boxes.push_back({QStringLiteral("warning"), title, text});
    }
    bool has(const QString& title, const QString& text) const;
    // Text of the first box with this title ("" when none).
    QString textOf(const QString& title) const;
    QString all() const;

    QVector<Box> boxes;
    bool answerOk = true;
};

class UpdaterFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // save.json with tool_path ".." (the station is the updater's parent).
    // extra: further members of "general".
    void writeSettings(const QString& updateType, const QString& exeName = "NoSuchStation",
                       const QString& serverAddress = QString(), const QJsonObject& extra = {});
    // Stores bytes Base64-encoded on the server at serverPath.
    void serveFile(const QString& serverPath, const QByteArray& bytes);
    void writeServerList(const QVector<VersionEntry>& entries);
    void writeLocalList(const QVector<VersionEntry>& entries);
    static void writeList(const QString& path, const QVector<VersionEntry>& entries);
    static void writeFile(const QString& path, const QByteArray& bytes);
    static QByteArray readFile(const QString& path);

    std::unique_ptr<UpdaterCore> makeCore(bool silent = false, int startupWaitMs = 10000);
    ErrorOutput errOut();
    bool errHas(const QString& part) const;
    QString errText() const { return errLines.join(QString()); }
    bool logHas(const QString& part) const;

    QTemporaryDir tmp;
    QTemporaryDir serverTmp;
    QString stationDir;  // the station: parent of the updater directory
    QString updaterDir;
    QString serverDir;
    TestServer server;
    RecordingPrompter prompter;
    QStringList errLines;
};

#endif
