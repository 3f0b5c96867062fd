#pragma once

#include "device/devicefailure.h"

#include <QMap>
#include <QString>
#include <QtGlobal>

// What a set of runs came to, for the station engineer qualifying a fixture.
struct RunSummary
{
    int runs = 0;
    int passed = 0;
    int failed = 0;
    QMap<int, int> failedSteps; // step code -> runs that failed at it
    qint64 medianMs = 0;
    qint64 slowestMs = 0;
};

// One way of showing runs on the standard output. Times are milliseconds since the run started.
// `run` is the 1-based run number, or 0 when the program was not asked to repeat.
class RunOutput
{
public:
    virtual ~RunOutput() = default;

    virtual void runStarted(int run, int runs) = 0;
    virtual void report(int run, int cmd, int status, qint64 tMs) = 0;
    virtual void log(int run, const QString &text, int type, qint64 tMs) = 0;
    // The word the driver answered step `cmd`'s command with, before the step's report (TestThread).
    virtual void answer(int /*run*/, int /*cmd*/, qint64 /*word*/, qint64 /*tMs*/) {}
    // Why step `cmd` failed, as the device layer said, right after its failed report. The runner
    // says it on stderr in any case; an output that is read by programs carries it too.
    virtual void failure(int /*run*/, int /*cmd*/, const DeviceFailure &, qint64 /*tMs*/) {}
    virtual void runEnded(int run, int runs, bool passed, qint64 durationMs) = 0;
    // A request to stop (Ctrl-C, SIGTERM) ended the run under way: `step` is the step it was in
    // (0: between two), `exitCode` the code the program ends with, right after this.
    virtual void runInterrupted(int /*run*/, int /*runs*/, int /*step*/, int /*exitCode*/, qint64 /*tMs*/) {}
    virtual void summary(const RunSummary &summary) = 0;
};
