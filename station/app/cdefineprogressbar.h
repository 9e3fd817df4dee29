// The status bar of one device row: a progress bar that shows a message in
// front of its percentage.
#ifndef TSR_STATION_APP_CDEFINEPROGRESSBAR_H
#define TSR_STATION_APP_CDEFINEPROGRESSBAR_H

#include <QProgressBar>
#include <QString>

class CDefineProgressBar : public QProgressBar {
    Q_OBJECT
public:
    explicit CDefineProgressBar(QWidget* parent = nullptr);

    // The bar then reads "<message> <percent>%".
    void setMessage(const QString& message);
    QString message() const { return message_; }

private:
    QString message_;
};

#endif
