// The files the station ships, as they land in the run tree, read by the
// station's own readers.
#include "burn_settings.h"
#include "error_catalogue.h"
#include "language_texts.h"
#include "station_seam.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTemporaryFile>

namespace {

// Both paths come from compile definitions: the run tree holds the files as laid out for running,
// and the source tree is scanned for keys and flow scripts.
const QString kRun = QStringLiteral(TSR_RUN_DIR);
const QString kSource = QStringLiteral(TSR_SOURCE_DIR);

// Returns an empty string for an unreadable file; callers treat that as no text.
QString readText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The text keys the station's code asks for: the documented list and every
// key-like literal in the station's sources (outside tests), so that a key
// added to the code without a translation shows up here.
QSet<QString> stationTextKeys()
{
    // The fixed list counts even where no source holds the key as a quoted literal.
    QSet<QString> keys;
    for (const char* k : {
             "checking_image", "hint_Find_V2Device", "hint_Language_error", "hint_MessageBox_title",
             "hint_OverWrite", "hint_Title", "hint_ToolConflict", "hint_change_Language", "label_KeyHint",
             "loading_image", "memu_CheckImg", "memu_EnableEraseKey", "memu_EraseDDR", "memu_Exit",
             "memu_Help", "memu_Instruction", "memu_KeyHelp", "memu_Language", "memu_LoadImg",
             "memu_Operation", "memu_PWD", "memu_PartitionBurn", "memu_RecentImg", "memu_RpmbInit",
             "memu_Setting", "memu_ShowColumn", "memu_Update", "memu_VersionInfo", "ui_EraseAll",
             "ui_INSTRUCTION_Title", "ui_Instruct_button_Next", "ui_Instruct_button_Pre",
             "ui_NormalErase", "ui_Operation_Tip", "ui_PWD_Choose_Dir", "ui_PWD_Choose_File",
             "ui_PWD_GroupHit", "ui_PWD_PageTitle", "ui_Setting_Configuration",
             "ui_Setting_EraseBootloader", "ui_Setting_EraseFlash", "ui_Setting_ResetAfterBurn",
             "ui_button_Refresh", "ui_button_Start", "ui_button_Stop", "ui_tableView_column1",
             "ui_tableView_column2", "ui_tableView_column3", "ui_tableWidgetDev_column1",
             "ui_tableWidgetDev_column2", "ui_tableWidgetDev_column3", "ui_tableWidgetDev_column4",
             "ui_tableWidget_Partition_Choice", "ui_tableWidget_Partition_ChoiceAll",
             "ui_tableWidget_Partition_Name", "ui_tableWidget_key_name", "ui_tableWidget_key_number",
             "window_check_image", "window_load_image", "window_title"})
        keys.insert(QString::fromLatin1(k));
    // Matches a quoted literal that starts with one of these prefixes and an underscore; for
    // example, the literal "ui_button_Start" with its quotes gives ui_button_Start. The quotes
    // keep parts of longer identifiers out.
    const QRegularExpression literal(
        QStringLiteral("\"((?:memu|ui|hint|window|checking|loading)_[A-Za-z0-9_]+)\""));
    QDirIterator it(kSource + QStringLiteral("/station"), {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Test sources are skipped, so keys that appear only in test data, such as hint_unquoted,
        // are not required.
        if (path.contains(QStringLiteral("/tests/")))
            continue;
        auto m = literal.globalMatch(readText(path));
        while (m.hasNext())
            keys.insert(m.next().captured(1));
    }
    return keys;
}

TEST(ShippedTexts, EveryKeyInBothLanguagesAndEnglishFirst)
{
    const QString path = LanguageTexts::pathIn(kRun);
    LanguageTexts texts(path);
    // The shipped file must start with English selected.
    EXPECT_EQ(texts.language(), QStringLiteral("English"));
    QStringList langs = texts.languages();
    langs.sort();
    // ASSERT rather than EXPECT: the loop below reads each listed language, and a wrong list would
    // make the missing report meaningless.
    ASSERT_EQ(langs, QStringList({"Chinese", "English"}));

    const QSet<QString> keys = stationTextKeys();
    QStringList missing;
    // Read each language through a copy so that the shipped file is untouched.
    for (const QString& lang : langs) {
        QTemporaryFile copy;
        ASSERT_TRUE(copy.open());
        copy.write(readText(path).toUtf8());
        copy.close();
        LanguageTexts t(copy.fileName());
        // switchLanguage rewrites the copy, and the temporary file is removed when copy leaves
        // scope on each pass.
        t.switchLanguage(lang);
        // An empty text counts as missing as much as an absent key does. Entries read like
        // "Chinese/window_title".
        for (const QString& k : keys)
            if (t.text(k).isEmpty())
                missing << lang + QLatin1Char('/') + k;
    }
    missing.sort();
    EXPECT_TRUE(missing.isEmpty()) << missing.join(QLatin1Char(' ')).toStdString();
    // The placeholder %1 comes back from the reader unchanged.
    EXPECT_EQ(LanguageTexts(path).text(QStringLiteral("hint_ToolConflict")),
              QStringLiteral("Find %1 is running, quit it or not?"));
    // Quoted escapes become real line breaks.
    EXPECT_EQ(LanguageTexts(path).text(QStringLiteral("hint_OverWrite")).count(QLatin1Char('\n')), 1);
}

// Every failure site of the reference flow with a fixed code, as
// (stage, step, module, code). Stages of device entries are 1 and 2.
struct Site { uint stage; uint step; uint module; uint code; QString where; };

// Reads every Lua file of the reference flow and turns each err(...) or ecode(...) call that has a
// literal code into one or more Sites. Named steps and modules are resolved through the STEP and
// MODULE tables in tsr_ref_proto.lua.
QList<Site> referenceFlowSites()
{
    const QString dir = kSource + QStringLiteral("/flows/reference/");
    const QString proto = readText(dir + QStringLiteral("tsr_ref_proto.lua"));
    // Finds "M.NAME = { ... }" in the proto file and collects each "word = digits" pair inside; a
    // body "A = 1, B = 2" gives {A:1, B:2}. The body ends at the first closing brace, so the table
    // must be flat.
    auto table = [&](const char* name) {
        QMap<QString, uint> out;
        const QRegularExpression line(QStringLiteral("M\\.%1 = \\{([^}]*)\\}").arg(QLatin1String(name)));
        const QString body = line.match(proto).captured(1);
        auto m = QRegularExpression(QStringLiteral("(\\w+) = (\\d+)")).globalMatch(body);
        while (m.hasNext()) {
            const auto x = m.next();
            out[x.captured(1)] = x.captured(2).toUInt();
        }
        return out;
    };
    const QMap<QString, uint> steps = table("STEP");
    const QMap<QString, uint> modules = table("MODULE");
    // The table sizes are pinned, so a parse that drops entries fails here instead of quietly
    // shrinking the site list.
    EXPECT_EQ(steps.size(), 8);
    EXPECT_EQ(modules.size(), 5);

    // Takes decimal, or hex after "0x", once blanks are trimmed: " 0x09" gives 9 with ok true, and
    // "code" gives ok false.
    auto number = [](const QString& s, bool& ok) {
        const QString t = s.trimmed();
        return t.startsWith(QStringLiteral("0x")) ? t.mid(2).toUInt(&ok, 16) : t.toUInt(&ok, 10);
    };
    // proto.STEP.X, M.STEP.X, proto.MODULE.X or M.MODULE.X is looked up by X in the given table,
    // with ok false if X is absent. Either table name is accepted against either map. Anything
    // else is parsed as a number.
    auto field = [&](const QString& s, const QMap<QString, uint>& names, bool& ok) -> uint {
        const auto m = QRegularExpression(QStringLiteral("^(?:proto|M)\\.(?:STEP|MODULE)\\.(\\w+)$")).match(s.trimmed());
        if (m.hasMatch()) {
            ok = names.contains(m.captured(1));
            return names.value(m.captured(1));
        }
        return number(s, ok);
    };

    QList<Site> sites;
    // Only calls whose arguments contain no nested parentheses are matched.
    const QRegularExpression call(QStringLiteral("(err|ecode)\\(([^()]*)\\)"));
    for (const QString& file : QDir(dir).entryList({QStringLiteral("*.lua")})) {
        auto m = call.globalMatch(readText(dir + file));
        while (m.hasNext()) {
            const auto c = m.next();
            QStringList args = c.captured(2).split(QLatin1Char(','));
            // err has no stage argument, so the word "stage" is put first. number() then fails on
            // it, and both device stages are tried.
            if (c.captured(1) == QLatin1String("err"))
                args.prepend(QStringLiteral("stage"));
            if (args.size() != 4)
                continue;  // the definitions themselves
            bool okStep = false, okModule = false, okCode = false, okStage = false;
            const uint step = field(args[1], steps, okStep);
            const uint module = field(args[2], modules, okModule);
            const uint code = number(args[3], okCode);
            if (!okCode)
                continue;  // a code computed at run time (USB results, device status)
            EXPECT_TRUE(okModule) << file.toStdString() << ": " << c.captured(0).toStdString();
            // An unresolved field is enumerated. A variable stage with a literal step gives two
            // sites, one for stage 1 and one for stage 2; a variable step adds one site for each
            // STEP value.
            const uint stage = number(args[0], okStage);
            // A stage or step given by a variable may be any of them.
            for (uint s : okStage ? QList<uint>{stage} : QList<uint>{1, 2})
                for (uint st : okStep ? QList<uint>{step} : steps.values())
                    sites.append({s, st, module, code, file + QStringLiteral(": ") + c.captured(0)});
        }
    }
    return sites;
}

TEST(ShippedCatalogues, EveryFixedCodeOfTheReferenceFlowReadsAsWords)
{
    const QList<Site> sites = referenceFlowSites();
    // The lower bound stops an empty scan from passing the loops below vacuously.
    ASSERT_GT(sites.size(), 20);
    for (const char* lang : {"English", "Chinese"}) {
        const QString path = ErrorCatalogue::path(kRun, QLatin1String(lang));
        RecordingSeam seam;
        for (const Site& s : sites) {
            // Packs one byte per field, with the stage highest: stage 2, step 4, module 1, code 4
            // gives 0x02040104.
            const uint32_t code = s.stage << 24 | s.step << 16 | s.module << 8 | s.code;
            QString text;
            // Every code must resolve in both catalogues and read as four parts joined by three
            // slashes, never as Undefined.
            ASSERT_EQ(ErrorCatalogue::errorCodeText(path, code, text, seam), ErrorCatalogue::Ok) << lang;
            EXPECT_FALSE(text.contains(QStringLiteral("Undefined")))
                << lang << " " << std::hex << code << " " << s.where.toStdString() << " -> " << text.toStdString();
            EXPECT_EQ(text.count(QLatin1Char('/')), 3) << text.toStdString();
        }
    }

    struct Case { const char* lang; uint32_t code; const char* text; };
    // 0xFFFFFFFF is not built from any site, yet it must also resolve to a four-part text.
    const Case cases[] = {
        {"English", 0x02040104, "second stage/write/USB transfer/the device left the bus"},
        {"Chinese", 0x02040104, "第二阶段/写入/USB 传输/设备已断开"},
        {"English", 0x01060402, "first stage/verify/device status/bad checksum"},
        {"English", 0xFFFFFFFF, "stopped/stop request/stopped/stopped by the operator"},
    };
    for (const Case& c : cases) {
        RecordingSeam seam;
        QString text;
        ErrorCatalogue::errorCodeText(ErrorCatalogue::path(kRun, QLatin1String(c.lang)), c.code, text, seam);
        EXPECT_EQ(text, QString::fromUtf8(c.text));
    }
}

TEST(ShippedSettings, BurnCfgUsesOnlyTheSectionsAndKeysTheStationReads)
{
    // The file is read through QSettings, the way an INI reader sees it; keys come back as
    // "Group/Key".
    QSettings ini(kRun + QStringLiteral("/BurnCfgUI.ini"), QSettings::IniFormat);
    QStringList groups = ini.childGroups();
    groups.sort();
    EXPECT_EQ(groups, QStringList({"EraseBootLoader", "EraseFastboot", "EraseFlash", "EraseKey", "Reset", "Rpmb"}));
    for (const QString& key : ini.allKeys()) {
        // Section 1 is the part after the first slash: "Reset/Enable" gives Enable.
        const QString name = key.section(QLatin1Char('/'), 1);
        EXPECT_TRUE(name == QLatin1String("Show") || name == QLatin1String("Enable") || name == QLatin1String("Update"))
            << key.toStdString();
        const QString v = ini.value(key).toString();
        // Values must be exactly the words true or false.
        EXPECT_TRUE(v == QLatin1String("true") || v == QLatin1String("false")) << key.toStdString();
    }
    // The station's own reader must show the three basic boxes from the shipped file, and the
    // shipped tree carries no password path.
    const BurnCfgUi cfg = BurnCfgFiles(kRun).readBurnCfg();
    EXPECT_TRUE(cfg.eraseFlash.show && cfg.eraseBootLoader.show && cfg.reset.show);
    EXPECT_EQ(BurnCfgFiles(kRun).readPasswordPath(), QString());
}

TEST(ShippedDocuments, HelpFolderAndReleaseNote)
{
    const QDir help(kRun + QStringLiteral("/help"));
    for (const char* name : {"Key_Instructions_English.html", "Key_Instructions_Chinese.html"})
        EXPECT_TRUE(help.exists(QLatin1String(name))) << name;
    // The guide is found by a title inside its file name.
    for (const char* title : {"Operator_Guide", "操作指南"}) {
        // A wildcard is placed around the title, and exactly one file may match for each language.
        const QStringList found = help.entryList({QStringLiteral("*%1*").arg(QString::fromUtf8(title))}, QDir::Files);
        EXPECT_EQ(found.size(), 1) << title;
    }
    // The release note must open with its expected heading, and the waiting animation must sit in
    // the run tree.
    EXPECT_TRUE(readText(kRun + QStringLiteral("/V3_release_note.txt")).startsWith(QStringLiteral("Tsr_Pyreline V3")));
    EXPECT_TRUE(QFile::exists(kRun + QStringLiteral("/waiting.gif")));
}

}
