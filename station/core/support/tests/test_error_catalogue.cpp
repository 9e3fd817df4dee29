// Error code to text through a catalogue file, and its three failures.
#include "error_catalogue.h"
#include "station_seam.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace {

// Each test gets a fresh temporary directory and seam.
class ErrorCatalogueTest : public ::testing::Test
{
protected:
    // The file is truncated on open, so a loop can rewrite the same catalogue name for each case.
    QString write(const QByteArray& content, const QString& name = QStringLiteral("ErrorMsg_English.xml"))
    {
        const QString path = m_dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        return path;
    }
    QString lookup(const QString& path, uint32_t code, int* result = nullptr)
    {
        // The "stale" preset shows that errorCodeText always overwrites the text, with an empty
        // string on failure.
        QString text = QStringLiteral("stale");
        const int r = ErrorCatalogue::errorCodeText(path, code, text, m_seam);
        if (result)
            *result = r;
        return text;
    }

    QTemporaryDir m_dir;
    RecordingSeam m_seam;
};

// Stages and modules count in decimal, steps and codes in hexadecimal, both
// written with "0x"; a comment and an unknown element sit among the root's
// children.
const QByteArray kCatalogue = R"(<?xml version="1.0" encoding="UTF-8"?>
<Error_Message>
  <!-- catalogue of the test flow -->
  <about text="ignored"/>
  <stages>
    <stage val="0x1" text="S">
      <flow val="0x2" text="F"/>
      <flow val="0x10" text="step sixteen"/>
    </stage>
    <stage val="0x10" text="stage ten">
      <flow val="0x0A" text="step ten"/>
      <note text="no val, skipped"/>
      <flow val="zz" text="step zero"/>
    </stage>
    <stage val="abc" text="stage zero">
      <flow val="0x1" text="first"/>
    </stage>
  </stages>
  <modules>
    <module val="0x3" text="M">
      <code val="0x1" text="C1"/>
    </module>
    <module val="0x12" text="module twelve">
      <code val="0xFF" text="last code"/>
      <code val="0xff" text="second of the same val"/>
    </module>
  </modules>
</Error_Message>
)";

TEST_F(ErrorCatalogueTest, CodesSplitIntoFourLookedUpFields)
{
    const QString path = write(kCatalogue);
    struct Case { uint32_t code; const char* text; };
    // For example, 0x0A0A0C01 splits into stage 0x0A (10), step 0x0A, module 0x0C (12) and code
    // 0x01. Stage "0x10" read in decimal is 10, flow "0x0A" read in hex is 10, module "0x12" is
    // 12, and module twelve has no code 1. In another case the "note" child without val is
    // skipped, so step 0 finds "zz".
    const Case cases[] = {
        {0x0102030A, "S/F/M/Undefined"},
        {0x01020301, "S/F/M/C1"},
        {0x01100301, "S/step sixteen/M/C1"},      // flow val 0x10 is 16
        {0x0A0A0C01, "stage ten/step ten/module twelve/Undefined"},  // stage val 0x10 is 10; module 0x12 is 12
        {0x10000000, "Undefined/Undefined/Undefined/Undefined"},    // 16 is no stage here
        {0x0A000C00, "stage ten/step zero/module twelve/Undefined"}, // letters read as 0
        {0x00010CFF, "stage zero/first/module twelve/last code"},   // first match wins
        {0x01990399, "S/Undefined/M/Undefined"},
    };
    for (const Case& c : cases) {
        // 99 is no Result value, so a result that is never written shows up.
        int result = 99;
        EXPECT_EQ(lookup(path, c.code, &result), QString::fromUtf8(c.text)) << std::hex << c.code;
        EXPECT_EQ(result, ErrorCatalogue::Ok);
    }
    // A successful lookup shows no box.
    EXPECT_TRUE(m_seam.calls().isEmpty());
}

TEST_F(ErrorCatalogueTest, HalvesFromMissingEmptyAndRepeatedGroups)
{
    struct Case { const char* xml; const char* text; };
    // The halves are "stage/step" and "module/code". A missing group leaves its half empty, an
    // empty group gives "Undefined/Undefined", and "<Error_Message/>" joins two empty halves into
    // "/". Each case looks up stage 1, step 2, module 3, code 0.
    const Case cases[] = {
        // no modules: the text ends with "/"
        {R"(<Error_Message><stages><s val="1" text="S"><f val="2" text="F"/></s></stages></Error_Message>)",
         "S/F/"},
        // empty stages
        {R"(<Error_Message><stages/><modules><m val="3" text="M"/></modules></Error_Message>)",
         "Undefined/Undefined/M/Undefined"},
        // a second "stages" replaces the first one's half
        {R"(<Error_Message><stages><s val="1" text="old"/></stages><stages><s val="1" text="new"/></stages></Error_Message>)",
         "new/Undefined/"},
        // missing text attributes give empty parts
        {R"(<Error_Message><stages><s val="1"><f val="2"/></s></stages><modules/></Error_Message>)",
         "//Undefined/Undefined"},
        {R"(<Error_Message/>)", "/"},
    };
    for (const Case& c : cases) {
        const QString path = write(c.xml);
        EXPECT_EQ(lookup(path, 0x01020300), QString::fromUtf8(c.text)) << c.xml;
    }
}

TEST_F(ErrorCatalogueTest, FailuresShowOneBoxAndLeaveTheTextEmpty)
{
    struct Case { QString path; int result; QString box; };
    const QString missing = m_dir.filePath(QStringLiteral("ErrorMsg_Klingon.xml"));
    const QString broken = write("<Error_Message><stages>", QStringLiteral("broken.xml"));
    const QString wrongRoot = write("<Errors><stages/></Errors>", QStringLiteral("root.xml"));
    const Case cases[] = {
        {missing, ErrorCatalogue::CannotOpen, QStringLiteral("Can not Open %1!").arg(missing)},
        {broken, ErrorCatalogue::NotXml, QString()},
        {wrongRoot, ErrorCatalogue::WrongRoot, QStringLiteral("%1 not find Error_Message").arg(wrongRoot)},
    };
    for (const Case& c : cases) {
        // Clearing per case makes the single-box check count only this failure.
        m_seam.clear();
        int result = 0;
        EXPECT_EQ(lookup(c.path, 0x01020304, &result), QString());
        EXPECT_EQ(result, c.result);
        const auto boxes = m_seam.calls();
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes[0].kind, RecordingSeam::Kind::Information);
        EXPECT_EQ(boxes[0].title, QStringLiteral("Error"));
        // An empty expected box picks the NotXml case, whose message comes from the XML reader and
        // is checked only by its prefix and line.
        if (c.box.isEmpty())
            EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("ErrorStr:"))
                        && boxes[0].text.contains(QStringLiteral(",ErrorLine:1,ErrorColumn:")))
                << boxes[0].text.toStdString();
        else
            EXPECT_EQ(boxes[0].text, c.box);
    }
}

TEST(ErrorCataloguePath, NamedAfterTheLanguage)
{
    // The directory and the file name are joined with "/".
    EXPECT_EQ(ErrorCatalogue::path(QStringLiteral("/opt/station"), QStringLiteral("Chinese")),
              QStringLiteral("/opt/station/ErrorMsg_Chinese.xml"));
}

}
