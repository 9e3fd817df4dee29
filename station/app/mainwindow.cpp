/*
 * The station's main window: it builds the device table, log view, key table, menus and status
 * bar, binds a StationCore that runs the burn flows, and turns the core's queued signals into
 * rows, progress bars and totals. Controls push their state into the core's window interfaces
 * through syncControlsToCore so flows read them, and the core's changes come back through
 * showControlChecked and showControlEnabled. A device row is found by the id text in column 0 and
 * carries a CDefineProgressBar in column 1 whose style sheet also serves as its state. A 500 ms
 * timer starts devices that connect while burning and updates time cells; device notifications
 * from the library thread fold into one queued scan.
 */
#include "mainwindow.h"

#include "burnrecords.h"

#include "ui_mainwindow.h"

#include "burn_settings.h"
#include "cdefineprogressbar.h"
#include "devicedata.h"
#include "error_catalogue.h"
#include "language_texts.h"
#include "stationcore.h"
#include "stationstate.h"
#include "stationtext.h"
#include "usbdevicedatacenter.h"
#include "widget_seam.h"

#include "tsr/dev_manage.h"
#include "tsr/log.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QStandardItemModel>
#include <QSysInfo>
#include <QTableWidgetItem>
#include <QUrl>

#include <QThread>

#include <cstdlib>
#include <unistd.h>

namespace {

// Blue marks connected, running and stopped devices, green a success.
const char* const kStyleBlue =
    "QProgressBar::chunk{background-color:#00AAFF} QProgressBar{text-align:left;font-weight:bold;}";
const char* const kStyleGreen =
    "QProgressBar::chunk{background-color:#00F080} QProgressBar{text-align:left;font-weight:bold;}";
// A failure tints the whole bar as well: one that fails before any progress
// has no chunk to show red.
const char* const kStyleRed =
    "QProgressBar::chunk{background-color:#FF0000} "
    "QProgressBar{text-align:left;font-weight:bold;background-color:#FFC0C0;}";
// Keeps the header sections white in the three tables.
const char* const kHeaderStyle = "QHeaderView::section{background:white;}";
// Also the key of logFileByTime: two log rows in the same millisecond share one entry.
const char* const kTimeFormat = "MM.dd hh:mm:ss.zzz";

// The Tsr log functions take text in the local 8-bit encoding.
QByteArray local8(const QString& s)
{
    return s.toLocal8Bit();
}

// The operator's own state of a control, whatever its group box shows: the
// group is disabled while burning, and the flows must still read the
// control's real setting then.
bool ownEnabled(const QWidget* w)
{
    // Qt sets WA_ForceDisabled only when setEnabled(false) is called on the widget itself; a
    // disabled parent sets WA_Disabled instead, so this reads the control's own setting.
    return !w->testAttribute(Qt::WA_ForceDisabled);
}


} // namespace

// Order matters: appDir_ before the language file, config and log paths; core_ before setupForm,
// whose syncControlsToCore writes into core_->window(); connectCore before processCommandLine so a
// -s start already shows its signals.
MainWindow::MainWindow(const StationOptions& options, QWidget* parent)
    : QMainWindow(parent), ui(new Ui::MainWindow), options_(options)
{
    // An empty appDir means the program's directory; either way made absolute for every path built
    // from it.
    appDir_ = options.appDir.isEmpty() ? QCoreApplication::applicationDirPath() : options.appDir;
    appDir_ = QDir(appDir_).absolutePath();
    // A seam passed in the options is used as given; otherwise the window creates one and owns it.
    if (options.seam) {
        seam_ = options.seam;
    } else {
        ownSeam_.reset(new WidgetSeam(this));
        seam_ = ownSeam_.get();
    }

    const QString langPath = appDir_ + QStringLiteral("/trans_settings.ini");
    qDebug() << "Path: " + langPath;
    translator.reset(new LanguageTexts(langPath));

    // The log goes beside the program unless the station's files live elsewhere.
    const bool ownLogDir = QDir(appDir_) != QDir(QCoreApplication::applicationDirPath());
    TsrOpenLogini(ownLogDir ? local8(QStringLiteral("dir=") + appDir_).constData() : "");

    core_.reset(new StationCore(seam_));
    core_->records()->setAppDir(appDir_);
    core_->setReportFile(options.reportFile);
    // The error catalogue follows the language chosen at start.
    core_->records()->setCatalogue(ErrorCatalogue::path(appDir_, translator->language()));
    setupForm();

    TsrOutputLog(0, "TSR_Pyreline Version: %s", kVersion);
    TsrOutputLog(0, "TSR_Pyreline start");

    burning = false;
    checkImage = true;
    imageFromCommandLine = false;

    core_->routeErrorBoxes();
    // A fatal engine bind ends the process at once with -1, after closing the log.
    if (core_->bindEngine(options.engineLibrary) == FlowEngine::Fatal) {
        TsrCloseLog();
        std::exit(-1);
    }

    connectCore();
    // The first scan runs from the event loop 300 ms after construction, once the window is set
    // up.
    QTimer::singleShot(300, this, [this] { ScanDevices(); });

    logOsVersion();
    core_->window()->setPasswordPath(BurnCfgFiles(appDir_).readPasswordPath());

    processCommandLine(options.arguments);
    checkConflictingProgram();
    startUpdaterHidden();

    // An empty window title is taken as a broken language file and only reported.
    if (translator->text(QStringLiteral("window_title")).isEmpty())
        seam_->critical(QStringLiteral("error"), QStringLiteral("Language file error"));
}

MainWindow::~MainWindow()
{
    // The timer and the device notification are stopped first; the core shuts down (10 s at most)
    // before the form is deleted, and the log closes last so every step can still log.
    refreshTimer.stop();
    if (notifyId > 0)
        TsrDevUnregisterNotify(notifyId);
    TsrOutputLog(0, "Tsr_flow_exit! ");
    // Stops running flows, waits for them (bounded) and closes the engine.
    core_->shutdown(10000);
    delete ui;
    ui = nullptr;
    TsrOutputLog(0, "%s close", "TSR_Pyreline");
    TsrCloseLog();
}

QString MainWindow::text(const char* key, const QString& fallback) const
{
    return translator->text(QString::fromLatin1(key), fallback);
}

// ---------------------------------------------------------------------------
// set-up

void MainWindow::setupForm()
{
    // Creates the form's widgets; everything below uses ui.
    ui->setupUi(this);

    setupDeviceTable();
    setupLogView();
    setupKeyTable();
    // The device table takes the room its four columns need; the key table
    // and the log view get the rest.
    ui->splitter_2->setStretchFactor(0, 1);
    ui->splitter_2->setStretchFactor(1, 0);
    ui->splitter_2->setSizes({960, 300});
    ui->splitter->setSizes({460, 200});

    statusLabel_ = new QLabel(QStringLiteral("Ready"), this);
    statusLabel_->setStyleSheet(QStringLiteral("font:12pt"));
    // Starts without numbers; StationText::nextTotals receives this text on the first result, and
    // ExitWhenDone's "Total:(\d+)" only matches after that.
    totalsLabel_ = new QLabel(QStringLiteral("Total:  Success:  Failed:  "), this);
    totalsLabel_->setStyleSheet(QStringLiteral("font:12pt"));
    imagePathLabel = new QLabel(this);
    imageSizeLabel = new QLabel(this);
    ui->statusBar->addWidget(statusLabel_);
    ui->statusBar->addWidget(totalsLabel_);
    ui->statusBar->addPermanentWidget(imagePathLabel, 1);
    ui->statusBar->addPermanentWidget(imageSizeLabel);

    setupImageMenus();
    setupMenus();
    setupLanguageMenu();

    // Texts of the controls.
    ui->BTN_Start->setText(text("ui_button_Start", QStringLiteral("Start")));
    ui->BTN_Refresh->setText(text("ui_button_Refresh", QStringLiteral("Refresh")));
    ui->groupBox_Config->setTitle(text("ui_Setting_Configuration", ui->groupBox_Config->title()));
    ui->checkBox_bootloader->setText(text("ui_Setting_EraseBootloader", ui->checkBox_bootloader->text()));
    ui->checkBox_Reset->setText(text("ui_Setting_ResetAfterBurn", ui->checkBox_Reset->text()));
    ui->checkBox_Code->setText(text("ui_Setting_EraseFlash", ui->checkBox_Code->text()));
    ui->comboBox_Erase->clear();
    ui->comboBox_Erase->addItem(text("ui_NormalErase", QStringLiteral("Normal Erase")));
    ui->comboBox_Erase->setCurrentIndex(0);
    ui->label_OperationTip->setText(text("ui_Operation_Tip", ui->label_OperationTip->text()));
    ui->label_KeyHint->setText(text("label_KeyHint", ui->label_KeyHint->text()));

    // Device arrival and removal are watched only when the options ask for it.
    if (options_.watchDevices)
        watchDeviceChanges();

    connect(ui->actionExit, &QAction::triggered, this, &MainWindow::HandleExit);
    connect(ui->BTN_Start, &QPushButton::clicked, this, &MainWindow::HandleStartStop);
    connect(ui->BTN_Refresh, &QPushButton::clicked, this, &MainWindow::HandleRefresh);
    connect(&refreshTimer, &QTimer::timeout, this, &MainWindow::RefreshUi);
    refreshTimer.start(500);
    connect(ui->actionCheckImg, &QAction::triggered, this, &MainWindow::HandleImgCheck);
    connect(ui->actionLoad_Img, &QAction::triggered, this, &MainWindow::HandleImg);
    connect(ui->actionInstruction, &QAction::triggered, this, &MainWindow::HandleHelp);
    connect(ui->actionShowCol, &QAction::triggered, this, &MainWindow::HandleShowCol);
    connect(ui->actionUpdate, &QAction::triggered, this, &MainWindow::HandleUpdate);
    connect(ui->actionUpdate_2, &QAction::triggered, this, &MainWindow::HandleUpdate);
    connect(ui->actionInputPWD, &QAction::triggered, this, &MainWindow::HandleInputPWD);
    connect(ui->actionEraseFastboot, &QAction::triggered, this, &MainWindow::HandleEraseDDR);
    connect(ui->actionEnableEraseKey, &QAction::triggered, this, &MainWindow::HandleEnableEraseKey);
    connect(ui->actionPartitionBurn, &QAction::triggered, this, &MainWindow::HandlePartitionBurn);
    connect(ui->actionVersion, &QAction::triggered, this, &MainWindow::HandleVersionInfo);
    connect(ui->actionOperation_Instruction, &QAction::triggered, this, &MainWindow::HandleDlgInstruct);
    connect(ui->actionRPMBinit, &QAction::triggered, this, &MainWindow::HandleRpmbInit);
    connect(ui->actionBurnKey_help, &QAction::triggered, this, &MainWindow::HandleKeyHelp);
    connect(ui->checkBox_Code, &QCheckBox::stateChanged, this, &MainWindow::checkBox_Code_changed);
    connect(ui->comboBox_Erase, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &MainWindow::Erase_changed);
    connect(ui->checkBox_bootloader, &QCheckBox::stateChanged, this, &MainWindow::checkBox_bootloader_changed);
    connect(ui->checkBox_Reset, &QCheckBox::stateChanged, this, &MainWindow::checkBox_Reset_changed);
    connect(ui->tableView, &QTableView::doubleClicked, this, &MainWindow::ShowViewLog);
    // Queued to itself, so HandleChangeTool runs after the handler that emitted ChangeTool has
    // returned.
    connect(this, &MainWindow::ChangeTool, this, &MainWindow::HandleChangeTool, Qt::QueuedConnection);

    // Runs after the stateChanged connections, so boxes the config changes fire their handlers;
    // the function then sets the settings itself for boxes it left as they were.
    applyBurnCfgToCheckBoxes();
    setupOptionMenus();
    ui->actionCheckImg->setChecked(true);
    // Partition burn stays off until an image path exists (see setControlsIdle).
    ui->actionPartitionBurn->setEnabled(false);
    // Pushes the finished control states to the core once everything above is set.
    syncControlsToCore();

    setWindowTitle(text("window_title", QStringLiteral("Tsr_Pyreline")) + QLatin1Char(' ') + kVersion);
}

// The four fixed columns; setKeyColumns adds key columns after kFixedColumns.
void MainWindow::setupDeviceTable()
{
    QTableWidget* t = ui->tableWidget;
    t->setColumnCount(kFixedColumns);
    QStringList headers = {QStringLiteral("DeviceID"), QStringLiteral("Status"), QStringLiteral("Time"),
                           QStringLiteral("Statistic")};
    // The translated headers are used only if all four exist; one missing keeps all four built-in
    // names.
    const QStringList translated = {text("ui_tableWidgetDev_column1"), text("ui_tableWidgetDev_column2"),
                                    text("ui_tableWidgetDev_column3"), text("ui_tableWidgetDev_column4")};
    bool allThere = true;
    for (const QString& h : translated)
        allThere = allThere && !h.isEmpty();
    if (allThere)
        headers = translated;
    t->setHorizontalHeaderLabels(headers);
    t->setColumnWidth(0, 80);
    t->setColumnWidth(1, 620);
    t->setColumnWidth(2, 100);
    t->setColumnWidth(3, 120);
    // The four columns stay readable whatever the key panel beside asks for.
    t->setMinimumWidth(80 + 620 + 100 + 120 + 24);
    QFont bold = t->horizontalHeader()->font();
    // 75 is the bold weight on Qt's 0 to 99 scale.
    bold.setWeight(75);
    t->horizontalHeader()->setFont(bold);
    t->horizontalHeader()->setStyleSheet(QString::fromLatin1(kHeaderStyle));
    t->horizontalHeader()->setFixedHeight(34);
    t->verticalHeader()->setVisible(false);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    QPalette pal = t->palette();
    pal.setColor(QPalette::Window, Qt::darkYellow);
    t->setPalette(pal);
}

void MainWindow::setupLogView()
{
    // Three columns: device, time, message; appendLogRow adds the rows.
    logModel_ = new QStandardItemModel(0, 3, this);
    logModel_->setHorizontalHeaderLabels({text("ui_tableView_column1", QStringLiteral("Device")),
                                          text("ui_tableView_column2", QStringLiteral("Time")),
                                          text("ui_tableView_column3", QStringLiteral("Message(double click open)"))});
    ui->tableView->setModel(logModel_);
    ui->tableView->setColumnWidth(0, 80);
    ui->tableView->setColumnWidth(1, 150);
    ui->tableView->setColumnWidth(2, 700);
    ui->tableView->horizontalHeader()->setStyleSheet(QString::fromLatin1(kHeaderStyle));
    ui->tableView->horizontalHeader()->setStretchLastSection(true);
    ui->tableView->verticalHeader()->setVisible(false);
    ui->tableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ui->tableView->setSelectionBehavior(QAbstractItemView::SelectRows);
}

void MainWindow::setupKeyTable()
{
    QTableWidget* t = ui->tableWidget_Key;
    t->setColumnCount(2);
    // The check state of a name cell is that key's overwrite choice.
    t->setHorizontalHeaderLabels({text("ui_tableWidget_key_name", QStringLiteral("Key(overwrite)")),
                                  text("ui_tableWidget_key_number", QStringLiteral("number"))});
    t->setColumnWidth(0, 160);
    t->setColumnWidth(1, 72);
    t->horizontalHeader()->setStyleSheet(QString::fromLatin1(kHeaderStyle));
    t->verticalHeader()->setVisible(false);
    // Code that fills the table blocks its signals, so only the operator's clicks reach
    // settingTableChanged.
    connect(t, &QTableWidget::cellChanged, this, &MainWindow::settingTableChanged);
}

void MainWindow::setupMenus()
{
    // Each action with its language key; a missing key keeps the text from the form. Both update
    // actions share one key.
    struct Entry {
        QAction* action;
        const char* key;
    };
    const Entry entries[] = {
        {ui->actionCheckImg, "memu_CheckImg"},
        {ui->actionLoad_Img, "memu_LoadImg"},
        {ui->actionEraseFastboot, "memu_EraseDDR"},
        {ui->actionShowCol, "memu_ShowColumn"},
        {ui->actionInstruction, "memu_Instruction"},
        {ui->actionEnableEraseKey, "memu_EnableEraseKey"},
        {ui->actionPartitionBurn, "memu_PartitionBurn"},
        {ui->actionVersion, "memu_VersionInfo"},
        {ui->actionOperation_Instruction, "memu_Operation"},
        {ui->actionInputPWD, "memu_PWD"},
        {ui->actionUpdate, "memu_Update"},
        {ui->actionUpdate_2, "memu_Update"},
        {ui->actionRPMBinit, "memu_RpmbInit"},
        {ui->actionBurnKey_help, "memu_KeyHelp"},
        {ui->actionExit, "memu_Exit"},
    };
    for (const Entry& e : entries)
        e.action->setText(text(e.key, e.action->text()));
    ui->menuSetting->setTitle(text("memu_Setting", ui->menuSetting->title()));
    ui->menuHelp->setTitle(text("memu_Help", ui->menuHelp->title()));
    ui->menuLanguage->setTitle(text("memu_Language", ui->menuLanguage->title()));
}

void MainWindow::setupLanguageMenu()
{
    // Exclusive, so one language shows checked: the one in use at start.
    languageGroup = new QActionGroup(this);
    languageGroup->setExclusive(true);
    const QString current = translator->language();
    for (const QString& name : translator->languages()) {
        QAction* a = ui->menuLanguage->addAction(name);
        a->setCheckable(true);
        a->setChecked(name == current);
        languageGroup->addAction(a);
        languageActions.append(a);
    }
    // Connected to the whole menu, so HandleLanguage must filter for language actions.
    connect(ui->menuLanguage, &QMenu::triggered, this, &MainWindow::HandleLanguage);
}

void MainWindow::setupOptionMenus()
{
    // Each call reads the config files afresh; the update flags are kept for the store calls in
    // HandleEraseDDR and HandleRpmbInit.
    const BurnCfgUi cfg = BurnCfgFiles(appDir_).readBurnCfg();
    ui->actionEraseFastboot->setEnabled(false);
    ui->actionRPMBinit->setEnabled(false);
    eraseFastbootUpdate = cfg.eraseFastboot.update;
    eraseFastbootShow = cfg.eraseFastboot.show;
    // The show flag of an entry decides whether its action can be used at all; setControlsIdle
    // keeps it.
    ui->actionEraseFastboot->setEnabled(eraseFastbootShow);
    ui->actionEraseFastboot->setChecked(cfg.eraseFastboot.enable);
    rpmbUpdate = cfg.rpmb.update;
    rpmbShow = cfg.rpmb.show;
    ui->actionRPMBinit->setEnabled(rpmbShow);
    ui->actionRPMBinit->setChecked(cfg.rpmb.enable);
    ui->actionEnableEraseKey->setChecked(false);
}

void MainWindow::applyBurnCfgToCheckBoxes()
{
    const BurnCfgUi cfg = BurnCfgFiles(appDir_).readBurnCfg();
    ui->checkBox_bootloader->setChecked(cfg.eraseBootLoader.enable);
    ui->checkBox_bootloader->setEnabled(cfg.eraseBootLoader.show);
    ui->checkBox_Code->setChecked(cfg.eraseFlash.enable);
    ui->checkBox_Code->setEnabled(cfg.eraseFlash.show);
    ui->checkBox_Reset->setChecked(cfg.reset.enable);
    ui->checkBox_Reset->setEnabled(cfg.reset.show);
    // stateChanged does not fire for a state that did not change: take the
    // settings from the boxes as they are now.
    ui->comboBox_Erase->setEnabled(ui->checkBox_Code->isChecked());
    BurnSettings& s = StationState::burnSettings();
    s.eraseBootloader = ui->checkBox_bootloader->isChecked() ? 1 : 0;
    s.eraseCode = ui->checkBox_Code->isChecked() ? 1 : 0;
    // eraseKeyFrom combines the erase-flash box with the combo's entry.
    s.eraseKey = BurnSettings::eraseKeyFrom(ui->checkBox_Code->isChecked(), ui->comboBox_Erase->currentIndex());
    s.reboot = ui->checkBox_Reset->isChecked() ? 1 : 0;
    syncControlsToCore();
}

void MainWindow::connectCore()
{
    CUSBDeviceDataCenter* center = core_->center();
    CWindowInterfaces* win = core_->window();
    // Flows emit these from their own threads; queued delivery runs every handler on the GUI
    // thread in emission order.
    const auto q = Qt::QueuedConnection;
    connect(center, &CUSBDeviceDataCenter::BurnWidgetMsg, this, &MainWindow::HandleDevWidgetMsg, q);
    connect(center, &CUSBDeviceDataCenter::BurnDevProgMsg, this, &MainWindow::HandleDevBurnMsg, q);
    connect(center, &CUSBDeviceDataCenter::BurnPos, this, &MainWindow::HandleDevBurnPos, q);
    connect(center, &CUSBDeviceDataCenter::BurnSuccess, this, &MainWindow::HandleBurnSuccess, q);
    connect(center, &CUSBDeviceDataCenter::BurnFail, this, &MainWindow::HandleBurnFail, q);
    connect(center, &CUSBDeviceDataCenter::BurnStop, this, &MainWindow::HandleBurnStop, q);
    connect(center, QOverload<QString, qlonglong>::of(&CUSBDeviceDataCenter::CenterSetUIKeyCount), this,
            &MainWindow::Handle_Key_Set_AvailNum, q);
    connect(center, QOverload<QString, QString, QString, int>::of(&CUSBDeviceDataCenter::CenterSetUIKeyInfo),
            this, &MainWindow::Handle_Key_Set_KeyInfo, q);
    connect(center, &CUSBDeviceDataCenter::CenterSetUIErrorCode, this, &MainWindow::HandleErrorCode, q);

    // What flows change through the window's interfaces, shown on the GUI thread.
    connect(win, &CWindowInterfaces::GlobalLogRow, this,
            [this](const QString& t) { appendLogRow(QStringLiteral("Global"), t); }, q);
    connect(win, &CWindowInterfaces::ControlCheckedChanged, this, &MainWindow::showControlChecked, q);
    connect(win, &CWindowInterfaces::ControlEnabledChanged, this, &MainWindow::showControlEnabled, q);
    connect(win, &CWindowInterfaces::EraseIndexChanged, this,
            [this](int index) { ui->comboBox_Erase->setCurrentIndex(index); }, q);
    connect(win, &CWindowInterfaces::KeyTableRowChanged, this, &MainWindow::showKeyRow, q);

    // Every scan refreshes the device table.
    connect(core_.get(), &StationCore::DevicesScanned, this, [this] { UpdateUI(); });
    connect(core_.get(), &StationCore::SecondGenerationDevice, this, [this] { emit ChangeTool(); });
}

// Runs on the device library's thread: only queues a scan on the GUI thread.
// A burst of events (a hub of devices plugged, devices leaving for their
// second stage together) needs one scan after its last event, not one each:
// an event that finds a scan already queued is covered by it, since that scan
// starts after the event.
void MainWindow::deviceNotify(int event, const char* /*devicePath*/, void* ctx)
{
    // ctx is the window registered in watchDeviceChanges; events other than arrival and removal
    // are ignored.
    auto* window = static_cast<MainWindow*>(ctx);
    if (event == TSR_DEV_ARRIVAL)
        qDebug() << "DBT_DEVICEARRIVAL";
    else if (event == TSR_DEV_REMOVE_COMPLETE)
        qDebug() << "DBT_DEVICEREMOVECOMPLETE";
    else
        return;
    // exchange returns the old flag: only the first event of a burst queues deviceChange, the rest
    // find it queued and return.
    if (!window->scanQueued.exchange(true))
        QMetaObject::invokeMethod(window, "deviceChange", Qt::QueuedConnection);
}

void MainWindow::watchDeviceChanges()
{
    // A positive id means success; otherwise notifyId keeps its value and the destructor
    // unregisters only a positive one.
    const int id = TsrDevRegisterNotify(&MainWindow::deviceNotify, this);
    if (id > 0)
        notifyId = id;
    else
        TsrOutputLog(2, "TsrDevRegisterNotify failed: %d", id);
}

void MainWindow::deviceChange()
{
    // Cleared before the scan, so an event during the scan queues another one that will see it.
    scanQueued = false;
    ScanDevices();
}

int MainWindow::ScanDevices()
{
    // The core merges the records and reports DevicesScanned, which
    // refreshes the table.
    return core_->ScanDevices().dnl;
}

void MainWindow::logOsVersion()
{
    const QString name = QSysInfo::prettyProductName() + QStringLiteral(" (") + QSysInfo::kernelType()
                         + QLatin1Char(' ') + QSysInfo::kernelVersion() + QLatin1Char(')');
    qDebug() << "OS Version: " + name;
    TsrOutputLog(0, "OS Version: %s", local8(name).constData());
}

void MainWindow::processCommandLine(const QStringList& args)
{
    // The flags take effect regardless of their position, since loading happens after the loop;
    // any other word, even "-x", becomes the image path and the last one wins.
    bool startAfterLoad = false;
    bool overwriteKeys = false;
    QString path;
    for (const QString& arg : args) {
        qDebug() << "Argument : " + arg;
        TsrOutputLog(0, "Argument : %s", local8(arg).constData());
        if (arg == QLatin1String("-s")) {
            startAfterLoad = true;
        } else if (arg == QLatin1String("-i")) {
            ui->actionCheckImg->setChecked(false);
            checkImage = false;
        } else if (arg == QLatin1String("-r")) {
            ui->checkBox_Reset->setChecked(true);
            StationState::burnSettings().reboot = 1;
            syncControlsToCore();
        } else if (arg == QLatin1String("-c")) {
            overwriteKeys = true;
        } else {
            path = arg;
            TsrOutputLog(0, "Load Image: %s", local8(path).constData());
        }
    }
    // Without an image path -s and -c do nothing.
    if (path.isEmpty())
        return;
    imagePath = path;
    imageFromCommandLine = true;
    if (loadImage(path))
        showLoadedImage(path, true);
    if (overwriteKeys) {
        // The key rows reach the table queued; the mirror holds them already
        // and new rows take their check state from it.
        core_->window()->setAllKeysOverwrite(true);
        // Blocked so setting each row's check does not send the same choice back through
        // settingTableChanged.
        QSignalBlocker block(ui->tableWidget_Key);
        for (int r = 0; r < ui->tableWidget_Key->rowCount(); ++r)
            if (QTableWidgetItem* it = ui->tableWidget_Key->item(r, 0))
                it->setCheckState(Qt::Checked);
    }
    // Starts as if the operator had pressed Start.
    if (startAfterLoad)
        HandleStartStop();
}

// ---------------------------------------------------------------------------
// controls

void MainWindow::syncControlsToCore()
{
    // Group-box controls report their own enabled state (see ownEnabled); actions report
    // isEnabled, which setControlsIdle turns off while burning.
    CWindowInterfaces* w = core_->window();
    w->setControlChecked(StationControl::EraseBootloader, ui->checkBox_bootloader->isChecked());
    w->setControlEnabled(StationControl::EraseBootloader, ownEnabled(ui->checkBox_bootloader));
    w->setControlChecked(StationControl::EraseFlash, ui->checkBox_Code->isChecked());
    w->setControlEnabled(StationControl::EraseFlash, ownEnabled(ui->checkBox_Code));
    w->setControlEnabled(StationControl::EraseKey, ownEnabled(ui->comboBox_Erase));
    w->setEraseEntries(ui->comboBox_Erase->count());
    w->setEraseIndex(ui->comboBox_Erase->currentIndex());
    w->setControlChecked(StationControl::Reset, ui->checkBox_Reset->isChecked());
    w->setControlEnabled(StationControl::Reset, ownEnabled(ui->checkBox_Reset));
    w->setControlChecked(StationControl::EraseFastboot, ui->actionEraseFastboot->isChecked());
    w->setControlEnabled(StationControl::EraseFastboot, ui->actionEraseFastboot->isEnabled());
    w->setControlChecked(StationControl::RpmbInit, ui->actionRPMBinit->isChecked());
    w->setControlEnabled(StationControl::RpmbInit, ui->actionRPMBinit->isEnabled());
    w->setControlChecked(StationControl::EnableEraseKey, ui->actionEnableEraseKey->isChecked());
    w->setControlEnabled(StationControl::EnableEraseKey, ui->actionEnableEraseKey->isEnabled());
}

// EraseKey has no checkable widget, so its checked state is not shown.
void MainWindow::showControlChecked(StationControl control, bool checked)
{
    switch (control) {
    case StationControl::EraseBootloader:
        ui->checkBox_bootloader->setChecked(checked);
        break;
    case StationControl::EraseFlash:
        ui->checkBox_Code->setChecked(checked);
        break;
    case StationControl::EraseKey:
        break;
    case StationControl::Reset:
        ui->checkBox_Reset->setChecked(checked);
        break;
    case StationControl::EraseFastboot:
        ui->actionEraseFastboot->setChecked(checked);
        break;
    case StationControl::RpmbInit:
        ui->actionRPMBinit->setChecked(checked);
        break;
    case StationControl::EnableEraseKey:
        ui->actionEnableEraseKey->setChecked(checked);
        break;
    }
}

void MainWindow::showControlEnabled(StationControl control, bool enabled)
{
    switch (control) {
    case StationControl::EraseBootloader:
        ui->checkBox_bootloader->setEnabled(enabled);
        break;
    case StationControl::EraseFlash:
        ui->checkBox_Code->setEnabled(enabled);
        break;
    case StationControl::EraseKey:
        ui->comboBox_Erase->setEnabled(enabled);
        break;
    case StationControl::Reset:
        ui->checkBox_Reset->setEnabled(enabled);
        break;
    case StationControl::EraseFastboot:
        ui->actionEraseFastboot->setEnabled(enabled);
        break;
    case StationControl::RpmbInit:
        ui->actionRPMBinit->setEnabled(enabled);
        break;
    case StationControl::EnableEraseKey:
        ui->actionEnableEraseKey->setEnabled(enabled);
        break;
    }
}

// state is a Qt::CheckState; only Checked enables the erase combo, so PartiallyChecked counts as
// off for it.
void MainWindow::checkBox_Code_changed(int state)
{
    qDebug() << "checkBox_Code " << state;
    StationState::burnSettings().eraseCode = BurnSettings::fromCheckState(state);
    ui->comboBox_Erase->setEnabled(state == Qt::Checked);
    StationState::burnSettings().eraseKey =
        BurnSettings::eraseKeyFrom(state == Qt::Checked, ui->comboBox_Erase->currentIndex());
    syncControlsToCore();
}

void MainWindow::Erase_changed(int index)
{
    qDebug() << "comboBox_Erase " << index;
    // Entry 1 is "Erase All", present only while HandleEnableEraseKey has enabled it; any other
    // index means normal erase.
    StationState::burnSettings().eraseKey = index == 1 ? 1 : 0;
    syncControlsToCore();
}

void MainWindow::checkBox_bootloader_changed(int state)
{
    qDebug() << "checkBox_bootloader " << state;
    StationState::burnSettings().eraseBootloader = BurnSettings::fromCheckState(state);
    syncControlsToCore();
}

void MainWindow::checkBox_Reset_changed(int state)
{
    qDebug() << "checkBox_Reset " << state;
    StationState::burnSettings().reboot = BurnSettings::fromCheckState(state);
    syncControlsToCore();
}

void MainWindow::HandleImgCheck()
{
    checkImage = !checkImage;
    ui->actionCheckImg->setChecked(checkImage);
}

void MainWindow::HandleEraseDDR()
{
    // Toggles from the core's mirror rather than the action, writes the choice to the config with
    // the update flag, then shows and syncs it.
    const bool on = !core_->window()->controlChecked(StationControl::EraseFastboot);
    BurnCfgFiles(appDir_).storeEraseFastboot(on, eraseFastbootUpdate);
    ui->actionEraseFastboot->setChecked(on);
    syncControlsToCore();
}

void MainWindow::HandleRpmbInit()
{
    const bool on = !core_->window()->controlChecked(StationControl::RpmbInit);
    BurnCfgFiles(appDir_).storeRpmb(on, rpmbUpdate);
    ui->actionRPMBinit->setChecked(on);
    syncControlsToCore();
}

void MainWindow::HandleEnableEraseKey()
{
    // Rebuilds the combo with one entry, or two when enabled, and selects the first.
    eraseKeyEnabled = !eraseKeyEnabled;
    {
        // One change of the combo at the end, not one per entry.
        QSignalBlocker block(ui->comboBox_Erase);
        ui->comboBox_Erase->clear();
        ui->comboBox_Erase->addItem(text("ui_NormalErase", QStringLiteral("Normal Erase")));
        if (eraseKeyEnabled)
            ui->comboBox_Erase->addItem(text("ui_EraseAll", QStringLiteral("Erase All")));
        ui->comboBox_Erase->setCurrentIndex(0);
    }
    ui->actionEnableEraseKey->setChecked(eraseKeyEnabled);
    // Called by hand because the blocker kept currentIndexChanged from firing; eraseKey returns to
    // 0 on every toggle.
    Erase_changed(0);
}

void MainWindow::setControlsIdle(bool idle)
{
    ui->groupBox_Config->setEnabled(idle);
    ui->actionLoad_Img->setEnabled(idle);
    ui->actionCheckImg->setEnabled(idle);
    ui->actionInputPWD->setEnabled(idle);
    ui->actionEnableEraseKey->setEnabled(idle);
    // Partition burn needs an image path as well as an idle station.
    ui->actionPartitionBurn->setEnabled(idle && !imagePath.isEmpty());
    ui->actionShowCol->setEnabled(idle);
    ui->actionUpdate->setEnabled(idle);
    ui->actionUpdate_2->setEnabled(idle);
    ui->actionEraseFastboot->setEnabled(idle && eraseFastbootShow);
    ui->actionRPMBinit->setEnabled(idle && rpmbShow);
    ui->tableWidget_Key->setEnabled(idle);
    // Checked because the recent-image menu may not exist.
    if (recentMenu)
        recentMenu->setEnabled(idle);
    ui->BTN_Start->setText(idle ? text("ui_button_Start", QStringLiteral("Start"))
                                : text("ui_button_Stop", QStringLiteral("Stop")));
    syncControlsToCore();
}

void MainWindow::HandleStartStop()
{
    // The built-in texts stand in for a language file without them, so the
    // button works whatever the file holds.
    const QString startText = text("ui_button_Start", QStringLiteral("Start"));
    const QString stopText = text("ui_button_Stop", QStringLiteral("Stop"));
    // Either text empty: the button neither starts nor stops.
    if (startText.isEmpty() || stopText.isEmpty()) {
        seam_->information(QStringLiteral("error"), QStringLiteral("hint_Language_error"));
        return;
    }
    if (burning) {
        // Stop: the flows are asked to stop and the controls come back at once; each stop arrives
        // later through HandleBurnStop.
        core_->stopBurn();
        burning = false;
        setControlsIdle(true);
        return;
    }
    // The controls are disabled and synced before startBurn, so the flows already see the burning
    // state; the bars of the devices started turn blue, clearing the colour of the last result.
    burning = true;
    setControlsIdle(false);
    const QStringList started = core_->startBurn();
    for (const QString& id : started) {
        if (CDefineProgressBar* bar = deviceBar(id))
            bar->setStyleSheet(QString::fromLatin1(kStyleBlue));
    }
}

void MainWindow::HandleExit()
{
    std::exit(0);
}

void MainWindow::HandleLanguage(QAction* action)
{
    // Only the language actions count; the new language applies at the next start.
    if (!action || !languageActions.contains(action))
        return;
    seam_->information(QStringLiteral("Info"), text("hint_change_Language",
                                                    QStringLiteral("Next time you open the tool the language will change")));
    translator->switchLanguage(action->text());
}

// ---------------------------------------------------------------------------
// device table

int MainWindow::deviceRow(const QString& id) const
{
    // Linear search by the id text in column 0; -1 when no row has it.
    QTableWidget* t = ui->tableWidget;
    for (int r = 0; r < t->rowCount(); ++r) {
        const QTableWidgetItem* it = t->item(r, 0);
        if (it && it->text() == id)
            return r;
    }
    return -1;
}

CDefineProgressBar* MainWindow::barAt(int row) const
{
    // Null when the cell holds no widget, e.g. after HandleRefresh removed it, or a widget of
    // another class.
    return qobject_cast<CDefineProgressBar*>(ui->tableWidget->cellWidget(row, 1));
}

CDefineProgressBar* MainWindow::deviceBar(const QString& id) const
{
    const int row = deviceRow(id);
    return row < 0 ? nullptr : barAt(row);
}

// Replaces any widget in column 1; the table takes ownership of the new bar.
CDefineProgressBar* MainWindow::makeBar(int row, const QString& style)
{
    auto* bar = new CDefineProgressBar();
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setStyleSheet(style);
    ui->tableWidget->setCellWidget(row, 1, bar);
    return bar;
}

bool MainWindow::isRed(const CDefineProgressBar* bar) const
{
    // Tests for the exact colour text of kStyleRed, so the two must stay in step.
    return bar && bar->styleSheet().contains(QLatin1String("background-color:#FF0000"));
}

QString MainWindow::connectText(const CDeviceData* dev) const
{
    // A TSR_DEV_TYPE_PINEWICK device reads "V2 Device Connect", any other "Connect".
    return dev->type() == TSR_DEV_TYPE_PINEWICK ? tr("V2 Device Connect") : tr("Connect");
}

static QTableWidgetItem* centred(const QString& text)
{
    auto* it = new QTableWidgetItem(text);
    it->setTextAlignment(Qt::AlignCenter);
    return it;
}

void MainWindow::UpdateUI()
{
    // Held for the whole pass over the devices.
    QMutexLocker lock(&uiMutex);
    TsrOutputLog(0, "UpdateUI");
    QTableWidget* t = ui->tableWidget;
    const QList<CDeviceData*> devices = core_->center()->devices();
    for (CDeviceData* dev : devices) {
        const QString id = dev->id();
        const int row = deviceRow(id);
        const int status = dev->status();
        // A new device gets a row with a blue bar and empty time and statistic cells, and is not
        // looked at again in this pass.
        if (row < 0) {
            qDebug() << "Add Line: " + id;
            const int r = t->rowCount();
            t->insertRow(r);
            t->setItem(r, 0, centred(id));
            CDefineProgressBar* bar = makeBar(r, QString::fromLatin1(kStyleBlue));
            bar->setMessage(connectText(dev));
            t->setItem(r, 2, centred(QString()));
            t->setItem(r, 3, centred(QString()));
            continue;
        }
        CDefineProgressBar* bar = barAt(row);
        switch (status) {
        case DEV_STATUS_CONNECT:
            if (!bar) {
                TsrOutputLog(0, "UpdateUI %s pg is null, Create new", local8(id).constData());
                bar = makeBar(row, QString::fromLatin1(kStyleBlue));
            }
            // Progress goes back to 0 only when the device comes back from a disconnect; a device
            // that stays connected keeps its bar.
            if (dev->lastStatus() == DEV_STATUS_DISCONNECT)
                bar->setValue(0);
            bar->setStyleSheet(QString::fromLatin1(kStyleBlue));
            bar->setMessage(connectText(dev));
            qDebug() << "Device connect show pos: " << bar->value();
            break;
        case DEV_STATUS_UBOOTRUN:
            if (!bar) {
                TsrOutputLog(0, "UpdateUI %s DEV_STATUS_UBOOTRUN pg is null, Create new", local8(id).constData());
                bar = makeBar(row, QString::fromLatin1(kStyleBlue));
            }
            qDebug() << "DEV_STATUS_UBOOTRUN Get pos: " << bar->value();
            bar->setMessage(tr("Wait for connect"));
            // A red bar is reset to blue while the device waits for its second stage.
            if (isRed(bar)) {
                TsrOutputLog(2, "%s", local8(id + QStringLiteral("Catch red progress in DEV_STATUS_UBOOTRUN ...")
                                           + QStringLiteral("Progress background-color:#FF0000"))
                                      .constData());
                bar->setStyleSheet(QString::fromLatin1(kStyleBlue));
            }
            qDebug() << id + " status: wait uboot";
            break;
        // These states are shown by the burn signals and by RefreshUi, not here.
        case DEV_STATUS_RUN:
        case DEV_STATUS_SUCCESS:
        case DEV_STATUS_FAILED:
            qDebug() << id + " status: " << status;
            break;
        case DEV_STATUS_DISCONNECT:
        default:
            // A disconnected device's bar keeps its colour: red stays after a failure, and after a
            // success the value goes back to 0 with the green kept.
            if (bar) {
                bar->setMessage(tr("disconnect"));
                qDebug() << id + "set pg disconnect!";
                const int last = dev->lastStatus();
                if (last == DEV_STATUS_FAILED) {
                    TsrOutputLog(0, "Device:%s Last failed! show:%s, style:%s", local8(id).constData(),
                                 local8(bar->text()).constData(), local8(bar->styleSheet()).constData());
                } else if (last == DEV_STATUS_SUCCESS) {
                    TsrOutputLog(0, "Device:%s Last success! show:%s", local8(id).constData(),
                                 local8(bar->text()).constData());
                    bar->setValue(0);
                } else {
                    TsrOutputLog(0, "Device:%s, status:%d, %s, show:%s", local8(id).constData(), last, "",
                                 local8(bar->text()).constData());
                }
            } else {
                // A row whose bar HandleRefresh removed shows the word in a plain cell instead.
                t->setItem(row, 1, new QTableWidgetItem(tr("disconnect")));
            }
            break;
        }
    }
}

void MainWindow::RefreshUi()
{
    if (burning) {
        // Devices plugged in while burning, and those back from their second
        // stage, start here.
        const QStringList started = core_->startConnected();
        for (const QString& id : started) {
            CDefineProgressBar* bar = deviceBar(id);
            if (bar) {
                if (isRed(bar))
                    TsrOutputLog(2, "%s", local8(id + QStringLiteral("Progress background-color:#FF0000")).constData());
                bar->setStyleSheet(QString::fromLatin1(kStyleBlue));
            }
        }
    }
    QTableWidget* t = ui->tableWidget;
    CUSBDeviceDataCenter* center = core_->center();
    for (int r = 0; r < t->rowCount(); ++r) {
        const QTableWidgetItem* idItem = t->item(r, 0);
        CDeviceData* dev = idItem ? center->device(idItem->text()) : nullptr;
        if (!dev)
            continue;
        const int status = dev->status();
        // Only running or finished devices show a burn time; the cell is replaced just when the
        // text changes.
        if (status != DEV_STATUS_RUN && status != DEV_STATUS_SUCCESS && status != DEV_STATUS_FAILED)
            continue;
        const QString time = StationText::burnTime(dev->elapsedSeconds());
        QTableWidgetItem* cell = t->item(r, 2);
        if (!cell || cell->text() != time)
            t->setItem(r, 2, centred(time));
        CDefineProgressBar* bar = barAt(r);
        // A running device must not look failed: a red bar turns blue again and the event is
        // logged.
        if (status == DEV_STATUS_RUN && isRed(bar)) {
            bar->setStyleSheet(QString::fromLatin1(kStyleBlue));
            TsrOutputLog(2, "%s", local8(dev->id() + QStringLiteral("Progress background-color:#FF0000, error!")).constData());
        }
    }
}

void MainWindow::HandleRefresh()
{
    qDebug() << "UI Refresh";
    TsrOutputLog(0, "UI Refresh");
    QTableWidget* t = ui->tableWidget;
    // For each disconnected device the bar is deleted and the time and statistic emptied; the row
    // and id stay, and UpdateUI makes a new bar when the device connects.
    for (int r = 0; r < t->rowCount(); ++r) {
        const QTableWidgetItem* idItem = t->item(r, 0);
        CDeviceData* dev = idItem ? core_->center()->device(idItem->text()) : nullptr;
        if (!dev || dev->status() != DEV_STATUS_DISCONNECT)
            continue;
        TsrOutputLog(0, "UI Del device: %s", local8(dev->id()).constData());
        t->removeCellWidget(r, 1);
        t->setItem(r, 2, new QTableWidgetItem());
        t->setItem(r, 3, new QTableWidgetItem());
    }
}

void MainWindow::HandleDevBurnPos(QString strID, int pos)
{
    const int row = deviceRow(strID);
    if (row < 0)
        return;
    CDefineProgressBar* bar = barAt(row);
    if (!bar) {
        TsrOutputLog(0, "%s HandleDevBurnPos pg is null, return", local8(strID).constData());
        return;
    }
    // pos goes straight into the 0 to 100 range of the bar.
    bar->setValue(pos);
}

void MainWindow::HandleDevBurnMsg(QString strID, QString Msg)
{
    const int row = deviceRow(strID);
    if (row < 0)
        return;
    CDefineProgressBar* bar = barAt(row);
    if (!bar) {
        TsrOutputLog(0, "%s HandleDevBurnMsg pg is null, Create New CDefineProgressBar", local8(strID).constData());
        bar = makeBar(row, QString::fromLatin1(kStyleBlue));
    }
    // Only one trailing newline is dropped before the message is shown and logged.
    if (Msg.endsWith(QLatin1Char('\n')))
        Msg.chop(1);
    bar->setMessage(Msg);
    TsrDevOutputLog(local8(strID).constData(), 0, "%s", local8(Msg).constData());
}

void MainWindow::appendLogRow(const QString& device, const QString& message)
{
    // The millisecond time text shown in the row is also the key ShowViewLog uses to find the
    // device's log file.
    const QString time = QDateTime::currentDateTime().toString(QString::fromLatin1(kTimeFormat));
    QList<QStandardItem*> row;
    row << new QStandardItem(device) << new QStandardItem(time) << new QStandardItem(message);
    logModel_->appendRow(row);
    ui->tableView->scrollToBottom();
    // Global rows have no file of their own.
    if (device != QLatin1String("Global"))
        logFileByTime.insert(time, StationText::deviceLogFile(appDir_, QDateTime::currentDateTime()));
}

void MainWindow::HandleDevWidgetMsg(QString strID, QString Msg)
{
    // withHexErrcode rewrites the message before it is shown and logged.
    const QString msg = StationText::withHexErrcode(Msg);
    appendLogRow(strID, msg);
    TsrDevOutputLog(local8(strID).constData(), 0, "%s", local8(msg).constData());
}

void MainWindow::bumpTotals(bool failed)
{
    // The label text is both what is shown and the running count that nextTotals advances.
    totalsLabel_->setText(StationText::nextTotals(totalsLabel_->text(), failed));
}

void MainWindow::HandleBurnSuccess(QString strID)
{
    const int row = deviceRow(strID);
    if (row < 0)
        return;
    CDefineProgressBar* bar = barAt(row);
    if (!bar) {
        TsrOutputLog(0, "%s HandleBurnSuccess pg is null, Create new", local8(strID).constData());
        bar = makeBar(row, QString::fromLatin1(kStyleGreen));
    }
    // Green, "Burn Success", the statistic cell advanced from its old text, and one more success
    // in the totals.
    bar->setStyleSheet(QString::fromLatin1(kStyleGreen));
    bar->setMessage(tr("Burn Success"));
    QTableWidgetItem* stat = ui->tableWidget->item(row, 3);
    ui->tableWidget->setItem(row, 3, centred(StationText::nextStatistic(stat ? stat->text() : QString(), false)));
    const QByteArray id = local8(strID);
    TsrDevOutputLog(id.constData(), 0, "Burn success!");
    TsrBurnStatistic(id.constData(), "%s", "Burn Success");
    bumpTotals(false);
}

void MainWindow::HandleBurnFail(QString strID)
{
    const int row = deviceRow(strID);
    if (row < 0)
        return;
    CDefineProgressBar* bar = barAt(row);
    if (!bar) {
        TsrOutputLog(0, "%s HandleBurnFail pg is null, Create new", local8(strID).constData());
        bar = makeBar(row, QString::fromLatin1(kStyleBlue));
    }
    qDebug() << "HandleBurnFail " + bar->text();
    const QByteArray id = local8(strID);
    CDeviceData* dev = core_->center()->device(strID);
    // A device no longer in the centre is treated as failed, so its bar turns red.
    const int status = dev ? dev->status() : DEV_STATUS_FAILED;
    // A device that still runs or waits for its second stage keeps its colour; the statistic and
    // totals still count the failure.
    if (status == DEV_STATUS_RUN || status == DEV_STATUS_UBOOTRUN) {
        TsrDevOutputLog(id.constData(), 0,
                        "HandleBurnFail,devive is run or wait uoottun, not set pg background-color:#FF0000");
    } else {
        bar->setStyleSheet(QString::fromLatin1(kStyleRed));
        TsrDevOutputLog(id.constData(), 0, "HandleBurnFail set pg background-color:#FF0000");
    }
    QTableWidgetItem* stat = ui->tableWidget->item(row, 3);
    ui->tableWidget->setItem(row, 3, centred(StationText::nextStatistic(stat ? stat->text() : QString(), true)));
    TsrDevOutputLog(id.constData(), 2, "Burn failed");
    bumpTotals(true);
}

void MainWindow::HandleBurnStop(QString strID)
{
    const int row = deviceRow(strID);
    if (row < 0)
        return;
    CDefineProgressBar* bar = barAt(row);
    if (!bar) {
        TsrOutputLog(0, "%s HandleBurnStop pg is null, Create new", local8(strID).constData());
        bar = makeBar(row, QString::fromLatin1(kStyleBlue));
    }
    // A stop changes neither the statistic cell nor the totals, which is why ExitWhenDone leaves
    // stopped burns out of its wait.
    bar->setStyleSheet(QString::fromLatin1(kStyleBlue));
    bar->setMessage(tr("Device Stop"));
    const QByteArray id = local8(strID);
    TsrBurnStatistic(id.constData(), "%s", "Burn stop");
    TsrDevOutputLog(id.constData(), 0, "Burn stop");
}

void MainWindow::HandleErrorCode(QString strID, uint ErrCode)
{
    const int row = deviceRow(strID);
    if (row < 0)
        return;
    const QByteArray id = local8(strID);
    // The catalogue of the current language; errorCodeText fills message for ErrCode and may use
    // the seam.
    const QString catalogue = ErrorCatalogue::path(appDir_, translator->language());
    TsrDevOutputLog(id.constData(), 2, "%s", local8(QStringLiteral("open ") + catalogue).constData());
    QString message;
    ErrorCatalogue::errorCodeText(catalogue, ErrCode, message, *seam_);

    CDefineProgressBar* bar = barAt(row);
    QString old;
    if (bar) {
        old = bar->text();
    } else {
        TsrOutputLog(0, "%s HandleErrorCode pg is null, Create New", id.constData());
        // Without a bar, a red one is made and the old text stays empty.
        bar = makeBar(row, QString::fromLatin1(kStyleRed));
    }
    // The bar text and the statistic line are built from the bar's previous text and the catalogue
    // message.
    const QString barText = StationText::errorBarText(old, message);
    bar->setMessage(barText);
    const QString line = StationText::errorStatisticLine(old, ErrCode, message);
    qDebug() << line;
    TsrBurnStatistic(id.constData(), "%s", local8(line).constData());
    TsrDevOutputLog(id.constData(), 2, "%s", local8(barText).constData());
    TsrBurnErrStatistic(ErrCode);
}

void MainWindow::ShowViewLog(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    const int row = index.row();
    // Global rows open nothing.
    if (logModel_->item(row, 0) && logModel_->item(row, 0)->text() == QLatin1String("Global"))
        return;
    const QStandardItem* timeItem = logModel_->item(row, 1);
    if (!timeItem)
        return;
    // A time with no entry gives an empty path and nothing is opened.
    const QString file = logFileByTime.value(timeItem->text());
    if (!file.isEmpty())
        seam_->openUrl(QUrl::fromLocalFile(file));
}

// ---------------------------------------------------------------------------
// key table and key columns

void MainWindow::showKeyRow(const QString& name, qlonglong count, bool /*added*/)
{
    QTableWidget* t = ui->tableWidget_Key;
    // Built in English when the language file has no hint_OverWrite.
    const QString hint = text("hint_OverWrite",
                              QString::fromUtf8("choose OverWrite\xEF\xBC\x8C" "when device have key, cover it use new key\n"
                                                "choose Not OverWrite\xEF\xBC\x8C" "when device have key, skip"));
    qDebug() << "UI Key_Set_AvailNum: " << name << count;
    // Blocked so filling the row does not reach settingTableChanged.
    QSignalBlocker block(t);
    int row = -1;
    for (int r = 0; r < t->rowCount(); ++r) {
        const QTableWidgetItem* it = t->item(r, 0);
        if (it && it->text() == name) {
            row = r;
            break;
        }
    }
    // A new key row takes its overwrite check from the core's mirror, which may hold it before the
    // row arrives (see processCommandLine); with several entries of one name the last wins.
    if (row < 0) {
        row = t->rowCount();
        t->insertRow(row);
        auto* nameItem = new QTableWidgetItem(name);
        // The name cell can be checked but not edited; the count cell below can neither.
        nameItem->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        bool overwrite = false;
        for (const KeyTableRow& k : core_->window()->keyTable())
            if (k.name == name)
                overwrite = k.overwrite;
        nameItem->setCheckState(overwrite ? Qt::Checked : Qt::Unchecked);
        nameItem->setToolTip(hint);
        t->setItem(row, 0, nameItem);
    }
    // The count cell is replaced on every call for an existing row as well.
    auto* countItem = new QTableWidgetItem(QString::number(count));
    countItem->setFlags(Qt::ItemIsEnabled);
    countItem->setToolTip(name);
    t->setItem(row, 1, countItem);
}

void MainWindow::settingTableChanged(int row, int column)
{
    // Only column 0 carries the check; PartiallyChecked also counts as overwrite.
    if (column != 0)
        return;
    const QTableWidgetItem* it = ui->tableWidget_Key->item(row, 0);
    if (it)
        core_->window()->setKeyOverwrite(it->text(), it->checkState() != Qt::Unchecked);
}

void MainWindow::clearKeyTable()
{
    // Empties both the table and the core's mirror, without a cellChanged for each row.
    QSignalBlocker block(ui->tableWidget_Key);
    ui->tableWidget_Key->setRowCount(0);
    core_->window()->clearKeyTable();
}

void MainWindow::Handle_Key_Set_AvailNum(QString KeyName, qlonglong AvailNum)
{
    core_->window()->Key_Set_AvailNum(KeyName.toLatin1().constData(), AvailNum);
}

void MainWindow::Handle_Key_Set_KeyInfo(QString strDevID, QString keyname, QString keyinfo, int len)
{
    QTableWidget* t = ui->tableWidget;
    int column = -1;
    // Key columns are found by header text from kFixedColumns on; a key not shown as a column, or
    // a device without a row, is dropped.
    for (int c = kFixedColumns; c < t->columnCount(); ++c) {
        const QTableWidgetItem* h = t->horizontalHeaderItem(c);
        if (h && h->text() == keyname) {
            column = c;
            break;
        }
    }
    const int row = deviceRow(strDevID);
    if (column < 0 || row < 0)
        return;
    // len is clamped to 0..TSR_KEY_INFO_MAX bytes of the Latin-1 text: len 4 of "ABCDEFG" shows
    // "ABCD", a negative len an empty cell.
    const int n = qBound(0, len, TSR_KEY_INFO_MAX);
    t->setItem(row, column, centred(QString::fromLatin1(keyinfo.toLatin1().left(n))));
}

void MainWindow::setKeyColumns(const QStringList& names)
{
    QTableWidget* t = ui->tableWidget;
    // The column count becomes the fixed four plus one per name, dropping key columns beyond it.
    t->setColumnCount(kFixedColumns + names.size());
    for (int i = 0; i < names.size(); ++i) {
        t->setHorizontalHeaderItem(kFixedColumns + i, new QTableWidgetItem(names.at(i)));
        t->setColumnWidth(kFixedColumns + i, 140);
    }
    // The core is told which key columns the table shows.
    core_->window()->setShownKeyColumns(names);
}

QStringList MainWindow::keyColumns() const
{
    QStringList names;
    // Read back from the headers; a column without a header item is skipped.
    for (int c = kFixedColumns; c < ui->tableWidget->columnCount(); ++c)
        if (const QTableWidgetItem* h = ui->tableWidget->horizontalHeaderItem(c))
            names << h->text();
    return names;
}
