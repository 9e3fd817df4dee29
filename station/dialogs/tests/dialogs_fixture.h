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
#include <thread>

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

// The stand-in engine (tests/fake_engine.cpp), reached through its exports.
struct FakeEngine {
    void* lib = nullptr;
    void (*reset)(int result, bool hold) = nullptr;
    void (*release)() = nullptr;
    int (*calls)() = nullptr;
    void (*last)(void** args, std::thread::id* thread) = nullptr;
    void (*setProbe)(bool on) = nullptr;
    bool (*saw)(char* parts, int size) = nullptr;

    FakeEngine();
    bool ok() const { return reset && release && calls && last && setProbe && saw; }
    // The partition choice the last probing load saw ("a;b;"), and whether
    // it was a partial load.
    QString sawParts(bool* partial) const;
};

// A valid one-frame GIF.
QByteArray tinyGif();
bool writeFile(const QString& path, const QByteArray& data);

// Runs dialog->exec(); if it has not ended after ms, ends it with -99 so that
// the test fails instead of hanging.
int execBounded(QDialog* dialog, int ms = 15000);

#endif
