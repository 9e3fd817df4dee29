/*
 * Turns a 32-bit error code into a text from an XML catalogue. The file is opened and parsed on
 * each call, the code is split into four bytes, and each pair of bytes is looked up in a two-level
 * tree under the root element. Failures are shown through the seam as information boxes and
 * returned as result codes, with the text left empty.
 */
#include "error_catalogue.h"

#include "station_seam.h"

#include <QDomDocument>
#include <QFile>

namespace {

// Stands for any level not found in the catalogue.
const QString kUndefined = QStringLiteral("Undefined");

// Catalogue authors write "0x" in front of every val; stages and modules are
// nevertheless counted in decimal and steps and codes in hexadecimal, which
// the shipped catalogues rely on. Unreadable values count as 0.
uint readVal(const QDomElement& e, int base)
{
    QString v = e.attribute(QStringLiteral("val"));
    v.remove(QStringLiteral("0x"));
    bool ok = false;
    const uint n = v.toUInt(&ok, base);
    return ok ? n : 0;
}

// First child element with a "val" equal to want, or a null element.
QDomElement findEntry(const QDomElement& parent, uint want, int base)
{
    // Only direct children are searched and the first match wins, so a later entry with the same
    // val is never reached.
    for (QDomElement c = parent.firstChildElement(); !c.isNull(); c = c.nextSiblingElement()) {
        if (c.hasAttribute(QStringLiteral("val")) && readVal(c, base) == want)
            return c;
    }
    return QDomElement();
}

QString half(const QDomElement& group, uint first, uint second)
{
    const QDomElement a = findEntry(group, first, 10);
    // A missing first level also gives Undefined for the second, because the second level is
    // looked up under the first.
    if (a.isNull())
        return kUndefined + QLatin1Char('/') + kUndefined;
    const QDomElement b = findEntry(a, second, 16);
    return a.attribute(QStringLiteral("text")) + QLatin1Char('/')
        + (b.isNull() ? kUndefined : b.attribute(QStringLiteral("text")));
}

}

QString ErrorCatalogue::path(const QString& appDir, const QString& language)
{
    return appDir + QStringLiteral("/ErrorMsg_") + language + QStringLiteral(".xml");
}

int ErrorCatalogue::errorCodeText(const QString& catalogue, uint32_t code, QString& text,
                                  StationSeam& seam)
{
    // Cleared first so that every failure returns an empty text.
    text.clear();
    QFile file(catalogue);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        seam.information(QStringLiteral("Error"), QStringLiteral("Can not Open %1!").arg(catalogue));
        return CannotOpen;
    }
    QDomDocument doc;
    QString message;
    int line = 0;
    int column = 0;
    if (!doc.setContent(&file, false, &message, &line, &column)) {
        seam.information(QStringLiteral("Error"),
                         QStringLiteral("ErrorStr:%1,ErrorLine:%2,ErrorColumn:%3")
                             .arg(message).arg(line).arg(column));
        return NotXml;
    }
    const QDomElement root = doc.documentElement();
    if (root.tagName() != QLatin1String("Error_Message")) {
        seam.information(QStringLiteral("Error"),
                         QStringLiteral("%1 not find Error_Message").arg(catalogue));
        return WrongRoot;
    }
    // Example: 0x01020304 splits into stage 1, step 2, module 3 and detail 4; stage and step are
    // looked up under "stages", module and detail under "modules".
    const uint stage = (code >> 24) & 0xFF;
    const uint step = (code >> 16) & 0xFF;
    const uint module = (code >> 8) & 0xFF;
    const uint detail = code & 0xFF;
    QString stageHalf;
    QString moduleHalf;
    for (QDomElement e = root.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        if (e.tagName() == QLatin1String("stages"))
            stageHalf = half(e, stage, step);
        else if (e.tagName() == QLatin1String("modules"))
            moduleHalf = half(e, module, detail);
    }
    // The text reads stage/step/module/detail; a group missing from the root leaves its half
    // empty, and when a group appears twice the later one wins.
    text = stageHalf + QLatin1Char('/') + moduleHalf;
    return Ok;
}
