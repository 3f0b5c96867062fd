/*
 * Writes the scenario to a temporary folder, starts the sensor program on it and blocks until its
 * output announces the socket. If the scenario can't be written, nothing is started and ready()
 * stays false.
 */
#include "virtualsensorprocess.h"

#include <QFile>

#include <cstdio>

VirtualSensorProcess::VirtualSensorProcess(const QByteArray &scenario)
{
    const QString scenarioFile = m_dir.filePath(QStringLiteral("scenario"));
    const QString socket = m_dir.filePath(QStringLiteral("socket"));
    QFile file(scenarioFile);
    if (!m_dir.isValid() || !file.open(QIODevice::WriteOnly) || file.write(scenario) != scenario.size())
        return;
    // Closing flushes the buffered scenario to disk before the sensor opens it.
    file.close();

    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral(VIRTUAL_SENSOR_PATH),
                    {QStringLiteral("--headless"), QStringLiteral("--socket"), socket,
                     QStringLiteral("--scenario"), scenarioFile});
    // It says so once the socket is served.
    while (m_process.waitForReadyRead(10000)) {
        if (m_process.readAll().contains("listening on")) {
            m_ready = true;
            break;
        }
    }
    if (!m_ready)
        std::fprintf(stderr, "virtual sensor did not start\n");
    qputenv("VIRTUAL_SENSOR_SOCKET", QFile::encodeName(socket));
}

VirtualSensorProcess::~VirtualSensorProcess()
{
    // Asks first, and kills after five seconds without an exit. m_process is destroyed before
    // m_dir, whose folder it uses.
    m_process.terminate();
    if (!m_process.waitForFinished(5000))
        m_process.kill();
}
