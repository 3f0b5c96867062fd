// fingerprint-test export: the records as files another program reads, written whole or not at all.

#include "console/commandline.h"
#include "console/standardoutput.h"
#include "console/exitcodes.h"
#include "console/jsonoutput.h"
#include "console/commands/outputfile.h"
#include "console/recordoptions.h"
#include "console/commands/recordviews.h"
#include "console/commands/subcommands.h"
#include "engine/steps.h"
#include "engine/teststatus.h"

#include <QCommandLineParser>
#include <QDir>
#include <QRegularExpression>
#include <QTextStream>

#include <algorithm>
#include <memory>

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
QStringList runKey(const records::RunRecord &run)
{
    return {run.id.toString(QUuid::WithoutBraces), run.station, QString::number(run.stationSequence), run.serial};
}

void writeCsv(const QVector<records::RunRecord> &runs, QTextStream &runsOut, QTextStream &stepsOut)
{
    csvRow(runsOut, {"run_id", "station", "station_sequence", "serial", "operator", "tool_version", "start_utc",
                     "utc_offset_s", "duration_ms", "verdict", "first_failing_step", "exit_code", "attempt",
                     "driver_version", "chip_version", "fault", "failure_reason", "failure_error", "failure_text"});
    csvRow(stepsOut, {"run_id", "station", "station_sequence", "serial", "position", "code", "name", "status",
                      "start_offset_ms", "duration_ms"});
    for (const records::RunRecord &run : runs) {
        // Left empty for a run whose end was never written, as null in JSON.
        const bool ended = run.verdict != records::Verdict::Incomplete;
        csvRow(runsOut, runKey(run) + QStringList{run.operatorId, run.toolVersion, utcStart(run),
                                                  QString::number(run.utcOffsetSeconds),
                                                  ended ? QString::number(run.durationMs) : QString(),
                                                  records::verdictName(run.verdict),
                                                  QString::number(run.firstFailingStep),
                                                  ended ? QString::number(run.exitCode) : QString(),
                                                  QString::number(run.attempt), run.driverVersion, run.chipVersion,
                                                  records::faultName(run.failure.fault), run.failure.reason,
                                                  QString::number(run.failure.systemError), run.failure.text});
        for (int i = 0; i < run.steps.size(); ++i) {
            const records::StepRecord &step = run.steps[i];
            csvRow(stepsOut, runKey(run) + QStringList{QString::number(i + 1), QString::number(step.code), step.name,
                                                       QString::number(step.status), QString::number(step.startOffsetMs),
                                                       QString::number(step.durationMs)});
        }
    }
}

// Each run as its header and then the events --json printed for it, in their time order, all
// carrying the run's number in the file.
void writeJsonLines(const QVector<records::RunRecord> &runs, QTextStream &out)
{
    JsonOutput json(out);
    int number = 0;
    for (const records::RunRecord &run : runs) {
        ++number;
        json.write(runFields(run), number);
        struct Event
        {
            qint64 tMs;
            int order; // keeps the engine's order between events of one millisecond
            const records::StepRecord *step;
            bool end;
            const records::LineRecord *line;
        };
        QVector<Event> events;
        for (const records::StepRecord &step : run.steps) {
            events.append({step.startOffsetMs, events.size(), &step, false, nullptr});
            if (step.status != STATUS_RUNNING)
                events.append({step.startOffsetMs + step.durationMs, events.size(), &step, true, nullptr});
        }
        for (const records::LineRecord &line : run.lines)
            events.append({line.offsetMs, events.size(), nullptr, false, &line});
        std::stable_sort(events.begin(), events.end(), [](const Event &a, const Event &b) { return a.tMs < b.tMs; });
        for (const Event &event : events) {
            if (event.line)
                json.log(number, event.line->text, event.line->type, event.tMs);
            else
                json.report(number, event.step->code, event.end ? event.step->status : STATUS_RUNNING, event.tMs);
        }
        if (run.verdict == records::Verdict::Pass || run.verdict == records::Verdict::Fail) {
            json.report(number, STEP_END, run.verdict == records::Verdict::Pass ? STATUS_PASSED : STATUS_FAILED,
                        run.durationMs);
        } else if (run.verdict == records::Verdict::Interrupted) {
            // As --json ended it when it was stopped: where, and with which code.
            const auto underWay = std::find_if(run.steps.crbegin(), run.steps.crend(),
                                               [](const records::StepRecord &step) { return step.status == STATUS_RUNNING; });
            json.runInterrupted(number, 0, underWay == run.steps.crend() ? 0 : underWay->code, run.exitCode,
                                run.durationMs);
        }
    }
}

int cannotWrite(const OutputFile &file)
{
    return ::cannotWrite(file.name(), file.errorString(), QStringLiteral("nothing was exported"));
}

} // namespace

int exportCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Writes the selected runs, oldest first, as CSV (runs.csv and steps.csv in the folder -o names, "
        "each step row with its run's key columns) or as JSON Lines (the file -o names: per run a header "
        "object, then its events as --json printed them; -o - writes them to stdout). Files are written whole "
        "or not at all; a device or FIFO is written to as it stands. ")
        + exitCodesInHelp({{exitcode::PASSED, ""},
                           {exitcode::USAGE},
                           {exitcode::OUTPUT_FAILED, "when the files cannot be written"},
                           {exitcode::RECORDS_FAILED, exitcode::RECORDS_UNREADABLE}}));
    parser.addHelpOption();
    recordoptions::addSourceOptions(parser);
    recordoptions::addFilterOptions(parser, recordoptions::Serial | recordoptions::Station | recordoptions::Since
                                                | recordoptions::Until);
    parser.addOption({QStringLiteral("format"), QStringLiteral("csv or jsonl."), QStringLiteral("FORMAT")});
    parser.addOption({{QStringLiteral("o"), QStringLiteral("output")},
                      QStringLiteral("The folder (csv) or file (jsonl, - for stdout) to write."), QStringLiteral("PATH")});
    parseOrExit(parser, arguments);
    const QString format = parser.value(QStringLiteral("format"));
    if (format != QLatin1String("csv") && format != QLatin1String("jsonl"))
        usageError(QStringLiteral("--format needs csv or jsonl, not '%1'").arg(format));
    const QString target = parser.value(QStringLiteral("output"));
    if (target.isEmpty())
        usageError(QStringLiteral("-o needs the path to write"));
    // Two files cannot share one stream and still be told apart by the program reading it.
    if (format == QLatin1String("csv") && target == QLatin1String("-"))
        usageError(QStringLiteral("-o - writes to stdout, and --format csv writes two files into a folder; "
                                  "name the folder, or use --format jsonl"));
    const records::RunFilter filter = recordoptions::filterOrExit(parser);

    QVector<records::RunRecord> runs;
    if (!recordoptions::readRuns(parser, filter, true, &runs))
        return exitcode::RECORDS_FAILED;
    std::reverse(runs.begin(), runs.end());

    std::vector<std::unique_ptr<OutputFile>> files;
    if (format == QLatin1String("csv")) {
        if (!QDir().mkpath(target)) {
            ErrorStream() << "fingerprint-test: cannot make the folder " << withControlsEscaped(target)
                                << "; nothing was exported\n";
            return exitcode::OUTPUT_FAILED;
        }
        files.push_back(std::make_unique<OutputFile>(QDir(target).filePath(QStringLiteral("runs.csv"))));
        files.push_back(std::make_unique<OutputFile>(QDir(target).filePath(QStringLiteral("steps.csv"))));
    } else {
        files.push_back(std::make_unique<OutputFile>(target));
    }
    std::vector<std::unique_ptr<QTextStream>> streams;
    for (auto &file : files) {
        if (!file->open())
            return cannotWrite(*file);
        streams.push_back(std::make_unique<QTextStream>(&file->device()));
        streams.back()->setCodec("UTF-8");
    }
    if (format == QLatin1String("csv"))
        writeCsv(runs, *streams[0], *streams[1]);
    else
        writeJsonLines(runs, *streams[0]);
    for (auto &stream : streams)
        stream->flush();
    // Both files are complete before either replaces what was there.
    for (auto &file : files) {
        if (!file->written())
            return cannotWrite(*file);
    }
    for (auto &file : files) {
        if (!file->commit())
            return cannotWrite(*file);
    }
    return exitcode::PASSED;
}
