// The window's image loading, its dialogs and the programs and documents it
// opens. The steps themselves live in the dialogs library (ImageLoader over
// the core's image session, the wait dialogs, the companions); here they are
// wired to the window's widgets.
#include "mainwindow.h"

#include "ui_mainwindow.h"

#include "burn_settings.h"
#include "column_dialog.h"
#include "companion.h"
#include "dialog_pwd.h"
#include "dialog_texts.h"
#include "dlg_instruct.h"
#include "image_loader.h"
#include "language_texts.h"
#include "recent_images.h"
#include "station_seam.h"
#include "stationcore.h"

#include <QAction>
#include <QDebug>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>

namespace {

// Default chooser installed as imageFileChooser; an empty result, as on cancel, makes HandleImg do
// nothing.
QString chooseImageWithDialog(QWidget* parent, bool fromCommandLine)
{
    // A command-line start gets the plain filter and the default directory; otherwise the dialog
    // opens in the current directory.
    if (fromCommandLine)
        return QFileDialog::getOpenFileName(parent, MainWindow::tr("select img file"), QString(),
                                            MainWindow::tr("*.img"));
    // Paths keep "/" on this system.
    return QFileDialog::getOpenFileName(parent, MainWindow::tr("select burning image"),
                                        QStringLiteral("./"),
                                        MainWindow::tr("Tessaro burning image (*.img)"));
}

} // namespace

void MainWindow::setupImageMenus()
{
    // The dialogs read the same language file as the window.
    setDialogTextsDir(appDir());
    // HandleImg calls through this pointer each time, so a chooser assigned after set-up replaces
    // this one.
    imageFileChooser = chooseImageWithDialog;

    // loadImage and HandlePartitionBurn use imageLoader without a null check, so both need this
    // set-up to have run.
    imageLoader = new ImageLoader(core(), this, translator.get(), this);
    imageLoader->setEngineLibrary(options_.engineLibrary);
    imageLoader->setAppDir(appDir());
    // Fewer partitions than the package holds: erasing the flash would wipe
    // the ones left out.
    connect(imageLoader, &ImageLoader::eraseFlashOff, this,
            [this] { ui->checkBox_Code->setChecked(false); });

    recentMenu = new QMenu(text("memu_RecentImg", QStringLiteral("RecentFile")), this);
    // The submenu goes just before the Check Image action in the Setting menu.
    ui->menuSetting->insertMenu(ui->actionCheckImg, recentMenu);
    // Each entry's text is a package path, which HandleRecentImg loads.
    connect(recentMenu, &QMenu::triggered, this, &MainWindow::HandleRecentImg);
    fillRecentMenu();
}

void MainWindow::fillRecentMenu()
{
    recentMenu->clear();
    RecentImages::fillMenu(recentMenu);
}

bool MainWindow::loadImage(const QString& path)
{
    // Partition burn is disabled and the old names are dropped first, so a failed or handed-off
    // load keeps nothing of the previous package.
    ui->actionPartitionBurn->setEnabled(false);
    partitionNames.clear();
    // checkImage says whether the package is checked before the engine takes it.
    switch (imageLoader->load(path, checkImage)) {
    // The package went to the other tool: this window closes and reports no load.
    case ImageLoader::Outcome::SecondGeneration:
        close();
        return false;
    case ImageLoader::Outcome::Failed:
        return false;
    case ImageLoader::Outcome::Loaded:
        break;
    }
    // Start and the image path are left alone here; callers call showLoadedImage on true.
    partitionNames = imageLoader->partitionNames();
    imageSizeLabel->setText(imageLoader->sizeText());
    return true;
}

void MainWindow::showLoadedImage(const QString& path, bool addRecent)
{
    // imagePath is what HandleChangeTool passes to the second-generation tool.
    imagePath = path;
    ui->BTN_Start->setEnabled(true);
    ui->actionPartitionBurn->setEnabled(true);
    imagePathLabel->setText(path);
    // A package reopened from the recent list passes false and is not added again.
    if (addRecent) {
        RecentImages::add(path);
        // The menu follows at once rather than at the next start.
        fillRecentMenu();
    }
}

void MainWindow::HandleImg()
{
    const QString path = imageFileChooser ? imageFileChooser(this, imageFromCommandLine) : QString();
    if (path.isEmpty())
        return;
    // The key table is emptied even when the load then fails.
    clearKeyTable();
    // A dialog load first resets the check boxes to BurnCfgUI.ini; with imageFromCommandLine set
    // they stay as they are.
    if (!imageFromCommandLine)
        applyBurnCfgToCheckBoxes();
    if (loadImage(path))
        showLoadedImage(path, true);
}

void MainWindow::HandleRecentImg(QAction* action)
{
    if (!action)
        return;
    clearKeyTable();
    // The entry's text is used as the path unchanged.
    const QString path = action->text();
    if (loadImage(path))
        showLoadedImage(path, false);
}

void MainWindow::HandlePartitionBurn()
{
    // Only a confirmed choice is logged; the chosen list is read from the core's mirror.
    if (imageLoader->choosePartitions() == ImageLoader::PartitionOutcome::Loaded)
        qDebug() << "partition burn:" << core()->window()->partitionList();
}

void MainWindow::HandleChangeTool()
{
    CompanionPrograms companions(seam(), appDir());
    // Failed changes neither the asked flag nor the window.
    switch (companions.askAndStartSecondGeneration(*translator, imagePath)) {
    case CompanionPrograms::SwitchAnswer::Declined:
        // The next scan that finds such a device may ask again.
        core()->resetSecondGenerationAsked();
        break;
    case CompanionPrograms::SwitchAnswer::Started:
        close();
        break;
    case CompanionPrograms::SwitchAnswer::Failed:
        break;
    }
}

void MainWindow::HandleHelp()
{
    CompanionPrograms(seam(), appDir()).openGuide(translator->language());
}

void MainWindow::HandleKeyHelp()
{
    CompanionPrograms(seam(), appDir()).openKeyHelp(translator->language());
}

void MainWindow::HandleUpdate()
{
    CompanionPrograms(seam(), appDir()).startUpdater(false);
}

void MainWindow::HandleVersionInfo()
{
    CompanionPrograms(seam(), appDir()).openReleaseNote();
}

void MainWindow::HandleDlgInstruct()
{
    DlgInstruct dlg(this);
    dlg.exec();
}

void MainWindow::HandleInputPWD()
{
    DialogPWD dlg(this);
    dlg.setPath(core()->window()->passwordPath());
    if (dlg.exec() != QDialog::Accepted)
        return;
    const QString path = dlg.path();
    // The mirror takes the new path even when the file cannot be written, so it then holds only
    // for this run.
    core()->window()->setPasswordPath(path);
    if (!BurnCfgFiles(appDir()).writePasswordPath(path))
        qDebug() << "PassWordPath.ini not written in" << appDir();
}

void MainWindow::HandleShowCol()
{
    ColumnDialog dlg(this);
    if (dlg.exec() != QDialog::Accepted)
        return;
    // Nothing checked removes every key column.
    setKeyColumns(dlg.columns());
}

void MainWindow::checkConflictingProgram()
{
    CompanionPrograms(seam(), appDir()).checkConflictingProgram(*translator);
}

void MainWindow::startUpdaterHidden()
{
    // Unlike HandleUpdate, this passes true to start the updater hidden.
    CompanionPrograms(seam(), appDir()).startUpdater(true);
}
