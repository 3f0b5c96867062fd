// fingerprint-test export: the records as files another program reads, written whole or not at all.

#include "console/commandline.h"
#include "console/standardoutput.h"
#include "console/exitcodes.h"
#include "console/jsonoutput.h"
#include "console/commands/outputfile.h"
#include "console/commands/recordviews.h"
#include "console/recordoptions.h"
#include "console/commands/subcommands.h"
#include "records/runexport.h"
#include "records/runcolumns.h"

#include <QCommandLineParser>
#include <QDir>
#include <QTextStream>

#include <algorithm>
#include <memory>

namespace {

// Each run as its header and then the events --json printed for it, all carrying the run's number
// in the file. Flushed when the stream's buffer fills, not at each line: no program reads the file
// while it is written.
class JsonLinesWriter
{
public:
    // The writer adds to the stream it is given and never flushes it itself, so exportCommand()
    // flushes that stream before it checks the file.
    explicit JsonLinesWriter(QTextStream &out) : m_json(out, JsonOutput::Flush::WhenFull) {}

    void write(const records::RunRecord &run)
    {
        // Counted up before the header is written, so the first run is number 1, and its header
        // and all its events carry that same number.
        ++m_number;
        m_json.write(records::runJsonFields(run), m_number);
        for (const records::RunEvent &event : records::runEvents(run)) {
            switch (event.kind) {
            case records::RunEvent::Report: m_json.report(m_number, event.step, event.status, event.tMs); break;
            case records::RunEvent::Line:
                // event.line is followed only for the Line kind; the other kinds are written from
                // the event's own fields.
                m_json.log(m_number, event.line->text, event.line->type, event.tMs);
                break;
            case records::RunEvent::Interrupted:
                m_json.runInterrupted(m_number, 0, event.step, event.exitCode, event.tMs);
                break;
            }
        }
    }

private:
    JsonOutput m_json;
    int m_number = 0;
};

// Reports the failed file through the three-argument cannotWrite() of console/commandline.h and
// hands back its result, OUTPUT_FAILED, so a caller can return it directly.
int cannotWrite(const OutputFile &file)
{
    return ::cannotWrite(file.name(), file.errorString(), QStringLiteral("nothing was exported"));
}

} // namespace

// Checks the options, streams the runs through two callbacks given to eachRun(), adds the
// refusals, then flushes, checks and commits the files. Each failure on the way returns before the
// first commit(). Usage errors do not return at all: usageError() ends the process.
int exportCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    // In the exit code list, "" makes PASSED a bare number, USAGE has no words here and so takes
    // those of exitcode::meanings, and the last two bring their own.
    parser.setApplicationDescription(QStringLiteral(
        "Writes the selected runs, oldest first, as CSV (runs.csv and steps.csv in the folder -o names, "
        "each step row with its run's key columns, and refusals.csv, the units refused before their test) or "
        "as JSON Lines (the file -o names: per run a header object, then its events as --json printed them, "
        "and after the runs one \"refusal\" object per unit refused; -o - writes them to stdout). Files are written whole "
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
    // Does not return for --help, --version or a usage error. Positional arguments are not taken,
    // so a stray path without -o is refused.
    parseOrExit(parser, arguments);
    const QString format = parser.value(QStringLiteral("format"));
    // A missing --format gives an empty value and is refused here too, so below this point "not
    // csv" means jsonl.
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

    // The files are made once the records are open, and the runs written into them as they are
    // read, oldest first.
    const bool csv = format == QLatin1String("csv");
    // The order of these declarations matters: locals are destroyed in reverse, so the writers go
    // before the streams and the streams before the files. A QTextStream still holding text writes
    // it to its device when destroyed, and on an early return that device must still exist.
    std::vector<std::unique_ptr<OutputFile>> files;
    std::vector<std::unique_ptr<QTextStream>> streams;
    std::unique_ptr<records::RunCsvWriter> csvWriter;
    std::unique_ptr<JsonLinesWriter> jsonWriter;
    // Stays 0 unless openFiles fails, which is how a false from eachRun() is told apart below: an
    // output failure or unreadable records.
    int outputFailed = 0;
    const auto openFiles = [&] {
        if (csv) {
            if (!QDir().mkpath(target)) {
                ErrorStream() << "fingerprint-test: cannot make the folder " << withControlsEscaped(target)
                              << "; nothing was exported\n";
                outputFailed = exitcode::OUTPUT_FAILED;
                return false;
            }
            // The order of these three fixes the stream indexes used later: 0 for runs.csv, 1 for
            // steps.csv, 2 for refusals.csv.
            files.push_back(std::make_unique<OutputFile>(QDir(target).filePath(QStringLiteral("runs.csv"))));
            files.push_back(std::make_unique<OutputFile>(QDir(target).filePath(QStringLiteral("steps.csv"))));
            files.push_back(std::make_unique<OutputFile>(QDir(target).filePath(QStringLiteral("refusals.csv"))));
        } else {
            files.push_back(std::make_unique<OutputFile>(target));
        }
        for (auto &file : files) {
            if (!file->open()) {
                outputFailed = cannotWrite(*file);
                return false;
            }
            streams.push_back(std::make_unique<QTextStream>(&file->device()));
            // Set before anything is written; otherwise Qt 5 would encode the text in the locale's
            // codec, and the same records could give different bytes on another machine.
            streams.back()->setCodec("UTF-8");
        }
        if (csv)
            csvWriter = std::make_unique<records::RunCsvWriter>(*streams[0], *streams[1]);
        else
            jsonWriter = std::make_unique<JsonLinesWriter>(*streams[0]);
        return true;
    };
    // Depends on openFiles having succeeded: it creates exactly one of the two writers, and before
    // that jsonWriter is null.
    const auto write = [&](const records::RunRecord &run) {
        if (csvWriter)
            csvWriter->write(run);
        else
            jsonWriter->write(run);
    };
    if (!recordoptions::eachRun(parser, filter, records::RunOrder::OldestFirst, true, write, openFiles))
        return outputFailed ? outputFailed : exitcode::RECORDS_FAILED;
    // The refusals after the runs, oldest first: no run of the file refers to them.
    QVector<records::Refusal> refusals;
    // A failure here comes after the runs were written to the streams but before any commit().
    if (!recordoptions::readRefusals(parser, filter, &refusals))
        return exitcode::RECORDS_FAILED;
    std::reverse(refusals.begin(), refusals.end());
    if (csv) {
        records::writeRefusalsCsv(*streams[2], refusals);
    } else {
        // Uses the same stream as jsonWriter, so the refusals follow the last run; they are
        // written without a run number.
        JsonOutput json(*streams[0], JsonOutput::Flush::WhenFull);
        for (const records::Refusal &refusal : qAsConst(refusals))
            json.write(refusalFields(refusal));
    }
    // Text may still sit in the streams' buffers. It has to reach the files before written() is
    // asked, or a write that fails only now, on a full disk for example, would be missed.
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
