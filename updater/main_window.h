// The updater's window: a progress table, three buttons and a status text
// over UpdaterCore.
#ifndef TSR_UPDATER_MAIN_WINDOW_H
#define TSR_UPDATER_MAIN_WINDOW_H

#include "update_prompter.h"
#include "updater_core.h"

#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;
class QTableWidget;
class QTimer;

// Real message boxes, modal over the window.
class BoxPrompter : public UpdatePrompter {
public:
    explicit BoxPrompter(QWidget* parent) : m_parent(parent) {}
    bool askOkCancel(const QString& title, const QString& text) override;
    void information(const QString& title, const QString& text) override;
    void warning(const QString& title, const QString& text) override;

private:
    QWidget* m_parent;
};

class MainWindow : public QWidget {
    Q_OBJECT
public:
    // Runs the start-up check before it returns. prompter == nullptr shows
    // real boxes.
    MainWindow(const UpdaterOptions& options, UpdatePrompter* prompter = nullptr,
               ErrorOutput err = stderrOutput(), QWidget* parent = nullptr);
    ~MainWindow() override;

    UpdaterCore* core() { return m_core.get(); }
    bool isClosed() const { return m_closed; }

signals:
    void closed();

public slots:
    void refreshProgress();
    void on_pushButtonCheckNew_clicked();
    void on_pushButtonUpdate_clicked();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::unique_ptr<BoxPrompter> m_boxes;
    std::unique_ptr<UpdaterCore> m_core;
    QTableWidget* m_table;
    QPushButton* m_checkNew;
    QPushButton* m_stop;
    QPushButton* m_update;
    QLabel* m_status;
    QTimer* m_refresh;
    bool m_closed = false;
};

#endif
