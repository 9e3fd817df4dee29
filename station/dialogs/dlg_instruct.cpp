/*
 * Shows one QMovie animation per page in a label, with m_page running from 1 to 3. Next and
 * Previous each stop and delete the current movie, move the page, update which buttons are
 * enabled, then start the new page's movie. Disabling Previous on page 1 and Next on page 3 keeps
 * m_page within 1 to 3.
 */
#include "dlg_instruct.h"

#include "dialog_texts.h"

#include <QLabel>
#include <QMovie>
#include <QPushButton>

// The pages live in this static library: register them with Qt once.
static void registerInstructionPages()
{
    // A function-local static is initialised once, so Q_INIT_RESOURCE runs only on the first call
    // however many dialogs are built.
    static const bool done = [] {
        Q_INIT_RESOURCE(instruct);
        return true;
    }();
    Q_UNUSED(done);
}

QStringList DlgInstruct::defaultPages()
{
    registerInstructionPages();
    return {QStringLiteral(":/image/DeviceIn.gif"), QStringLiteral(":/image/LoadImage.gif"),
            QStringLiteral(":/image/CfgBurn.gif")};
}

DlgInstruct::DlgInstruct(QWidget* parent, const QStringList& pages)
    : QDialog(parent), m_pages(pages)
{
    setObjectName(QStringLiteral("DlgInstruct"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);
    resize(645, 481);
    setWindowTitle(QStringLiteral("Operation Instruction"));
    m_label = new QLabel(this);
    m_label->setObjectName(QStringLiteral("label"));
    m_label->setGeometry(2, 2, 640, 430);
    m_pre = new QPushButton(QStringLiteral("Previous"), this);
    m_pre->setObjectName(QStringLiteral("pushButton_Pre"));
    m_pre->setGeometry(190, 440, 93, 31);
    m_next = new QPushButton(QStringLiteral("Next"), this);
    m_next->setObjectName(QStringLiteral("pushButton_Next"));
    m_next->setGeometry(350, 440, 93, 31);

    const auto texts = openDialogTexts();
    applyTitle(*texts, this, "ui_INSTRUCTION_Title");
    applyText(*texts, m_pre, "ui_Instruct_button_Pre");
    applyText(*texts, m_next, "ui_Instruct_button_Next");

    connect(m_next, &QPushButton::clicked, this, &DlgInstruct::HandleNext);
    connect(m_pre, &QPushButton::clicked, this, &DlgInstruct::HandlePrevious);

    m_pre->setEnabled(false);
    startMovie();
}

void DlgInstruct::stopMovie()
{
    // The label is detached from the movie before the movie is deleted, so it holds no pointer to
    // a deleted movie. clear() then blanks the label even when no movie was playing.
    if (m_movie) {
        m_movie->stop();
        m_label->setMovie(nullptr);
        delete m_movie;
        m_movie = nullptr;
    }
    m_label->clear();
}

void DlgInstruct::startMovie()
{
    // m_page is 1-based. A list shorter than the page gives an empty file name and hence an
    // invalid movie; with two pages, page 3 checks index 2 against size 2 and gets empty.
    const QString file = m_page - 1 < m_pages.size() ? m_pages[m_page - 1] : QString();
    // The movie is parented to the dialog, but a valid one is still deleted explicitly in
    // stopMovie on each page turn.
    auto* movie = new QMovie(file, QByteArray(), this);
    if (!movie->isValid()) {
        // The page stays blank; the buttons still turn the pages.
        delete movie;
        return;
    }
    m_movie = movie;
    m_label->setMovie(m_movie);
    m_movie->start();
}

void DlgInstruct::HandleNext()
{
    stopMovie();
    // On page 3 this branch leaves the page unchanged and only restarts its movie; the Next button
    // is disabled there in any case.
    if (m_page == 1) {
        m_page = 2;
        m_pre->setEnabled(true);
    } else if (m_page == 2) {
        m_page = 3;
        m_next->setEnabled(false);
    }
    startMovie();
}

void DlgInstruct::HandlePrevious()
{
    stopMovie();
    if (m_page == 2) {
        m_page = 1;
        m_pre->setEnabled(false);
    } else if (m_page == 3) {
        m_page = 2;
        m_next->setEnabled(true);
    }
    startMovie();
}
