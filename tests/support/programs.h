#pragma once

// The built programs that tests start.

#include <QString>
#include <QStringList>

QString fingerprintTestProgram();
QString windowDemoProgram();

struct ProgramResult
{
    int exitCode = -1;          // -1: it did not end by itself within the bound
    QString out;
    QString err;
};

// fingerprint-test with these arguments, run to its end (a command that reads the records, say),
// with these VARIABLE=value added to its environment.
ProgramResult runFingerprintTest(const QStringList &arguments, int boundMs = 30000,
                                 const QStringList &environment = {});

// Whether the process has ended (a zombie not yet reaped by whoever took it over counts).
bool processGone(qint64 pid);
