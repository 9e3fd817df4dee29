// The message boxes of the updater, behind one seam: the program shows real
// boxes, tests answer and record them without blocking.
#ifndef TSR_UPDATER_UPDATE_PROMPTER_H
#define TSR_UPDATER_UPDATE_PROMPTER_H

#include <QString>

class UpdatePrompter {
public:
    virtual ~UpdatePrompter() = default;
    // An OK/Cancel question; true only for OK.
    virtual bool askOkCancel(const QString& title, const QString& text) = 0;
    virtual void information(const QString& title, const QString& text) = 0;
    virtual void warning(const QString& title, const QString& text) = 0;
};

#endif
