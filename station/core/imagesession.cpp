/*
 * Runs the steps of loading an image package: reading its version, optionally checking it, reading
 * its key configuration into the window, calling the engine's image load, and reading its
 * partition names. Check and load run on ImageWorker threads, and each reports one result.
 * loadBlocking chains the steps in order and stops at the first failure with a box through the
 * seam. It also refuses the load while device flows still run.
 */
#include "imagesession.h"

#include "key_config.h"
#include "station_seam.h"
#include "windowinterfaces.h"

#include "tsr/image_check.h"
#include "tsr/log.h"
#include "tsr/platform.h"

#include <QDebug>
#include <QEventLoop>

ImageWorker::ImageWorker(Job job, const QString& path, CWindowInterfaces* window, Tsr_Image_load_fn load,
                         QObject* parent)
    : QThread(parent), m_job(job), m_path(path), m_window(window), m_load(load)
{
}

void ImageWorker::run()
{
    tsr_crash_handler_thread_init();
    int r;
    if (m_job == Check) {
        r = CheckImage(m_path.toLocal8Bit().constData());
    } else if (!m_load || !m_window) {
        r = -1;
    } else {
        // The window serves as all three interfaces of Tsr_Image_load.
        r = m_load(m_window, m_window, m_window);
    }
    // The result is stored before jobDone, so a slot reading result() sees it; until then result()
    // stays -1.
    m_result.store(r);
    emit jobDone(r);
}

ImageSession::ImageSession(CWindowInterfaces* window, StationSeam* seam, QObject* parent)
    : QObject(parent), m_window(window), m_seam(seam)
{
}

void ImageSession::beginLoad()
{
    m_partitionNames.clear();
    // Leaves partition-burn mode with an empty list, so the previous package's partitions are no
    // longer offered.
    m_window->setPartitionChoice(false, QStringList());
}

int ImageSession::readVersion(const QString& path, int* version) const
{
    int v = 0;
    const int r = GetImageVersion(path.toLocal8Bit().constData(), &v);
    // The version is written only on success; on failure loadBlocking keeps its 0.
    if (r == 0 && version)
        *version = v;
    return r;
}

ImageWorker* ImageSession::makeCheckWorker(const QString& path, QObject* parent) const
{
    return new ImageWorker(ImageWorker::Check, path, m_window, m_load, parent);
}

ImageWorker* ImageSession::makeLoadWorker(const QString& path, QObject* parent)
{
    m_window->setImagePath(path);
    return new ImageWorker(ImageWorker::Load, path, m_window, m_load, parent);
}

bool ImageSession::readKeyConfiguration(const QString& path)
{
    KeyConfig keys;
    // Without a seam the process default is used; the window's key mirror is replaced even when
    // reading failed.
    const bool ok = keys.loadKeyConfig(path, m_seam ? *m_seam : defaultStationSeam());
    m_window->setKeyConfig(keys);
    m_window->setImagePath(path);
    return ok;
}

QStringList ImageSession::readPartitions(const QString& path)
{
    // Zeroed so that a failed or empty call leaves no stray bytes for fromLatin1 to read.
    char list[TSR_IMAGE_PARTITION_LIST_SIZE] = {0};
    int count = 0;
    m_partitionNames.clear();
    if (GetImagePartitions(path.toLocal8Bit().constData(), &count, list) == 0) {
        TsrOutputLog(0, "Partition Number:%d", count);
        // Splits on ';' and drops empty pieces, so "boot;system;" gives boot and system.
        for (const QString& name : QString::fromLatin1(list).split(QLatin1Char(';')))
            if (!name.isEmpty())
                m_partitionNames.append(name);
    }
    // Emitted on failure too, then with an empty list.
    emit partitionsRead(m_partitionNames);
    return m_partitionNames;
}

namespace {
// Runs a worker and waits for its report with an event loop of our own, so
// that a library error box it raises can still be shown by this thread.
int runWorker(ImageWorker* worker)
{
    QEventLoop loop;
    QObject::connect(worker, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    worker->start();
    // If the thread already ended, exec is skipped; otherwise the queued quit ends the loop once
    // finished is delivered.
    if (!worker->isFinished())
        loop.exec();
    // Ensures run() has fully returned before the result is read and the caller deletes the
    // worker.
    worker->wait();
    return worker->result();
}
} // namespace

ImageSession::Outcome ImageSession::loadBlocking(const QString& path, bool check)
{
    StationSeam& seam = m_seam ? *m_seam : defaultStationSeam();
    const QString title = QStringLiteral("error");
    beginLoad();
    // Reset so that a failure before the load leaves 0.
    m_lastEngineResult = 0;
    int version = 0;
    if (readVersion(path, &version) != 0) {
        seam.critical(title, failureText(VersionFailed));
        return VersionFailed;
    }
    if (check) {
        ImageWorker* w = makeCheckWorker(path);
        const int r = runWorker(w);
        delete w;
        if (r != 0) {
            seam.critical(title, failureText(CheckFailed));
            return CheckFailed;
        }
    }
    // Version 1 returns before the key configuration and load, after the check if one was asked
    // for.
    if (version == 1)
        return SecondGeneration;
    if (m_flowsRunning && m_flowsRunning()) {
        TsrOutputLog(2, "%s", "Image load refused: device flows still run");
        // -1 marks the refusal even though the engine was not called.
        m_lastEngineResult = -1;
        seam.critical(title, failureText(LoadFailed));
        return LoadFailed;
    }
    // The result is ignored: the load goes on even when the key configuration could not be read.
    readKeyConfiguration(path);
    ImageWorker* w = makeLoadWorker(path);
    const int r = runWorker(w);
    delete w;
    m_lastEngineResult = r;
    if (r != 0) {
        seam.critical(title, failureText(LoadFailed));
        return LoadFailed;
    }
    // Partitions are read only after a successful load.
    readPartitions(path);
    return Loaded;
}

QString ImageSession::failureText(Outcome outcome)
{
    switch (outcome) {
    case VersionFailed: return QStringLiteral("Get Image version failed!");
    case CheckFailed: return QStringLiteral("Check Image failed!");
    case LoadFailed: return QStringLiteral("Load Image failed!");
    case Loaded:
    case SecondGeneration: break;
    }
    return QString();
}
