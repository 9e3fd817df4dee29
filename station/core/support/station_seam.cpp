/*
 * Provides two seams. DefaultSeam turns every call into one log line and refuses anything that
 * needs an operator. RecordingSeam stores every call under one mutex and answers from queues that
 * the test filled in advance. defaultStationSeam returns one function-local static DefaultSeam,
 * created on first use.
 */
#include "station_seam.h"

#include <QDebug>

void DefaultSeam::critical(const QString& title, const QString& text)
{
    qCritical().noquote() << "box" << title << ":" << text;
}

void DefaultSeam::warning(const QString& title, const QString& text)
{
    qWarning().noquote() << "box" << title << ":" << text;
}

void DefaultSeam::information(const QString& title, const QString& text)
{
    qInfo().noquote() << "box" << title << ":" << text;
}

bool DefaultSeam::question(const QString& title, const QString& text)
{
    qInfo().noquote() << "question" << title << ":" << text << "-> no";
    // Nobody can answer without a display, so each question counts as no.
    return false;
}

bool DefaultSeam::openUrl(const QUrl& url)
{
    qInfo().noquote() << "not opened without a display:" << url.toString();
    return false;
}

bool DefaultSeam::startDetached(const QString& program, const QStringList& args,
                                const QString& workingDir)
{
    qInfo().noquote() << "not started without a display:" << program << args.join(' ')
                      << "in" << workingDir;
    return false;
}

StationSeam& defaultStationSeam()
{
    static DefaultSeam seam;
    return seam;
}

void RecordingSeam::record(Call call)
{
    // Box calls share this locked append; the calls that return a value lock on their own so that
    // recording and dequeuing happen together.
    QMutexLocker lock(&m_lock);
    m_calls.append(std::move(call));
}

void RecordingSeam::critical(const QString& title, const QString& text)
{
    record({Kind::Critical, title, text, {}, {}});
}

void RecordingSeam::warning(const QString& title, const QString& text)
{
    record({Kind::Warning, title, text, {}, {}});
}

void RecordingSeam::information(const QString& title, const QString& text)
{
    record({Kind::Information, title, text, {}, {}});
}

bool RecordingSeam::question(const QString& title, const QString& text)
{
    QMutexLocker lock(&m_lock);
    m_calls.append({Kind::Question, title, text, {}, {}});
    // Recording and dequeuing under one lock gives concurrent questions the queued answers in call
    // order, each answer used once.
    return m_answers.isEmpty() ? false : m_answers.dequeue();
}

bool RecordingSeam::openUrl(const QUrl& url)
{
    QMutexLocker lock(&m_lock);
    m_calls.append({Kind::OpenUrl, {}, url.toString(), {}, {}});
    return m_openResults.isEmpty() ? true : m_openResults.dequeue();
}

bool RecordingSeam::startDetached(const QString& program, const QStringList& args,
                                  const QString& workingDir)
{
    QMutexLocker lock(&m_lock);
    m_calls.append({Kind::StartDetached, {}, program, args, workingDir});
    return m_startResults.isEmpty() ? true : m_startResults.dequeue();
}

void RecordingSeam::queueAnswer(bool answer)
{
    QMutexLocker lock(&m_lock);
    m_answers.enqueue(answer);
}

void RecordingSeam::queueOpenResult(bool ok)
{
    QMutexLocker lock(&m_lock);
    m_openResults.enqueue(ok);
}

void RecordingSeam::queueStartResult(bool ok)
{
    QMutexLocker lock(&m_lock);
    m_startResults.enqueue(ok);
}

QList<RecordingSeam::Call> RecordingSeam::calls() const
{
    QMutexLocker lock(&m_lock);
    // This returns a copy, so callers can iterate while other threads keep recording.
    return m_calls;
}

QList<RecordingSeam::Call> RecordingSeam::calls(Kind kind) const
{
    QMutexLocker lock(&m_lock);
    QList<Call> out;
    for (const Call& c : m_calls)
        if (c.kind == kind)
            out.append(c);
    return out;
}

int RecordingSeam::count(Kind kind) const
{
    // No lock is taken here because calls(kind) takes it, and taking it twice on this
    // non-recursive mutex would deadlock.
    return calls(kind).size();
}

void RecordingSeam::clear()
{
    QMutexLocker lock(&m_lock);
    m_calls.clear();
    // Queued answers are dropped too, so queue them after clearing.
    m_answers.clear();
    m_openResults.clear();
    m_startResults.clear();
}
