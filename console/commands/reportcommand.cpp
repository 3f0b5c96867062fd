// fingerprint-test report: the yield report of the selected runs, one HTML page written whole or
// not at all.

#include "console/commandline.h"
#include "console/exitcodes.h"
#include "console/commands/outputfile.h"
#include "console/recordoptions.h"
#include "console/commands/subcommands.h"
#include "records/report/htmlreport.h"
#include "records/report/yieldfigures.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QIODevice>

namespace {

// Converted to UTC before formatting, so a time given with another offset is still labelled
// rightly. Seconds are dropped, not rounded: 09:14:59 becomes 09:14.
QString utcMinute(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm")) + QStringLiteral(" UTC");
}

// The filter as the page's heading says it; empty when every run is selected.
QString selectionInWords(const records::RunFilter &filter)
{
    QStringList words;
    if (!filter.station.isEmpty())
        words << QStringLiteral("station %1").arg(filter.station);
    if (!filter.serial.isEmpty())
        words << QStringLiteral("serial %1").arg(filter.serial);
    // An invalid time means that the bound was not given. The wording carries the rule for the
    // edges: a run that started exactly at since is in, one that started exactly at until is out.
    if (filter.since.isValid())
        words << QStringLiteral("started at or after %1").arg(utcMinute(filter.since));
    if (filter.until.isValid())
        words << QStringLiteral("started before %1").arg(utcMinute(filter.until));
    return words.join(QStringLiteral(", "));
}

} // namespace

// The records are read to the end before the output is opened, so a failed read leaves an earlier
// report at the target untouched.
int reportCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Writes the yield report of the selected runs as one HTML page that needs nothing else to be "
        "read (no script, nothing fetched): first-pass and final yield, yield per station, the first "
        "failing steps, each step's durations, runs and yield per hour, attempts per serial, and apart the "
        "units refused before their test. The page "
        "is written whole or not at all; -o - writes it to stdout. ")
        + exitCodesInHelp({{exitcode::PASSED, ""},
                           {exitcode::USAGE},
                           {exitcode::OUTPUT_FAILED, "when the page cannot be written"},
                           {exitcode::RECORDS_FAILED, exitcode::RECORDS_UNREADABLE}}));
    parser.addHelpOption();
    recordoptions::addSourceOptions(parser);
    recordoptions::addFilterOptions(parser, recordoptions::Serial | recordoptions::Station | recordoptions::Since
                                                | recordoptions::Until);
    parser.addOption({{QStringLiteral("o"), QStringLiteral("output")}, QStringLiteral("The HTML file to write, - for stdout."),
                      QStringLiteral("FILE")});
    parseOrExit(parser, arguments);
    // The value is empty both when -o is missing and when it was given an empty name, so one test
    // covers the two. It comes before any record is read.
    const QString target = parser.value(QStringLiteral("output"));
    if (target.isEmpty())
        usageError(QStringLiteral("-o needs the file to write"));
    // The one filter selects the runs, selects the refusals and is put in words for the heading,
    // so the page describes the selection it was made from.
    const records::RunFilter filter = recordoptions::filterOrExit(parser);

    // The figures are tallied as the runs are read, each unit's runs together: a million runs take
    // the memory of the figures.
    records::YieldTally tally;
    // Both callbacks feed the same tally, one with runs and one with steps that carry their place
    // and a count of runs. The figures are taken from it further down, after this call has
    // succeeded.
    if (!recordoptions::eachRunThenStep(
            parser, filter, records::RunOrder::ByUnit, [&tally](const records::RunRecord &run) { tally.add(run); },
            [&tally](int place, const records::StepRecord &step, int runs) { tally.addStep(place, step, runs); }))
        return exitcode::RECORDS_FAILED;
    // Refusals do not enter the tally. They are held in memory as a list and handed to the page
    // beside the figures.
    QVector<records::Refusal> refusals;
    if (!recordoptions::readRefusals(parser, filter, &refusals))
        return exitcode::RECORDS_FAILED;
    const records::ReportContext context{recordoptions::sourceInWords(parser), selectionInWords(filter),
                                         QDateTime::currentDateTimeUtc(),
                                         QCoreApplication::applicationVersion()};
    // Encoded to bytes first, because the write below reports bytes: its result is compared with
    // the size of this array, not with a count of characters.
    const QByteArray page = records::yieldReportHtml(tally.figures(), context, refusals).toUtf8();

    OutputFile file(target);
    // The order matters, and the first step that fails skips the rest. After a short write
    // commit() is not reached, so a regular file at the target stays as it was. For a pipe or a
    // device, what was already written cannot be taken back.
    if (!file.open() || file.device().write(page) != page.size() || !file.commit())
        return cannotWrite(file.name(), file.errorString(), QStringLiteral("no report was written"));
    return exitcode::PASSED;
}
