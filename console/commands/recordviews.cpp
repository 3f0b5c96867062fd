#include "console/commands/recordviews.h"

#include <QTextStream>

#include <algorithm>

JsonOutput::Fields runFields(const records::RunRecord &run)
{
    // A run whose end was never written has no exit code and no duration; 0 would read as a pass
    // that took no time.
    const bool ended = run.verdict != records::Verdict::Incomplete;
    return {{"event", "run"},
            {"id", run.id.toString(QUuid::WithoutBraces)},
            {"station", run.station},
            {"station_sequence", run.stationSequence},
            {"serial", run.serial},
            {"operator", run.operatorId},
            {"tool_version", run.toolVersion},
            {"start_utc", utcStart(run)},
            {"utc_offset_s", run.utcOffsetSeconds},
            {"duration_ms", ended ? QJsonValue(run.durationMs) : QJsonValue()},
            {"verdict", records::verdictName(run.verdict)},
            {"first_failing_step", run.firstFailingStep},
            {"exit_code", ended ? QJsonValue(run.exitCode) : QJsonValue()},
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
    const QString shown =
        run.startUtc.toOffsetFromUtc(run.utcOffsetSeconds).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // The viewer's own offset at that instant, which a time typed without one is read in.
    if (run.startUtc.toLocalTime().offsetFromUtc() == run.utcOffsetSeconds)
        return shown;
    const int minutes = qAbs(run.utcOffsetSeconds) / 60;
    return shown + QStringLiteral(" %1%2:%3")
                       .arg(run.utcOffsetSeconds < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                       .arg(minutes / 60, 2, 10, QLatin1Char('0'))
                       .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString utcStart(const records::RunRecord &run)
{
    return run.startUtc.toUTC().toString(Qt::ISODateWithMs);
}

void writeColumns(QTextStream &out, const QVector<QStringList> &rows)
{
    QVector<int> widths;
    for (const QStringList &row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (int i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], int(row[i].size()));
    }
    for (const QStringList &row : rows) {
        QStringList cells;
        for (int i = 0; i < row.size(); ++i)
            cells << (i + 1 < row.size() ? row[i].leftJustified(widths[i]) : row[i]);
        out << cells.join(QStringLiteral("  ")) << '\n';
    }
}
