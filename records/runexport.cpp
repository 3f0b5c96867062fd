#include "records/runexport.h"

#include "engine/steps.h"
#include "engine/teststatus.h"
#include "records/runcolumns.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTextStream>

#include <algorithm>

namespace records {

namespace {

// A spreadsheet takes a cell that starts with one of these as a formula (=HYPERLINK(...) in a
// serial would be a link, =cmd|... a command). As OWASP advises, such a cell is written with a
// ' before it, which the spreadsheet shows as text; a plain number (-3600, a negative offset)
// stays a number.
bool startsLikeFormula(const QString &value)
{
    static const QRegularExpression number(QStringLiteral("^[-+]?\\d+(\\.\\d+)?$"));
    return !value.isEmpty() && QStringLiteral("=+-@\t\r").contains(value.front()) && !number.match(value).hasMatch();
}

// RFC 4180: a field with a comma, a quote or a line break is quoted, its quotes doubled; records
// end with CRLF.
QString csvField(QString value)
{
    if (startsLikeFormula(value))
        value.prepend(QLatin1Char('\''));
    if (!value.contains(QLatin1Char(',')) && !value.contains(QLatin1Char('"')) && !value.contains(QLatin1Char('\n'))
        && !value.contains(QLatin1Char('\r')))
        return value;
    QString quoted = value;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

void csvRow(QTextStream &out, const QStringList &fields)
{
    QStringList quoted;
    for (const QString &field : fields)
        quoted << csvField(field);
    out << quoted.join(QLatin1Char(',')) << "\r\n";
}

// The columns that tie a step row to its run.
constexpr RunField stepKey[] = {RunField::Id, RunField::Station, RunField::StationSequence, RunField::Serial};

} // namespace

void writeRefusalsCsv(QTextStream &out, const QVector<Refusal> &refusals)
{
    csvRow(out, {"refusal_id", "station", "serial", "operator", "tool_version", "refused_utc", "utc_offset_s", "cause",
                 "reason"});
    for (const Refusal &refusal : refusals)
        csvRow(out, {refusal.id.toString(QUuid::WithoutBraces), refusal.station, refusal.serial, refusal.operatorId,
                     refusal.toolVersion, refusal.refusedUtc.toUTC().toString(Qt::ISODateWithMs),
                     QString::number(refusal.utcOffsetSeconds), refusalCauseName(refusal.cause), refusal.reason});
}

RunCsvWriter::RunCsvWriter(QTextStream &runs, QTextStream &steps) : m_runs(runs), m_steps(steps)
{
    QStringList runHeader, stepHeader;
    for (const RunColumn &column : runColumns())
        runHeader << QString::fromLatin1(column.csv);
    for (RunField field : stepKey)
        stepHeader << QString::fromLatin1(runColumn(field).csv);
    stepHeader << QStringList{"position", "code", "name", "status", "start_offset_ms", "duration_ms"};
    csvRow(m_runs, runHeader);
    csvRow(m_steps, stepHeader);
}

void RunCsvWriter::write(const RunRecord &run)
{
    // A value the run does not have (an incomplete run's duration) is an empty cell.
    QStringList cells;
    for (const RunColumn &column : runColumns())
        cells << column.value(run).toString();
    csvRow(m_runs, cells);
    QStringList key;
    for (RunField field : stepKey)
        key << runColumn(field).value(run).toString();
    for (int i = 0; i < run.steps.size(); ++i) {
        const StepRecord &step = run.steps[i];
        csvRow(m_steps, key + QStringList{QString::number(i + 1), QString::number(step.code), step.name,
                                          QString::number(step.status), QString::number(step.startOffsetMs),
                                          QString::number(step.durationMs)});
    }
}

QVector<RunEvent> runEvents(const RunRecord &run)
{
    QVector<RunEvent> events;
    events.reserve(2 * run.steps.size() + run.lines.size() + 1);
    for (const StepRecord &step : run.steps) {
        events.append({RunEvent::Report, step.startOffsetMs, step.code, STATUS_RUNNING, nullptr, 0});
        if (step.status != STATUS_RUNNING)
            events.append({RunEvent::Report, step.startOffsetMs + step.durationMs, step.code, step.status, nullptr, 0});
    }
    for (const LineRecord &line : run.lines)
        events.append({RunEvent::Line, line.offsetMs, 0, 0, &line, 0});
    // Stable: the steps' reports and then the lines as the engine gave them, within one millisecond.
    std::stable_sort(events.begin(), events.end(), [](const RunEvent &a, const RunEvent &b) { return a.tMs < b.tMs; });
    if (run.verdict == Verdict::Pass || run.verdict == Verdict::Fail) {
        events.append({RunEvent::Report, run.durationMs, STEP_END,
                       run.verdict == Verdict::Pass ? STATUS_PASSED : STATUS_FAILED, nullptr, 0});
    } else if (run.verdict == Verdict::Interrupted) {
        // As --json ended it when it was stopped: where, and with which code.
        const auto underWay = std::find_if(run.steps.crbegin(), run.steps.crend(),
                                           [](const StepRecord &step) { return step.status == STATUS_RUNNING; });
        events.append({RunEvent::Interrupted, run.durationMs, underWay == run.steps.crend() ? 0 : underWay->code, 0,
                       nullptr, run.exitCode});
    }
    return events;
}

} // namespace records
