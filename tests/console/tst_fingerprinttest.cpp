// fingerprint-test as a station script sees it: the built program against a real virtual sensor
// on a private socket.

#include "tests/support/processondescriptor.h"
#include "tests/support/virtualsensorprocess.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

namespace {

// Virtual time: the pauses and the finger step's budget cost nothing. Every driver answer takes
// a virtual millisecond, so the finger step's clock moves while it polls.
const QByteArray fastSensor = "clock virtual\nlatency all 1\n";

// Every entry must be found in one of the lines, in this order.
bool inOrder(const QStringList &lines, const QStringList &wanted, QString &missing)
{
    // The position moves past a line once it has matched, so two equal entries need two lines of
    // output. It does not go back either: an entry that occurs only before the previous match
    // counts as missing.
    int at = 0;
    for (const QString &piece : wanted) {
        while (at < lines.size() && !lines[at].contains(piece))
            ++at;
        // The first entry not found is handed back for the failure message; on success missing is
        // left as it was.
        if (at == lines.size()) {
            missing = piece;
            return false;
        }
        ++at;
    }
    return true;
}

QList<QJsonObject> parseLines(const QStringList &lines)
{
    QList<QJsonObject> objects;
    for (const QString &line : lines) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            qWarning("not a JSON object: %s", qPrintable(line));
            // One bad line discards the objects parsed before it, so callers can detect it by an
            // empty list or by a count that differs from the number of lines.
            return {};
        }
        objects << document.object();
    }
    return objects;
}

// "report 101 3" or "log 1 Do not touch sensor..."
QString shape(const QJsonObject &event)
{
    // Reduces an event to what the tests compare and leaves out the time, which varies. Events
    // other than reports and logs, such as "summary" and "failure", give just their kind.
    const QString kind = event["event"].toString();
    if (kind == "report")
        return QStringLiteral("report %1 %2").arg(event["cmd"].toInt()).arg(event["status"].toInt());
    if (kind == "log")
        return QStringLiteral("log %1 %2").arg(event["type"].toInt()).arg(event["text"].toString());
    return kind;
}

} // namespace

// Runs the built program as a child process and judges it by exit code, stdout and stderr. Tests
// that need a sensor start a VirtualSensorProcess of their own, since a scenario changes the
// sensor's state and an unplug would carry over into the next run. The slots ending in _data
// supply the rows for the slot of the same name, which Qt Test calls once per row.
class FingerprintTestTest : public QObject
{
    Q_OBJECT

private slots:
    void humanOutput_data();
    void humanOutput();
    void jsonFollowsEngineReports();
    void repeatWithUnplug();
    void whyAStepFailed_data();
    void whyAStepFailed();
    void usageError_data();
    void usageError();
    void helpAndVersion_data();
    void helpAndVersion();
    void colour_data();
    void colour();
    void stopSignalEndsRunPromptly_data();
    void stopSignalEndsRunPromptly();
    void outputThatCannotBeWritten_data();
    void outputThatCannotBeWritten();
    void standardStreamsClosed();
};

void FingerprintTestTest::humanOutput_data()
{
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("lines");  // on stdout, in this order
    QTest::addColumn<QString>("absent");     // nowhere on stdout
    QTest::addColumn<QString>("diagnostic"); // on stderr

    // Entries with an opening parenthesis stop there, so the text behind it is not pinned down.
    // The steps left out of the list are not checked here; jsonFollowsEngineReports compares the
    // full sequence.
    QTest::newRow("passing") << fastSensor << 0
                             << QStringList{"Start  Stop biometric service",
                                            "Pass   Stop biometric service (",
                                            "Start  Driver Version Test",
                                            "Log    Sensor version 88",
                                            "Pass   Sensor Version Test (",
                                            "Prompt Do not touch sensor...",
                                            "Pass   Sensor Deadpixel Test (",
                                            "Prompt Place your finger on the sensor...",
                                            "Pass   Detect Test ("}
                             << "Fail" << "find \\\\?\\usb#vid_5e1d";
    // The calibration step comes after the version test, so its absence shows that a failed step
    // ends the run.
    QTest::newRow("unknown chip") << fastSensor + "reply 102 0\n" << 1
                                  << QStringList{"Pass   Driver Version Test (",
                                                 "Log    Sensor version 0",
                                                 "Log    Unkonw sensor version 0",
                                                 "Fail   Sensor Version Test ("}
                                  << "Sensor Calibrate" << "find \\\\?\\usb#vid_5e1d";
    QTest::newRow("service manager refused") << fastSensor + "service manager-refused\n" << 1
                                             << QStringList{"Start  Stop biometric service",
                                                            "Fail   Stop biometric service ("}
                                             << "Driver Version Test" << "OpenSCManager fail(5)";
    // The prompt to place a finger must not appear while the earlier finger is still on the
    // sensor.
    QTest::newRow("finger never leaves") << fastSensor + "finger 1\n" << 1
                                         << QStringList{"Start  Detect Test",
                                                        "Log    Wait finger leave timeout",
                                                        "Fail   Detect Test ("}
                                         << "Place your finger" << "timeout";
}

// The lines a person reads, the verdict last, and the device layer's diagnostics kept off stdout.
void FingerprintTestTest::humanOutput()
{
    QFETCH(QByteArray, scenario);
    QFETCH(int, exitCode);
    QFETCH(QStringList, lines);
    QFETCH(QString, absent);
    QFETCH(QString, diagnostic);

    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(scenario));
    const RunnerResult run = runRunner(sensor, {});

    QCOMPARE(run.exitCode, exitCode);
    QVERIFY(!run.out.isEmpty());
    QString missing;
    QVERIFY2(inOrder(run.out, lines, missing), qPrintable(missing + " in\n" + run.out.join('\n')));
    QVERIFY2(!run.out.join('\n').contains(absent), qPrintable(run.out.join('\n')));
    // The verdict has one space before its parenthesis, where a step's line has padding and a
    // name, so "Pass   Detect Test (" cannot be mistaken for "Pass (".
    QVERIFY(run.out.last().startsWith(exitCode == 0 ? "Pass (" : "Fail ("));

    QVERIFY2(run.err.contains(diagnostic), qPrintable(run.err));
    // Compares whole lines: a diagnostic may share words with the output, but no line of stderr
    // may turn up as a line of stdout.
    for (const QString &line : run.err.split('\n', Qt::SkipEmptyParts))
        QVERIFY2(!run.out.contains(line), qPrintable(line));
    QVERIFY(!run.out.join('\n').contains('\x1b')); // not a terminal: no colour codes
}

// Every report and log line of the engine, in the engine's order, one parsable object per line.
void FingerprintTestTest::jsonFollowsEngineReports()
{
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(fastSensor));
    const RunnerResult run = runRunner(sensor, {"--json"});
    QCOMPARE(run.exitCode, 0);

    const QList<QJsonObject> events = parseLines(run.out);
    // parseLines returns nothing when one line is bad, so this fails unless the whole output
    // parsed.
    QCOMPARE(events.size(), run.out.size());

    const QString doNotTouch = "log 1 Do not touch sensor...";
    // Status 1 is the start of a step, 2 its pass and 3 its failure. The steps run in the engine's
    // order, not by number: 104 comes before 103. Report 99 closes the run with its overall result
    // and has no start. The line break after "Sensor version 88" belongs to the engine's text and
    // must survive in the JSON.
    const QStringList expected{
        "report 100 1", "report 100 2", "report 101 1", "report 101 2", "report 102 1",
        "log 2 Sensor version 88\n", "report 102 2", "report 104 1", doNotTouch, "report 104 2",
        "report 103 1", doNotTouch, "report 103 2", "report 112 1", doNotTouch, "report 112 2",
        "report 98 1", "log 1 Place your finger on the sensor...", "report 98 2", "report 99 2"};
    QStringList shapes;
    qint64 lastT = 0;
    for (int i = 0; i < events.size(); ++i) {
        const QJsonObject &event = events[i];
        shapes << shape(event);
        // Checked on the raw line because a parsed QJsonObject sorts its keys and no longer shows
        // which one came first.
        QVERIFY2(run.out[i].startsWith("{\"event\":"), qPrintable(run.out[i]));
        // keys() returns them in alphabetical order, so these lists are alphabetical too. The
        // comparison is exact: an additional key fails as well as a lost one.
        const QStringList keys = event["event"] == "report" ? QStringList{"cmd", "event", "status", "t_ms"}
                                                            : QStringList{"event", "t_ms", "text", "type"};
        QCOMPARE(event.keys(), keys); // a single run carries no run number
        const qint64 t = event["t_ms"].toVariant().toLongLong();
        // Demands a JSON number, since a time in quotes would pass through the conversion above
        // unnoticed. Equal times are allowed because several lines can fall into the same
        // millisecond.
        QVERIFY(event["t_ms"].isDouble() && t >= lastT);
        lastT = t;
    }
    QCOMPARE(shapes, expected);
}

// The sensor drops off the bus during the first run; the later runs cannot find it.
void FingerprintTestTest::repeatWithUnplug()
{
    // The sensor answers two driver commands, 101 and 102, and is gone at the third, 104. Step 100
    // concerns the service and does not use up an answer.
    const QByteArray unplugging = fastSensor + "unplug-after 2\n";
    {
        VirtualSensorProcess sensor;
        QVERIFY(sensor.start(unplugging));
        const RunnerResult run = runRunner(sensor, {"--json", "--repeat", "3"});
        QCOMPARE(run.exitCode, 1);

        const QList<QJsonObject> events = parseLines(run.out);
        QVERIFY(!events.isEmpty());
        QMap<int, QStringList> failures; // run -> its failed reports
        int lastRun = 1;
        // The last event is the summary, which covers the runs together and is checked on its own
        // below.
        for (const QJsonObject &event : events.mid(0, events.size() - 1)) {
            const int run = event["run"].toInt();
            // The number stays or goes up by one, so the runs neither mix nor skip. An event
            // without a number reads as 0 and fails here.
            QVERIFY(run == lastRun || run == lastRun + 1);
            lastRun = run;
            // Events without a status read as 0 and are passed over.
            if (event["status"].toInt() == 3)
                failures[run] << shape(event);
        }
        // The first run gets as far as calibration; the later ones fail at 101, the first step
        // that needs the sensor. Report 99 follows each time as the run's own result.
        QCOMPARE(failures.value(1), (QStringList{"report 104 3", "report 99 3"}));
        QCOMPARE(failures.value(2), (QStringList{"report 101 3", "report 99 3"}));
        QCOMPARE(failures.value(3), (QStringList{"report 101 3", "report 99 3"}));

        const QJsonObject summary = events.last();
        QVERIFY2(run.out.last().startsWith("{\"event\":\"summary\""), qPrintable(run.out.last()));
        QCOMPARE(summary["runs"].toInt(), 3);
        QCOMPARE(summary["passed"].toInt(), 0);
        QCOMPARE(summary["failed"].toInt(), 3);
        // Counts steps over the three runs: 101 failed in runs 2 and 3, 104 in run 1. Report 99 is
        // left out, as it is no step. The keys are strings because JSON allows no others.
        QCOMPARE(summary["failed_steps"].toObject(), (QJsonObject{{"101", 2}, {"104", 1}}));
        QVERIFY(summary["median_ms"].isDouble() && summary["slowest_ms"].isDouble());
        QVERIFY(summary["median_ms"].toInt() <= summary["slowest_ms"].toInt());
    }
    {
        // The same scenario for a person to read. It needs a new sensor, as the first is already
        // unplugged.
        VirtualSensorProcess sensor;
        QVERIFY(sensor.start(unplugging));
        const RunnerResult run = runRunner(sensor, {"--repeat", "3"});
        QCOMPARE(run.exitCode, 1);
        QString missing;
        // The order matters as much as the text: a run's heading comes before its failure and
        // verdict, and the summary follows the last run.
        QVERIFY2(inOrder(run.out,
                         {"Run 1 of 3", "Fail   Sensor Calibrate (", "Fail (run 1 of 3, ",
                          "Run 2 of 3", "Fail   Driver Version Test (", "Fail (run 2 of 3, ",
                          "Run 3 of 3", "Fail (run 3 of 3, ",
                          "Summary: 3 runs, 0 passed, 3 failed",
                          "Failed steps: Driver Version Test (101) x2, Sensor Calibrate (104) x1",
                          "Run time: median "},
                         missing),
                 qPrintable(missing + " in\n" + run.out.join('\n')));
    }
}

void FingerprintTestTest::whyAStepFailed_data()
{
    QTest::addColumn<QByteArray>("scenario");
    // The number of the step whose failed report is looked up in the JSON output.
    QTest::addColumn<int>("step");
    QTest::addColumn<QString>("reason"); // empty: the engine's own lines say why, the runner adds nothing
    QTest::addColumn<QString>("words");

    QTest::newRow("service absent") << QByteArray("service absent\n") << 100 << "service-absent"
                                    << "Stop biometric service failed: the biometric service (WbioSrvc) is not installed";
    QTest::newRow("not an administrator") << QByteArray("service manager-refused\n") << 100 << "service-access-denied"
                                          << "Stop biometric service failed: access denied: stopping the biometric service needs administrator "
                                             "rights; run fingerprint-test as administrator (system error 5)";
    // The interface on offer has a different USB vendor number from the vid_5e1d in the
    // diagnostics of humanOutput, so the search finds nothing.
    QTest::newRow("no sensor") << QByteArray("interface \\\\?\\usb#vid_138a&pid_0097#7#{e2b5183a-99ea-4cc3-ad6b-80ca8d715b80}\n")
                               << 101 << "sensor-not-found" << "Driver Version Test failed: no fingerprint sensor found";
    // This row and the next share the key and system error 31; the words alone tell a refusing
    // driver from a sensor that has gone.
    QTest::newRow("driver call fails") << QByteArray("reply 104 fail\n") << 104 << "driver-call-failed"
                                       << "Sensor Calibrate failed: the sensor's driver failed the request: the driver refused it while the "
                                          "sensor is still plugged in (system error 31)";
    // One answer more than in repeatWithUnplug: 101, 102 and 104 succeed, and 103 is the step that
    // fails.
    QTest::newRow("unplugged mid-run") << QByteArray("unplug-after 3\n") << 103 << "driver-call-failed"
                                       << "Sensor Interrupt Test failed: the fingerprint sensor was unplugged during the run: its driver "
                                          "failed the request, and the sensor is no longer present (system error 31)";
    // The driver does answer here, with a value the engine rejects, so the device layer has no
    // reason to report.
    QTest::newRow("interrupt pin") << QByteArray("reply 103 -1\n") << 103 << "" << "";
}

// The reason the device layer gave, in words on stderr and as an event of its own right after the
// failed report; where the device answered and the engine judged, nothing is added.
void FingerprintTestTest::whyAStepFailed()
{
    QFETCH(QByteArray, scenario);
    QFETCH(int, step);
    QFETCH(QString, reason);
    QFETCH(QString, words);

    // A sensor of its own for each, since an unplug lasts.
    RunnerResult human, json;
    // The same scenario is run once for each output form, so that the reason can be compared
    // between stderr and the JSON events.
    for (RunnerResult *run : {&human, &json}) {
        VirtualSensorProcess sensor;
        QVERIFY(sensor.start(fastSensor + scenario));
        *run = runRunner(sensor, run == &json ? QStringList{"--json"} : QStringList{});
        QCOMPARE(run->exitCode, 1);
    }
    const QList<QJsonObject> events = parseLines(json.out);
    QVERIFY(!events.isEmpty());

    // Stays at -1 when the step did not fail at all, which the check after the loop reports with
    // the full output.
    int failedReport = -1;
    for (int i = 0; i < events.size(); ++i)
        if (shape(events[i]) == QStringLiteral("report %1 3").arg(step))
            failedReport = i;
    QVERIFY2(failedReport >= 0, qPrintable(json.out.join('\n')));
    // The size is tested first, since the failed report may be the last event. Looking at just the
    // next event also fixes the position: a reason given later would not count.
    const bool explained = events.size() > failedReport + 1 && shape(events[failedReport + 1]) == "failure";
    // Both output forms must keep quiet in this case, and there is no failure event to examine
    // further.
    if (reason.isEmpty()) {
        QVERIFY2(!explained, qPrintable(json.out.join('\n')));
        QVERIFY2(!human.err.contains(" failed: "), qPrintable(human.err));
        return;
    }
    QVERIFY2(explained, qPrintable(json.out.join('\n')));
    const QJsonObject failure = events[failedReport + 1];
    QCOMPARE(failure["cmd"].toInt(), step);
    QCOMPARE(failure["reason"].toString(), reason);
    // Takes the part after the last " failed: ", so "Stop biometric service failed: access denied:
    // ..." is looked up as "access denied: ...". The event names its step by cmd and need not
    // repeat the name in its text.
    QVERIFY2(failure["text"].toString().contains(words.section(" failed: ", -1)), qPrintable(failure["text"].toString()));
    QVERIFY2(human.err.contains("fingerprint-test: " + words), qPrintable(human.err));
    QVERIFY2(!human.out.join('\n').contains(words), "the reason belongs on stderr");
}

void FingerprintTestTest::usageError_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    QTest::newRow("unknown option") << QStringList{"--jsn"} << "Unknown option 'jsn'";
    // The message quotes the value as it was typed, here and in the rows below, so a person can
    // see what was misread.
    QTest::newRow("repeat zero") << QStringList{"--repeat", "0"} << "positive whole number, not '0'";
    QTest::newRow("repeat negative") << QStringList{"--repeat=-2"} << "positive whole number, not '-2'";
    QTest::newRow("repeat not a number") << QStringList{"--repeat", "3x"} << "positive whole number, not '3x'";
    QTest::newRow("repeat without value") << QStringList{"--repeat"} << "Missing value after '--repeat'";
    QTest::newRow("stray argument") << QStringList{"--json", "now"} << "unexpected argument 'now'";
    // The control bytes must come out as visible text, with \x1b as four characters. Printed raw,
    // they would recolour the terminal of whoever reads the message.
    QTest::newRow("control bytes in an option") << QStringList{"--\x1b[31mred\x07"} << "Unknown option '\\x1b[31mred\\x07'";
    // A lenient number parser would take this row and the next as 5 and 2; plain digits are
    // required.
    QTest::newRow("repeat with a space") << QStringList{"--repeat", " 5"} << "positive whole number, not ' 5'";
    QTest::newRow("repeat with a plus") << QStringList{"--repeat", "+2"} << "positive whole number, not '+2'";
    // The two spellings, with a space and with an equals sign, count as the same option.
    QTest::newRow("repeat given twice") << QStringList{"--repeat", "2", "--repeat=3"} << "option 'repeat' given more than once";
    QTest::newRow("a flag given twice") << QStringList{"--json", "--json"} << "option 'json' given more than once";
    QTest::newRow("a serial given and asked for") << QStringList{"--serial", "A", "--serial-prompt"}
                                                  << "--serial and --serial-prompt exclude each other";
    QTest::newRow("serial pattern not an expression") << QStringList{"--serial-prompt", "--serial-pattern", "SN-("}
                                                      << "--serial-pattern: 'SN-(' is not a regular expression";
    // The pattern matches the beginning, "SN-12", but not the final x, so a match on part of the
    // serial is not enough.
    QTest::newRow("serial misread") << QStringList{"--serial", "SN-12x", "--serial-pattern", "SN-\\d+"}
                                    << "the serial 'SN-12x' does not match the serial pattern SN-\\d+";
    QTest::newRow("records named and refused") << QStringList{"--db", "x.db", "--no-record"}
                                               << "--db and --no-record exclude each other";
    // The commands on the records follow the same rule as the run: exit code 2 and nothing on
    // stdout.
    QTest::newRow("history: limit not a number") << QStringList{"history", "--limit", "all"}
                                                 << "--limit needs a positive whole number, not 'all'";
    QTest::newRow("history: since not a time") << QStringList{"history", "--since", "yesterday"}
                                               << "--since needs a date, a date and time, or a span like 8h";
    // A missing format is reported like a wrong one, with empty quotes for the value.
    QTest::newRow("export: no format") << QStringList{"export", "-o", "x"} << "--format needs csv or jsonl, not ''";
    QTest::newRow("export: no path") << QStringList{"export", "--format", "csv"} << "-o needs the path to write";
}

// A mistyped command line says why on stderr, exits 2 and never starts a run.
void FingerprintTestTest::usageError()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);

    // A working sensor is at hand on purpose: a run started by mistake would print its lines and
    // fail the check for an empty stdout.
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(fastSensor));
    const RunnerResult run = runRunner(sensor, arguments);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    // The percent encoding keeps the failure message readable when it does contain escape bytes.
    QVERIFY2(!run.err.contains(QChar(0x1b)), qPrintable(run.err.toUtf8().toPercentEncoding()));
    QVERIFY2(run.out.isEmpty(), qPrintable(run.out.join('\n')));
}

void FingerprintTestTest::helpAndVersion_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QStringList>("wanted");

    QTest::newRow("help") << "--help" << QStringList{"Usage:", "--json", "--repeat <N>", "143 on SIGTERM"};
    // The adjacent literals join into one string, so the program must print the version this test
    // was built with.
    QTest::newRow("version") << "--version" << QStringList{"fingerprint-test " PROJECT_VERSION_TEXT};
}

// Written to the standard output, whoever reads it, and nothing else is done.
void FingerprintTestTest::helpAndVersion()
{
    QFETCH(QString, option);
    QFETCH(QStringList, wanted);

    // No virtual sensor is started or passed on; both options must work without one.
    QProcess tool;
    tool.start(fingerprintTestProgram(), {option});
    QVERIFY(tool.waitForFinished(RUN_BOUND_MS));
    QCOMPARE(tool.exitCode(), 0);
    const QString out = QString::fromUtf8(tool.readAllStandardOutput());
    for (const QString &piece : wanted)
        QVERIFY2(out.contains(piece), qPrintable(out));
    QVERIFY2(tool.readAllStandardError().isEmpty(), "stderr not empty");
}

void FingerprintTestTest::colour_data()
{
    QTest::addColumn<bool>("noColor");
    QTest::addColumn<bool>("coloured");

    QTest::newRow("terminal") << false << true;
    QTest::newRow("terminal, NO_COLOR set") << true << false;
}

// Colour codes only for a person at a terminal who has not asked for none.
void FingerprintTestTest::colour()
{
    QFETCH(bool, noColor);
    QFETCH(bool, coloured);

    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(fastSensor));

    // The test keeps the terminal end to read what a person would see; the tool gets the other end
    // and finds a real terminal on its stdout.
    int terminal = -1;
    int side = -1;
    QVERIFY(::openpty(&terminal, &side, nullptr, nullptr, nullptr) == 0);

    // stdout of the tool goes to the terminal's far side.
    ProcessOnDescriptor tool;
    tool.out = side;
    prepareRunner(tool, sensor, {});
    if (noColor) {
        // Adds to the environment the tool already has, so this must come after prepareRunner;
        // starting from an empty one would lose those settings.
        QProcessEnvironment env = tool.processEnvironment();
        env.insert("NO_COLOR", "1");
        tool.setProcessEnvironment(env);
    }
    tool.start();
    QVERIFY(tool.waitForFinished(60000));
    ::close(side);
    QCOMPARE(tool.exitCode(), 0);

    QByteArray shown;
    char buffer[4096];
    ssize_t got;
    // The test's copy of the side end is closed before this loop. With the tool finished, no
    // writer is left, so the read fails after the last byte and ends the loop instead of blocking.
    while ((got = ::read(terminal, buffer, sizeof buffer)) > 0)
        shown.append(buffer, int(got));
    ::close(terminal);

    // Proves that output arrived, since empty output would also pass as uncoloured.
    QVERIFY2(shown.contains("Detect Test"), shown.constData());
    QCOMPARE(shown.contains("\x1b["), coloured);
}

void FingerprintTestTest::stopSignalEndsRunPromptly_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("exitCode");
    // The codes follow the shell's convention of 128 plus the signal number: 2 gives 130, 15 gives
    // 143 and 1 gives 129.
    QTest::newRow("Ctrl-C") << int(SIGINT) << 130;
    QTest::newRow("SIGTERM") << int(SIGTERM) << 143;
    QTest::newRow("SIGHUP") << int(SIGHUP) << 129;
}

// A request to stop while the driver sits on a command: the program ends at once with the
// signal's code, without waiting for the answer. The lines before it arrive while the run is
// still going: they are flushed as they come.
void FingerprintTestTest::stopSignalEndsRunPromptly()
{
    QFETCH(int, signal);
    QFETCH(int, exitCode);
    VirtualSensorProcess sensor;
    // Leaves out fastSensor because the wait has to be real: in virtual time the 60 seconds would
    // pass at once. They are far longer than the 10 seconds allowed after the signal, so a program
    // that waits for the answer is caught.
    QVERIFY(sensor.start("latency 101 60000\n"));

    QProcess tool;
    prepareRunner(tool, sensor, {"--json"});
    tool.start();
    QByteArray seen;
    // Waits for the start of step 101, so the signal arrives while the command is pending. An
    // unflushed line would not get here in time.
    QVERIFY2(readUntil(tool, "\"cmd\":101,\"status\":1", &seen), seen.constData());
    QVERIFY(::kill(pid_t(tool.processId()), signal) == 0);
    QVERIFY2(tool.waitForFinished(10000), "still running 10 s after the signal");
    // The program must end by its own exit; being killed by the signal would show as a crash in
    // QProcess.
    QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    QCOMPARE(tool.exitCode(), exitCode);
    seen += tool.readAllStandardOutput();
    QVERIFY2(seen.endsWith("}\n"), seen.constData()); // no line cut short
}

void FingerprintTestTest::outputThatCannotBeWritten_data()
{
    QTest::addColumn<bool>("pipe");      // a pipe whose reader has gone; else /dev/full
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message"); // on stderr; empty: nothing of the output's own
    // A write to /dev/full fails with the error of a full disk, which the message has to pass on.
    QTest::newRow("full disk") << false << QStringList() << 3 << "fingerprint-test: cannot write the output: No space left on device";
    QTest::newRow("full disk, JSON") << false << QStringList{"--json"} << 3 << "cannot write the output";
    // 141 is 128 plus 13, the number of SIGPIPE. A reader that has gone away is no fault worth a
    // message.
    QTest::newRow("closed pipe") << true << QStringList() << 141 << QString();
    QTest::newRow("closed pipe, JSON") << true << QStringList{"--json"} << 141 << QString();
}

// The run's lines are the product: when they cannot go out, the run does not count as passed.
void FingerprintTestTest::outputThatCannotBeWritten()
{
    QFETCH(bool, pipe);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(fastSensor));

    int ends[2] = {-1, -1};
    if (pipe) {
        // The leading :: is needed because the local bool hides the function of the same name. The
        // read end is closed before the tool starts, so its first write already finds no reader.
        QVERIFY(::pipe(ends) == 0);
        ::close(ends[0]);
    } else {
        ends[1] = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        QVERIFY(ends[1] >= 0);
    }
    ProcessOnDescriptor tool;
    tool.out = ends[1];
    prepareRunner(tool, sensor, arguments);
    tool.start();
    QVERIFY(tool.waitForFinished(60000));
    ::close(ends[1]);
    // Holds for the closed pipe too: 141 has to be the program's own exit code and not its death
    // by SIGPIPE.
    QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    QCOMPARE(tool.exitCode(), exitCode);
    const QString err = QString::fromUtf8(tool.readAllStandardError());
    // Every text contains the empty string, so a row without a message needs the opposite check.
    if (message.isEmpty())
        QVERIFY2(!err.contains("cannot write"), qPrintable(err));
    else
        QVERIFY2(err.contains(message), qPrintable(err));
}

// Started with 0, 1 and 2 closed: the connection to the sensor must not take one of their
// numbers, where the device diagnostics would be written into it.
void FingerprintTestTest::standardStreamsClosed()
{
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(fastSensor));
    ProcessOnDescriptor tool;
    // New descriptors take the lowest free number, so without a precaution the first one opened
    // would become 0, 1 or 2, and later output would go into it.
    tool.closeAll = true;
    prepareRunner(tool, sensor, {});
    tool.start();
    QVERIFY(tool.waitForFinished(60000));
    QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    // The run has to pass although nobody can read its lines, unlike on a full disk, where the
    // same scenario ends with 3.
    QCOMPARE(tool.exitCode(), 0);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(FingerprintTestTest)
#include "tst_fingerprinttest.moc"
