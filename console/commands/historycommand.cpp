// fingerprint-test history: the latest runs of the station's records, for the person at the station.

#include "console/commandline.h"
#include "console/exitcodes.h"
#include "console/recordoptions.h"
#include "console/commands/recordviews.h"
#include "console/standardoutput.h"
#include "console/commands/subcommands.h"
#include "console/jsonoutput.h"
#include "records/runcolumns.h"
#include "engine/steps.h"

#include <QCommandLineParser>
#include <QTextStream>

#include <algorithm>

namespace {

// Holds when the filter brings no limit, and counts runs and refusals together, since the cut is
// made on the merged list.
constexpr int DEFAULT_LIMIT = 20;

// The cells follow the order of the heading row in historyCommand, and so do those of the overload
// for refusals. A column added or moved in one of the three has to change in the others, or values
// stand under the wrong heading.
QStringList columns(const records::RunRecord &run)
{
    // A run left incomplete shows a dash for its duration. For the others milliseconds become
    // seconds with three decimals: 12345 is shown as "12.345 s".
    const bool ended = run.verdict != records::Verdict::Incomplete;
    // Runs kept before names were cleaned, or forwarded by another station, may carry control
    // characters: shown as \xNN, none reaches the terminal as itself.
    return {localStart(run),
            run.serial.isEmpty() ? QStringLiteral("-") : withControlsEscaped(run.serial),
            withControlsEscaped(run.station),
            QString::number(run.attempt),
            records::verdictName(run.verdict),
            run.firstFailingStep ? stepName(run.firstFailingStep) : QStringLiteral("-"),
            run.failure.fault == records::Fault::None
                ? QStringLiteral("-")
                : records::faultName(run.failure.fault) + QStringLiteral(": ") + withControlsEscaped(run.failure.reason),
            ended ? QString::number(double(run.durationMs) / 1000.0, 'f', 3) + QStringLiteral(" s") : QStringLiteral("-")};
}

// A unit refused before its test: no attempt, no verdict of a run, and why in the fault's place.
QStringList columns(const records::Refusal &refusal)
{
    return {localTime(refusal.refusedUtc, refusal.utcOffsetSeconds),
            refusal.serial.isEmpty() ? QStringLiteral("-") : withControlsEscaped(refusal.serial),
            withControlsEscaped(refusal.station),
            QStringLiteral("-"),
            QStringLiteral("refused"),
            QStringLiteral("-"),
            refusal.cause == records::RefusalCause::RetestLimit
                ? QStringLiteral("retest limit")
                : QStringLiteral("before-run: ") + withControlsEscaped(refusal.reason),
            QStringLiteral("-")};
}

} // namespace

// Runs and refusals are read with the same filter, then merged, sorted and cut here. If either
// read fails the command returns before anything goes to the standard output, so a partial list is
// not shown.
int historyCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Shows the latest runs of the station's records, newest first, one line each: the "
                       "start in the station's local time (with its UTC offset where it differs from this machine's; "
                       "--since takes it as shown), serial, station, attempt, verdict, first failing step, whose "
                       "fault a failure was (station or unit) and its reason, duration. Units refused before their test "
                       "(the retest limit, the before-run hook) are among them as refused, with no attempt. ")
        + exitCodesInHelp({{exitcode::PASSED, ""}, {exitcode::USAGE}, {exitcode::RECORDS_FAILED, exitcode::RECORDS_UNREADABLE}}));
    parser.addHelpOption();
    recordoptions::addSourceOptions(parser);
    recordoptions::addFilterOptions(parser, recordoptions::Serial | recordoptions::Station | recordoptions::Since
                                                | recordoptions::Limit);
    parser.addOption({QStringLiteral("json"), QStringLiteral("One JSON object per run (JSON Lines).")});
    parseOrExit(parser, arguments);
    records::RunFilter filter = recordoptions::filterOrExit(parser);
    // Zero means that no limit was given. The default is set before the two reads, as both take
    // this filter.
    if (!filter.limit)
        filter.limit = DEFAULT_LIMIT;

    QVector<records::RunRecord> runs;
    QVector<records::Refusal> refusals;
    if (!recordoptions::readRuns(parser, filter, false, &runs)
        || !recordoptions::readRefusals(parser, filter, &refusals))
        return exitcode::RECORDS_FAILED;
    // Runs and refusals in one list, newest first, as many as the limit says.
    struct Entry
    {
        // One of the two pointers is set and the other is null; the output loops test run to tell
        // which. They point into the vectors runs and refusals, so neither vector may grow or be
        // cleared once entries is filled.
        QDateTime at;
        const records::RunRecord *run;
        const records::Refusal *refusal;
    };
    QVector<Entry> entries;
    for (const records::RunRecord &run : qAsConst(runs))
        entries.append({run.startUtc, &run, nullptr});
    for (const records::Refusal &refusal : qAsConst(refusals))
        entries.append({refusal.refusedUtc, nullptr, &refusal});
    // Stable, so entries of the same instant keep the order they were appended in: a run comes
    // before a refusal, and runs stay as they were read.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.at > b.at; });
    // With 18 runs, 5 refusals and a limit of 20, the 3 oldest of the 23 go. The test matters:
    // resizing a shorter list would add entries with both pointers null, which the loops below
    // would dereference.
    if (entries.size() > filter.limit)
        entries.resize(filter.limit);

    // Declared before the stream that writes to it, so that it is destroyed after it.
    StandardOutput standardOutput;
    QTextStream out(&standardOutput);
    if (parser.isSet(QStringLiteral("json"))) {
        JsonOutput json(out, JsonOutput::Flush::WhenFull);
        for (const Entry &entry : qAsConst(entries))
            json.write(entry.run ? records::runJsonFields(*entry.run) : refusalFields(*entry.refusal));
        // The stream buffers its text. Flushing here makes a write that fails end the process
        // before the command can return PASSED.
        out.flush();
        return exitcode::PASSED;
    }

    // The heading is a row like the others, so its words count towards the widths. With no entries
    // it is printed alone, and the command still passes.
    QVector<QStringList> rows{{"Start", "Serial", "Station", "Attempt", "Verdict", "Failing step", "Fault", "Duration"}};
    for (const Entry &entry : qAsConst(entries))
        rows.append(entry.run ? columns(*entry.run) : columns(*entry.refusal));
    writeColumns(out, rows);
    out.flush();
    return exitcode::PASSED;
}
