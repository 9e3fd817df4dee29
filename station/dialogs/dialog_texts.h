// The language texts a dialog shows: each dialog reads trans_settings.ini
// beside the program afresh, so it follows a language switch made earlier in
// the same run.
#ifndef TSR_STATION_DIALOGS_DIALOG_TEXTS_H
#define TSR_STATION_DIALOGS_DIALOG_TEXTS_H

#include <language_texts.h>

#include <memory>

class QAbstractButton;
class QGroupBox;
class QWidget;

// trans_settings.ini in the program's directory (logged as "Path: ...").
std::unique_ptr<LanguageTexts> openDialogTexts();
// Another directory for the language file (tests; empty: the program's).
void setDialogTextsDir(const QString& dir);

// Replace the built-in text only when the language file gives one.
void applyText(const LanguageTexts& texts, QAbstractButton* w, const char* key);
void applyText(const LanguageTexts& texts, QGroupBox* w, const char* key);
void applyTitle(const LanguageTexts& texts, QWidget* w, const char* key);

#endif
