#include "download_manager.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

const char* const DownloadManager::kSplit = "###split###";

DownloadManager::DownloadManager(ErrorOutput err, QObject* parent)
    : QObject(parent), m_err(std::move(err))
{
    connect(&m_manager, &QNetworkAccessManager::finished, this, &DownloadManager::downloadFinished);
}

int DownloadManager::percent(qint64 received, qint64 total)
{
    if (received < 0 || total <= 0)
        return 0;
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

void DownloadManager::execute(const QStringList& addresses)
{
    qDebug() << "urls: " << addresses;
    if (addresses.isEmpty()) {
        if (m_current.isEmpty())
            m_finished = true;
        return;
    }
    m_finished = false;
    for (const QString& address : addresses) {
        QNetworkRequest request(QUrl::fromEncoded(address.toUtf8()));
        // A redirect is reported and nothing is saved: the server list names
        // every file, so a redirect means a misconfigured or foreign server.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply* reply = m_manager.get(request);
        auto* progress = new ReplyObj(address, this);
        connect(reply, &QNetworkReply::downloadProgress, progress, &ReplyObj::downloadProcess);
        connect(reply, &QNetworkReply::sslErrors, this, &DownloadManager::sslErrors);
        m_current.append(reply);
        m_progress.insert(reply, progress);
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

void DownloadManager::downloadFinished(QNetworkReply* reply)
{
    if (!m_current.contains(reply))
        return;
    ReplyObj* progress = m_progress.take(reply);
    const QString address = progress ? progress->address() : reply->url().toString();
    if (reply->error() != QNetworkReply::NoError) {
        m_err(QStringLiteral("Download of %1 failed: %2\n").arg(address, reply->errorString()));
    } else if (isHttpRedirect(reply)) {
        m_err(QStringLiteral("Request was redirected.\n"));
    } else {
        saveToDisk(address, reply);
    }
    m_current.removeAll(reply);
    reply->deleteLater();
    if (progress)
        progress->deleteLater();
    if (m_current.isEmpty()) {
        qDebug() << "all downloads finished";
        m_finished = true;
        emit allFinished();
    }
}

void DownloadManager::saveToDisk(const QString& address, QNetworkReply* reply)
{
    // The saved name is the server path the address was made from, so that
    // the installation finds it under the name the version list gives.
    QString name = address;
    if (!m_serverAddress.isEmpty() && name.startsWith(m_serverAddress))
        name = name.mid(m_serverAddress.size());
    name = QUrl::fromPercentEncoding(name.toUtf8());
    if (name.isEmpty())
        name = QStringLiteral("/blank");
    const QString path = m_downloadDir + name;
    if (!isContainedPath(name)) {
        m_err(QStringLiteral("Could not open %1 for writing: %2\n")
                  .arg(path, QStringLiteral("the name leaves the download directory")));
        return;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        m_err(QStringLiteral("Could not open %1 for writing: %2\n").arg(path, file.errorString()));
        return;
    }
    const QByteArray body = reply->readAll();
    if (file.write(body) != body.size() || !file.flush()) {
        m_err(QStringLiteral("Could not open %1 for writing: %2\n").arg(path, file.errorString()));
        file.close();
        file.remove();
        return;
    }
    file.close();
    m_err(QStringLiteral("Download of %1 succeeded (saved to %2)\n").arg(address, path));
}

void DownloadManager::sslErrors(const QList<QSslError>& errors)
{
    // Not ignored: the reply then fails and nothing is saved.
    for (const QSslError& e : errors)
        m_err(QStringLiteral("SSL error: %1\n").arg(e.errorString()));
}
