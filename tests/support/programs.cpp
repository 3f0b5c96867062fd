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

ProgramResult runFingerprintTest(const QStringList &arguments, int boundMs)
{
    QProcess program;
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
