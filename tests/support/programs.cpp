/*
 * Runs the built fingerprint-test for tests, blocking until it ends or its time is up, and tells
 * whether a process, which need not be a child of this one, has ended.
 */
#include "tests/support/programs.h"

#include <QFile>
#include <QProcess>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <signal.h>
#endif

QString fingerprintTestProgram()
{
    return QStringLiteral(FINGERPRINT_TEST_PROGRAM);
}

QString windowDemoProgram()
{
    return QStringLiteral(WINDOW_DEMO_PROGRAM);
}

ProgramResult runFingerprintTest(const QStringList &arguments, int boundMs, const QStringList &environment)
{
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Splits at the first '=' only: "A=b=c" sets A to "b=c". An entry replaces an inherited
    // variable of the same name.
    for (const QString &entry : environment)
        env.insert(entry.section('=', 0, 0), entry.section('=', 1));
    program.setProcessEnvironment(env);
    program.start(fingerprintTestProgram(), arguments);
    ProgramResult result;
    if (!program.waitForFinished(boundMs) || program.exitStatus() != QProcess::NormalExit) {
        program.kill();
        program.waitForFinished();
        // Still the default result: exit code -1 and empty texts, even if the program had printed
        // something. A crash or a failed start ends here too.
        return result;
    }
    result.exitCode = program.exitCode();
    result.out = QString::fromUtf8(program.readAllStandardOutput());
    result.err = QString::fromUtf8(program.readAllStandardError());
    return result;
}

bool processGone(qint64 pid)
{
#ifdef Q_OS_WIN
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
    if (!process)
        return true;
    // A zero timeout only polls; the handle is signalled once the process has ended.
    const bool gone = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return gone;
#else
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return ::kill(pid_t(pid), 0) != 0;
    const QByteArray line = stat.readAll();
    // The state letter follows the program's name in parentheses. The name may itself hold ')' or
    // spaces, so the search starts from the last ')': "42 (a) b) Z 1" yields "Z".
    return line.mid(line.lastIndexOf(')') + 2, 1) == "Z";
#endif
}
