// Loading an image package, without dialogs: version, optional check, key
// configuration, Tsr_Image_load on a worker thread, partitions. The window's
// image-load controller runs the steps with its wait dialogs; the console
// host runs them in one call (loadBlocking).
#ifndef STATION_IMAGESESSION_H
#define STATION_IMAGESESSION_H

#include "tsr/flow_engine.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>

class CWindowInterfaces;
class StationSeam;

// One check or load of a package on a thread of its own; ends after its one
// report. The result is delivered by jobDone (emitted on the worker thread:
// connect it queued) and kept in result().
class ImageWorker : public QThread
{
    Q_OBJECT
public:
    enum Job { Check, Load };
    // Load calls `load` with the window's interfaces; Check calls CheckImage.
    ImageWorker(Job job, const QString& path, CWindowInterfaces* window, Tsr_Image_load_fn load,
                QObject* parent = nullptr);
    Job job() const { return m_job; }
    int result() const { return m_result.load(); }

signals:
    void jobDone(int result);

protected:
    void run() override;

private:
    const Job m_job;
    const QString m_path;
    CWindowInterfaces* m_window;
    Tsr_Image_load_fn m_load;
    std::atomic<int> m_result{-1};
};

class ImageSession : public QObject
{
    Q_OBJECT
public:
    enum Outcome {
        Loaded = 0,
        VersionFailed,    // "Get Image version failed!"
        CheckFailed,      // "Check Image failed!"
        SecondGeneration, // version 1: hand the package to the second-generation tool
        LoadFailed,       // "Load Image failed!"
    };

    ImageSession(CWindowInterfaces* window, StationSeam* seam, QObject* parent = nullptr);

    void setImageLoad(Tsr_Image_load_fn load) { m_load = load; }
    // Answers whether a device's flow runs; loadBlocking refuses to load then.
    void setFlowsRunning(std::function<bool()> running) { m_flowsRunning = std::move(running); }

    // Step 1: forget the partitions and leave partition-burn mode.
    void beginLoad();
    // Step 2: 0 and the version, or the library's failure.
    int readVersion(const QString& path, int* version) const;
    // Step 3 and the load of step 5, on worker threads (not started).
    ImageWorker* makeCheckWorker(const QString& path, QObject* parent = nullptr) const;
    ImageWorker* makeLoadWorker(const QString& path, QObject* parent = nullptr);
    // Step 5: the key configuration of the package into the window's
    // mirror (conf:keys as a plain list, else xml:TsrKeyConfig); false and a
    // box through the seam when it cannot be read. Sets the image path.
    bool readKeyConfiguration(const QString& path);
    // Step 6: the partition names of the package (empty on failure).
    QStringList readPartitions(const QString& path);
    QStringList partitionNames() const { return m_partitionNames; }

    // Every step in order, waiting for the workers; each failure shows its
    // box (title "error") through the seam. SecondGeneration shows nothing.
    Outcome loadBlocking(const QString& path, bool check);
    // The message of a failed outcome ("" for Loaded and SecondGeneration).
    static QString failureText(Outcome outcome);
    // The result of the last Tsr_Image_load of loadBlocking (0 before one).
    int lastEngineResult() const { return m_lastEngineResult; }

signals:
    void partitionsRead(QStringList names);

private:
    CWindowInterfaces* m_window;
    StationSeam* m_seam;
    Tsr_Image_load_fn m_load = nullptr;
    QStringList m_partitionNames;
    int m_lastEngineResult = 0;
    std::function<bool()> m_flowsRunning;
};

#endif
