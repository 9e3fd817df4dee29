#include "wait_dialog.h"

#include <tsr/flow_engine.h>
#include <tsr/image_check.h>
#include <tsr/platform.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QLabel>
#include <QMovie>
#include <QTimerEvent>

const char* const kFlowEngineLibrary = "tsr_usb_flow.dll";

void QCheckImgThread::run()
{
    // A crash in a long pass over the package is still reported.
    tsr_crash_handler_thread_init();
    qDebug() << "thread CheckImg start";
    const QByteArray path = m_path.toLocal8Bit();
    const int ret = CheckImage(path.constData());
    qDebug() << "CheckImage return:" << ret;
    emit CheckRet(ret);
    qDebug() << "thread CheckImg end";
}

void QLoadImgThread::setInterfaces(IImageInterface* img, IUIInterface* ui, IKeyInterface* key)
{
    m_img = img;
    m_ui = ui;
    m_key = key;
}

void QLoadImgThread::run()
{
    tsr_crash_handler_thread_init();
    qDebug() << "thread LoadImg start";
    // The station has the engine loaded already; this only takes another
    // reference, which stays for the life of the process like the first.
    void* lib = tsr_lib_load(m_library.toLocal8Bit().constData());
    if (!lib) {
        qDebug() << "load" << m_library << "failed:" << tsr_lib_error();
        emit LoadImg(-2);
        qDebug() << "thread LoadImg end";
        return;
    }
    auto load = reinterpret_cast<Tsr_Image_load_fn>(tsr_lib_symbol(lib, "Tsr_Image_load"));
    if (!load) {
        qDebug() << "Tsr_Image_load not found in" << m_library;
        emit LoadImg(-1);
        qDebug() << "thread LoadImg end";
        return;
    }
    const int ret = load(m_img, m_ui, m_key);
    qDebug() << "Tsr_Image_load return:" << ret;
    emit LoadImg(ret);
    qDebug() << "thread LoadImg end";
}

TsrWaitDialog::TsrWaitDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("TsrWaitDialog"));
    resize(397, 127);
    setWindowTitle(QStringLiteral("Dialog"));

    m_movieLabel = new QLabel(this);
    m_movieLabel->setObjectName(QStringLiteral("movieLabel"));
    m_movieLabel->setGeometry(50, 30, 61, 51);
    m_movieLabel->setAutoFillBackground(false);
    m_movieLabel->setText(QStringLiteral("Waiting"));

    m_hitLabel = new QLabel(this);
    m_hitLabel->setObjectName(QStringLiteral("HitLabel"));
    m_hitLabel->setGeometry(130, 40, 221, 31);
    m_hitLabel->setFont(QFont(QStringLiteral("Arial"), 11));
    m_hitLabel->setText(QStringLiteral("Waiting..."));

    const QString gif = animationPath();
    if (!gif.isEmpty())
        m_movie = new QMovie(gif, QByteArray(), this);
    if (m_movie && m_movie->isValid()) {
        m_movieLabel->setMovie(m_movie);
        m_movie->start();
    } else {
        // Without the animation the placeholder text would look like a fault.
        m_movieLabel->clear();
    }
}

TsrWaitDialog::~TsrWaitDialog()
{
    if (m_timerId)
        killTimer(m_timerId);
    if (m_worker) {
        // A worker that has not reported yet may be blocked on its result
        // signal to this dialog. Dropping the queued call releases it; the
        // loop covers an emit that was already under way when the connection
        // went.
        disconnect(m_worker, nullptr, this, nullptr);
        do
            QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
        while (!m_worker->wait(10));
        delete m_worker;
    }
}

QString TsrWaitDialog::animationPath()
{
    const QString name = QStringLiteral("waiting.gif");
    const QString candidates[] = {
        QDir(QCoreApplication::applicationDirPath()).filePath(name),
        QDir::current().filePath(name),
    };
    for (const QString& c : candidates)
        if (QFileInfo(c).isFile())
            return c;
    return QString();
}

void TsrWaitDialog::setTask(int kind, const QString& path)
{
    m_task = kind;
    m_path = path;
}

void TsrWaitDialog::setInterfaces(IImageInterface* img, IUIInterface* ui, IKeyInterface* key)
{
    m_img = img;
    m_ui = ui;
    m_key = key;
}

void TsrWaitDialog::setHint(const QString& text)
{
    m_hitLabel->setText(text);
}

void TsrWaitDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Shown again (hidden and re-shown) the dialog keeps its one worker.
    if (!m_timerId && !m_worker)
        m_timerId = startTimer(300, Qt::CoarseTimer);
}

void TsrWaitDialog::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_timerId)
        return;
    if (m_task == LoadTask) {
        auto* w = new QLoadImgThread;
        w->setInterfaces(m_img, m_ui, m_key);
        w->setLibraryName(m_library);
        // The worker waits in its emit until the slot ran here, so the result
        // is set before its thread ends.
        connect(w, &QLoadImgThread::LoadImg, this, &TsrWaitDialog::HandleLoadImg,
                Qt::BlockingQueuedConnection);
        m_worker = w;
    } else if (m_task == CheckTask) {
        auto* w = new QCheckImgThread;
        w->setPath(m_path);
        connect(w, &QCheckImgThread::CheckRet, this, &TsrWaitDialog::HandleCheckImg,
                Qt::BlockingQueuedConnection);
        m_worker = w;
    } else {
        return;  // no task yet: keep ticking
    }
    killTimer(m_timerId);
    m_timerId = 0;
    ++m_workersStarted;
    m_worker->start(QThread::InheritPriority);
}

int TsrWaitDialog::finish(int result)
{
    m_finished = true;
    if (m_movie)
        m_movie->stop();
    done(result);
    return result;
}

int TsrWaitDialog::HandleCheckImg(int result)
{
    return finish(result);
}

int TsrWaitDialog::HandleLoadImg(int result)
{
    return finish(result);
}

void TsrWaitDialog::reject()
{
    if (m_finished)
        QDialog::reject();
}

void TsrWaitDialog::closeEvent(QCloseEvent* event)
{
    if (!m_finished)
        event->ignore();
    else
        QDialog::closeEvent(event);
}
