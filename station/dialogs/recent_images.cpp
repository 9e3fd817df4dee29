/*
 * Reads and writes the three recent-image places as File1..File3 under one settings group. Every
 * call opens its own QSettings and nothing is cached between calls, so add() decides from what is
 * stored at that moment.
 */
#include "recent_images.h"

#include <QMenu>
#include <QSettings>

namespace {

// Index 0..2 maps to the stored names File1..File3.
QString valueName(int i)
{
    return QStringLiteral("File%1").arg(i + 1);
}

}  // namespace

QStringList RecentImages::values()
{
    QSettings s(QSettings::NativeFormat, QSettings::UserScope,
                QString::fromUtf8(kOrganisation), QString::fromUtf8(kApplication));
    s.beginGroup(QString::fromUtf8(kGroup));
    QStringList out;
    for (int i = 0; i < 3; ++i)
        out << s.value(valueName(i)).toString();
    return out;
}

QStringList RecentImages::entries()
{
    QStringList out;
    for (const QString& v : values())
        if (!v.isEmpty())
            out << v;
    return out;
}

void RecentImages::add(const QString& path)
{
    const QStringList cur = values();
    int target;
    // Example: stored {a, b, c} gives target 0; {a, "", ""} gives 1; {"", b, ""} fills the hole at
    // 0.
    if (cur[0].isEmpty())
        target = 0;
    else if (cur[1].isEmpty())
        target = 1;
    else if (!cur[2].isEmpty())
        target = 0;
    else
        target = 2;
    QSettings s(QSettings::NativeFormat, QSettings::UserScope,
                QString::fromUtf8(kOrganisation), QString::fromUtf8(kApplication));
    s.beginGroup(QString::fromUtf8(kGroup));
    s.setValue(valueName(target), path);
    s.sync();
}

void RecentImages::fillMenu(QMenu* menu)
{
    for (const QString& path : entries())
        menu->addAction(path);
}
