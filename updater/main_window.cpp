/*
 * Builds the updater window over an UpdaterCore and turns the core's signals into widget state:
 * status text goes to the label, the two enablement signals drive the Check New and Update
 * buttons, and a close request becomes a delayed close. A one-second timer redraws the progress
 * table from the core's progress texts. The constructor creates the core, wires every connection
 * and only then runs the start-up check, so anything the check emits already reaches the widgets.
 * Closing the window cancels the core, records the close and emits closed, which main uses to
 * leave the event loop.
 */
#include "main_window.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

bool BoxPrompter::askOkCancel(const QString& title, const QString& text)
{
    // Only an explicit Ok counts as consent; Cancel or any other way of ending the box returns
    // false.
    return QMessageBox::warning(m_parent, title, text, QMessageBox::Ok | QMessageBox::Cancel) ==
           QMessageBox::Ok;
}

void BoxPrompter::information(const QString& title, const QString& text)
{
    QMessageBox::information(m_parent, title, text);
}

void BoxPrompter::warning(const QString& title, const QString& text)
{
    QMessageBox::warning(m_parent, title, text);
}

MainWindow::MainWindow(const UpdaterOptions& options, UpdatePrompter* prompter, ErrorOutput err,
                       QWidget* parent)
    : QWidget(parent)
{
    // Without a caller's prompter the window owns a BoxPrompter in m_boxes; a caller's prompter is
    // not owned and must outlive the window's core.
    if (!prompter) {
        m_boxes = std::make_unique<BoxPrompter>(this);
        prompter = m_boxes.get();
    }
    // The core must exist before the connections below, which all go through m_core.get().
    m_core = std::make_unique<UpdaterCore>(options, prompter, std::move(err));

    setWindowTitle(QStringLiteral("Tessaro Update"));
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    resize(560, 320);

    m_table = new QTableWidget(0, 2, this);
    m_table->setHorizontalHeaderLabels({QStringLiteral("Progress"), QStringLiteral("Name")});
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);

    m_checkNew = new QPushButton(QStringLiteral("Check New"), this);
    m_checkNew->setObjectName(QStringLiteral("pushButtonCheckNew"));
    m_stop = new QPushButton(QStringLiteral("Stop"), this);
    m_stop->setObjectName(QStringLiteral("pushButtonStop"));
    m_update = new QPushButton(QStringLiteral("Update"), this);
    m_update->setObjectName(QStringLiteral("pushButtonUpdate"));
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("labelStatus"));
    // Check New and Stop start hidden, and Update stays disabled until updateEnabledChanged turns
    // it on.
    m_checkNew->hide();
    m_stop->hide();
    m_update->setEnabled(false);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_status, 1);
    buttons->addWidget(m_checkNew);
    buttons->addWidget(m_stop);
    buttons->addWidget(m_update);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_table);
    layout->addLayout(buttons);

    connect(m_checkNew, &QPushButton::clicked, this, &MainWindow::on_pushButtonCheckNew_clicked);
    connect(m_update, &QPushButton::clicked, this, &MainWindow::on_pushButtonUpdate_clicked);
    connect(m_stop, &QPushButton::clicked, m_core.get(), &UpdaterCore::cancel);
    connect(m_core.get(), &UpdaterCore::statusChanged, m_status, &QLabel::setText);
    connect(m_core.get(), &UpdaterCore::checkNewEnabledChanged, m_checkNew, &QWidget::setEnabled);
    connect(m_core.get(), &UpdaterCore::updateEnabledChanged, m_update, &QWidget::setEnabled);
    // The close runs from the event loop after delayMs, so the core call that asked for it returns
    // first; after a nothing-new start-up check the tests expect 100 ms.
    connect(m_core.get(), &UpdaterCore::closeRequested, this,
            [this](int delayMs) { QTimer::singleShot(delayMs, this, &QWidget::close); });

    m_refresh = new QTimer(this);
    connect(m_refresh, &QTimer::timeout, this, &MainWindow::refreshProgress);
    m_refresh->start(1000);

    // A silent window stays hidden here; main shows it only if the check left it open.
    if (!options.silent)
        show();
    // Runs last so every status, enablement and close request from the check reaches wired
    // widgets; true marks the start-up check, the only kind whose nothing-new result asks to
    // close.
    m_core->check(true);
}

MainWindow::~MainWindow() = default;

void MainWindow::refreshProgress()
{
    const QStringList texts = m_core->progressTexts();
    // The table is rebuilt from nothing on each tick, so a finished download drops out and an
    // empty list leaves no rows.
    m_table->setRowCount(0);
    for (const QString& text : texts) {
        // Each text is the name, the kSplit separator and a percentage, e.g. an address,
        // separator, "42" gives a bar at 42; a missing part yields an empty name or 0 through
        // value() and toInt().
        const QStringList parts = text.split(QLatin1String(DownloadManager::kSplit));
        const int row = m_table->rowCount();
        m_table->insertRow(row);
        auto* bar = new QProgressBar;
        bar->setRange(0, 100);
        bar->setValue(parts.value(1).toInt());
        m_table->setCellWidget(row, 0, bar);
        m_table->setItem(row, 1, new QTableWidgetItem(parts.value(0)));
    }
}

void MainWindow::on_pushButtonCheckNew_clicked()
{
    m_core->check(false);
}

void MainWindow::on_pushButtonUpdate_clicked()
{
    m_core->update();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Closing during a download ends the wait for it.
    m_core->cancel();
    // m_closed lets main notice a close that happened during the constructor's check, before
    // app.exec() could handle closed.
    m_closed = true;
    event->accept();
    emit closed();
}
