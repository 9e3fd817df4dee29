/*
 * Builds the updater's test fixture. SetUp makes sure one QApplication exists, clears the captured
 * Qt log and installs its handler, and lays out a station directory with the updater directory
 * inside it in one temporary tree; a second temporary tree is the server root. Tests write
 * save.json and version lists into these trees, may start TestServer on the server root, and run
 * an UpdaterCore built by makeCore. Afterwards they inspect the recorded boxes, error lines, Qt
 * log and request log. TearDown removes the handler and stops the server.
 */
#include "updater_fixture.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QTcpServer>

namespace {
// Guards g_log, because the handler below appends while tests read through logHas.
QMutex g_logLock;
QStringList g_log;

// Installed by SetUp. Every Qt message text, of any type, is kept for logHas. Type and context are
// dropped.
void captureQtLog(QtMsgType, const QMessageLogContext&, const QString& msg)
{
    QMutexLocker lock(&g_logLock);
    g_log << msg;
}
}  // namespace

void ensureQtApp()
{
    // Static, because QApplication keeps referring to argc and argv for its whole life.
    static int argc = 1;
    static char name[] = "test_updater";
    static char* argv[] = {name, nullptr};
    // Created only once and never deleted, so later fixtures reuse the same application.
    if (!QCoreApplication::instance())
        new QApplication(argc, argv);
}

int unusedPort()
{
    QTcpServer s;
    // Port 0 lets the system pick a free port. Zero is returned when listening fails.
    if (!s.listen(QHostAddress::LocalHost, 0))
        return 0;
    const int port = s.serverPort();
    s.close();
    return port;
}

void TestServer::start(const QString& root, const QStringList& extra)
{
    // The request log lies in this server's own temporary directory, which requests() reads back.
    QStringList args{QStringLiteral(TSR_UPDATE_SERVER_PY), QStringLiteral("--root"), root,
                     QStringLiteral("--log"), m_logDir.path() + QLatin1String("/requests.log"),
                     QStringLiteral("--lifetime"), QStringLiteral("50")};
    args << extra;
    // The script's standard error goes straight to the test output, and only standard output is
    // read here.
    m_proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_proc.start(QStringLiteral(TSR_PYTHON3), args);
    // ASSERT_* in a void helper returns only from start, not from the test, so callers check
    // HasFatalFailure or port().
    ASSERT_TRUE(m_proc.waitForStarted(5000)) << "python3 did not start";
    QDeadlineTimer deadline(10000);
    QByteArray out;
    // Polls in 200 ms steps until a whole first line has arrived or 10 s have passed.
    while (!out.contains('\n') && !deadline.hasExpired()) {
        m_proc.waitForReadyRead(200);
        out += m_proc.readAllStandardOutput();
    }
    const QByteArray line = out.left(out.indexOf('\n')).trimmed();
    ASSERT_TRUE(line.startsWith("READY ")) << "server did not start: " << out.constData();
    // For the line "READY 41234", mid(6) gives "41234". A non-numeric rest gives 0 and fails the
    // next check.
    m_port = line.mid(6).toInt();
    ASSERT_GT(m_port, 0);
}

void TestServer::stop()
{
    // Safe to call again or before start. The destructor calls it too.
    if (m_proc.state() != QProcess::NotRunning) {
        m_proc.kill();
        m_proc.waitForFinished(3000);
    }
}

QString TestServer::address() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

QStringList TestServer::requests() const
{
    QFile f(m_logDir.path() + QLatin1String("/requests.log"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // SkipEmptyParts drops the empty piece after the final newline. A log not yet written gives an
    // empty list.
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool RecordingPrompter::has(const QString& title, const QString& text) const
{
    for (const Box& b : boxes) {
        // Both title and text must match exactly. A substring is not enough.
        if (b.title == title && b.text == text)
            return true;
    }
    return false;
}

QString RecordingPrompter::textOf(const QString& title) const
{
    for (const Box& b : boxes) {
        if (b.title == title)
            return b.text;
    }
    return QString();
}

// Lists every recorded box, one "kind [title] text" line each, for failure messages.
QString RecordingPrompter::all() const
{
    QString s;
    for (const Box& b : boxes)
        s += b.kind + QLatin1String(" [") + b.title + QLatin1String("] ") + b.text + QLatin1Char('\n');
    return s;
}

void UpdaterFixture::SetUp()
{
    ensureQtApp();
    {
        QMutexLocker lock(&g_logLock);
        // Cleared before the handler is installed, so each test sees only its own messages.
        g_log.clear();
    }
    qInstallMessageHandler(captureQtLog);
    ASSERT_TRUE(tmp.isValid());
    ASSERT_TRUE(serverTmp.isValid());
    stationDir = tmp.path() + QLatin1String("/station");
    updaterDir = stationDir + QLatin1String("/tessaro_tool_update");
    serverDir = serverTmp.path();
    ASSERT_TRUE(QDir().mkpath(updaterDir));
}

void UpdaterFixture::TearDown()
{
    qInstallMessageHandler(nullptr);
    server.stop();
}

void UpdaterFixture::writeSettings(const QString& updateType, const QString& exeName,
                                   const QString& serverAddress, const QJsonObject& extra)
{
    // A null serverAddress (the default) means the test server's address, while an explicit empty
    // string is written as given. The test server's port is 0 until start, so start the server
    // first when relying on the default.
    QJsonObject general{{"server_address", serverAddress.isNull() ? server.address() : serverAddress},
                        {"exe_name", exeName},
                        {"tool_path", ".."},
                        {"update_type", updateType}};
    // insert replaces existing keys, so extra can also override the four defaults.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        general.insert(it.key(), it.value());
    writeFile(updaterDir + "/save.json", QJsonDocument(QJsonObject{{"general", general}}).toJson());
}

void UpdaterFixture::serveFile(const QString& serverPath, const QByteArray& bytes)
{
    // The server root holds the body as Base64, which is what the updater decodes.
    writeFile(serverDir + serverPath, bytes.toBase64());
}

void UpdaterFixture::writeList(const QString& path, const QVector<VersionEntry>& entries)
{
    QJsonArray info;
    for (const VersionEntry& e : entries)
        info.append(QJsonObject{{"pcPath", e.pcPath}, {"hash", e.hash}, {"serverPath", e.serverPath}});
    writeFile(path, QJsonDocument(QJsonObject{{"info", info}}).toJson());
}

void UpdaterFixture::writeServerList(const QVector<VersionEntry>& entries)
{
    writeList(serverDir + "/version_info.json", entries);
}

void UpdaterFixture::writeLocalList(const QVector<VersionEntry>& entries)
{
    writeList(stationDir + "/version_info.json", entries);
}

void UpdaterFixture::writeFile(const QString& path, const QByteArray& bytes)
{
    // Creates missing parent directories, so nested server paths need no set-up.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
}

QByteArray UpdaterFixture::readFile(const QString& path)
{
    QFile f(path);
    // A recognisable marker instead of empty bytes, so a missing file shows plainly in an equality
    // failure.
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return f.readAll();
}

ErrorOutput UpdaterFixture::errOut()
{
    // The function refers to this fixture's errLines, so cores from makeCore must not outlive the
    // fixture.
    return [this](const QString& line) { errLines << line; };
}

bool UpdaterFixture::errHas(const QString& part) const
{
    return errText().contains(part);
}

bool UpdaterFixture::logHas(const QString& part) const
{
    QMutexLocker lock(&g_logLock);
    for (const QString& l : g_log) {
        if (l.contains(part))
            return true;
    }
    return false;
}

std::unique_ptr<UpdaterCore> UpdaterFixture::makeCore(bool silent, int startupWaitMs)
{
    UpdaterOptions o;
    o.updaterDir = updaterDir;
    o.silent = silent;
    o.startupWaitMs = startupWaitMs;
    // Every core reports to the shared prompter and to errLines.
    return std::make_unique<UpdaterCore>(o, &prompter, errOut());
}
