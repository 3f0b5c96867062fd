#include "console/runcommand.h"

#include "console/commandline.h"
#include "console/consolerunner.h"
#include "console/exitcodes.h"
#include "console/hook.h"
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
#include "console/unitgate.h"
#include "device/sensordevice.h"
#include "engine/testworker.h"
#include "records/runcolumns.h"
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
#include <functional>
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
    parser.addOption({QStringLiteral("retest-limit"),
                      QStringLiteral("Refuse a unit before its test, with exit code 6, once it has failed <N> runs "
                                     "(station faults not counted): on the whole line when --upload names a line "
                                     "database that answers within 2 s, else at this station (default: %1).")
                          .arg(variableInHelp("FINGERPRINT_TEST_RETEST_LIMIT")),
                      QStringLiteral("N")});
    parser.addOption({QStringLiteral("retest-offline"),
                      QStringLiteral("When the line database cannot be asked for the retest limit: allow counts "
                                     "the station's own runs, refuse refuses the unit (default: %1, else allow).")
                          .arg(variableInHelp("FINGERPRINT_TEST_RETEST_OFFLINE")),
                      QStringLiteral("allow|refuse")});
    parser.addOption({QStringLiteral("before-run"),
                      QStringLiteral("Run <CMD> (a program and its arguments, no shell) before each unit's test, "
                                     "with FINGERPRINT_TEST_SERIAL, _STATION, _OPERATOR and _ATTEMPT set; any exit "
                                     "code but 0 refuses the unit, its first line of output the reason "
                                     "(default: %1).")
                          .arg(variableInHelp("FINGERPRINT_TEST_BEFORE_RUN")),
                      QStringLiteral("CMD")});
    parser.addOption({QStringLiteral("after-run"),
                      QStringLiteral("Run <CMD> after each run's end is kept, with the run's record as one JSON "
                                     "line on its stdin; its failure is recorded and said, and changes neither "
                                     "the verdict nor the exit code (default: %1).")
                          .arg(variableInHelp("FINGERPRINT_TEST_AFTER_RUN")),
                      QStringLiteral("CMD")});
    parser.addOption({QStringLiteral("hook-timeout"),
                      QStringLiteral("Seconds a hook may take before it is stopped, a fraction allowed; a "
                                     "before-run hook stopped refuses the unit (default: %1, else 10).")
                          .arg(variableInHelp("FINGERPRINT_TEST_HOOK_TIMEOUT")),
                      QStringLiteral("S")});
}

// A hook's command as given, or a usage error that names it; false when none is given.
bool hookOrExit(const QCommandLineParser &parser, const char *option, Hook *hook)
{
    const QString command = valueOf(parser, option);
    if (command.isEmpty())
        return false;
    QString error;
    if (!Hook::parse(command, hook, &error))
        usageError(QStringLiteral("%1 '%2' %3").arg(originOf(parser, option), command, error));
    return true;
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
    UnitGate::Settings gate; // the retest limit and the before-run hook
    bool afterRun = false;
    Hook afterRunHook;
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

    const QString retestLimit = valueOf(parser, "retest-limit");
    if (!retestLimit.isEmpty()) {
        settings.gate.retestLimit = positiveNumberOrExit(originOf(parser, "retest-limit"), retestLimit);
        if (!settings.recording)
            usageError(QStringLiteral("--retest-limit counts the kept runs, and --no-record keeps none"));
        if (!settings.prompting && settings.serial.isEmpty())
            usageError(QStringLiteral("--retest-limit counts a unit's failed runs by its serial: give --serial or "
                                      "--serial-prompt"));
    }
    const QString offline = valueOf(parser, "retest-offline");
    if (offline == QLatin1String("refuse"))
        settings.gate.whenLineAway = UnitGate::WhenLineAway::Refuse;
    else if (!offline.isEmpty() && offline != QLatin1String("allow"))
        usageError(QStringLiteral("%1 takes allow or refuse, not '%2'").arg(originOf(parser, "retest-offline"), offline));
    settings.gate.lineUrl = settings.uploadUrl;
    settings.gate.hasBeforeRun = hookOrExit(parser, "before-run", &settings.gate.beforeRun);
    settings.afterRun = hookOrExit(parser, "after-run", &settings.afterRunHook);
    if (settings.afterRun && !settings.recording)
        usageError(QStringLiteral("--after-run is given each kept run's record, and --no-record keeps none"));
    const QString hookTimeout = valueOf(parser, "hook-timeout");
    if (!hookTimeout.isEmpty()) {
        settings.gate.hookTimeoutMs = hookTimeoutMs(hookTimeout);
        if (settings.gate.hookTimeoutMs < 0)
            usageError(QStringLiteral("%1 takes the seconds a hook may take, above 0 and at most a day (10, 0.5), "
                                      "not '%2'")
                           .arg(originOf(parser, "hook-timeout"), hookTimeout));
    }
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
    // The station's records while they are open; only between runs, once kept() has waited for
    // the writer: its thread uses them during a run.
    records::SqliteStore *store() { return m_recorder ? &m_store : nullptr; }
    // Waits for the last run's end to be committed; the run when it was, once.
    bool kept(records::RunRecord *run)
    {
        if (!m_recorder)
            return false;
        if (!m_recorder->finish())
            m_lost = true;
        return m_recorder->takeKept(run);
    }
    void keepRefusal(const records::Refusal &refusal)
    {
        QString error;
        if (m_recorder && !m_store.keepRefusal(refusal, &error))
            lose(error);
    }
    void keepAfterRunFailure(const QUuid &run, const QString &reason)
    {
        QString error;
        if (m_recorder && !m_store.keepAfterRunFailure(run, reason, &error))
            lose(error);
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
    int finish(int runsExitCode, const std::function<void()> &beforeForwarding)
    {
        if (m_recorder && !m_recorder->finish())
            m_lost = true;
        beforeForwarding();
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

// The line's system is told of each kept run, once: a hook that fails or hangs is recorded and
// said, and changes nothing of the run.
void tellAfterRun(const Hook &hook, int timeoutMs, const records::RunRecord &run, RunRecords &records)
{
    // The run as the export's JSON Lines give it, on one line.
    QByteArray record;
    {
        QTextStream stream(&record, QIODevice::WriteOnly);
        stream.setCodec("UTF-8");
        JsonOutput(stream).write(records::runJsonFields(run));
        stream.flush();
    }
    QProcessEnvironment variables;
    variables.insert(QStringLiteral("FINGERPRINT_TEST_HOOK"), QStringLiteral("after-run"));
    variables.insert(QStringLiteral("FINGERPRINT_TEST_SERIAL"), run.serial);
    variables.insert(QStringLiteral("FINGERPRINT_TEST_STATION"), run.station);
    variables.insert(QStringLiteral("FINGERPRINT_TEST_OPERATOR"), run.operatorId);
    variables.insert(QStringLiteral("FINGERPRINT_TEST_ATTEMPT"), QString::number(run.attempt));
    variables.insert(QStringLiteral("FINGERPRINT_TEST_VERDICT"), records::verdictName(run.verdict));
    const Hook::Outcome outcome = hook.run(variables, record, timeoutMs);
    if (outcome.kind == Hook::Outcome::Succeeded)
        return;
    QString what = QStringLiteral("the after-run hook %1 %2").arg(hook.program(), outcome.said(timeoutMs));
    if (!outcome.firstLine.isEmpty())
        what += QStringLiteral(" (it said: %1)").arg(outcome.firstLine);
    ErrorStream err;
    err << "fingerprint-test: run " << run.stationSequence << " of "
        << (run.serial.isEmpty() ? QStringLiteral("a unit without a serial") : run.serial) << ": " << what
        << "; the line's system may not know of the run; its verdict and the exit code stand\n";
    err.flush();
    records.keepAfterRunFailure(run.id, what);
}

// Between runs: the last run, once its end is committed, told to the line's system; the next
// unit's serial from the prompt when one is asked for; the unit let through or refused (a refused
// one taken off the fixture, and at the prompt the next one scanned). From the run's start on, a
// request to stop closes the run's record as interrupted, and then its output with a closing
// line, before the process ends: the record first, as a write to an output that has gone ends the
// process at once. A terminal that hung up takes no closing line.
class BetweenRuns
{
public:
    BetweenRuns(const RunSettings &settings, ConsoleRunner &runner, SerialPrompt *prompt, RunRecords &records,
                JsonOutput *json)
        : m_settings(settings), m_prompt(prompt), m_records(records), m_json(json),
          m_gate(settings.gate, records.store(), {settings.station, settings.operatorId}, [](const QString &message) {
              ErrorStream err;
              err << "fingerprint-test: " << message << '\n';
              err.flush();
          })
    {
        const auto onStop = [&records, &runner](int exitCode) {
            records.interrupt(exitCode);
            if (exitCode != exitcode::HANGUP)
                runner.interrupt(exitCode);
            std::_Exit(exitCode);
        };
        runner.setBeforeEachRun([this, onStop]() {
            tellLastRun();
            endStopsAtOnce(); // nothing to close while the prompt or the line's system is asked
            if (!nextUnit())
                return false;
            handStopsTo(onStop);
            return true;
        });
    }

    // The runs have ended: the last one told, and the exit code of a session that refused a unit.
    int finish(int runsExitCode)
    {
        return m_records.finish(m_refused ? exitcode::REFUSED : runsExitCode, [this] { tellLastRun(); });
    }

private:
    // The last run's end is committed before anything counts it or is told of it: the limit
    // counts a failure of the run just done, and the after-run hook gets the run as it is kept.
    void tellLastRun()
    {
        if (!m_gate.active() && !m_settings.afterRun)
            return;
        records::RunRecord run;
        if (m_records.kept(&run) && m_settings.afterRun)
            tellAfterRun(m_settings.afterRunHook, m_settings.gate.hookTimeoutMs, run, m_records);
    }

    bool nextUnit()
    {
        for (;;) {
            QString serial = m_settings.serial;
            if (m_prompt && !m_prompt->next(&serial))
                return false;
            records::Refusal refusal;
            if (!m_gate.active() || m_gate.admit(serial, &refusal)) {
                m_records.setSerial(serial);
                return true;
            }
            refuse(refusal);
            if (!m_prompt)
                return false;
        }
    }

    void refuse(records::Refusal refusal)
    {
        m_refused = true;
        refusal.toolVersion = QCoreApplication::applicationVersion();
        ErrorStream err;
        err << "fingerprint-test: ";
        if (refusal.cause == records::RefusalCause::BeforeRun)
            err << refusal.serial << " is refused by the line's system: ";
        err << refusal.reason << "; the unit is not tested (exit code 6)\n";
        err.flush();
        if (m_json)
            m_json->write({{"event", "refused"},
                           {"serial", refusal.serial},
                           {"station", refusal.station},
                           {"cause", records::refusalCauseName(refusal.cause)},
                           {"reason", refusal.reason}});
        m_records.keepRefusal(refusal);
    }

    const RunSettings &m_settings;
    SerialPrompt *m_prompt;
    RunRecords &m_records;
    JsonOutput *m_json;
    UnitGate m_gate;
    bool m_refused = false;
};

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
    BetweenRuns between(settings, runner, prompt.get(), records, settings.json ? &json : nullptr);

    QObject::connect(&runner, &ConsoleRunner::finished, &runner,
                     [&between](int exitCode) { QCoreApplication::exit(between.finish(exitCode)); });
    // From the event loop, so that a session that ends before its first run (no serial) ends it.
    QTimer::singleShot(0, &runner, &ConsoleRunner::start);
    return QCoreApplication::exec();
}
