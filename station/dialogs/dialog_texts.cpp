/*
 * A single process-wide directory string decides where every dialog looks for its language file.
 * openDialogTexts builds a new LanguageTexts from it on each call. The apply helpers change a
 * widget only when the lookup returns non-empty text, so built-in labels survive keys that are
 * missing from the file.
 */
#include "dialog_texts.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QGroupBox>

namespace {
QString g_textsDir;  // GUI thread only, like the dialogs
}

void setDialogTextsDir(const QString& dir)
{
    g_textsDir = dir;
}

std::unique_ptr<LanguageTexts> openDialogTexts()
{
    // An empty directory means the executable's directory. A relative one is resolved against the
    // current directory when the texts are opened.
    const QString dir = QDir(g_textsDir.isEmpty() ? QCoreApplication::applicationDirPath()
                                                  : g_textsDir).absolutePath();
    const QString path = LanguageTexts::pathIn(dir);
    qDebug() << "Path: " << path;
    return std::make_unique<LanguageTexts>(path);
}

void applyText(const LanguageTexts& texts, QAbstractButton* w, const char* key)
{
    const QString t = texts.text(QString::fromLatin1(key));
    if (!t.isEmpty())
        w->setText(t);
}

void applyText(const LanguageTexts& texts, QGroupBox* w, const char* key)
{
    const QString t = texts.text(QString::fromLatin1(key));
    if (!t.isEmpty())
        w->setTitle(t);
}

void applyTitle(const LanguageTexts& texts, QWidget* w, const char* key)
{
    const QString t = texts.text(QString::fromLatin1(key));
    if (!t.isEmpty())
        w->setWindowTitle(t);
}
