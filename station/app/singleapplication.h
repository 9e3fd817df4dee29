// The station's application object: only one station runs per user session.
// A second start finds the first through a local socket named after the
// program file, brings the first window to the front and ends.
#ifndef TSR_STATION_APP_SINGLEAPPLICATION_H
#define TSR_STATION_APP_SINGLEAPPLICATION_H

#include <QApplication>
#include <QPointer>
#include <QString>

class QLocalServer;
class QWidget;

class SingleApplication : public QApplication {
    Q_OBJECT
public:
    // instanceKey: stations with another key do not count as the same one
    // (a station bound to a device simulator does not own the real hub).
    SingleApplication(int& argc, char** argv, const QString& instanceKey = QString());

    // Another instance answered on the server name.
    bool isRunning() const { return running_; }
    // The local server listens (this is the first instance).
    bool isListening() const;
    QString serverName() const { return serverName_; }

    void setMainWindow(QWidget* window) { window_ = window; }

signals:
    // A later start knocked; the main window (if any) was brought up.
    void anotherInstanceStarted();

private slots:
    void newLocalConnection();

private:
    void claimName();

    QString serverName_;
    bool running_ = false;
    QLocalServer* server_ = nullptr;
    QPointer<QWidget> window_;
};

#endif
