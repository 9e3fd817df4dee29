/*
 * Downloads each address with its own GET into a hidden temporary file in the download directory,
 * renamed to its final name only when the reply ends without error. execute() starts the requests
 * and registers each reply in m_current, m_progress and m_transfers; readyRead drives receive(),
 * which applies the size limit and writes pieces as they arrive; the manager's finished signal
 * drives downloadFinished(), which ends through finishTransfer(). Each download reports one line,
 * success included, through the error output. The first failure is kept in its Transfer and the
 * reply aborted, so the finish handler reports it. When the last running reply ends, m_finished is
 * set and allFinished is emitted.
 */
#include "download_manager.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryFile>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Placed by progressTexts() between an address and its percentage.
const char* const DownloadManager::kSplit = "###split###";

DownloadManager::DownloadManager(ErrorOutput err, QObject* parent)
    : QObject(parent), m_err(std::move(err))
{
    // Every reply of m_manager comes here; downloadFinished drops those not in m_current.
    connect(&m_manager, &QNetworkAccessManager::finished, this, &DownloadManager::downloadFinished);
}

int DownloadManager::percent(qint64 received, qint64 total)
{
    if (received < 0 || total <= 0)
        return 0;
    // Truncated integer percentage: 1023 of 2048 gives 49.
    return static_cast<int>(received * 100 / total);
}

QStringList DownloadManager::progressTexts() const
{
    QStringList texts;
    for (QNetworkReply* r : m_current) {
        const ReplyObj* p = m_progress.value(r);
        if (!p)
            continue;
        texts << p->address() + QLatin1String(kSplit) + QString::number(percent(p->received(), p->total()));
    }
    return texts;
}

DownloadManager::Transfer::~Transfer() = default;

void DownloadManager::execute(const QStringList& addresses)
{
    qDebug() << "urls: " << addresses;
    // An empty list starts nothing and emits no allFinished; it only marks the manager finished
    // when nothing runs.
    if (addresses.isEmpty()) {
        if (m_current.isEmpty())
            m_finished = true;
        return;
    }
    // Set before the first request, so isFinished() stays false until downloadFinished empties
    // m_current.
    m_finished = false;
    for (const QString& address : addresses) {
        QNetworkRequest request(QUrl::fromEncoded(address.toUtf8()));
        // A redirect is reported and nothing is saved: the server list names
        // every file, so a redirect means a misconfigured or foreign server.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply* reply = m_manager.get(request);
        // Qt keeps at most this much unread: a server faster than the disk
        // waits instead of filling memory.
        reply->setReadBufferSize(256 * 1024);
        auto* progress = new ReplyObj(address, this);
        auto* transfer = new Transfer;
        transfer->address = address;
        // Taken per transfer, so a later setSizeLimit does not change downloads already started.
        transfer->limit = m_sizeLimit;
        // The saved name is the server path the address was made from, so
        // that the installation finds it under the name the version list gives.
        QString name = address;
        if (!m_serverAddress.isEmpty() && name.startsWith(m_serverAddress))
            name = name.mid(m_serverAddress.size());
        name = QUrl::fromPercentEncoding(name.toUtf8());
        // An address equal to the server address leaves an empty name, saved as "/blank".
        transfer->name = name.isEmpty() ? QStringLiteral("/blank") : name;
        connect(reply, &QNetworkReply::downloadProgress, progress, &ReplyObj::downloadProcess);
        connect(reply, &QNetworkReply::sslErrors, this, &DownloadManager::sslErrors);
        // The lambda carries the reply, so receive() finds its Transfer.
        connect(reply, &QNetworkReply::readyRead, this, [this, reply] { receive(reply); });
        m_current.append(reply);
        m_progress.insert(reply, progress);
        m_transfers.insert(reply, transfer);
    }
}

void DownloadManager::abortAll()
{
    // abort() finishes the reply at once, which removes it from m_current.
    const QList<QNetworkReply*> running = m_current;
    for (QNetworkReply* r : running)
        r->abort();
}

static bool isHttpRedirect(QNetworkReply* reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status == 301 || status == 302 || status == 303 || status == 305 || status == 307 ||
           status == 308;
}

static QString limitLine(const QString& address, qint64 limit)
{
    return QStringLiteral("Download of %1 failed: larger than the limit of %2 bytes\n")
        .arg(address)
        .arg(limit);
}

bool DownloadManager::openTarget(Transfer* t)
{
    // Opened lazily at the first piece or at the end, so a download failing before any data leaves
    // no file; later calls reuse it.
    if (t->file)
        return true;
    const QString path = m_downloadDir + t->name;
    // Checked before any directory is made, so a bad name creates nothing.
    if (!isContainedPath(t->name)) {
        t->failure = QStringLiteral("Could not open %1 for writing: %2\n")
                         .arg(path, QStringLiteral("the name leaves the download directory"));
        return false;
    }
    const QFileInfo target(path);
    QDir().mkpath(target.absolutePath());
    // For "/d/a.bin" the file is "/d/.a.bin.part." plus six random characters: same directory, so
    // the later rename stays on one file system.
    t->file.reset(new QTemporaryFile(target.absolutePath() + QLatin1String("/.") + target.fileName() +
                                     QLatin1String(".part.XXXXXX")));
    if (!t->file->open()) {
        t->failure = QStringLiteral("Could not open %1 for writing: %2\n").arg(path, t->file->errorString());
        t->file.reset();
        return false;
    }
    return true;
}

void DownloadManager::failTransfer(QNetworkReply* reply, Transfer* t, const QString& line)
{
    // Only the first failure is kept, so it is what finishTransfer reports.
    if (t->failure.isEmpty())
        t->failure = line;
    // Ends the reply (finished arrives at once); the caller must not touch t afterwards.
    reply->abort();
}

void DownloadManager::receive(QNetworkReply* reply)
{
    Transfer* t = m_transfers.value(reply);
    // After a failure, further data is left unread.
    if (!t || !t->failure.isEmpty())
        return;
    // Checked only before the first write; a redirect is exempt, as it is reported as a redirect
    // anyway.
    if (t->limit > 0 && t->written == 0) {
        // A stated length above the limit fails before anything is stored.
        bool known = false;
        const qint64 stated = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if (known && stated > t->limit && !isHttpRedirect(reply)) {
            failTransfer(reply, t, limitLine(t->address, t->limit));
            return;
        }
    }
    while (reply->bytesAvailable() > 0) {
        const QByteArray piece = reply->read(64 * 1024);
        if (piece.isEmpty())
            break;
        // Checked before writing, written in subtraction form: limit 100, written 90, piece 20
        // gives 20 > 10, a failure, and the file never passes the limit.
        if (t->limit > 0 && piece.size() > t->limit - t->written) {
            failTransfer(reply, t, limitLine(t->address, t->limit));
            return;
        }
        if (!openTarget(t)) {
            // openTarget has set failure already, so failTransfer keeps that line.
            failTransfer(reply, t, t->failure);
            return;
        }
        if (t->file->write(piece) != piece.size()) {
            failTransfer(reply, t,
                         QStringLiteral("Could not open %1 for writing: %2\n")
                             .arg(m_downloadDir + t->name, t->file->errorString()));
            return;
        }
        // Counted only after the whole piece was written.
        t->written += piece.size();
    }
}

void DownloadManager::finishTransfer(QNetworkReply* reply, Transfer* t)
{
    // Reads what is still unread at the end; errors and redirects are skipped so their bodies are
    // never stored.
    if (t->failure.isEmpty() && reply->error() == QNetworkReply::NoError && !isHttpRedirect(reply))
        receive(reply);  // what arrived with the end of the reply
    // The checks run in this order and each returns after one line: kept failure, network error
    // (aborts included), redirect, then the save.
    if (!t->failure.isEmpty()) {
        m_err(t->failure);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        m_err(QStringLiteral("Download of %1 failed: %2\n").arg(t->address, reply->errorString()));
        return;
    }
    if (isHttpRedirect(reply)) {
        m_err(QStringLiteral("Request was redirected.\n"));
        return;
    }
    const QString path = m_downloadDir + t->name;
    if (!openTarget(t)) {  // an empty body still makes a file
        m_err(t->failure);
        return;
    }
    // Flushed before close, so a write error still reaches the report.
    if (!t->file->flush()) {
        m_err(QStringLiteral("Could not open %1 for writing: %2\n").arg(path, t->file->errorString()));
        return;
    }
    t->file->close();
    // Replaces any old file at path in one step.
    if (std::rename(QFile::encodeName(t->file->fileName()).constData(),
                    QFile::encodeName(path).constData()) != 0) {
        m_err(QStringLiteral("Could not open %1 for writing: %2\n")
                  .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    // The temporary name no longer exists after the rename; this keeps the Transfer's destructor
    // from removing anything.
    t->file->setAutoRemove(false);
    m_err(QStringLiteral("Download of %1 succeeded (saved to %2)\n").arg(t->address, path));
}

void DownloadManager::downloadFinished(QNetworkReply* reply)
{
    // A reply already handled, or not started by execute(), is ignored.
    if (!m_current.contains(reply))
        return;
    ReplyObj* progress = m_progress.take(reply);
    // Owning the Transfer here makes reset() below remove an unrenamed temporary file.
    std::unique_ptr<Transfer> transfer(m_transfers.take(reply));
    if (transfer) {
        finishTransfer(reply, transfer.get());
    } else {
        m_err(QStringLiteral("Download of %1 failed: %2\n")
                  .arg(reply->url().toString(), reply->errorString()));
    }
    // A temporary file left unrenamed is removed with its Transfer.
    transfer.reset();
    m_current.removeAll(reply);
    // Deleted later, as this runs inside the reply's own finished signal.
    reply->deleteLater();
    if (progress)
        progress->deleteLater();
    // Reached also after abortAll, as each aborted reply ends here.
    if (m_current.isEmpty()) {
        qDebug() << "all downloads finished";
        m_finished = true;
        emit allFinished();
    }
}

void DownloadManager::sslErrors(const QList<QSslError>& errors)
{
    // Not ignored: the reply then fails and nothing is saved.
    for (const QSslError& e : errors)
        m_err(QStringLiteral("SSL error: %1\n").arg(e.errorString()));
}
