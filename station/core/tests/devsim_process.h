// What the Qt tests that burn through the station core share: tsr-devsim for
// the length of one test (started with a number of devices, it quits when its
// standard input closes), a tool run, random partition contents, file reads.
#ifndef TSR_DEVSIM_PROCESS_H
#define TSR_DEVSIM_PROCESS_H

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <QStringList>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>

#include <gtest/gtest.h>

// Runs a tool of the build to its end; a failure names the tool and its output.
inline bool runTool(const QString& program, const QStringList& args, int timeoutMs)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << ": " << p.readAll().toStdString();
        return false;
    }
    return true;
}

inline QByteArray randomBytes(int n)
{
    QByteArray b(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        b[i] = char(QRandomGenerator::global()->bounded(256));
    return b;
}

// A whole file, or nothing when it cannot be read.
inline QByteArray readFileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class DevSimProcess {
public:
    DevSimProcess(const QString& dir, int devices) : m_dir(dir)
    {
        m_proc.setProcessChannelMode(QProcess::MergedChannels);
        m_proc.start(QStringLiteral(TSR_TOOL_BIN_DIR "/tsr-devsim"),
                     {"--dir", dir, "--exit-with-stdin", "--devices", QString::number(devices)});
        QElapsedTimer t;
        t.start();
        QByteArray out;
        while (m_proc.waitForStarted(5000) && t.elapsed() < 10000) {
            m_proc.waitForReadyRead(100);
            out += m_proc.readAll();
            if (out.contains("ready on")) {
                m_ready = true;
                return;
            }
            if (m_proc.state() != QProcess::Running)
                break;
        }
        m_error = out;
    }
    ~DevSimProcess()
    {
        m_proc.closeWriteChannel();
        m_proc.terminate();
        if (!m_proc.waitForFinished(5000)) {
            m_proc.kill();
            m_proc.waitForFinished(2000);
        }
    }
    DevSimProcess(const DevSimProcess&) = delete;
    DevSimProcess& operator=(const DevSimProcess&) = delete;

    bool ready() const { return m_ready; }
    // What the simulator printed when it did not come up.
    QByteArray error() const { return m_error; }
    // The file a device stored for one partition.
    QString stored(const QString& port, const QString& partition) const
    {
        return m_dir + "/store/" + port + "/part/" + partition;
    }

private:
    QString m_dir;
    QProcess m_proc;
    QByteArray m_error;
    bool m_ready = false;
};

#endif
