#include "console/runcommand.h"

#include "console/commandline.h"
#include "console/consolerunner.h"
#include "console/exitcodes.h"
#include "console/humanoutput.h"
#include "console/jsonoutput.h"
#include "console/lineupload.h"
#include "console/recordoptions.h"
#include "console/runrecorder.h"
#include "console/serialprompt.h"
#include "console/standardinput.h"
#include "console/standardoutput.h"
#include "console/stationsettings.h"
#include "console/stopsignals.h"
#include "device/sensordevice.h"
#include "engine/testworker.h"
#include "records/station/sqlitestore.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSysInfo>
#include <QTextStream>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <memory>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

bool colourWanted()
{
    if (qEnvironmentVariableIsSet("NO_COLOR"))
        return false;
#ifdef Q_OS_WIN
    // Only a console takes colour codes, and only one that interprets them: consoles before
    // Windows 10 refuse the mode, so it is read back rather than assumed.
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(out, &mode))
        return false;
    SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    return GetConsoleMode(out, &mode) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#else
    return isatty(STDOUT_FILENO);
#endif
}

// Every option of the run whose value may also come from the environment or the station's
// settings file, with the value in force (console/stationsettings.h).
QString valueOf(const QCommandLineParser &parser, const char *option)
{
    return stationsettings::valueOf(parser, option);
}

// Where a value refused came from, as its message names it: "--serial-pattern",
// "FINGERPRINT_TEST_SERIAL_PATTERN" or "serial-pattern in /etc/veltrano/fingerprint-test.ini".
QString originOf(const QCommandLineParser &parser, const char *option)
{
    return stationsettings::resolve(parser, QLatin1String(option), QLatin1String(option)).origin;
}

// A serial, station or operator as the records keep it, however it was given: the control
// characters a script's CRLF or a pasted escape sequence brought in would otherwise reach
// whoever reads the records on a terminal (a cleared screen, a row of their own) or in a cell.
QString nameOf(const QCommandLineParser &parser, const char *option)
{
    return nameAsKept(valueOf(parser, option));
}

void sayRecordLost(const QString &reason)
{
    ErrorStream err;
    err << "fingerprint-test: the run's record cannot be kept: " << reason
        << "; the runs go on without it, and the program ends with exit code " << exitcode::RECORDS_FAILED << '\n';
    err.flush();
}

// A station set up to keep no record says so plainly; any other word (a typo, "yes " or "y") is
// refused rather than taken either way, since records kept or lost in silence are what it guards.
bool noRecordFromEnvironment()
{
    const QString value = qEnvironmentVariable("FINGERPRINT_TEST_NO_RECORD").toLower();
    for (const char *yes : {"1", "true", "yes", "on"})
        if (value == QLatin1String(yes))
            return true;
    for (const char *no : {"", "0", "false", "no", "off"})
        if (value == QLatin1String(no))
            return false;
    usageError(QStringLiteral("FINGERPRINT_TEST_NO_RECORD needs 1, true, yes or on to keep no record (0, false, "
                              "no, off or nothing to keep them), not '%1'")
                   .arg(qEnvironmentVariable("FINGERPRINT_TEST_NO_RECORD")));
}

// The runs an account kept in its own data folder before the station had one file for all are
// added to the station's file at the account's first run on it, and the old file is left as it
// is: added rather than read beside it, so that the attempt count, history, the report and the
// upload see one station's runs whatever reads them. Only for the station's own file (the
// settings file's or the default): a file a command line or a script names is that caller's.
void addPerUserRuns(records::SqliteStore &store, stationsettings::Source named)
{
    const QString perUser = recordoptions::perUserDatabasePath();
    if (named == stationsettings::Source::Option || named == stationsettings::Source::Environment
        || QFileInfo(perUser) == QFileInfo(store.path()) || !QFileInfo::exists(perUser))
        return;
    int added = 0;
    QString error;
    ErrorStream err;
    if (!store.addRunsOf(perUser, &added, &error))
        err << "fingerprint-test: the runs of " << QDir::toNativeSeparators(perUser)
            << " cannot be added to the station's records yet: " << error << "; the next runner tries again\n";
    else if (added > 0)
        err << "fingerprint-test: " << added << " run(s) this account kept in " << QDir::toNativeSeparators(perUser)
            << " added to the station's records, " << QDir::toNativeSeparators(store.path())
            << "; that file is left as it is\n";
}

void addRunOptions(QCommandLineParser &parser, const QString &commandsInHelp)
{
    // Every code but the upload command's own.
    QVector<ExitCodeInHelp> codes;
    for (const exitcode::Meaning &meaning : exitcode::meanings) {
        if (meaning.code != exitcode::LINE_DATABASE_FAILED)
            codes.append(ExitCodeInHelp{meaning.code});
    }
    parser.setApplicationDescription(
        QStringLiteral("Runs the fingerprint sensor test without a window, and keeps each run in the station's "
                       "records. %1\n"
                       "Device diagnostics and why a step failed go to stderr; stdout carries only the run.\n\n"
                       "fingerprint-test COMMAND --help for the commands on the records:\n")
            .arg(exitCodesInHelp(codes))
        + commandsInHelp);
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption({QStringLiteral("json"),
                      QStringLiteral("Print one JSON object per line (JSON Lines) instead of text.")});
    parser.addOption({QStringLiteral("repeat"),
                      QStringLiteral("Do <N> complete runs back to back and end with a summary."),
                      QStringLiteral("N")});
    parser.addOption({QStringLiteral("serial"),
                      QStringLiteral("The unit's serial number, kept with the run (default: %1).")
                          .arg(variableInHelp("FINGERPRINT_TEST_SERIAL")),
                      QStringLiteral("SN")});
    parser.addOption({QStringLiteral("serial-prompt"),
                      QStringLiteral("Before each run, read the unit's serial from stdin, one line, as a barcode "
                                     "scanner types it.")});
    parser.addOption({QStringLiteral("serial-pattern"),
                      QStringLiteral("A regular expression every serial must match in whole; a misread is refused "
                                     "(default: %1, else the settings file's).")
                          .arg(variableInHelp("FINGERPRINT_TEST_SERIAL_PATTERN")),
                      QStringLiteral("REGEX")});
    parser.addOption({QStringLiteral("station"),
                      QStringLiteral("The station's id (default: %1, else the settings file's, else the host name).")
                          .arg(variableInHelp("FINGERPRINT_TEST_STATION")),
                      QStringLiteral("ID")});
    parser.addOption({QStringLiteral("operator"),
                      QStringLiteral("The operator's id (default: %1).").arg(variableInHelp("FINGERPRINT_TEST_OPERATOR")),
                      QStringLiteral("ID")});
    recordoptions::addDatabaseOption(parser);
    parser.addOption({QStringLiteral("no-record"),
                      QStringLiteral("Keep no record of the runs (also when %1 is 1, true, yes or on).")
                          .arg(variableInHelp("FINGERPRINT_TEST_NO_RECORD"))});
    parser.addOption({QStringLiteral("upload"),
                      QStringLiteral("Forward each kept run to the line database, postgresql://USER@HOST:PORT/DATABASE "
                                     "(default: %1, else the settings file's), from a thread of its own: no run waits for it, and runs it "
                                     "does not take wait in the records. The password comes from %2, never from "
                                     "the URL.")
                          .arg(variableInHelp("FINGERPRINT_TEST_UPLOAD"), passwordSourcesInHelp()),
                      QStringLiteral("URL")});
}

// What the command line asks of the runs, checked as a whole.
struct RunSettings
{
    int runs = 1;
    bool repeating = false;
    bool json = false;
    bool prompting = false;
    QString serial;
    QString pattern;
    QString station;
    QString operatorId;
    bool recording = true;
    QString databasePath; // when recording
    stationsettings::Source databaseSource = stationsettings::Source::Default;
    QString databaseSaidWith; // after a failure to open it: where it was named
    QString uploadUrl;    // empty: nothing forwarded
};

RunSettings settingsOrExit(const QCommandLineParser &parser)
{
    RunSettings settings;
    settings.repeating = parser.isSet(QStringLiteral("repeat"));
    settings.runs = settings.repeating ? positiveNumberOrExit(parser, QStringLiteral("repeat")) : 1;
    settings.json = parser.isSet(QStringLiteral("json"));
    settings.prompting = parser.isSet(QStringLiteral("serial-prompt"));
    settings.serial = nameOf(parser, "serial");
    settings.pattern = valueOf(parser, "serial-pattern");
    if (settings.prompting && parser.isSet(QStringLiteral("serial")))
        usageError(QStringLiteral("--serial and --serial-prompt exclude each other"));
    QString patternError;
    if (!SerialPrompt::validPattern(settings.pattern, &patternError))
        usageError(QStringLiteral("%1: '%2' is not a regular expression: %3")
                       .arg(originOf(parser, "serial-pattern"), settings.pattern, patternError));
    if (!settings.prompting && !settings.serial.isEmpty() && !SerialPrompt::fits(settings.pattern, settings.serial))
        usageError(QStringLiteral("the serial '%1' does not match the serial pattern %2").arg(settings.serial, settings.pattern));
    settings.recording = !parser.isSet(QStringLiteral("no-record")) && !noRecordFromEnvironment();
    if (!settings.recording && parser.isSet(QStringLiteral("db")))
        usageError(QStringLiteral("--db and --no-record exclude each other"));
    settings.uploadUrl = recordoptions::lineUrlOrExit(parser, QStringLiteral("upload"), true);
    if (!settings.recording && parser.isSet(QStringLiteral("upload")))
        usageError(QStringLiteral("--upload forwards the kept runs, and --no-record keeps none"));
    if (settings.recording) {
        settings.databasePath = recordoptions::databasePath(parser);
        settings.databaseSource = stationsettings::resolve(parser, QStringLiteral("db"), QStringLiteral("db")).source;
        settings.databaseSaidWith = recordoptions::databaseNamedBy(parser);
    }
    settings.station = nameOf(parser, "station");
    if (settings.station.isEmpty())
        settings.station = nameAsKept(QSysInfo::machineHostName()); // given empty
    settings.operatorId = nameOf(parser, "operator");
    return settings;
}

// The runs' records and their forwarding to the line, as the settings ask. Opened before the
// first run (and the first prompt), so that a file that cannot be kept is said at once; a record
// that is lost is said as it happens, and the runs go on without it.
class RunRecords
{
public:
    RunRecords(const RunSettings &settings, ConsoleRunner &runner, JsonOutput *json)
    {
        if (!settings.recording)
            return;
        // The default folder is made; a folder that --db names must exist.
        if (settings.databasePath == recordoptions::defaultDatabasePath())
            recordoptions::makeDefaultFolder();
        QString error;
        if (!m_store.open(settings.databasePath, records::SqliteStore::Access::Write, &error)) {
            lose(error + settings.databaseSaidWith);
            return;
        }
        // A run another runner on this file left when it was killed is closed first, so that it
        // goes to the line database as the runs after it do.
        int sealed = 0;
        if (!m_store.sealAbandoned(records::ProcessTable(), &sealed, &error))
            ErrorStream() << "fingerprint-test: " << error << "; the next runner tries again\n";
        addPerUserRuns(m_store, settings.databaseSource);
        m_recorder = std::make_unique<RunRecorder>(
            m_store, RunRecorder::Identity{settings.station, settings.operatorId, QCoreApplication::applicationVersion()},
            [this](const QString &reason) { lose(reason); });
        m_recorder->setSerial(settings.serial);
        runner.addOutput(*m_recorder);
        if (settings.uploadUrl.isEmpty())
            return;
        m_upload = std::make_unique<lineupload::StationUpload>(settings.uploadUrl, settings.databasePath, json);
        runner.addOutput(*m_upload);
        // The run's end is committed by the writer thread after the run has ended.
        m_recorder->setAfterRunKept([this] { m_upload->runKept(); });
    }

    // The unit of the runs started from now on.
    void setSerial(const QString &serial)
    {
        if (m_recorder)
            m_recorder->setSerial(serial);
    }
    // A request to stop: the run under way is closed as interrupted.
    void interrupt(int exitCode)
    {
        if (m_recorder)
            m_recorder->interrupt(exitCode);
    }
    // The last writes are waited for (within their bound) before the program ends, and before
    // what they kept is forwarded. Returns the program's exit code: the runs' own unless a record
    // was lost.
    int finish(int runsExitCode)
    {
        if (m_recorder && !m_recorder->finish())
            m_lost = true;
        if (m_upload)
            m_upload->finish();
        return m_lost ? exitcode::RECORDS_FAILED : runsExitCode;
    }

private:
    void lose(const QString &reason) // also on the writer's thread
    {
        m_lost = true;
        sayRecordLost(reason);
    }

    std::atomic<bool> m_lost{false};
    records::SqliteStore m_store;
    // The upload outlives the recorder, whose writer thread tells it of each run kept.
    std::unique_ptr<lineupload::StationUpload> m_upload;
    std::unique_ptr<RunRecorder> m_recorder;
};

// Never freed: the engine's thread lives until the process ends. Held in a static so that it
// stays reachable to the very end, as a leak checker sees it.
TestWorker &theWorker()
{
    static SensorDevice *const sensor = [] {
        auto *device = new SensorDevice;
        device->setTellUnplugFromRefusal(true); // every failure is worded: an unplug is told apart
        return device;
    }();
    static TestWorker *const worker = new TestWorker(sensor);
    return *worker;
}

// Before each run: its serial from the prompt when one is asked for, and from then on a request
// to stop closes the run's record as interrupted, and then its output with a closing line, before
// the process ends: the record first, as a write to an output that has gone ends the process at
// once. A terminal that hung up takes no closing line.
void askSerialsAndHandStops(ConsoleRunner &runner, SerialPrompt *prompt, RunRecords &records)
{
    const auto onStop = [&records, &runner](int exitCode) {
        records.interrupt(exitCode);
        if (exitCode != exitcode::HANGUP)
            runner.interrupt(exitCode);
        std::_Exit(exitCode);
    };
    runner.setBeforeEachRun([prompt, &records, onStop]() {
        if (prompt) {
            endStopsAtOnce(); // nothing to close while the prompt waits
            QString next;
            if (!prompt->next(&next))
                return false;
            records.setSerial(next);
        }
        handStopsTo(onStop);
        return true;
    });
}

} // namespace

int runCommand(const QStringList &arguments, const QString &commandsInHelp)
{
    QCommandLineParser parser;
    addRunOptions(parser, commandsInHelp);
    parseOrExit(parser, arguments);
    const RunSettings settings = settingsOrExit(parser);

    StandardOutput standardOutput;
    QTextStream out(&standardOutput);
    JsonOutput json(out);
    HumanOutput human(out, colourWanted());
    RunOutput &output = settings.json ? static_cast<RunOutput &>(json) : human;
    ConsoleRunner runner(theWorker(), output, settings.runs, settings.repeating);
    RunRecords records(settings, runner, settings.json ? &json : nullptr);

    StandardInput in;
    ErrorStream err;
    std::unique_ptr<SerialPrompt> prompt;
    if (settings.prompting)
        prompt = std::make_unique<SerialPrompt>(in, err, settings.pattern);
    askSerialsAndHandStops(runner, prompt.get(), records);

    QObject::connect(&runner, &ConsoleRunner::finished, &runner,
                     [&records](int exitCode) { QCoreApplication::exit(records.finish(exitCode)); });
    // From the event loop, so that a session that ends before its first run (no serial) ends it.
    QTimer::singleShot(0, &runner, &ConsoleRunner::start);
    return QCoreApplication::exec();
}
