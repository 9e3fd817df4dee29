// Shared set-up of the dialog tests: one QApplication (offscreen), a
// throw-away directory, the tiny GIF the animations are tested with, and a
// guard that ends a modal run that would otherwise hang.
#ifndef TSR_STATION_DIALOGS_TESTS_FIXTURE_H
#define TSR_STATION_DIALOGS_TESTS_FIXTURE_H

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <ostream>

class QDialog;

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QStringList& l, std::ostream* os)
{
    *os << '{';
    for (const QString& s : l) {
        PrintTo(s, os);
        *os << ' ';
    }
    *os << '}';
}

void ensureQtApp();

// A valid one-frame GIF.
QByteArray tinyGif();
bool writeFile(const QString& path, const QByteArray& data);

// Runs dialog->exec(); if it has not ended after ms, ends it with -99 so that
// the test fails instead of hanging.
int execBounded(QDialog* dialog, int ms = 15000);

#endif
