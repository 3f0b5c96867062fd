/*
 * Runs the virtual sensor as a child process for one test and starts the console runner against
 * it. The constructor only picks paths in a temporary folder; runAs() or limitDescriptors() may
 * then set a launcher, and start() writes the scenario, exports the socket path and waits for the
 * sensor's listening line. prepareRunner() and runRunner() take the sensor's environment(), so a
 * runner finds the same socket. The destructor ends the sensor and turns a bad exit code into a
 * test failure.
 */
#include "tests/support/virtualsensorprocess.h"

#include "wire/virtualsensorprotocol.h"

#include <QFile>
#include <QTest>

#include <unistd.h>

QString virtualSensorProgram()
{
    return QStringLiteral(VIRTUAL_SENSOR_PROGRAM);
}

// The socket sits in a folder the sensor makes for itself, so its private mode can be checked.
VirtualSensorProcess::VirtualSensorProcess() : m_socket(m_dir.filePath(QStringLiteral("run/socket")))
{
    // Forwards standard error to the test's own, while standard output stays readable for
    // waitForLine().
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

VirtualSensorProcess::~VirtualSensorProcess()
{
    // The exit code checked below exists only once the process has ended, so the wait comes first.
    // A sensor that outlasts it is killed, which does not count as a normal exit.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(PROGRAM_START_BOUND_MS))
            m_process.kill();
    }
    // A fault in the sensor, a sanitizer's report among them, shows only in its exit code: once
    // it serves, it ends by a signal or with 0 (SIGTERM), else through a fault.
    if (m_serving && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() != 0)
        QTest::qFail(qPrintable(QStringLiteral("the virtual sensor ended with exit code %1; its standard error says why")
                                    .arg(m_process.exitCode())),
                     __FILE__, __LINE__);
    // Unset only if this object set it, so a fixture that was not started leaves another one's
    // setting alone.
    if (m_pointedHere)
        qunsetenv(vsp::SOCKET_ENV_VAR);
}

bool VirtualSensorProcess::runAs(uid_t uid, gid_t gid)
{
    if (::chown(QFile::encodeName(m_dir.path()).constData(), uid, gid) != 0)
        return false;
    // setpriv replaces itself with the program after "--". This and limitDescriptors() fill the
    // same launcher, so the later call replaces the earlier.
    m_launcher = QStringList{"setpriv", QString("--reuid=%1").arg(uid), QString("--regid=%1").arg(gid),
                             "--clear-groups", "--"};
    return true;
}

void VirtualSensorProcess::limitDescriptors(int most)
{
    m_launcher = QStringList{"prlimit", QString("--nofile=%1").arg(most), "--"};
}

bool VirtualSensorProcess::start(const QByteArray &scenario, const QStringList &extra)
{
    QFile file(scenarioFile());
    if (!m_dir.isValid() || !file.open(QIODevice::WriteOnly) || file.write(scenario) != scenario.size())
        return false;
    // Closed before the launch, so the scenario is flushed to disk when the sensor opens it.
    file.close();
    pointBackendHere();
    const QStringList arguments =
        QStringList{"--headless", "--socket", m_socket, "--scenario", scenarioFile()} + extra;
    if (m_launcher.isEmpty())
        m_process.start(virtualSensorProgram(), arguments);
    else
        m_process.start(m_launcher.first(), m_launcher.mid(1) + QStringList{virtualSensorProgram()} + arguments);
    // It says so once it accepts connections.
    m_serving = waitForLine(QStringLiteral("virtual-sensor: listening on"));
    return m_serving;
}

bool VirtualSensorProcess::waitForLine(const QString &start)
{
    // Lines that do not match are consumed, so a later call cannot find them. The bound applies to
    // each wait for more output, not to the whole search.
    for (;;) {
        while (m_process.canReadLine()) {
            const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
            if (line.startsWith(start))
                return true;
        }
        if (!m_process.waitForReadyRead(PROGRAM_START_BOUND_MS))
            return false;
    }
}

void VirtualSensorProcess::pointBackendHere()
{
    qputenv(vsp::SOCKET_ENV_VAR, QFile::encodeName(m_socket));
    m_pointedHere = true;
}

QProcessEnvironment VirtualSensorProcess::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(vsp::SOCKET_ENV_VAR), m_socket);
    // The console runner keeps its records in the per-user data folder: the test's own, not the
    // home of whoever runs the tests.
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome());
    return env;
}

bool readUntil(QProcess &process, const QByteArray &piece, QByteArray *seen)
{
    // Text already in *seen counts, so a piece that came along with an earlier one is found
    // without waiting.
    while (!seen->contains(piece)) {
        if (!process.waitForReadyRead(PROGRAM_START_BOUND_MS))
            return false;
        *seen += process.readAll();
    }
    return true;
}

void prepareRunner(QProcess &runner, const VirtualSensorProcess &sensor, const QStringList &arguments)
{
    QProcessEnvironment env = sensor.environment();
    env.remove(QStringLiteral("NO_COLOR"));
    runner.setProcessEnvironment(env);
    runner.setProgram(fingerprintTestProgram());
    runner.setArguments(arguments);
}

RunnerResult runRunner(const VirtualSensorProcess &sensor, const QStringList &arguments,
                       const RunnerOptions &options)
{
    QProcess runner;
    prepareRunner(runner, sensor, arguments);
    QProcessEnvironment env = runner.processEnvironment();
    // Split at the first '=' only: "A=b=c" sets A to "b=c".
    for (const QString &entry : options.environment)
        env.insert(entry.section('=', 0, 0), entry.section('=', 1));
    runner.setProcessEnvironment(env);
    if (!options.launcher.isEmpty()) {
        // The arguments are built first because they contain the runner's own program, which
        // setProgram() then replaces: launcher {"unshare", "-r"} gives unshare with "-r", the
        // runner and its arguments.
        runner.setArguments(options.launcher.mid(1) + QStringList{runner.program()} + runner.arguments());
        runner.setProgram(options.launcher.first());
    }
    runner.start();
    runner.write(options.input);
    runner.closeWriteChannel();
    RunnerResult result;
    if (!runner.waitForFinished(RUN_BOUND_MS) || runner.exitStatus() != QProcess::NormalExit)
        return result;
    result.exitCode = runner.exitCode();
    // "a\nb\n" splits into "a", "b" and an empty last entry, which is dropped because it is no
    // line.
    result.out = QString::fromUtf8(runner.readAllStandardOutput()).split('\n', options.blankLines);
    if (!result.out.isEmpty() && result.out.last().isEmpty())
        result.out.removeLast();
    result.err = QString::fromUtf8(runner.readAllStandardError());
    return result;
}
