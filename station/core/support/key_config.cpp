/*
 * Fills one list of key entries from two package items and answers the flows' questions about
 * those entries. loadKeyConfig clears the list, reads each item through readItem and hands the
 * plain list to appendPlainList before the XML text goes to appendXml, so plain-list entries
 * always precede XML ones. The lookups keyType and configRead both go through find, so when a name
 * repeats, only its first entry answers. When the XML fails, loadKeyConfig returns false, keeps
 * the entries read so far and skips logEntries.
 */
#include "key_config.h"

#include "station_seam.h"

#include <tsr/image_check.h>

#include <QDebug>
#include <QXmlStreamReader>
#include <vector>

namespace {

// Reads one item into a zero-filled buffer one byte longer than the query
// copies, so the text always ends. false when the item is absent or the
// package cannot be read.
bool readItem(const QByteArray& path, const char* mainType, const char* subType,
              QByteArray& text, bool& full)
{
    std::vector<char> buffer(TSR_IMAGE_KEYS_BUFFER_SIZE + 1, '\0');
    if (GetImageKeys(path.constData(), mainType, subType, buffer.data()) != 0)
        return false;
    text = QByteArray(buffer.data());  // up to the first NUL
    // A text of exactly the buffer size means the query filled the buffer and more may have been
    // cut; a shorter text ended on its own NUL, and a NUL inside the item also ends it there.
    full = text.size() == TSR_IMAGE_KEYS_BUFFER_SIZE;
    return true;
}

}

bool KeyConfig::loadKeyConfig(const QString& packagePath, StationSeam& seam)
{
    clear();
    const QByteArray path = packagePath.toLocal8Bit();
    QByteArray text;
    bool full = false;
    // The plain list is read first so its entries come before the XML ones, which is why a name in
    // both answers from its plain-list entry.
    if (readItem(path, "conf", "keys", text, full)) {
        if (full)
            qWarning() << "key list fills the whole buffer, its last line is dropped";
        appendPlainList(text, full);
    }
    // A package without the XML item still loads successfully with the plain list kept, but
    // nothing is logged.
    if (!readItem(path, "xml", "TsrKeyConfig", text, full))
        return true;
    // A cut document can only end early, which the reader reports as a
    // malformed document: the operator is told rather than burning with half
    // a configuration unknowingly.
    if (!appendXml(text, seam))
        return false;
    logEntries();
    return true;
}

void KeyConfig::appendPlainList(const QByteArray& text, bool truncated)
{
    const QString all = QString::fromUtf8(text);
    // One separator is chosen for the whole text: "a\nb\r\nc" splits only at CR LF, into "a\nb"
    // and "c".
    const QString sep = all.contains(QLatin1String("\r\n")) ? QStringLiteral("\r\n")
                                                            : QStringLiteral("\n");
    QStringList lines = all.split(sep);
    // The last element is dropped whether or not it was really cut; after a trailing line end it
    // is just the empty element.
    if (truncated && !lines.isEmpty())
        lines.removeLast();
    for (const QString& line : lines) {
        // This also skips the empty element that a trailing separator leaves.
        if (line.isEmpty())
            continue;
        KeyConfigEntry e;
        e.name = line;
        // Plain-list entries are file keys with read false and no scan parameters.
        e.mode = QStringLiteral("file");
        m_entries.append(e);
    }
}

bool KeyConfig::appendXml(const QByteArray& text, StationSeam& seam)
{
    QXmlStreamReader xml(text);
    while (!xml.atEnd()) {
        xml.readNext();
        // Only elements named exactly "key" (case-sensitive) count, at any depth; the root and
        // group elements are passed over, and their children are still visited.
        if (!xml.isStartElement() || xml.name() != QLatin1String("key"))
            continue;
        const QXmlStreamAttributes a = xml.attributes();
        KeyConfigEntry e;
        e.name = a.value(QLatin1String("name")).toString();
        e.mode = a.value(QLatin1String("mode")).toString();
        // Only "true" in any case sets the flag: "TRUE" does, while "yes" or an absent attribute
        // does not.
        e.read = a.value(QLatin1String("read")).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
        const bool scan = e.mode.compare(QLatin1String("scan"), Qt::CaseInsensitive) == 0;
        // The mode is checked here without regard to case but stored as written, and keyType later
        // wants the exact spelling, so "FILE" is kept here yet unknown there.
        const bool known = scan || e.mode.compare(QLatin1String("readonly"), Qt::CaseInsensitive) == 0
            || e.mode.compare(QLatin1String("file"), Qt::CaseInsensitive) == 0;
        if (scan) {
            // toInt gives 0 for an absent or non-numeric value.
            e.scanLen = a.value(QLatin1String("scan_len")).toInt();
            e.writeLen = a.value(QLatin1String("write_len")).toInt();
            e.algorithm = a.value(QLatin1String("algorithm")).toString();
        }
        // Moves past the element's end; a child element inside "key" is a
        // reader error caught below.
        xml.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
        // On an error the current entry is dropped even if its mode is known.
        if (xml.hasError())
            break;
        // An entry with an unknown mode is read past but not kept; a key without a name is kept
        // with an empty name.
        if (known)
            m_entries.append(e);
    }
    // This catches errors from the loop as well as a document that ends early; an empty text also
    // ends up here as an error.
    if (xml.hasError()) {
        qWarning().noquote() << QStringLiteral("错误信息：%1").arg(xml.errorString());
        seam.information(QStringLiteral("error"), QStringLiteral("TsrKeyConfig.xml not right"));
        return false;
    }
    return true;
}

void KeyConfig::logEntries() const
{
    for (const KeyConfigEntry& e : m_entries) {
        qDebug().noquote() << e.name << "Mode:" << e.mode;
        qDebug().noquote() << e.name << "Need Read:" << (e.read ? "true" : "false");
        // These comparisons need the exact spelling, so an entry whose mode is written "Scan" logs
        // only the first two lines.
        if (e.mode == QLatin1String("readonly"))
            qDebug().noquote() << e.name << "no need other param";
        else if (e.mode == QLatin1String("scan"))
            qDebug().noquote() << e.name << "scanLen:" << e.scanLen << "writeLen:" << e.writeLen
                               << "Algorithm:" << e.algorithm;
        else if (e.mode == QLatin1String("file"))
            qDebug().noquote() << "Get Keys in Cofferkit.dll";
    }
}

void KeyConfig::clear()
{
    m_entries.clear();
}

const KeyConfigEntry* KeyConfig::at(int index) const
{
    if (index < 0 || index >= m_entries.size())
        return nullptr;
    return &m_entries[index];
}

const KeyConfigEntry* KeyConfig::find(const QString& name) const
{
    // This is a linear, case-sensitive search that returns the first match, so later duplicates
    // are never answered.
    for (const KeyConfigEntry& e : m_entries)
        if (e.name == name)
            return &e;
    return nullptr;
}

bool KeyConfig::keyType(const QString& name, int& type) const
{
    const KeyConfigEntry* e = find(name);
    if (!e)
        return false;
    if (e->mode == QLatin1String("file"))
        type = File;
    else if (e->mode == QLatin1String("scan"))
        type = Scan;
    else if (e->mode == QLatin1String("readonly"))
        type = ReadOnly;
    else
        return false;
    return true;
}

bool KeyConfig::configRead(const QString& name, const QMap<QString, bool>& shownColumns) const
{
    const KeyConfigEntry* e = find(name);
    if (!e)
        return false;
    // The entry's own flag wins. Otherwise the first column key that equals the name, ignoring
    // case, decides; a name with no entry has already returned false above.
    if (e->read)
        return true;
    for (auto it = shownColumns.cbegin(); it != shownColumns.cend(); ++it)
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.value();
    return false;
}
