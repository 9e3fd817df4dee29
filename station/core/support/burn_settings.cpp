/*
 * Reads and writes the two option files in the program directory through QSettings in INI format,
 * with a fresh QSettings for each call, and builds the erase combo's entries from the language
 * texts.
 */
#include "burn_settings.h"

#include "language_texts.h"

#include <QSettings>

namespace {

BurnCfgOption readOption(QSettings& ini, const QString& section)
{
    BurnCfgOption o;
    // Each of the three keys reads false when the section or the key is missing.
    o.show = ini.value(section + QStringLiteral("/Show"), false).toBool();
    o.enable = ini.value(section + QStringLiteral("/Enable"), false).toBool();
    o.update = ini.value(section + QStringLiteral("/Update"), false).toBool();
    return o;
}

}

BurnCfgFiles::BurnCfgFiles(const QString& appDir) : m_dir(appDir) {}

QString BurnCfgFiles::burnCfgPath() const
{
    // Both paths are plain concatenations of the directory given to the constructor and a fixed
    // file name.
    return m_dir + QLatin1Char('/') + QLatin1String(kBurnCfgFile);
}

QString BurnCfgFiles::passwordPathFile() const
{
    return m_dir + QLatin1Char('/') + QLatin1String(kPasswordFile);
}

BurnCfgUi BurnCfgFiles::readBurnCfg() const
{
    QSettings ini(burnCfgPath(), QSettings::IniFormat);
    BurnCfgUi cfg;
    cfg.eraseBootLoader = readOption(ini, QStringLiteral("EraseBootLoader"));
    cfg.eraseFlash = readOption(ini, QStringLiteral("EraseFlash"));
    cfg.eraseKey = readOption(ini, QStringLiteral("EraseKey"));
    cfg.reset = readOption(ini, QStringLiteral("Reset"));
    cfg.eraseFastboot = readOption(ini, QStringLiteral("EraseFastboot"));
    cfg.rpmb = readOption(ini, QStringLiteral("Rpmb"));
    return cfg;
}

bool BurnCfgFiles::storeEnable(const char* section, bool enabled, bool update) const
{
    if (!update)
        return false;
    QSettings ini(burnCfgPath(), QSettings::IniFormat);
    // The value is stored as the text "true" or "false", which readOption's toBool reads back.
    ini.setValue(QLatin1String(section) + QStringLiteral("/Enable"),
                 enabled ? QStringLiteral("true") : QStringLiteral("false"));
    // sync writes the change out at once, so status can report a write failure before the call
    // returns.
    ini.sync();
    return ini.status() == QSettings::NoError;
}

bool BurnCfgFiles::storeEraseFastboot(bool enabled, bool update) const
{
    return storeEnable("EraseFastboot", enabled, update);
}

bool BurnCfgFiles::storeRpmb(bool enabled, bool update) const
{
    return storeEnable("Rpmb", enabled, update);
}

QString BurnCfgFiles::readPasswordPath() const
{
    QSettings ini(passwordPathFile(), QSettings::IniFormat);
    // Reading and writing both use UTF-8, so a path with non-ASCII characters round-trips.
    ini.setIniCodec("UTF-8");
    return ini.value(QStringLiteral("PassWord/Path")).toString();
}

bool BurnCfgFiles::writePasswordPath(const QString& path) const
{
    QSettings ini(passwordPathFile(), QSettings::IniFormat);
    ini.setIniCodec("UTF-8");
    ini.setValue(QStringLiteral("PassWord/Path"), path);
    ini.sync();
    return ini.status() == QSettings::NoError;
}

QStringList eraseComboTexts(bool eraseKeyEnabled, const LanguageTexts& texts)
{
    // Without a language file the combo still offers its built-in English
    // entries: an empty combo would leave the erase choice undefined.
    QStringList out;
    out << texts.text(QStringLiteral("ui_NormalErase"), QStringLiteral("Normal erase"));
    // The erase-all entry sits at index 1, the index BurnSettings::eraseKeyFrom takes as erase
    // all.
    if (eraseKeyEnabled)
        out << texts.text(QStringLiteral("ui_EraseAll"), QStringLiteral("Erase all"));
    return out;
}
