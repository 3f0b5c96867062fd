/*
 * Turns a kept run into what is shown of it: named fields for JSON output, and its start as text,
 * either in UTC or at the offset recorded with the run.
 */
#include "console/recordviews.h"

JsonOutput::Fields runFields(const records::RunRecord &run)
{
    // start_utc goes out in UTC, so a reader needs utc_offset_s beside it to get back the
    // station's local time.
    return {{"event", "run"},
            {"id", run.id.toString(QUuid::WithoutBraces)},
            {"station", run.station},
            {"station_sequence", run.stationSequence},
            {"serial", run.serial},
            {"operator", run.operatorId},
            {"tool_version", run.toolVersion},
            {"start_utc", utcStart(run)},
            {"utc_offset_s", run.utcOffsetSeconds},
            {"duration_ms", run.durationMs},
            {"verdict", records::verdictName(run.verdict)},
            {"first_failing_step", run.firstFailingStep},
            {"exit_code", run.exitCode},
            {"attempt", run.attempt},
            {"driver_version", run.driverVersion},
            {"chip_version", run.chipVersion},
            {"fault", records::faultName(run.failure.fault)},
            {"failure_reason", run.failure.reason},
            {"failure_error", run.failure.systemError},
            {"failure_text", run.failure.text}};
}

QString localStart(const records::RunRecord &run)
{
    // The run's own offset is used, not this machine's time zone: 08:14:03 UTC with 3600 reads
    // 09:14:03 wherever it is shown. The text itself carries no offset.
    return run.startUtc.toOffsetFromUtc(run.utcOffsetSeconds).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString utcStart(const records::RunRecord &run)
{
    // In UTC the ISO text ends in Z, with milliseconds kept.
    return run.startUtc.toUTC().toString(Qt::ISODateWithMs);
}
