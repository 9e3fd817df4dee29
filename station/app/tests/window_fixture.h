// What the window tests stand on: the device simulator as a real process, a
// package of the reference flow packed by the project's own tool, and a
// directory of station files (language file, catalogues, settings) that a
// window is pointed at. Every wait is bounded.
#ifndef TSR_STATION_APP_TESTS_WINDOW_FIXTURE_H
#define TSR_STATION_APP_TESTS_WINDOW_FIXTURE_H

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace windowtest {

// tsr-devsim in a private directory; ends with the test (its standard input
// is our pipe, so it also ends when the test dies).
class Sim {
public:
    explicit Sim(const QStringList& args);
    ~Sim();
    bool ready() const { return ready_; }
    QString dir() const { return dir_.path() + QStringLiteral("/sim"); }
    // "tsr-devsim ctl" with one command; true on OK.
    bool ctl(const QStringList& command) const;

private:
    QTemporaryDir dir_;
    QProcess proc_;
    bool ready_ = false;
};

// Runs a tool of the build; true on exit code 0 (output in *out).
bool runTool(const QString& program, const QStringList& args, QByteArray* out = nullptr, int timeoutMs = 60000);

// A package of the reference flow with the partitions named (sizes in bytes);
// a "bootloader" partition makes the flow burn in two stages.
bool makePackage(const QString& path, const QList<QPair<QString, int>>& partitions);

// The station's files in dir: a language file with "English" and "Chinese"
// (current: English), a catalogue per language, BurnCfgUI.ini with every
// control shown.
void writeStationFiles(const QString& dir);

// The English and Chinese catalogue texts for the identify step of the first
// stage failing with a USB stall.
QString englishStallText();
QString chineseStallText();

// Every line under dir/Log/<day>/ hour files (not the global logs).
QStringList deviceLogLines(const QString& appDir);
// Every line of dir/Log/Statistic/<day>.txt.
QStringList statisticLines(const QString& appDir);

QByteArray readAll(const QString& path);

} // namespace windowtest

#endif
