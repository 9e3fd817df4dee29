// Fetches a list of addresses into the download directory, one GET each,
// and keeps one progress record per running download.
#ifndef TSR_UPDATER_DOWNLOAD_MANAGER_H
#define TSR_UPDATER_DOWNLOAD_MANAGER_H

#include "update_data.h"

#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslError>
#include <QStringList>

#include <memory>

class QNetworkReply;
class QTemporaryFile;

class ReplyObj : public QObject {
    Q_OBJECT
public:
    explicit ReplyObj(const QString& address, QObject* parent = nullptr)
        : QObject(parent), m_address(address) {}
    QString address() const { return m_address; }
    qint64 received() const { return m_received; }
    qint64 total() const { return m_total; }

public slots:
    void downloadProcess(qint64 received, qint64 total)
    {
        m_received = received;
        m_total = total;
    }

private:
    QString m_address;
    qint64 m_received = -1;
    qint64 m_total = -1;
};

class DownloadManager : public QObject {
    Q_OBJECT
public:
    explicit DownloadManager(ErrorOutput err, QObject* parent = nullptr);

    void setDownloadDir(const QString& dir) { m_downloadDir = dir; }
    void setServerAddress(const QString& address) { m_serverAddress = address; }
    QString downloadDir() const { return m_downloadDir; }

    bool isFinished() const { return m_finished; }
    // One text per running download: address + "###split###" + percentage.
    QStringList progressTexts() const;
    // Cancels every running download; each ends as a failed one.
    void abortAll();

    // received x 100 / total, 0 while either is unknown.
    static int percent(qint64 received, qint64 total);
    static const char* const kSplit;
    // Body limit of the downloads that execute() starts from now on; a
    // download that passes it fails (0: no limit).
    void setSizeLimit(qint64 bytes) { m_sizeLimit = bytes; }
    qint64 sizeLimit() const { return m_sizeLimit; }

signals:
    // The last running download has ended (also after abortAll).
    void allFinished();

public slots:
    void execute(const QStringList& addresses);
    void downloadFinished(QNetworkReply* reply);
    void sslErrors(const QList<QSslError>& errors);

private:
    // One running download: its body goes to a temporary file beside its
    // final name as it arrives, so no body is ever held whole in memory.
    struct Transfer {
        QString address;
        QString name;  // below the download directory
        qint64 limit = 0;
        qint64 written = 0;
        std::unique_ptr<QTemporaryFile> file;
        QString failure;  // the first error line; nothing more is written
        ~Transfer();
    };

    void receive(QNetworkReply* reply);
    bool openTarget(Transfer* t);
    void failTransfer(QNetworkReply* reply, Transfer* t, const QString& line);
    void finishTransfer(QNetworkReply* reply, Transfer* t);

    ErrorOutput m_err;
    QNetworkAccessManager m_manager;
    QString m_downloadDir;
    QString m_serverAddress;
    QList<QNetworkReply*> m_current;
    QHash<QNetworkReply*, ReplyObj*> m_progress;
    QHash<QNetworkReply*, Transfer*> m_transfers;
    qint64 m_sizeLimit = 0;
    bool m_finished = true;
};

#endif
