/*
 * Reads the station's texts from one INI file through QSettings, decoded as UTF-8. The constructor
 * reads "SWITCH" once into m_language, and each lookup reads the key from the group that names.
 * switchLanguage writes the new name and syncs at once, so objects created later start in that
 * language.
 */
#include "language_texts.h"

#include <QSettings>
#include <QStringList>
#include <QVariant>

namespace {
// QSettings' INI reader turns an unquoted value holding a comma into a list;
// a text with a comma in it is still one text.
QString asText(const QVariant& v)
{
    // An unquoted "a,b" comes back as a list and is joined again with ", ", so it yields "a, b".
    if (v.type() == QVariant::StringList)
        return v.toStringList().join(QStringLiteral(", "));
    return v.toString();
}
}

LanguageTexts::LanguageTexts(const QString& path)
    : m_settings(std::make_unique<QSettings>(path.isEmpty() ? QString::fromLatin1(kFileName) : path,
                                             QSettings::IniFormat))
{
    m_settings->setIniCodec("UTF-8");
    m_language = asText(m_settings->value(QStringLiteral("SWITCH"))).trimmed();
}

LanguageTexts::~LanguageTexts() = default;

QString LanguageTexts::pathIn(const QString& dir)
{
    return dir + QLatin1Char('/') + QLatin1String(kFileName);
}

QString LanguageTexts::text(const QString& key) const
{
    // Without a "SWITCH" value every text is empty, so callers keep their built-in texts.
    if (m_language.isEmpty())
        return QString();
    return asText(m_settings->value(m_language + QLatin1Char('/') + key));
}

QString LanguageTexts::text(const QString& key, const QString& fallback) const
{
    const QString t = text(key);
    return t.isEmpty() ? fallback : t;
}

QString LanguageTexts::language() const
{
    return m_language;
}

QStringList LanguageTexts::languages() const
{
    return m_settings->childGroups();
}

bool LanguageTexts::switchLanguage(const QString& name)
{
    QString clean = name;
    // Dropping "/" keeps the name a single group level: "a/b" is stored as "ab".
    clean.remove(QLatin1Char('/'));
    m_settings->setValue(QStringLiteral("SWITCH"), clean);
    m_settings->sync();
    m_language = clean;
    return m_settings->status() == QSettings::NoError;
}

QString LanguageTexts::path() const
{
    return m_settings->fileName();
}
