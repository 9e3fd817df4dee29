/*
 * A 0 to 100 progress bar whose text shows a stored message before its percentage.
 */
#include "cdefineprogressbar.h"

CDefineProgressBar::CDefineProgressBar(QWidget* parent) : QProgressBar(parent)
{
    setRange(0, 100);
    setValue(0);
}

void CDefineProgressBar::setMessage(const QString& message)
{
    message_ = message;
    setFormat(message + QStringLiteral(" %p%"));
}
