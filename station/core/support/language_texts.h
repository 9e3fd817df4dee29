// The station's user-visible texts per language, from trans_settings.ini
// beside the program: the top-level key "SWITCH" names the current language,
// and each language is a group of text keys. Callers replace a built-in text
// only when the answer is non-empty, so a file that lacks a key (or the whole
// file missing) leaves the built-in English text in place.
#ifndef TSR_LANGUAGE_TEXTS_H
#define TSR_LANGUAGE_TEXTS_H

#include <QString>
#include <QStringList>
#include <memory>

class QSettings;

class LanguageTexts
{
public:
    static constexpr const char* kFileName = "trans_settings.ini";

    // path empty: trans_settings.ini in the current directory. The file is read
    // now; every new object reads it afresh, so a dialog opened after a
    // language switch sees the new language.
    explicit LanguageTexts(const QString& path = QString());
    ~LanguageTexts();
    LanguageTexts(const LanguageTexts&) = delete;
    LanguageTexts& operator=(const LanguageTexts&) = delete;

    // <dir>/trans_settings.ini
    static QString pathIn(const QString& dir);

    // The current language's text; empty when the key, the group or the file
    // is missing, or the value is empty.
    QString text(const QString& key) const;
    // text(key), or fallback when that is empty.
    QString text(const QString& key, const QString& fallback) const;
    QString language() const;
    QStringList languages() const;
    // Stores the name without any "/" as "SWITCH", writes the file at once and
    // makes it the current language. Returns false when the file could not be
    // written (the language still changes for this object).
    bool switchLanguage(const QString& name);
    QString path() const;

private:
    std::unique_ptr<QSettings> m_settings;
    QString m_language;
};

#endif
