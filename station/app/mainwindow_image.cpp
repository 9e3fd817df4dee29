// The window's image loading, its dialogs and the programs and documents it
// opens. First versions: the image load runs the core's session in one call
// (boxes through the seam); the dialogs of the dialogs library take over.
#include "mainwindow.h"

#include "ui_mainwindow.h"

#include "imagesession.h"
#include "language_texts.h"
#include "station_seam.h"
#include "stationcore.h"
#include "stationtext.h"

#include "tsr/log.h"
#include "tsr/platform.h"

#include <QAction>
#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QUrl>

void MainWindow::setupImageMenus()
{
    recentMenu = new QMenu(text("memu_RecentImg", QStringLiteral("RecentFile")), this);
    ui->menuSetting->insertMenu(ui->actionCheckImg, recentMenu);
    connect(recentMenu, &QMenu::triggered, this, &MainWindow::HandleRecentImg);
}

bool MainWindow::loadImage(const QString& path)
{
    ui->actionPartitionBurn->setEnabled(false);
    partitionNames.clear();
    const ImageSession::Outcome outcome = core()->image()->loadBlocking(path, checkImage);
    if (outcome == ImageSession::SecondGeneration) {
        HandleChangeTool();
        return false;
    }
    if (outcome != ImageSession::Loaded)
        return false;
    partitionNames = core()->image()->partitionNames();
    TsrOutputLog(0, "Partition Number:%d", int(partitionNames.size()));
    imageSizeLabel->setText(StationText::packageSize(QFileInfo(path).size()));
    return true;
}

void MainWindow::showLoadedImage(const QString& path, bool addRecent)
{
    imagePath = path;
    ui->BTN_Start->setEnabled(true);
    ui->actionPartitionBurn->setEnabled(true);
    imagePathLabel->setText(path);
    if (addRecent && recentMenu) {
        QAction* a = recentMenu->addAction(path);
        Q_UNUSED(a);
    }
}

void MainWindow::HandleImg()
{
    const QString path = imageFromCommandLine
                             ? QFileDialog::getOpenFileName(this, tr("select img file"), QString(), tr("*.img"))
                             : QFileDialog::getOpenFileName(this, tr("select burning image"), QStringLiteral("./"),
                                                            tr("Tessaro burning image (*.img)"));
    if (path.isEmpty())
        return;
    clearKeyTable();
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
    const QString path = action->text();
    if (loadImage(path))
        showLoadedImage(path, false);
}

void MainWindow::HandlePartitionBurn()
{
    qDebug() << "HandlePartitionBurn: the partition dialog comes with the dialogs library";
}

void MainWindow::HandleChangeTool()
{
    const bool yes = seam()->question(text("hint_Title", QStringLiteral("Hint")),
                                      text("hint_Find_V2Device",
                                           QStringLiteral("Find v2 Device, is need switch to V2 Pyreline?")));
    if (!yes) {
        core()->resetSecondGenerationAsked();
        return;
    }
    const QString program = QDir(appDir()).absoluteFilePath(QStringLiteral("../V2/Pyreline"));
    QStringList args;
    if (!imagePath.isEmpty())
        args << QStringLiteral("-nocrc") << imagePath;
    TsrOutputLog(0, "Execute: %s", program.toLocal8Bit().constData());
    if (seam()->startDetached(program, args, QString())) {
        TsrOutputLog(0, "startDetached V2 Tool, close");
        close();
        return;
    }
    seam()->critical(QStringLiteral("error"),
                     QStringLiteral("startDetached V2 Pyreline failed! %1 is not exist").arg(program));
}

void MainWindow::HandleHelp()
{
    seam()->openUrl(QUrl::fromLocalFile(appDir() + QStringLiteral("/help")));
}

void MainWindow::HandleKeyHelp()
{
    seam()->openUrl(QUrl::fromLocalFile(appDir() + QStringLiteral("/help")));
}

void MainWindow::HandleUpdate()
{
    seam()->startDetached(appDir() + QStringLiteral("/tessaro_tool_update/Tsr_tool_updater"), QStringList(),
                          appDir() + QStringLiteral("/tessaro_tool_update"));
}

void MainWindow::HandleVersionInfo()
{
    seam()->openUrl(QUrl::fromLocalFile(appDir() + QStringLiteral("/V3_release_note.txt")));
}

void MainWindow::HandleDlgInstruct()
{
    qDebug() << "HandleDlgInstruct: the instruction viewer comes with the dialogs library";
}

void MainWindow::HandleInputPWD()
{
    qDebug() << "HandleInputPWD: the password dialog comes with the dialogs library";
}

void MainWindow::HandleShowCol()
{
    qDebug() << "HandleShowCol: the column chooser comes with the dialogs library";
}

void MainWindow::checkConflictingProgram()
{
    const char* const name = "Tsr_Developer_Tool";
    const int pid = tsr_process_find(name);
    if (pid <= 0)
        return;
    const bool yes = seam()->question(text("hint_MessageBox_title", QStringLiteral("Hint")),
                                      text("hint_ToolConflict", QStringLiteral("Find %1 is running, quit it or not?"))
                                          .arg(QString::fromLatin1(name)));
    if (!yes)
        return;
    TsrOutputLog(0, "Close process %s", name);
    tsr_process_terminate(pid);
}

void MainWindow::startUpdaterHidden()
{
    seam()->startDetached(appDir() + QStringLiteral("/tessaro_tool_update/Tsr_tool_updater"),
                          {QStringLiteral("hide")}, appDir() + QStringLiteral("/tessaro_tool_update"));
}
