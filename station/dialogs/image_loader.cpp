/*
 * Drives package loading. load() reads the version, optionally runs a check in a modal wait
 * dialog, and hands version-1 packages to the second-generation tool. Otherwise it refuses while
 * device flows run, reads the key configuration, runs the load task, then reads the partitions and
 * the size text. choosePartitions shows DlgParttion, and applyPartitionChoice records the choice
 * on the window and reloads through the engine's image-load function. Every failure is shown as a
 * critical box titled "error".
 */
#include "image_loader.h"

#include "companion.h"
#include "dialog_texts.h"
#include "dlg_parttion.h"
#include "wait_dialog.h"

#include <language_texts.h>
#include <station_seam.h>
#include <stationcore.h>
#include <stationtext.h>
#include <usbdevicedatacenter.h>

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>

namespace {
const QString kError = QStringLiteral("error");
}

ImageLoader::ImageLoader(StationCore* core, QWidget* window, const LanguageTexts* texts,
                         QObject* parent)
    : QObject(parent),
      m_core(core),
      m_window(window),
      m_texts(texts),
      m_library(QString::fromLatin1(kFlowEngineLibrary))
{
}

// Uses the texts given to the constructor when there are any; otherwise it rereads the language
// file on every call.
QString ImageLoader::text(const char* key) const
{
    if (m_texts)
        return m_texts->text(QString::fromLatin1(key));
    return openDialogTexts()->text(QString::fromLatin1(key));
}

// Returns the wait dialog's exec() result, and callers treat only 0 as success. An empty title or
// hint keeps the dialog's own text.
int ImageLoader::runWaitDialog(int task, const QString& path, const char* titleKey,
                               const char* hintKey)
{
    TsrWaitDialog dlg(m_window);
    const QString title = text(titleKey);
    const QString hint = text(hintKey);
    if (!title.isEmpty())
        dlg.setWindowTitle(title);
    if (!hint.isEmpty())
        dlg.setHint(hint);
    // A title bar without buttons: the dialog ends only with its worker.
    dlg.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
    dlg.setModal(true);
    dlg.setTask(task, path);
    CWindowInterfaces* w = m_core->window();
    // The core's one window object serves as all three interfaces of the task.
    dlg.setInterfaces(w, w, w);
    dlg.setLibraryName(m_library);
    return dlg.exec();
}

QStringList ImageLoader::partitionNames() const
{
    return m_core->image()->partitionNames();
}

ImageLoader::Outcome ImageLoader::load(const QString& path, bool check)
{
    ImageSession* session = m_core->image();
    StationSeam* seam = m_core->seam();
    // The size text is cleared first, so a failed load never shows the previous package's size.
    m_sizeText.clear();
    session->beginLoad();

    int version = 0;
    // Any nonzero result fails the load before the check task runs.
    if (session->readVersion(path, &version) != 0) {
        seam->critical(kError, ImageSession::failureText(ImageSession::VersionFailed));
        return Outcome::Failed;
    }
    if (check) {
        const int r = runWaitDialog(TsrWaitDialog::CheckTask, path, "window_check_image",
                                    "checking_image");
        if (r != 0) {
            qDebug() << "check of" << path << "returned" << r;
            seam->critical(kError, ImageSession::failureText(ImageSession::CheckFailed));
            return Outcome::Failed;
        }
    }
    // A version-1 package is handed off after the optional check. The engine load is skipped, so
    // the partitions and size text stay unset.
    if (version == 1) {
        CompanionPrograms companions(
            seam, m_appDir.isEmpty() ? QCoreApplication::applicationDirPath() : m_appDir);
        return companions.startSecondGeneration(path) ? Outcome::SecondGeneration : Outcome::Failed;
    }

    // The engine drops every device's script state when it takes a package:
    // never under a flow that still runs (a stopped burn may not be over).
    if (m_core->center()->busyCount() > 0) {
        qDebug() << "image load refused: device flows still run";
        seam->critical(kError, ImageSession::failureText(ImageSession::LoadFailed));
        return Outcome::Failed;
    }
    session->readKeyConfiguration(path);
    const int r = runWaitDialog(TsrWaitDialog::LoadTask, path, "window_load_image", "loading_image");
    if (r != 0) {
        qDebug() << "load of" << path << "returned" << r;
        seam->critical(kError, ImageSession::failureText(ImageSession::LoadFailed));
        return Outcome::Failed;
    }
    // Partitions are read only after the engine load returns 0.
    session->readPartitions(path);
    m_sizeText = StationText::packageSize(QFileInfo(path).size());
    return Outcome::Loaded;
}

ImageLoader::PartitionOutcome ImageLoader::choosePartitions()
{
    DlgParttion dlg(partitionNames(), m_core->window()->partitionList(), m_window);
    if (dlg.exec() != QDialog::Accepted)
        return PartitionOutcome::Cancelled;
    return applyPartitionChoice(dlg.partitions());
}

ImageLoader::PartitionOutcome ImageLoader::applyPartitionChoice(const QStringList& chosen)
{
    CWindowInterfaces* w = m_core->window();
    const QStringList all = partitionNames();
    // Reset on every call, so the flag reflects only this choice, including a refused or failed
    // one.
    m_eraseUnticked = false;
    if (m_core->center()->busyCount() > 0) {
        qDebug() << "partition burn refused: device flows still run";
        m_core->seam()->critical(kError, QStringLiteral("Load Img to partition burn failed!"));
        return PartitionOutcome::Failed;
    }
    // An empty choice means the whole package, so partition burn is turned off.
    if (chosen.isEmpty()) {
        w->setPartitionChoice(false, QStringList());
    } else {
        w->setPartitionChoice(true, chosen);
        // For a strict subset, such as 3 of 5 partitions, Erase Flash is unchecked and
        // eraseFlashOff is emitted. Choosing all 5 leaves the erase setting alone.
        if (chosen.size() < all.size()) {
            w->setControlChecked(StationControl::EraseFlash, false);
            m_eraseUnticked = true;
            emit eraseFlashOff();
        }
    }
    // The window's interfaces read only their mirror, so the engine may call
    // them on this thread without waiting for it.
    Tsr_Image_load_fn load = m_core->engine().imageLoad();
    // A missing engine function is treated like a failed load, with result -1.
    const int r = load ? load(w, w, w) : -1;
    if (r != 0) {
        qDebug() << "Tsr_Image_load for the partition burn returned" << r;
        m_core->seam()->critical(kError, QStringLiteral("Load Img to partition burn failed!"));
        return PartitionOutcome::Failed;
    }
    return PartitionOutcome::Loaded;
}
