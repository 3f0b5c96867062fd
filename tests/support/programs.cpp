#include "tests/support/programs.h"

#include <QProcess>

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
    for (const QString &entry : environment)
        env.insert(entry.section('=', 0, 0), entry.section('=', 1));
    program.setProcessEnvironment(env);
    program.start(fingerprintTestProgram(), arguments);
    ProgramResult result;
    if (!program.waitForFinished(boundMs) || program.exitStatus() != QProcess::NormalExit) {
        program.kill();
        program.waitForFinished();
        return result;
    }
    result.exitCode = program.exitCode();
    result.out = QString::fromUtf8(program.readAllStandardOutput());
    result.err = QString::fromUtf8(program.readAllStandardError());
    return result;
}
