#pragma once

#include "records/runrecord.h"

#include <QVector>

class QTextStream;

namespace records {

// Runs as runs.csv and steps.csv (RFC 4180, UTF-8), each step row with its run's key columns.
// The header rows are written at once; then each run as it comes.
class RunCsvWriter
{
public:
    RunCsvWriter(QTextStream &runs, QTextStream &steps);
    void write(const RunRecord &run);

private:
    QTextStream &m_runs;
    QTextStream &m_steps;
};

// Units refused before their test as refusals.csv, in the same CSV as the runs' files.
void writeRefusalsCsv(QTextStream &out, const QVector<Refusal> &refusals);

// One event of a run's record as the runner's --json printed it when it ran.
struct RunEvent
{
    enum Kind {
        Report,      // a step's start or end: step, status
        Line,        // a log or prompt line
        Interrupted, // the run was stopped: step is the one under way (0: none), exitCode
    };
    Kind kind = Report;
    qint64 tMs = 0;
    int step = 0;
    int status = 0;
    const LineRecord *line = nullptr; // a Line's, in the run given
    int exitCode = 0;
};

// A run's steps and lines as those events, in their time order (the engine's own order within one
// millisecond), and its end: an end report for a pass or a fail, an interruption, nothing for a run
// whose end was never written.
QVector<RunEvent> runEvents(const RunRecord &run);

} // namespace records
