/*
 * Test helpers for driving the station window against a simulated device. Sim starts the
 * tsr-devsim tool in its own directory, waits for its "ready on" banner, and sends it ctl commands
 * through runTool, which runs any tool to completion with stdout and stderr merged. makePackage
 * writes random partition files next to the target path and packs them with tsr-imgpack.
 * writeStationFiles lays down language, error-catalogue and UI config files, and the log readers
 * gather the non-empty lines from files the app writes under Log.
 */
#include "window_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QThread>

namespace windowtest {

// Both tools, tsr-devsim and tsr-imgpack, are looked up in this directory, which is fixed at build
// time by TSR_TOOL_BIN_DIR.
static const QString kToolDir = QStringLiteral(TSR_TOOL_BIN_DIR);

Sim::Sim(const QStringList& args)
{
    QDir().mkpath(dir());
    proc_.setProgram(kToolDir + QStringLiteral("/tsr-devsim"));
    // The destructor closes the write channel before terminating, which goes with the
    // --exit-with-stdin flag passed here.
    proc_.setArguments(QStringList{QStringLiteral("--dir"), dir(), QStringLiteral("--exit-with-stdin")} + args);
    proc_.setProcessChannelMode(QProcess::MergedChannels);
    proc_.start();
    // If the process does not start within 5 s, the constructor returns without setting ready_ and
    // without a warning.
    if (!proc_.waitForStarted(5000))
        return;
    QElapsedTimer t;
    t.start();
    QByteArray out;
    // Polls in 100 ms waits for up to 10 s and appends each read to out, so a banner split across
    // two reads still matches. The loop also stops early if the process exits.
    while (t.elapsed() < 10000) {
        proc_.waitForReadyRead(100);
        out += proc_.readAll();
        if (out.contains("ready on")) {
            ready_ = true;
            return;
        }
        if (proc_.state() != QProcess::Running)
            break;
    }
    // Reached on timeout or early exit, and logs everything the simulator printed.
    qWarning("tsr-devsim did not start: %s", out.constData());
}

Sim::~Sim()
{
    // Shuts down in stages: close stdin, request termination, wait 5 s, then kill and wait another
    // 2 s.
    if (proc_.state() != QProcess::NotRunning) {
        proc_.closeWriteChannel();
        proc_.terminate();
        if (!proc_.waitForFinished(5000)) {
            proc_.kill();
            proc_.waitForFinished(2000);
        }
    }
}

// Runs a separate short-lived "tsr-devsim ctl --dir <dir> …" against the same directory, with a 10
// s limit. On failure its output is logged.
bool Sim::ctl(const QStringList& command) const
{
    QByteArray out;
    const bool ok = runTool(kToolDir + QStringLiteral("/tsr-devsim"),
                            QStringList{QStringLiteral("ctl"), QStringLiteral("--dir"), dir()} + command, &out, 10000);
    if (!ok)
        qWarning("tsr-devsim ctl %s: %s", qPrintable(command.join(' ')), out.constData());
    return ok;
}

bool runTool(const QString& program, const QStringList& args, QByteArray* out, int timeoutMs)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    // On timeout the child is killed, out is left unchanged and the result is false.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
        return false;
    }
    if (out)
        *out = p.readAll();
    // Success needs both a normal exit and exit code 0. A crash or a nonzero code gives false even
    // though out was filled.
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool makePackage(const QString& path, const QList<QPair<QString, int>>& partitions)
{
    // Every package carries the tsr:usb_flow item built from TSR_REFERENCE_FLOW, ahead of the
    // partitions.
    QStringList args{QStringLiteral("create"), QStringLiteral("-o"), path, QStringLiteral("--item"),
                     QStringLiteral("tsr:usb_flow=") + QStringLiteral(TSR_REFERENCE_FLOW)};
    const QString dir = QFileInfo(path).absolutePath();
    for (const auto& part : partitions) {
        // Partition files are named <name>.bin in the package's directory, and opening with
        // WriteOnly overwrites an existing file.
        const QString file = dir + QStringLiteral("/") + part.first + QStringLiteral(".bin");
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly))
            return false;
        // The size is rounded up to whole 32-bit words so fillRange can fill them, then cut back.
        // For 10 bytes, 12 are allocated, 3 words are filled and the buffer is truncated to 10. A
        // size of 0 writes an empty file.
        QByteArray bytes((part.second + 3) / 4 * 4, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
        bytes.truncate(part.second);
        f.write(bytes);
        f.close();
        args << QStringLiteral("--item") << QStringLiteral("PARTITION:%1=%2").arg(part.first, file);
    }
    QByteArray out;
    if (!runTool(kToolDir + QStringLiteral("/tsr-imgpack"), args, &out)) {
        qWarning("tsr-imgpack: %s", out.constData());
        return false;
    }
    return true;
}

// Open failures are ignored, so a missing file shows up only later, when it is read.
static void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

// Both stages share flow codes 0x2 and 0x4, and module 1 has codes 0x4 and 0x9. Texts are inserted
// without XML escaping.
static QByteArray catalogue(const char* first, const char* second, const char* identify, const char* write,
                            const char* usb, const char* stall, const char* left)
{
    return QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error_Message>\n <stages>\n")
           + "  <stage val=\"1\" text=\"" + first + "\">\n   <flow val=\"0x2\" text=\"" + identify
           + "\"/>\n   <flow val=\"0x4\" text=\"" + write + "\"/>\n  </stage>\n"
           + "  <stage val=\"2\" text=\"" + second + "\">\n   <flow val=\"0x2\" text=\"" + identify
           + "\"/>\n   <flow val=\"0x4\" text=\"" + write + "\"/>\n  </stage>\n </stages>\n <modules>\n"
           + "  <module val=\"1\" text=\"" + usb + "\">\n   <code val=\"0x4\" text=\"" + left
           + "\"/>\n   <code val=\"0x9\" text=\"" + stall + "\"/>\n  </module>\n </modules>\n</Error_Message>\n";
}

// Joins stage 1, flow 0x2, module 1 and code 0x9 texts from the English catalogue.
QString englishStallText()
{
    return QStringLiteral("First stage/identify/USB/stall");
}

QString chineseStallText()
{
    return QString::fromUtf8("第一阶段/识别/USB/堵塞");
}

void writeStationFiles(const QString& dir)
{
    writeFile(dir + QStringLiteral("/trans_settings.ini"),
              QByteArray("SWITCH=English\n\n[English]\nwindow_title=Tsr_Pyreline\nui_button_Start=Start\n"
                         "ui_button_Stop=Stop\nhint_change_Language=Next time you open the tool the language will change\n"
                         "\n[Chinese]\n")
                  + QString::fromUtf8("window_title=烧录工具\nui_button_Start=开始\nui_button_Stop=停止\n").toUtf8());
    writeFile(dir + QStringLiteral("/ErrorMsg_English.xml"),
              catalogue("First stage", "Second stage", "identify", "write", "USB", "stall", "device left the bus"));
    writeFile(dir + QStringLiteral("/ErrorMsg_Chinese.xml"),
              QString::fromUtf8(catalogue("第一阶段", "第二阶段", "识别", "写入", "USB", "堵塞", "设备离开总线")).toUtf8());
    // Every option is shown but disabled.
    writeFile(dir + QStringLiteral("/BurnCfgUI.ini"),
              "[EraseBootLoader]\nShow=true\nEnable=false\n[EraseFlash]\nShow=true\nEnable=false\n"
              "[Reset]\nShow=true\nEnable=false\n[EraseFastboot]\nShow=true\nEnable=false\nUpdate=false\n"
              "[Rpmb]\nShow=true\nEnable=false\nUpdate=false\n");
}

static QStringList linesOf(const QString& path)
{
    QStringList lines;
    // Empty lines are dropped, and a missing file yields an empty list because readAll returns
    // nothing.
    for (const QByteArray& l : readAll(path).split('\n'))
        if (!l.isEmpty())
            lines << QString::fromLocal8Bit(l);
    return lines;
}

QStringList deviceLogLines(const QString& appDir)
{
    QStringList lines;
    // Searches Log recursively for names like NN.NN-NN.txt. Lines from several files come in
    // directory-iteration order.
    QDirIterator it(appDir + QStringLiteral("/Log"), {QStringLiteral("[0-9][0-9].[0-9][0-9]-[0-9][0-9].txt")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        lines += linesOf(it.next());
    return lines;
}

QStringList statisticLines(const QString& appDir)
{
    QStringList lines;
    // Searches only Log/Statistic itself, not its subdirectories.
    QDirIterator it(appDir + QStringLiteral("/Log/Statistic"), {QStringLiteral("[0-9][0-9][0-9][0-9].[0-9][0-9].[0-9][0-9].txt")}, QDir::Files);
    while (it.hasNext())
        lines += linesOf(it.next());
    return lines;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    // An unreadable file returns an empty array, which looks the same as an empty file.
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

} // namespace windowtest
