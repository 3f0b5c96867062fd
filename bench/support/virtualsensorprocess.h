#pragma once

#include <QByteArray>
#include <QProcess>
#include <QTemporaryDir>

// A headless virtual sensor playing the given scenario on a socket of its own, which this
// process's backend is pointed at (VIRTUAL_SENSOR_SOCKET). Stopped when destroyed.
class VirtualSensorProcess
{
public:
    explicit VirtualSensorProcess(const QByteArray &scenario);
    ~VirtualSensorProcess();

    bool ready() const { return m_ready; }
    qint64 pid() const { return m_process.processId(); }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    bool m_ready = false;
};
