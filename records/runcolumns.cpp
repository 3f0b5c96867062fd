/*
 * One static table holds, for each of a run's own fields, its two SELECT expressions, its CSV and
 * JSON names and a function that takes the value out of a RunRecord. The SELECT lists and the JSON
 * header are made by walking that table from first row to last, so a column's position in a result
 * is the number of its RunField. The table needs no setup call: whichever function asks first
 * builds it.
 */
#include "records/runcolumns.h"

namespace records {

namespace {

// An interrupted run counts as ended and keeps its duration and exit code; Incomplete, which is
// also a RunRecord's default verdict, leaves both null.
bool ended(const RunRecord &run)
{
    return run.verdict != Verdict::Incomplete;
}

// The int fields widen to qint64 here, so whole-number columns share one variant type whatever the
// width of the field.
QVariant number(qint64 value)
{
    return QVariant(value);
}

} // namespace

// Rows must stand in the order of RunField, because runColumn() indexes by the enum's number and
// does not look at `field`: with the Serial and Operator rows swapped, asking for Serial would
// give the operator. A row too many does not compile, but a row too few does, and leaves the last
// entry with null names and a null function.
const std::array<RunColumn, RUN_FIELDS> &runColumns()
{
    // An incomplete run has no duration and no exit code; 0 would read as a pass that took no time.
    static const std::array<RunColumn, RUN_FIELDS> columns{{
        {RunField::Id, "r.uuid", "run_id", "run_id", "id",
         [](const RunRecord &run) { return QVariant(run.id.toString(QUuid::WithoutBraces)); }},
        {RunField::Station, "r.station", "station", "station", "station",
         [](const RunRecord &run) { return QVariant(run.station); }},
        {RunField::StationSequence, "r.station_sequence", "station_sequence", "station_sequence", "station_sequence",
         [](const RunRecord &run) { return number(run.stationSequence); }},
        {RunField::Serial, "r.serial", "serial", "serial", "serial",
         [](const RunRecord &run) { return QVariant(run.serial); }},
        {RunField::Operator, "r.operator", "operator_id", "operator", "operator",
         [](const RunRecord &run) { return QVariant(run.operatorId); }},
        {RunField::ToolVersion, "r.tool_version", "tool_version", "tool_version", "tool_version",
         [](const RunRecord &run) { return QVariant(run.toolVersion); }},
        {RunField::StartUtc, "r.start_utc_ms", "(extract(epoch FROM start_utc) * 1000)::bigint", "start_utc",
         "start_utc", [](const RunRecord &run) { return QVariant(utcStart(run)); }},
        {RunField::UtcOffset, "r.utc_offset_s", "utc_offset_s", "utc_offset_s", "utc_offset_s",
         [](const RunRecord &run) { return number(run.utcOffsetSeconds); }},
        {RunField::Duration, "e.duration_ms", "duration_ms", "duration_ms", "duration_ms",
         [](const RunRecord &run) { return ended(run) ? number(run.durationMs) : QVariant(); }},
        {RunField::Verdict, "e.verdict", "verdict", "verdict", "verdict",
         [](const RunRecord &run) { return QVariant(verdictName(run.verdict)); }},
        {RunField::FirstFailingStep, "e.first_failing_step", "first_failing_step", "first_failing_step",
         "first_failing_step", [](const RunRecord &run) { return number(run.firstFailingStep); }},
        {RunField::ExitCode, "e.exit_code", "exit_code", "exit_code", "exit_code",
         [](const RunRecord &run) { return ended(run) ? number(run.exitCode) : QVariant(); }},
        {RunField::Attempt, "r.attempt", "attempt", "attempt", "attempt",
         [](const RunRecord &run) { return number(run.attempt); }},
        {RunField::DriverVersion, "e.driver_version", "driver_version", "driver_version", "driver_version",
         [](const RunRecord &run) { return QVariant(run.driverVersion); }},
        {RunField::ChipVersion, "e.chip_version", "chip_version", "chip_version", "chip_version",
         [](const RunRecord &run) { return QVariant(run.chipVersion); }},
        {RunField::Fault, "f.fault", "fault", "fault", "fault",
         [](const RunRecord &run) { return QVariant(faultName(run.failure.fault)); }},
        {RunField::FailureReason, "f.reason", "reason", "failure_reason", "failure_reason",
         [](const RunRecord &run) { return QVariant(run.failure.reason); }},
        {RunField::FailureError, "f.system_error", "system_error", "failure_error", "failure_error",
         [](const RunRecord &run) { return number(run.failure.systemError); }},
        {RunField::FailureText, "f.text", "text", "failure_text", "failure_text",
         [](const RunRecord &run) { return QVariant(run.failure.text); }},
    }};
    return columns;
}

namespace {

// The pointer to member chooses which of a row's names is taken, so both SELECT lists come from
// one loop and cannot differ in order.
QByteArray joined(const char *RunColumn::*name)
{
    QByteArrayList names;
    for (const RunColumn &column : runColumns())
        names << column.*name;
    return names.join(", ");
}

} // namespace

// The statement this goes into has to define the aliases r, e and f, or the expressions do not
// resolve.
QByteArray sqliteRunColumns()
{
    return joined(&RunColumn::sqlite);
}

// The start is an expression without an alias, so it is to be read by position. It gives
// milliseconds since the epoch: a start 1.25 seconds after it reads as 1250.
QByteArray postgresRunColumns()
{
    return joined(&RunColumn::postgres);
}

JsonFields runJsonFields(const RunRecord &run)
{
    JsonFields fields{{QStringLiteral("event"), QStringLiteral("run")}};
    // A value the run does not have becomes a JSON null under its key, so the set of keys is the
    // same for each run.
    for (const RunColumn &column : runColumns())
        fields.append({QString::fromLatin1(column.json), QJsonValue::fromVariant(column.value(run))});
    return fields;
}

QString utcStart(const RunRecord &run)
{
    // Converting first makes the text end in Z even when startUtc was set in another time zone.
    return run.startUtc.toUTC().toString(Qt::ISODateWithMs);
}

} // namespace records
