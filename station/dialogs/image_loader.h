// The window's image loading: the steps of the core's image session with
// the wait dialogs in front of the check and the load, the boxes of every
// failed step, the hand-over of older packages to the second-generation tool,
// and the partition choice of a partial burn.
#ifndef TSR_STATION_DIALOGS_IMAGE_LOADER_H
#define TSR_STATION_DIALOGS_IMAGE_LOADER_H

#include <QObject>
#include <QString>
#include <QStringList>

class LanguageTexts;
class QWidget;
class StationCore;

class ImageLoader : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        Loaded,
        Failed,            // its box was shown
        SecondGeneration,  // a version-1 package went to the other tool: close the window
    };
    enum class PartitionOutcome { Cancelled, Loaded, Failed };

    // window: parent of the dialogs (may be null). texts: the window's
    // language table for the wait dialogs' captions (null: read the file
    // beside the program). Neither is owned.
    ImageLoader(StationCore* core, QWidget* window, const LanguageTexts* texts = nullptr,
                QObject* parent = nullptr);

    // The library the load worker takes Tsr_Image_load from: the one the
    // core bound (default "tsr_usb_flow.dll").
    void setEngineLibrary(const QString& name) { m_library = name; }
    QString engineLibrary() const { return m_library; }
    // The station's directory, where the second-generation tool is looked
    // for when it is not installed (default: the program's directory).
    void setAppDir(const QString& dir) { m_appDir = dir; }

    // Version, check (when asked), key configuration, load, partitions, size.
    Outcome load(const QString& path, bool check);
    // The size label of the last loaded package ("1,023KB ").
    QString sizeText() const { return m_sizeText; }
    QStringList partitionNames() const;

    // Opens the partition dialog over the package's partitions and the
    // current choice; accepted, the choice is applied (below).
    PartitionOutcome choosePartitions();
    // Switches partition-burn mode on with `chosen` and hands the package to
    // the engine again, on this (GUI) thread. An empty choice burns the whole
    // package: a partial burn of nothing would report success for devices
    // that received nothing. Fewer than all partitions untick "erase flash"
    // (eraseFlashUnticked), since erasing would wipe the partitions left out.
    PartitionOutcome applyPartitionChoice(const QStringList& chosen);
    bool eraseFlashUnticked() const { return m_eraseUnticked; }

signals:
    // "erase flash" must be unticked on the window (the mirror already is).
    void eraseFlashOff();

private:
    int runWaitDialog(int task, const QString& path, const char* titleKey, const char* hintKey);
    QString text(const char* key) const;

    StationCore* m_core;
    QWidget* m_window;
    const LanguageTexts* m_texts;
    QString m_library;
    QString m_appDir;
    QString m_sizeText;
    bool m_eraseUnticked = false;
};

#endif
