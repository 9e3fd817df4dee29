// The station's main window: the widgets over the station core. The core
// binds the engine, keeps the devices, scans and loads images; the window
// shows what the core reports (device rows, bars, totals, log rows, key
// counts) and writes the operator's control changes into the core's mirror.
#ifndef TSR_STATION_APP_MAINWINDOW_H
#define TSR_STATION_APP_MAINWINDOW_H

#include "windowinterfaces.h"

#include <QMainWindow>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>

#include <memory>

class CDefineProgressBar;
class CDeviceData;
class LanguageTexts;
class QAction;
class QActionGroup;
class QLabel;
class QMenu;
class QModelIndex;
class QStandardItemModel;
class StationCore;
class StationSeam;

namespace Ui {
class MainWindow;
}

// What the program decides at start; tests point it elsewhere.
struct StationOptions {
    // Directory of the station's files (language file, catalogues, settings
    // files, Log/); empty: the program's directory.
    QString appDir;
    // The flow engine library as the station names it.
    QString engineLibrary = QStringLiteral("libtsr_usb_flow.so");
    // Command line after the program name.
    QStringList arguments;
    // Boxes, URL opening and program starts; null: real widgets.
    StationSeam* seam = nullptr;
    // Watch device arrivals and removals (tests that drive scans themselves
    // turn it off).
    bool watchDevices = true;
    // Every burn record of this run is also appended here ("" none).
    QString reportFile;
};

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr const char* kVersion = "V3.2.8";
    static constexpr const char* kBuildDate = "Feb 14 2023";
    static constexpr const char* kBuildTime = "18:55:10";
    // Device table columns before the key columns.
    static constexpr int kFixedColumns = 4;

    explicit MainWindow(const StationOptions& options = StationOptions(), QWidget* parent = nullptr);
    ~MainWindow() override;

    StationCore* core() const { return core_.get(); }
    StationSeam* seam() const { return seam_; }
    Ui::MainWindow* form() const { return ui; }
    QString appDir() const { return appDir_; }
    bool isBurning() const { return burning; }
    // The totals label and the log view, for those who read the window.
    QLabel* totalsLabel() const { return totalsLabel_; }
    QStandardItemModel* logModel() const { return logModel_; }
    // The status bar of a device row, or null.
    CDefineProgressBar* deviceBar(const QString& id) const;
    int deviceRow(const QString& id) const;

signals:
    void ChangeTool();

public slots:
    void HandleStartStop();
    void HandleRefresh();
    void RefreshUi();
    void HandleImgCheck();
    void HandleExit();
    void HandleEraseDDR();
    void HandleEnableEraseKey();
    void HandleRpmbInit();
    void HandleDevWidgetMsg(QString strID, QString Msg);
    void HandleDevBurnPos(QString strID, int pos);
    void HandleDevBurnMsg(QString strID, QString Msg);
    void HandleBurnSuccess(QString strID);
    void HandleBurnFail(QString strID);
    void HandleBurnStop(QString strID);
    void ShowViewLog(const QModelIndex& index);
    void checkBox_Code_changed(int state);
    void Erase_changed(int index);
    void checkBox_bootloader_changed(int state);
    void checkBox_Reset_changed(int state);
    void HandleLanguage(QAction* action);
    void HandleErrorCode(QString strID, uint ErrCode);
    void settingTableChanged(int row, int column);
    void Handle_Key_Set_KeyInfo(QString strDevID, QString keyname, QString keyinfo, int len);
    void Handle_Key_Set_AvailNum(QString KeyName, qlonglong AvailNum);
    // The device table after a scan.
    void UpdateUI();
    // A scan now (first scan, device arrivals and removals).
    int ScanDevices();

    // --- image loading and dialogs (mainwindow_image.cpp) ---
public slots:
    void HandleImg();
    void HandleRecentImg(QAction* action);
    void HandlePartitionBurn();
    void HandleChangeTool();
    void HandleHelp();
    void HandleKeyHelp();
    void HandleUpdate();
    void HandleVersionInfo();
    void HandleDlgInstruct();
    void HandleInputPWD();
    void HandleShowCol();

public:
    // Loads a package (file dialog, recent list, command line); true when the
    // engine accepted it. A package of the older generation is handed to the
    // second-generation tool, and the window closes when that started.
    bool loadImage(const QString& path);
    // The package chosen in HandleImg's file dialog (fromCommandLine: the
    // plain open dialog); empty when none. Tests put their own in place.
    QString (*imageFileChooser)(QWidget* parent, bool fromCommandLine) = nullptr;
    class ImageLoader* imageLoading() const { return imageLoader; }
    QMenu* recentImageMenu() const { return recentMenu; }

private:
    // At set-up: the recent-image submenu of the Setting menu and the image
    // loader over the core.
    void setupImageMenus();
    void fillRecentMenu();
    // After a successful load: Start and partition burn enabled, the path
    // shown; addRecent puts it on the recent list.
    void showLoadedImage(const QString& path, bool addRecent);
    void checkConflictingProgram();
    void startUpdaterHidden();

    QMenu* recentMenu = nullptr;
    QStringList partitionNames;
    class ImageLoader* imageLoader = nullptr;
    // --- end image loading and dialogs ---

public:
    // Key columns of the device table (after the fixed four), by key name.
    void setKeyColumns(const QStringList& names);
    QStringList keyColumns() const;
    // Idle (true) or burning (false): which controls the operator may use.
    void setControlsIdle(bool idle);
    // BurnCfgUI.ini onto the three check boxes.
    void applyBurnCfgToCheckBoxes();
    // Empties the key table (a new image brings its own keys).
    void clearKeyTable();
    // The language text of key, or fallback when the file has none.
    QString text(const char* key, const QString& fallback = QString()) const;

private:
    void setupForm();
    void setupDeviceTable();
    void setupLogView();
    void setupKeyTable();
    void setupMenus();
    void setupLanguageMenu();
    void setupOptionMenus();
    void connectCore();
    void watchDeviceChanges();
    void processCommandLine(const QStringList& args);
    void logOsVersion();
    // Writes every control's state into the core's mirror, where the flows
    // read them.
    void syncControlsToCore();
    void showControlChecked(StationControl control, bool checked);
    void showControlEnabled(StationControl control, bool enabled);
    void showKeyRow(const QString& name, qlonglong count, bool added);
    void appendLogRow(const QString& device, const QString& message);
    CDefineProgressBar* barAt(int row) const;
    CDefineProgressBar* makeBar(int row, const QString& style);
    // The device table's message for a connected device of this type.
    QString connectText(const CDeviceData* dev) const;
    bool isRed(const CDefineProgressBar* bar) const;
    void bumpTotals(bool failed);
    // Devices arrived or left (queued from the device library's thread).
    Q_INVOKABLE void deviceChange();
    static void deviceNotify(int event, const char* devicePath, void* ctx);

    Ui::MainWindow* ui = nullptr;
    QLabel* imagePathLabel = nullptr;
    QLabel* imageSizeLabel = nullptr;
    QLabel* statusLabel_ = nullptr;
    QLabel* totalsLabel_ = nullptr;
    QString appDir_;
    StationOptions options_;
    std::unique_ptr<StationSeam> ownSeam_;
    StationSeam* seam_ = nullptr;
    std::unique_ptr<LanguageTexts> translator;
    std::unique_ptr<StationCore> core_;
    QStandardItemModel* logModel_ = nullptr;
    // Time text of a device message -> the log file it went to.
    QMap<QString, QString> logFileByTime;
    QActionGroup* languageGroup = nullptr;
    QList<QAction*> languageActions;
    QTimer refreshTimer;
    QMutex uiMutex;
    bool burning = false;
    bool checkImage = true;
    bool imageFromCommandLine = false;
    bool eraseKeyEnabled = false;
    bool eraseFastbootShow = false;
    bool eraseFastbootUpdate = false;
    bool rpmbShow = false;
    bool rpmbUpdate = false;
    QString imagePath;
    int notifyId = 0;
    std::atomic<bool> scanQueued{false};
};

#endif
