// The key configuration: both item formats, the answers to the flows' key
// questions, and loading from a real package.
#include "key_config.h"
#include "station_seam.h"

#include "package_builder.h"

#include <gtest/gtest.h>

#include <tsr/image_check.h>

namespace {

QStringList names(const KeyConfig& k)
{
    QStringList out;
    for (const KeyConfigEntry& e : k.entries())
        out << e.name;
    return out;
}

TEST(KeyConfigPlainList, LineEndsAndEmptyLines)
{
    struct Case { QByteArray text; bool truncated; QStringList names; };
    const Case cases[] = {
        {"mac\r\nusid", false, {"mac", "usid"}},
        {"mac\nusid\n", false, {"mac", "usid"}},
        {"mac", false, {"mac"}},
        {"\n\nmac\n\n\nusid\n\n", false, {"mac", "usid"}},
        {"mac\r\n\r\nhdcp\r\n", false, {"mac", "hdcp"}},
        // One CR LF anywhere makes CR LF the line end, so a bare LF stays in a name.
        {"a\nb\r\nc", false, {"a\nb", "c"}},
        {"", false, {}},
        // A text cut by the buffer loses its last, possibly cut, line.
        {"mac\nusid\nhdc", true, {"mac", "usid"}},
    };
    for (const Case& c : cases) {
        KeyConfig k;
        k.appendPlainList(c.text, c.truncated);
        EXPECT_EQ(names(k), c.names) << c.text.toStdString();
        for (const KeyConfigEntry& e : k.entries()) {
            EXPECT_EQ(e.mode, QStringLiteral("file"));
            EXPECT_FALSE(e.read);
        }
    }
}

const QByteArray kXml = R"(<?xml version="1.0"?>
<TsrKeyConfig>
  <group>
    <key name="mac" mode="readonly" read="TRUE"/>
    <key name="usid" mode="Scan" read="yes" scan_len="12" write_len="6" algorithm="hex2bin"/>
  </group>
  <key name="sn" mode="scan" scan_len="x" algorithm="none">text is allowed</key>
  <key name="hdcp" mode="FILE" filename="hdcp.bin" typemanager="FixLengthBinManager" filehead="16" keylength="40" scan_len="9"/>
  <key name="pr" mode="input" read="true"/>
  <Key name="case" mode="file"/>
  <key mode="file"/>
</TsrKeyConfig>
)";

TEST(KeyConfigXml, EntriesFromKeyElementsAtAnyDepth)
{
    KeyConfig k;
    RecordingSeam seam;
    ASSERT_TRUE(k.appendXml(kXml, seam));
    EXPECT_TRUE(seam.calls().isEmpty());
    // "input" is no mode, "Key" is no key element; a key without a name is kept.
    ASSERT_EQ(names(k), QStringList({"mac", "usid", "sn", "hdcp", ""}));
    const auto& e = k.entries();
    EXPECT_EQ(e[0].mode, QStringLiteral("readonly"));
    EXPECT_TRUE(e[0].read);    // TRUE
    EXPECT_EQ(e[1].mode, QStringLiteral("Scan"));
    EXPECT_FALSE(e[1].read);   // yes is not true
    EXPECT_EQ(e[1].scanLen, 12);
    EXPECT_EQ(e[1].writeLen, 6);
    EXPECT_EQ(e[1].algorithm, QStringLiteral("hex2bin"));
    EXPECT_EQ(e[2].scanLen, 0);  // unreadable
    EXPECT_EQ(e[2].writeLen, 0); // absent
    EXPECT_EQ(e[2].algorithm, QStringLiteral("none"));
    EXPECT_EQ(e[3].mode, QStringLiteral("FILE"));
    EXPECT_EQ(e[3].scanLen, 0);  // scan attributes count for scan keys only
}

TEST(KeyConfigXml, MalformedDocumentsKeepEarlierEntriesAndShowOneBox)
{
    struct Case { QByteArray xml; QStringList kept; };
    const Case cases[] = {
        {R"(<c><key name="a" mode="file"/><key name="b" mode="file"><x/></key><key name="c" mode="file"/></c>)",
         {"a"}},
        {R"(<c><key name="a" mode="file"/><key name="b" mode="file">)", {"a"}},
        {R"(<c><key name="a" mode="file"/></d>)", {"a"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        KeyConfig k;
        k.appendPlainList("first");
        RecordingSeam seam;
        EXPECT_FALSE(k.appendXml(c.xml, seam)) << c.xml.toStdString();
        EXPECT_EQ(names(k), QStringList({"first"}) + c.kept) << c.xml.toStdString();
        const auto boxes = seam.calls();
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes[0].kind, RecordingSeam::Kind::Information);
        EXPECT_EQ(boxes[0].title, QStringLiteral("error"));
        EXPECT_EQ(boxes[0].text, QStringLiteral("TsrKeyConfig.xml not right"));
    }
}

TEST(KeyConfigAnswers, TypeNameAndReadFlagFromTheFirstEntryOfAName)
{
    KeyConfig k;
    RecordingSeam seam;
    k.appendPlainList("usid\r\nmac\r\n");
    ASSERT_TRUE(k.appendXml(kXml, seam));
    ASSERT_EQ(k.count(), 7);  // duplicates count

    struct Case { const char* name; bool found; int type; };
    const Case types[] = {
        {"mac", true, KeyConfig::File},       // the plain list's entry comes first
        {"usid", true, KeyConfig::File},
        {"sn", true, KeyConfig::Scan},
        {"hdcp", false, -7},                  // "FILE" is not spelled exactly
        {"MAC", false, -7},                   // names are case-sensitive
        {"pr", false, -7},
    };
    for (const Case& c : types) {
        int type = -7;
        EXPECT_EQ(k.keyType(QString::fromUtf8(c.name), type), c.found) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
    }

    ASSERT_NE(k.at(2), nullptr);
    EXPECT_EQ(k.at(2)->name, QStringLiteral("mac"));
    EXPECT_EQ(k.at(2)->mode, QStringLiteral("readonly"));
    EXPECT_EQ(k.at(7), nullptr);
    EXPECT_EQ(k.at(-1), nullptr);

    const QMap<QString, bool> shown{{QStringLiteral("SN"), true}, {QStringLiteral("usid"), false}};
    struct ReadCase { const char* name; bool read; };
    const ReadCase reads[] = {
        {"sn", true},     // read false, column shown (names without case)
        {"usid", false},  // first entry (plain list) has read false, column not shown
        {"mac", false},   // the readonly entry with read TRUE comes second
        {"hdcp", false},  // no column
        {"nokey", false}, // not configured, even if a column were shown
    };
    for (const ReadCase& c : reads)
        EXPECT_EQ(k.configRead(QString::fromUtf8(c.name), shown), c.read) << c.name;
    EXPECT_FALSE(k.configRead(QStringLiteral("nokey"), {{QStringLiteral("nokey"), true}}));
}

class KeyConfigPackage : public ::testing::Test
{
protected:
    std::string write(const TestPackage& p)
    {
        const std::string path = m_dir.path + "/keys.img";
        p.write(path);
        return path;
    }
    TempDir m_dir;
};

TEST_F(KeyConfigPackage, BothItemsInOrderAndAReloadReplacesTheList)
{
    TestPackage p;
    p.add("PARTITION", "boot", "B")
        .add("conf", "keys", "mac\r\nsn\r\n")
        .add("xml", "TsrKeyConfig", R"(<k><key name="sn" mode="scan" scan_len="8"/></k>)");
    RecordingSeam seam;
    KeyConfig k;
    ASSERT_TRUE(k.loadKeyConfig(QString::fromStdString(write(p)), seam));
    EXPECT_EQ(names(k), QStringList({"mac", "sn", "sn"}));
    EXPECT_EQ(k.entries()[2].scanLen, 8);

    TestPackage bare;
    bare.add("PARTITION", "boot", "B");
    EXPECT_TRUE(k.loadKeyConfig(QString::fromStdString(write(bare)), seam));
    EXPECT_EQ(k.count(), 0);
    EXPECT_TRUE(seam.calls().isEmpty());
}

TEST_F(KeyConfigPackage, ItemsLargerThanTheQueryAreCut)
{
    // The plain list is longer than the 65,536 bytes the query copies: the
    // names that fit are kept, the cut one is dropped. The XML item is cut in
    // the middle, which makes the document fail.
    std::string list;
    int whole = 0;
    while (list.size() + 16 <= TSR_IMAGE_KEYS_BUFFER_SIZE) {
        char name[20];
        std::snprintf(name, sizeof name, "key%011d\n", whole++);
        list += name;
    }
    const std::string cutName = "cut_in_the_middle_of_this_name\n";
    list += cutName;
    ASSERT_GT(list.size(), size_t(TSR_IMAGE_KEYS_BUFFER_SIZE));

    std::string xml = "<k>";
    while (xml.size() < TSR_IMAGE_KEYS_BUFFER_SIZE + 100)
        xml += R"(<key name="x" mode="file"/>)";
    xml += "</k>";

    TestPackage p;
    p.add("conf", "keys", list).add("xml", "TsrKeyConfig", xml);
    RecordingSeam seam;
    KeyConfig k;
    EXPECT_FALSE(k.loadKeyConfig(QString::fromStdString(write(p)), seam));
    const int xmlWhole = (TSR_IMAGE_KEYS_BUFFER_SIZE - 3) / 27;
    ASSERT_EQ(k.count(), whole + xmlWhole);
    EXPECT_EQ(k.at(whole - 1)->name, QStringLiteral("key%1").arg(whole - 1, 11, 10, QLatin1Char('0')));
    EXPECT_EQ(k.at(whole)->name, QStringLiteral("x"));
    EXPECT_EQ(seam.count(RecordingSeam::Kind::Information), 1);
}

}
