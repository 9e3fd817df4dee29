// Every message box, file or URL opening and detached program start of the
// station goes through one StationSeam, so that the core and the dialogs run
// without a display and tests see what an operator would have been shown.
// The window installs its widget implementation; without one the default
// writes the text to the debug log and answers "no".
#ifndef TSR_STATION_SEAM_H
#define TSR_STATION_SEAM_H

#include <QList>
#include <QMutex>
#include <QQueue>
#include <QString>
#include <QStringList>
#include <QUrl>

class StationSeam
{
public:
    virtual ~StationSeam() = default;

    // Modal boxes with one OK button.
    virtual void critical(const QString& title, const QString& text) = 0;
    virtual void warning(const QString& title, const QString& text) = 0;
    virtual void information(const QString& title, const QString& text) = 0;
    // Yes/No box; true for yes.
    virtual bool question(const QString& title, const QString& text) = 0;
    // A file (QUrl::fromLocalFile) or web address opened with the desktop's
    // program for it; false when nothing could open it.
    virtual bool openUrl(const QUrl& url) = 0;
    // Starts a program that outlives the station.
    virtual bool startDetached(const QString& program, const QStringList& args,
                               const QString& workingDir) = 0;
};

// No widgets: boxes become debug lines, questions answer no, nothing is opened
// or started (a station without a display must not start programs behind the
// operator's back).
class DefaultSeam : public StationSeam
{
public:
    void critical(const QString& title, const QString& text) override;
    void warning(const QString& title, const QString& text) override;
    void information(const QString& title, const QString& text) override;
    bool question(const QString& title, const QString& text) override;
    bool openUrl(const QUrl& url) override;
    bool startDetached(const QString& program, const QStringList& args,
                       const QString& workingDir) override;
};

// The seam the station uses when nobody installed one: a DefaultSeam.
StationSeam& defaultStationSeam();

// Records every call, from any thread, and answers from queues filled by the
// test (question: false, openUrl/startDetached: true when the queue is empty).
class RecordingSeam : public StationSeam
{
public:
    enum class Kind { Critical, Warning, Information, Question, OpenUrl, StartDetached };
    struct Call
    {
        Kind kind;
        QString title;       // boxes
        QString text;        // boxes; the URL for OpenUrl; the program for StartDetached
        QStringList args;    // StartDetached
        QString workingDir;  // StartDetached
    };

    void critical(const QString& title, const QString& text) override;
    void warning(const QString& title, const QString& text) override;
    void information(const QString& title, const QString& text) override;
    bool question(const QString& title, const QString& text) override;
    bool openUrl(const QUrl& url) override;
    bool startDetached(const QString& program, const QStringList& args,
                       const QString& workingDir) override;

    void queueAnswer(bool answer);   // next question()
    void queueOpenResult(bool ok);   // next openUrl()
    void queueStartResult(bool ok);  // next startDetached()

    QList<Call> calls() const;
    QList<Call> calls(Kind kind) const;
    int count(Kind kind) const;
    void clear();

private:
    void record(Call call);

    mutable QMutex m_lock;
    QList<Call> m_calls;
    QQueue<bool> m_answers;
    QQueue<bool> m_openResults;
    QQueue<bool> m_startResults;
};

#endif
