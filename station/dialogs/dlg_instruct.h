// Three animated pages of operating instructions: plug the device into the
// hub, load the image, choose the options and press Start.
#ifndef TSR_STATION_DIALOGS_DLG_INSTRUCT_H
#define TSR_STATION_DIALOGS_DLG_INSTRUCT_H

#include <QDialog>
#include <QStringList>

class QLabel;
class QMovie;
class QPushButton;

class DlgInstruct : public QDialog {
    Q_OBJECT
public:
    // The pages' animations, built into the station.
    static QStringList defaultPages();

    // pages: three animation files (tests pass missing ones).
    explicit DlgInstruct(QWidget* parent = nullptr, const QStringList& pages = defaultPages());

    int page() const { return m_page; }
    // The animation playing now, or null when the page's file is missing.
    QMovie* movie() const { return m_movie; }

public slots:
    void HandleNext();
    void HandlePrevious();

private:
    void stopMovie();
    void startMovie();

    QStringList m_pages;
    int m_page = 1;
    QMovie* m_movie = nullptr;
    QLabel* m_label;
    QPushButton* m_pre;
    QPushButton* m_next;
};

#endif
