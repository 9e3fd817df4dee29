// The modal wait dialog behind which the station checks or loads an image
// package, and the two one-shot workers it starts.
//
// The dialog starts its worker itself, on the first tick of a 300 ms timer
// after it is shown, so that the caller only has to run it modally and read
// the result: exec() returns the worker's result.
#ifndef TSR_STATION_DIALOGS_WAIT_DIALOG_H
#define TSR_STATION_DIALOGS_WAIT_DIALOG_H

#include <QDialog>
#include <QString>
#include <QThread>

class IImageInterface;
class IUIInterface;
class IKeyInterface;
class QLabel;
class QMovie;

// The engine library as the station names it; the platform layer maps the
// name to this system's file name.
extern const char* const kFlowEngineLibrary;

class QCheckImgThread : public QThread {
    Q_OBJECT
public:
    explicit QCheckImgThread(QObject* parent = nullptr) : QThread(parent) {}
    void setPath(const QString& path) { m_path = path; }

signals:
    // Emitted once: 0 good package, -1 bad or unreadable.
    void CheckRet(int result);

protected:
    void run() override;

private:
    QString m_path;
};

class QLoadImgThread : public QThread {
    Q_OBJECT
public:
    explicit QLoadImgThread(QObject* parent = nullptr) : QThread(parent) {}
    void setInterfaces(IImageInterface* img, IUIInterface* ui, IKeyInterface* key);
    // Tests point the worker at a library that is missing or lacks the entry.
    void setLibraryName(const QString& name) { m_library = name; }

signals:
    // Emitted once: -2 engine library not loadable, -1 entry missing,
    // otherwise the result of Tsr_Image_load.
    void LoadImg(int result);

protected:
    void run() override;

private:
    IImageInterface* m_img = nullptr;
    IUIInterface* m_ui = nullptr;
    IKeyInterface* m_key = nullptr;
    QString m_library = QString::fromLatin1(kFlowEngineLibrary);
};

class TsrWaitDialog : public QDialog {
    Q_OBJECT
public:
    enum Task { NoTask = 0, CheckTask = 1, LoadTask = 2 };

    explicit TsrWaitDialog(QWidget* parent = nullptr);
    ~TsrWaitDialog() override;

    void setTask(int kind, const QString& path);
    void setInterfaces(IImageInterface* img, IUIInterface* ui, IKeyInterface* key);
    void setHint(const QString& text);
    // Library the load worker opens (default: the flow engine).
    void setLibraryName(const QString& name) { m_library = name; }

    // Where the animation is taken from: beside the program, else the current
    // directory, so a station started from elsewhere still shows it. Empty
    // when neither has the file.
    static QString animationPath();

    // Workers this dialog has started (0 or 1).
    int workersStarted() const { return m_workersStarted; }
    QThread* worker() const { return m_worker; }
    QMovie* movie() const { return m_movie; }

public slots:
    int HandleCheckImg(int result);
    int HandleLoadImg(int result);
    // No cancel: the dialog ends only with its worker's result.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    int finish(int result);

    int m_task = NoTask;
    QString m_path;
    IImageInterface* m_img = nullptr;
    IUIInterface* m_ui = nullptr;
    IKeyInterface* m_key = nullptr;
    QString m_library = QString::fromLatin1(kFlowEngineLibrary);
    int m_timerId = 0;
    QThread* m_worker = nullptr;
    int m_workersStarted = 0;
    bool m_finished = false;
    QMovie* m_movie = nullptr;
    QLabel* m_movieLabel = nullptr;
    QLabel* m_hitLabel = nullptr;
};

#endif
