/*
 * Keeps one station per server name. The constructor knocks on a local socket named after the
 * program file plus any instance key. If something answers, this process is marked as a later
 * start; otherwise it claims the name and listens. Each later knock then raises the registered
 * window.
 */
#include "singleapplication.h"

#include <QDebug>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>

SingleApplication::SingleApplication(int& argc, char** argv, const QString& instanceKey) : QApplication(argc, argv)
{
    // For example, program file Tsr_Pyreline with key "sim-abc" gives "Tsr_Pyreline-sim-abc"; an
    // empty key leaves the bare file name.
    serverName_ = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    if (!instanceKey.isEmpty())
        serverName_ += QLatin1Char('-') + instanceKey;

    QLocalSocket socket;
    socket.connectToServer(serverName_);
    // A live first instance must accept within 500 ms; otherwise this process becomes the first
    // and claims the name.
    if (socket.waitForConnected(500)) {
        running_ = true;
        // The knock itself is the message; nothing is sent.
        socket.waitForBytesWritten(30000);
        socket.disconnectFromServer();
        socket.close();
        return;
    }
    claimName();
}

void SingleApplication::claimName()
{
    server_ = new QLocalServer(this);
    connect(server_, &QLocalServer::newConnection, this, &SingleApplication::newLocalConnection);
    // On failure the name is retried once after removing the leftover; if that fails too, the
    // process runs without a server, isListening() is false and later starts will not find it.
    if (server_->listen(serverName_))
        return;
    if (server_->serverError() == QAbstractSocket::AddressInUseError) {
        // Nobody answered above, so the name was left behind by a station
        // that crashed: take it over.
        QLocalServer::removeServer(serverName_);
        if (server_->listen(serverName_))
            return;
    }
    qWarning() << "SingleApplication: cannot listen on" << serverName_ << server_->errorString();
}

bool SingleApplication::isListening() const
{
    return server_ && server_->isListening();
}

void SingleApplication::newLocalConnection()
{
    QLocalSocket* socket = server_->nextPendingConnection();
    if (!socket)
        return;
    // The knocking side sends nothing, so this waits up to a second before the socket is deleted.
    socket->waitForReadyRead(1000);
    delete socket;

    if (window_) {
        window_->raise();
        window_->activateWindow();
        // Clearing the minimized bit while adding active brings a minimized window back in its
        // normal state.
        window_->setWindowState((window_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        window_->show();
    }
    qDebug() << "SingleApplication: another start, main window raised";
    emit anotherInstanceStarted();
}
