/*
 * Passes each station seam call straight to Qt: message boxes parented on parent_, the desktop's
 * URL handler, and QProcess::startDetached. parent_ is a QPointer, so it turns null once that
 * widget is destroyed, and later boxes are then shown without a parent.
 */
#include "widget_seam.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QProcess>

void WidgetSeam::critical(const QString& title, const QString& text)
{
    QMessageBox::critical(parent_, title, text);
}

void WidgetSeam::warning(const QString& title, const QString& text)
{
    QMessageBox::warning(parent_, title, text);
}

void WidgetSeam::information(const QString& title, const QString& text)
{
    QMessageBox::information(parent_, title, text);
}

bool WidgetSeam::question(const QString& title, const QString& text)
{
    // Any answer other than Yes gives false.
    return QMessageBox::question(parent_, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

bool WidgetSeam::openUrl(const QUrl& url)
{
    return QDesktopServices::openUrl(url);
}

bool WidgetSeam::startDetached(const QString& program, const QStringList& args, const QString& workingDir)
{
    return QProcess::startDetached(program, args, workingDir);
}
