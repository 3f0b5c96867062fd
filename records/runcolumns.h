#pragma once

#include "records/runrecord.h"

#include <QJsonValue>
#include <QPair>
#include <QVariant>
#include <QVector>

#include <array>

namespace records {

// A run's own fields, in the order every reader and writer of runs takes them: the station
// file's SELECT, the line database's, the CSV file's columns and a JSON header's keys. A new
// field is a row of runColumns() and an entry here.
enum class RunField {
    Id,
    Station,
    StationSequence,
    Serial,
    Operator,
    ToolVersion,
    StartUtc,
    UtcOffset,
    Duration,
    Verdict,
    FirstFailingStep,
    ExitCode,
    Attempt,
    DriverVersion,
    ChipVersion,
    Fault,
    FailureReason,
    FailureError,
    FailureText,
};
constexpr int RUN_FIELDS = int(RunField::FailureText) + 1;

struct RunColumn
{
    RunField field;
    const char *sqlite;   // as the station file's SELECT reads it (r: runs, e: run_ends, f: run_failures)
    const char *postgres; // as the line database's SELECT reads it (runs joined with run_failures)
    const char *csv;      // the column of runs.csv
    const char *json;     // the key of a run's JSON header
    // The run's value: text or a whole number; none (null, an empty cell) where the run has
    // none, as a run whose end was never written has no duration or exit code.
    QVariant (*value)(const RunRecord &run);
};

const std::array<RunColumn, RUN_FIELDS> &runColumns();
inline const RunColumn &runColumn(RunField field) { return runColumns()[size_t(field)]; }

// Every column's SELECT expression, comma-separated in the table's order.
QByteArray sqliteRunColumns();
QByteArray postgresRunColumns();

// A run's header as JSON fields, "event": "run" first, then the table's in its order: the same
// in `history --json` and in an export's JSON Lines.
using JsonFields = QVector<QPair<QString, QJsonValue>>;
JsonFields runJsonFields(const RunRecord &run);

// The run's start in UTC with milliseconds: 2026-03-01T08:00:00.000Z
QString utcStart(const RunRecord &run);

} // namespace records
