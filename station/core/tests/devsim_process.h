// tsr-devsim for the length of one test, for the Qt tests that burn through
// the station core: started with a number of devices, it ends with the test
// (it quits when its standard input closes).
#ifndef TSR_DEVSIM_PROCESS_H
#define TSR_DEVSIM_PROCESS_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>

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
