// The key configuration of an image package: which per-device keys its flow
// burns and how each is obtained. Two items of the package feed it, the plain
// list ("conf"/"keys", one name per line) and the XML document
// ("xml"/"TsrKeyConfig", "key" elements at any depth). The list is replaced at
// every package load and answers the flows' key questions.
//
// KeyConfig is a plain value: the core keeps a copy under its own lock for the
// threads that ask.
#ifndef TSR_KEY_CONFIG_H
#define TSR_KEY_CONFIG_H

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

class StationSeam;

struct KeyConfigEntry
{
    QString name;
    QString mode;       // "readonly", "scan" or "file", as written in the source
    bool read = false;  // the key's value is to be read back from the device
    int scanLen = 0;    // scan keys only
    int writeLen = 0;   // scan keys only
    QString algorithm;  // scan keys only
};

class KeyConfig
{
public:
    // Key kinds answered by keyType().
    enum KeyType { File = 0, Scan = 1, ReadOnly = 2 };

    // Empties the list and reads both items of the package (library
    // libTsrImageCheck.so). An absent item is no error. A malformed XML
    // document shows "TsrKeyConfig.xml not right" (title "error") through the
    // seam and keeps the entries read before the fault; the result is then
    // false. An item larger than the query's 65,536 bytes is cut there (see
    // appendPlainList and appendXml for what that means).
    bool loadKeyConfig(const QString& packagePath, StationSeam& seam);

    // The plain list: lines end with CR LF when the text holds a CR LF
    // anywhere, else with LF; empty lines are skipped. truncated: the text was
    // cut by the buffer, so its last line may be a cut name and is dropped.
    void appendPlainList(const QByteArray& text, bool truncated = false);
    // The XML document. On a reader error (malformed, premature end, a child
    // element inside "key") shows the box and returns false; entries before
    // the fault stay.
    bool appendXml(const QByteArray& text, StationSeam& seam);
    // Writes each entry's settings to the debug log.
    void logEntries() const;

    void clear();
    const QList<KeyConfigEntry>& entries() const { return m_entries; }
    int count() const { return m_entries.size(); }
    // nullptr outside the list.
    const KeyConfigEntry* at(int index) const;
    // First entry of that name (case-sensitive), or nullptr.
    const KeyConfigEntry* find(const QString& name) const;
    // False (type untouched) when no entry has that name or its mode is not
    // spelled exactly "file", "scan" or "readonly".
    bool keyType(const QString& name, int& type) const;
    // The entry's read flag OR the key's column being shown (shownColumns:
    // key name -> shown, names compared without regard to case); false for a
    // name not configured.
    bool configRead(const QString& name, const QMap<QString, bool>& shownColumns) const;

private:
    QList<KeyConfigEntry> m_entries;
};

#endif
