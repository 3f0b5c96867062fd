// The station's records as the line sees them: what the built runner keeps of a run against a
// real virtual sensor, what happens to the run when its record cannot be kept, the serial prompt,
// and history and export reading the records back.

#include "records/station/sqlitestore.h"
#include "tests/support/virtualsensorprocess.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using records::RunRecord;
using records::Verdict;

namespace {

const QByteArray fastSensor = "clock virtual\nlatency all 1\n";
const QByteArray unknownChip = fastSensor + "reply 102 0\n";
constexpr uid_t NOBODY = 65534;

QVector<RunRecord> readRuns(const QString &path, bool withDetail = true)
{
    records::SqliteStore store;
    QString error;
    QVector<RunRecord> runs;
    if (!store.open(path, records::SqliteStore::Access::Read, &error) || !store.runs({}, withDetail, &runs, &error))
        qWarning("%s", qPrintable(error));
    return runs;
}

// "100:2 101:3": each step's code and status.
QString stepShape(const RunRecord &run)
{
    QStringList steps;
    for (const records::StepRecord &step : run.steps)
        steps << QStringLiteral("%1:%2").arg(step.code).arg(step.status);
    return steps.join(' ');
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The runner with extra environment and, when given, started through a launcher (setpriv, unshare).
RunnerResult runWith(const VirtualSensorProcess &sensor, const QStringList &arguments,
                     const QStringList &environment = {}, const QStringList &launcher = {},
                     const QByteArray &input = {})
{
    return runRunner(sensor, arguments, {environment, launcher, input, Qt::SkipEmptyParts});
}

QList<QJsonObject> jsonLines(const QStringList &lines)
{
    QList<QJsonObject> objects;
    for (const QString &line : lines)
        objects << QJsonDocument::fromJson(line.toUtf8()).object();
    return objects;
}

} // namespace

class RecordsTest : public QObject
{
    Q_OBJECT

private slots:
    void exactRecord_data();
    void exactRecord();
    void stoppedRun_data();
    void stoppedRun();
    void recordCannotBeKept_data();
    void recordCannotBeKept();
    void manyRunnersOneFile_data();
    void manyRunnersOneFile();
    void noRecordFromEnvironment_data();
    void noRecordFromEnvironment();
    void serialPrompt_data();
    void serialPrompt();
    void longLineAtThePrompt();
    void ctrlCAtThePrompt();
    void historyAndExport();
    void failureKept_data();
    void failureKept();
    void defaultPlaceIsPrivate_data();
    void defaultPlaceIsPrivate();
    void readersOfAFileTheyMayNotWrite();

private:
    QTemporaryDir m_dir;
};

void RecordsTest::exactRecord_data()
{
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("verdict");
    QTest::addColumn<QString>("steps");
    QTest::addColumn<int>("firstFailing");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("chip");
    QTest::addColumn<QString>("driver");

    QTest::newRow("passing")
        << fastSensor << QStringList{"--serial", "SN-100", "--station", "st-9", "--operator", "op-3"} << QStringList()
        << 0 << int(Verdict::Pass) << "100:2 101:2 102:2 104:2 103:2 112:2 98:2" << 0
        << QStringList{"Sensor version 88\n", "Do not touch sensor...", "Do not touch sensor...",
                       "Do not touch sensor...", "Place your finger on the sensor..."}
        << "88" << "0x5E1D5150";
    QTest::newRow("failing, names from the environment")
        << unknownChip << QStringList()
        << QStringList{"FINGERPRINT_TEST_SERIAL=SN-100", "FINGERPRINT_TEST_STATION=st-9", "FINGERPRINT_TEST_OPERATOR=op-3"}
        << 1 << int(Verdict::Fail) << "100:2 101:2 102:3" << 102
        << QStringList{"Sensor version 0\n", "Unkonw sensor version 0\n"} << "0" << "0x5E1D5150";
    // A script's CRLF, a scanner's framing and an escape sequence pasted in: kept, they would clear
    // the screen of whoever reads the history, or make a row of their own.
    QTest::newRow("names with control characters")
        << unknownChip << QStringList()
        << QStringList{"FINGERPRINT_TEST_SERIAL=\x02SN-100\x03\r", "FINGERPRINT_TEST_STATION=\x1bst-9\x07",
                       "FINGERPRINT_TEST_OPERATOR=\top-\r\n3\n"}
        << 1 << int(Verdict::Fail) << "100:2 101:2 102:3" << 102
        << QStringList{"Sensor version 0\n", "Unkonw sensor version 0\n"} << "0" << "0x5E1D5150";
}

// Everything a record holds, as the run went.
void RecordsTest::exactRecord()
{
    QFETCH(QByteArray, scenario);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QFETCH(int, exitCode);
    QFETCH(int, verdict);
    QFETCH(QString, steps);
    QFETCH(int, firstFailing);
    QFETCH(QStringList, lines);
    QFETCH(QString, chip);
    QFETCH(QString, driver);

    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(scenario));
    const QString db = m_dir.filePath(QStringLiteral("exact-%1.db").arg(QTest::currentDataTag()));
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const RunnerResult run = runWith(sensor, arguments + QStringList{"--db", db}, environment);
    QCOMPARE(run.exitCode, exitCode);
    const RunRecord again = readRuns(db).value(0);
    QCOMPARE(runWith(sensor, {"--db", db}, environment).exitCode, exitCode); // a second attempt

    const QVector<RunRecord> runs = readRuns(db);
    QCOMPARE(runs.size(), 2);
    const RunRecord &record = runs[1];
    QCOMPARE(record, again);
    QVERIFY(!record.id.isNull() && record.id != runs[0].id);
    QCOMPARE(record.stationSequence, 1);
    QCOMPARE(record.attempt, 1);
    QCOMPARE(runs[0].attempt, environment.isEmpty() ? 1 : 2); // the second run named no serial in the first row
    QCOMPARE(record.serial, QStringLiteral("SN-100"));
    QCOMPARE(record.station, QStringLiteral("st-9"));
    QCOMPARE(record.operatorId, QStringLiteral("op-3"));
    QVERIFY(!record.toolVersion.isEmpty());
    QVERIFY(record.startUtc >= before.addMSecs(-1000) && record.startUtc <= QDateTime::currentDateTimeUtc());
    QCOMPARE(record.utcOffsetSeconds, QDateTime::currentDateTime().offsetFromUtc());
    QCOMPARE(int(record.verdict), verdict);
    QCOMPARE(record.exitCode, exitCode);
    QCOMPARE(record.firstFailingStep, firstFailing);
    QCOMPARE(record.chipVersion, chip);
    QCOMPARE(record.driverVersion, driver);
    QCOMPARE(stepShape(record), steps);
    qint64 lastEnd = 0;
    for (const records::StepRecord &step : record.steps) {
        QVERIFY(step.startOffsetMs >= lastEnd && step.durationMs >= 0);
        QVERIFY(!step.name.isEmpty());
        lastEnd = step.startOffsetMs + step.durationMs;
    }
    QVERIFY(record.durationMs >= lastEnd);
    QCOMPARE(record.steps.first().name, QStringLiteral("Stop biometric service"));
    QStringList texts;
    for (const records::LineRecord &line : record.lines)
        texts << line.text;
    QCOMPARE(texts, lines);
    QCOMPARE(record.lines.last().type, lines.size() == 5 ? 1 : 2); // the prompt, or a log line
}

void RecordsTest::stoppedRun_data()
{
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<int>("held"); // the step the run is stopped in
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("json");
    QTest::addColumn<bool>("recording");
    QTest::addColumn<int>("exitCode"); // -1: killed
    QTest::addColumn<int>("verdict");
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("closing"); // how the last line on stdout starts
    const QByteArray driverHeld = "latency 101 60000\n";
    const QString startReport = "{\"event\":\"report\",\"cmd\":101,\"status\":1,";
    QTest::newRow("Ctrl-C") << driverHeld << 101 << int(SIGINT) << true << true << 130 << int(Verdict::Interrupted)
                            << "100:2 101:1"
                            << "{\"event\":\"end\",\"verdict\":\"interrupted\",\"step\":101,\"exit_code\":130,\"t_ms\":";
    QTest::newRow("SIGTERM") << driverHeld << 101 << int(SIGTERM) << true << true << 143 << int(Verdict::Interrupted)
                             << "100:2 101:1"
                             << "{\"event\":\"end\",\"verdict\":\"interrupted\",\"step\":101,\"exit_code\":143,\"t_ms\":";
    // The terminal has gone: nothing is written to it.
    QTest::newRow("SIGHUP") << driverHeld << 101 << int(SIGHUP) << true << true << 129 << int(Verdict::Interrupted)
                            << "100:2 101:1" << startReport;
    QTest::newRow("SIGKILL") << driverHeld << 101 << int(SIGKILL) << true << true << -1 << int(Verdict::Incomplete)
                             << "100:2" << startReport;
    // The start is on the disk before the first step begins, not with its end.
    QTest::newRow("SIGKILL in the first step")
        << QByteArray("service-stop-polls never\n") << 100 << int(SIGKILL) << true << true << -1
        << int(Verdict::Incomplete) << "" << "{\"event\":\"report\",\"cmd\":100,\"status\":1,";
    QTest::newRow("Ctrl-C, text, no record") << driverHeld << 101 << int(SIGINT) << false << false << 130 << 0 << ""
                                             << "Interrupted in Driver Version Test (";
}

// Stopped while the driver (or the service) sits on a request: a request to stop ends the run at
// once, says where on stdout and its record says interrupted, with the step it was in; a killed
// runner leaves the steps it finished and no end, until the next runner on the file closes it.
void RecordsTest::stoppedRun()
{
    QFETCH(QByteArray, scenario);
    QFETCH(int, held);
    QFETCH(int, signal);
    QFETCH(bool, json);
    QFETCH(bool, recording);
    QFETCH(int, exitCode);
    QFETCH(int, verdict);
    QFETCH(QString, steps);
    QFETCH(QString, closing);
    VirtualSensorProcess sensor, other;
    QVERIFY(sensor.start(scenario));
    QVERIFY(other.start(fastSensor));
    const QString db = m_dir.filePath(QStringLiteral("stopped-%1.db").arg(QTest::currentDataTag()));

    QProcess tool;
    QStringList arguments = recording ? QStringList{"--db", db} : QStringList{"--no-record"};
    if (json)
        arguments << "--json";
    prepareRunner(tool, sensor, arguments);
    tool.start();
    QByteArray seen;
    QVERIFY2(readUntil(tool,
                       json ? QStringLiteral("\"cmd\":%1,\"status\":1").arg(held).toUtf8()
                            : QByteArray("Start  Driver Version Test"),
                       &seen),
             seen.constData());
    if (recording) {
        // A step's commit follows its end by the disk's time; a step being committed when the
        // power goes is lost, one committed is not.
        int finished = 0;
        for (const QString &step : steps.split(' ', Qt::SkipEmptyParts))
            finished += step.endsWith(":1") ? 0 : 1;
        QTRY_COMPARE_WITH_TIMEOUT(readRuns(db).size(), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(readRuns(db).value(0).steps.size(), finished, 10000);
        // Another runner on the file meanwhile leaves the run under way as it is.
        QCOMPARE(runWith(other, {"--db", db}).exitCode, 0);
    }
    QVERIFY(::kill(pid_t(tool.processId()), signal) == 0);
    QVERIFY2(tool.waitForFinished(10000), "still running 10 s after the signal");
    if (exitCode >= 0) {
        QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tool.exitCode(), exitCode);
    }
    const QStringList out = QString::fromUtf8(seen + tool.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QVERIFY2(out.value(out.size() - 1).startsWith(closing), qPrintable(out.join('\n')));
    if (!recording)
        return;

    const QVector<RunRecord> runs = readRuns(db);
    QCOMPARE(runs.size(), 2);
    const RunRecord stopped = runs.last();
    QCOMPARE(int(stopped.verdict), verdict);
    QCOMPARE(stepShape(stopped), steps);
    if (exitCode >= 0) {
        QCOMPARE(stopped.exitCode, exitCode);
        QCOMPARE(stopped.firstFailingStep, 0);
        QVERIFY(stopped.durationMs >= stopped.steps.last().startOffsetMs);
    }
    // The next runner closes a killed runner's run, once, so that it goes to the line database
    // as every ended run does; a run that ended stays as it ended.
    for (int i = 0; i < 2; ++i)
        QCOMPARE(runWith(other, {"--db", db}).exitCode, 0);
    records::SqliteStore store;
    QString error;
    QVector<RunRecord> pending;
    QVERIFY(store.open(db, records::SqliteStore::Access::Write, &error) && store.pending(10, &pending, &error));
    QCOMPARE(pending.size(), 4);
    QCOMPARE(pending[0].id, stopped.id);
    QCOMPARE(int(pending[0].verdict), verdict);
    QCOMPARE(stepShape(pending[0]), steps);
}

void RecordsTest::recordCannotBeKept_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<QString>("verdictLine");
    QTest::addColumn<QString>("message");

    QTest::newRow("folder missing") << "missing" << fastSensor << "Pass (" << "does its folder exist";
    QTest::newRow("read-only") << "read-only" << fastSensor << "Pass (" << "cannot be written";
    QTest::newRow("full filesystem") << "full" << fastSensor << "Pass (" << "the disk is full";
    QTest::newRow("corrupt") << "corrupt" << fastSensor << "Pass (" << "damaged; it is left as it is";
    QTest::newRow("corrupt, and the run fails") << "corrupt" << unknownChip << "Fail (" << "damaged";
}

// The run goes on as it would have and says its verdict; stderr says at once why the record is
// lost, and the exit code is 4 whatever the verdict. A damaged file is left as it was.
void RecordsTest::recordCannotBeKept()
{
    QFETCH(QString, fault);
    QFETCH(QByteArray, scenario);
    QFETCH(QString, verdictLine);
    QFETCH(QString, message);

    VirtualSensorProcess sensor;
    QTemporaryDir dir;
    QString db = dir.filePath(QStringLiteral("records.db"));
    QStringList launcher;
    if (fault == "missing") {
        db = dir.filePath(QStringLiteral("no-such-folder/records.db"));
    } else if (fault == "corrupt") {
        QFile file(db);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("SQLite format 3");
        file.write(QByteArray(4096, '\xa5'));
    } else {
        // A file with the schema and a run in it, so the write that fails is a run's.
        VirtualSensorProcess first;
        QVERIFY(first.start(fastSensor));
        QCOMPARE(runWith(first, {"--db", db}).exitCode, 0);
    }
    if (fault == "read-only") {
        // Root writes whatever the modes say, so as root the runner (and the sensor it talks to)
        // runs as nobody, who owns neither the folder nor the file.
        if (::geteuid() == 0) {
            // The file is its maker's alone (0600): others may read it here, not write it.
            QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
            QVERIFY(::chmod(QFile::encodeName(db).constData(), 0644) == 0);
            QVERIFY(sensor.runAs(NOBODY, NOBODY));
            launcher = QStringList{"setpriv", QString("--reuid=%1").arg(NOBODY), QString("--regid=%1").arg(NOBODY),
                                   "--clear-groups", "--"};
        } else {
            QVERIFY(::chmod(QFile::encodeName(db).constData(), 0444) == 0);
            QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0555) == 0);
        }
    } else if (fault == "full") {
        // A filesystem of its own, filled to the last byte before the run: a private tmpfs in a
        // mount namespace of a user namespace, which needs no privilege.
        const QString mount = dir.filePath(QStringLiteral("full"));
        QVERIFY(QDir().mkpath(mount));
        QProcess probe;
        probe.start("unshare", {"-rm", "true"});
        if (!probe.waitForFinished(10000) || probe.exitCode() != 0)
            QSKIP("this system gives no user namespaces, so no filesystem can be filled here");
        launcher = QStringList{"unshare", "-rm", "sh", "-c",
                               "mount -t tmpfs -o size=256k tmpfs \"$0\" && cp \"$1\" \"$1-wal\" \"$1-shm\" \"$0\"/ 2>/dev/null;"
                               " head -c 1M /dev/zero >\"$0/filler\" 2>/dev/null; shift; exec \"$@\"",
                               mount, db};
        db = mount + QStringLiteral("/records.db");
    }
    QVERIFY(sensor.start(scenario));
    const QByteArray before = contents(db);

    const RunnerResult run = runWith(sensor, {"--db", db}, {}, launcher);
    if (fault == "read-only" && ::geteuid() != 0)
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    QCOMPARE(run.exitCode, 4);
    QVERIFY2(!run.out.isEmpty() && run.out.last().startsWith(verdictLine), qPrintable(run.out.join('\n')));
    QVERIFY2(run.err.contains("fingerprint-test: the run's record cannot be kept: ") && run.err.contains(message),
             qPrintable(run.err));
    QVERIFY2(run.err.contains(db) || fault == "full", qPrintable(run.err));
    if (fault == "corrupt")
        QCOMPARE(contents(db), before);
    if (fault == "read-only")
        QCOMPARE(readRuns(db).size(), 1);
}

void RecordsTest::manyRunnersOneFile_data()
{
    QTest::addColumn<int>("runners");
    QTest::addColumn<int>("runs"); // each
    // reliability.sharedfile asks for more runners than the suite's rows.
    const int asked = qEnvironmentVariableIntValue("RECORDS_SHARED_RUNNERS");
    if (asked > 0) {
        QTest::addRow("%d runners", asked) << asked << 25;
        return;
    }
    QTest::newRow("2 runners") << 2 << 15;
    QTest::newRow("16 runners") << 16 << 25;
}

// Stations' scripts on one shared file at once: every run of each is kept, each with its own
// running number, however long a commit waits for the others' locks.
void RecordsTest::manyRunnersOneFile()
{
    QFETCH(int, runners);
    QFETCH(int, runs);
    // Each runner its own virtual sensor, as each station has its own: runs at once on one
    // sensor share its service, whose stop one of them finds already under way.
    std::vector<std::unique_ptr<VirtualSensorProcess>> sensors;
    for (int i = 0; i < runners; ++i) {
        sensors.push_back(std::make_unique<VirtualSensorProcess>());
        QVERIFY(sensors.back()->start(fastSensor));
    }
    const QString db = m_dir.filePath(QStringLiteral("shared-%1.db").arg(runners));
    std::vector<std::unique_ptr<QProcess>> processes;
    for (int i = 0; i < runners; ++i) {
        processes.push_back(std::make_unique<QProcess>());
        prepareRunner(*processes.back(), *sensors[i],
                      {"--db", db, "--repeat", QString::number(runs), "--station", "st-shared", "--json"});
        processes.back()->setStandardOutputFile(QProcess::nullDevice());
        processes.back()->start();
    }
    for (const auto &runner : processes) {
        QVERIFY(runner->waitForFinished(RUN_BOUND_MS * 4));
        // The runner's own words, not the device layer's diagnostics before them.
        const QStringList said = QString::fromUtf8(runner->readAllStandardError())
                                     .split('\n')
                                     .filter(QRegularExpression(QStringLiteral("^fingerprint-test: ")));
        QVERIFY2(runner->exitCode() == 0, qPrintable(said.join('\n')));
    }
    const QVector<RunRecord> kept = readRuns(db);
    QCOMPARE(kept.size(), runners * runs);
    QSet<qint64> sequences;
    for (const RunRecord &run : kept) {
        QCOMPARE(run.verdict, Verdict::Pass);
        QCOMPARE(run.steps.size(), 7);
        sequences.insert(run.stationSequence);
    }
    QCOMPARE(sequences.size(), runners * runs);
    QCOMPARE(*std::max_element(sequences.cbegin(), sequences.cend()), qint64(runners * runs));
}

void RecordsTest::noRecordFromEnvironment_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("recorded");
    QTest::newRow("yes") << "yes" << 0 << 0;
    QTest::newRow("On") << "On" << 0 << 0;
    QTest::newRow("1") << "1" << 0 << 0;
    QTest::newRow("off") << "off" << 0 << 1;
    QTest::newRow("0") << "0" << 0 << 1;
    // Neither taken as yes nor as no: the station's set-up has a mistake a person must see.
    QTest::newRow("y") << "y" << 2 << 0;
    QTest::newRow("no record") << "no record" << 2 << 0;
}

// FINGERPRINT_TEST_NO_RECORD says yes or no in the usual words, and anything else is refused
// before a run: a station believing it keeps no record (or keeps one) must not be wrong in silence.
void RecordsTest::noRecordFromEnvironment()
{
    QFETCH(QString, value);
    QFETCH(int, exitCode);
    QFETCH(int, recorded);
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(fastSensor));
    const QString db = m_dir.filePath(QStringLiteral("no-record-%1.db").arg(QTest::currentDataTag()));
    const RunnerResult run = runWith(sensor, {}, {"FINGERPRINT_TEST_NO_RECORD=" + value, "FINGERPRINT_TEST_DB=" + db});
    QCOMPARE(run.exitCode, exitCode);
    if (exitCode == 2)
        QVERIFY2(run.err.contains("FINGERPRINT_TEST_NO_RECORD needs 1, true, yes or on") && run.out.isEmpty(),
                 qPrintable(run.err));
    QCOMPARE(QFile::exists(db) ? readRuns(db, false).size() : 0, recorded);
}

void RecordsTest::serialPrompt_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("repeat");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("serials"); // the runs recorded, oldest first
    QTest::addColumn<QString>("message");     // on stderr

    QTest::newRow("a scanner's framing, a blank line, a misread")
        << QByteArray("\x02SN-0001\x03\r\n\n   \nSN-1\n\tSN-0002 \n") << 2 << 0
        << QStringList{"SN-0001", "SN-0002"} << "'SN-1' is not a serial of this line (pattern SN-\\d{4}); scan it again";
    // QString::fromUtf8 of the line stopped at a NUL, which read "SN-00" here.
    QTest::newRow("a NUL in the line") << QByteArray("SN-00") + '\0' + QByteArray("01\n") << 1 << 0
                                       << QStringList{"SN-0001"} << "Serial: ";
    // Read as U+FFFD, two different misreads would be one serial.
    QTest::newRow("not UTF-8") << QByteArray("SN-\xff\xfe" "01\nSN-0002\n") << 1 << 0 << QStringList{"SN-0002"}
                               << "the line read is not UTF-8 text (a misread?); scan it again";
    QTest::newRow("a line over the bound") << QByteArray(5000, '7') + "\nSN-0003\n" << 1 << 0
                                           << QStringList{"SN-0003"}
                                           << "the line read is longer than 1024 bytes, so it is no serial; scan it again";
    QTest::newRow("end of input before any run") << QByteArray() << 1 << 1 << QStringList() << "Serial: ";
    QTest::newRow("end of input after one of two") << QByteArray("SN-0003") << 2 << 0 << QStringList{"SN-0003"}
                                                   << "Serial: ";
}

// One serial per run, read before it; what is not a serial is asked again; the end of the input
// ends the runs.
void RecordsTest::serialPrompt()
{
    QFETCH(QByteArray, input);
    QFETCH(int, repeat);
    QFETCH(int, exitCode);
    QFETCH(QStringList, serials);
    QFETCH(QString, message);
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(fastSensor));
    const QString db = m_dir.filePath(QStringLiteral("prompt-%1.db").arg(QTest::currentDataTag()));
    const RunnerResult run = runWith(sensor,
                                     {"--db", db, "--serial-prompt", "--serial-pattern", "SN-\\d{4}", "--repeat",
                                      QString::number(repeat), "--json"},
                                     {}, {}, input);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    for (const QString &line : run.out)
        QVERIFY2(line.startsWith("{\"event\":"), qPrintable(line)); // the prompt stays off stdout
    QStringList recorded;
    const QVector<RunRecord> runs = readRuns(db);
    for (auto it = runs.crbegin(); it != runs.crend(); ++it)
        recorded << it->serial;
    QCOMPARE(recorded, serials);
}

// A 300 MB line, as a stuck scanner or a file sent to the wrong program gives, is refused without
// being held: the runner has 60 MB of data to read it in, and the serial after it is still read.
void RecordsTest::longLineAtThePrompt()
{
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(fastSensor));
    const QString db = m_dir.filePath(QStringLiteral("prompt-long-line.db"));
    // A sanitizer's shadow memory counts as data: under one the line is refused all the same, and
    // the bound on memory is left to the plain build.
    const bool sanitized = qEnvironmentVariableIsSet("ASAN_OPTIONS") || qEnvironmentVariableIsSet("TSAN_OPTIONS");
    const QStringList launcher{
        "sh", "-c",
        QStringLiteral("%1{ yes 7 | tr -d '\\n' | head -c 300000000; printf '\\nSN-0004\\n'; } | exec \"$@\"")
            .arg(sanitized ? "" : "ulimit -d 60000 && "),
        "sh"};
    const RunnerResult run = runWith(sensor, {"--db", db, "--serial-prompt"}, {}, launcher);
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains("longer than 1024 bytes"), qPrintable(run.err.right(300)));
    QCOMPARE(readRuns(db, false).value(0).serial, QStringLiteral("SN-0004"));
}

// Ctrl-C while the prompt waits for the scanner: the usual code, and no run recorded.
void RecordsTest::ctrlCAtThePrompt()
{
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(fastSensor));
    const QString db = m_dir.filePath(QStringLiteral("prompt-ctrl-c.db"));
    QProcess tool;
    prepareRunner(tool, sensor, {"--db", db, "--serial-prompt"});
    tool.start();
    tool.setReadChannel(QProcess::StandardError);
    QByteArray err;
    QVERIFY2(readUntil(tool, "Serial: ", &err), err.constData());
    QVERIFY(::kill(pid_t(tool.processId()), SIGINT) == 0);
    QVERIFY(tool.waitForFinished(10000));
    QCOMPARE(tool.exitCode(), 130);
    QVERIFY(readRuns(db).isEmpty());
}

// Runs in the default place, read back by history and export with their filters.
void RecordsTest::historyAndExport()
{
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(fastSensor));
    QCOMPARE(runWith(sensor, {"--serial", "A,\"1\"", "--station", "s1"}).exitCode, 0);
    QCOMPARE(runWith(sensor, {"--serial", "B", "--station", "s2"}).exitCode, 0);
    QCOMPARE(runWith(sensor, {"--serial", "A,\"1\"", "--station", "s1"}).exitCode, 0);
    QVERIFY(QFile::exists(sensor.dataHome() + "/Veltrano/fingerprint-test/records.db"));

    RunnerResult history = runWith(sensor, {"history"});
    QCOMPARE(history.exitCode, 0);
    QCOMPARE(history.out.size(), 4);
    QVERIFY2(history.out[0].startsWith("Start"), qPrintable(history.out.join('\n')));
    QCOMPARE(history.out[1].split(QRegularExpression("\\s{2,}")).mid(1, 5),
             (QStringList{"A,\"1\"", "s1", "2", "pass", "-"}));

    history = runWith(sensor, {"history", "--serial", "A,\"1\"", "--json"});
    QCOMPARE(history.exitCode, 0);
    QList<QJsonObject> objects = jsonLines(history.out);
    QCOMPARE(objects.size(), 2);
    QCOMPARE(objects[0]["attempt"].toInt(), 2);
    QCOMPARE(objects[1]["attempt"].toInt(), 1);
    QCOMPARE(objects[0]["verdict"].toString(), QStringLiteral("pass"));
    QCOMPARE(jsonLines(runWith(sensor, {"history", "--station", "s2", "--json"}).out).size(), 1);
    QCOMPARE(jsonLines(runWith(sensor, {"history", "--limit", "1", "--json"}).out).value(0)["station_sequence"].toInt(),
             2);
    QCOMPARE(runWith(sensor, {"history", "--since", "2999-01-01", "--json"}).out, QStringList());

    const QString csv = m_dir.filePath(QStringLiteral("csv"));
    QCOMPARE(runWith(sensor, {"export", "--format", "csv", "-o", csv}).exitCode, 0);
    const QList<QByteArray> runsCsv = contents(csv + "/runs.csv").split('\n');
    QCOMPARE(runsCsv.size(), 5); // header, three runs, the empty rest after the last CRLF
    QVERIFY(runsCsv[0].startsWith("run_id,station,station_sequence,serial,"));
    QVERIFY2(runsCsv[1].contains(",s1,1,\"A,\"\"1\"\"\",") && runsCsv[1].endsWith("\r"), runsCsv[1].constData());
    const QList<QByteArray> stepsCsv = contents(csv + "/steps.csv").split('\n');
    QCOMPARE(stepsCsv.size(), 1 + 3 * 7 + 1);
    QVERIFY2(stepsCsv[1].contains(",s1,1,\"A,\"\"1\"\"\",1,100,Stop biometric service,2,"), stepsCsv[1].constData());

    const QString jsonl = m_dir.filePath(QStringLiteral("runs.jsonl"));
    QCOMPARE(runWith(sensor, {"export", "--format", "jsonl", "--station", "s2", "-o", jsonl}).exitCode, 0);
    objects = jsonLines(QString::fromUtf8(contents(jsonl)).split('\n', Qt::SkipEmptyParts));
    QCOMPARE(objects.first()["event"].toString(), QStringLiteral("run"));
    QCOMPARE(objects.first()["serial"].toString(), QStringLiteral("B"));
    QCOMPARE(objects.last()["cmd"].toInt(), 99);
    QCOMPARE(objects.size(), 1 + 7 * 2 + 5 + 1); // the header, two reports a step, the lines, the end

    // An export that cannot be written leaves nothing behind, not half a file.
    const RunnerResult refused = runWith(sensor, {"export", "--format", "jsonl", "-o", "/proc/records.jsonl"});
    QCOMPARE(refused.exitCode, 3);
    QVERIFY2(refused.err.contains("nothing was exported"), qPrintable(refused.err));
}

void RecordsTest::failureKept_data()
{
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("text");

    QTest::newRow("not elevated") << fastSensor + "service manager-refused\n" << "station"
                                  << "service-access-denied" << 5 << "access denied: stopping the biometric service";
    QTest::newRow("no sensor present")
        << fastSensor + "interface \\\\?\\usb#vid_138a&pid_0097#7&3d2b&0&4#{e2b5183a-99ea-4cc3-ad6b-80ca8d715b80}\n"
        << "station" << "sensor-not-found" << 0 << "no fingerprint sensor found";
    QTest::newRow("unplugged mid-run") << fastSensor + "unplug-after 3\n" << "unit" << "driver-call-failed" << 31
                                       << "the fingerprint sensor was unplugged during the run";
    QTest::newRow("a chip out of range") << unknownChip << "unit" << "reply-rejected" << 0
                                         << "Unkonw sensor version 0";
    QTest::newRow("a reply that fails calibration") << fastSensor + "reply 104 7\n" << "unit" << "reply-rejected"
                                                    << 0 << "the sensor's answer failed the step";
}

// A failed run keeps why, as the runner said it on stderr, and whose fault it was; history and
// both exports show it. The run's own output and exit code are those of any failed run.
void RecordsTest::failureKept()
{
    QFETCH(QByteArray, scenario);
    QFETCH(QString, fault);
    QFETCH(QString, reason);
    QFETCH(int, error);
    QFETCH(QString, text);

    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(scenario));
    const QString db = m_dir.filePath(QStringLiteral("failure-%1.db").arg(QTest::currentDataTag()));
    const RunnerResult run = runWith(sensor, {"--db", db, "--serial", "SN-7"});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.out.last().startsWith("Fail ("), qPrintable(run.out.join('\n')));

    const records::RunFailure failure = readRuns(db).value(0).failure;
    QCOMPARE(records::faultName(failure.fault), fault);
    QCOMPARE(failure.reason, reason);
    QCOMPARE(failure.systemError, qint64(error));
    QVERIFY2(failure.text.startsWith(text), qPrintable(failure.text));
    if (reason != QLatin1String("reply-rejected")) // the runner said the same on stderr
        QVERIFY2(run.err.contains(failure.text), qPrintable(run.err));

    const RunnerResult history = runWith(sensor, {"history", "--db", db});
    QVERIFY2(history.out.value(1).contains(fault + ": " + reason), qPrintable(history.out.join('\n')));
    const QJsonObject json = jsonLines(runWith(sensor, {"history", "--db", db, "--json"}).out).value(0);
    const QString jsonl = m_dir.filePath(QStringLiteral("failure-%1.jsonl").arg(QTest::currentDataTag()));
    QCOMPARE(runWith(sensor, {"export", "--db", db, "--format", "jsonl", "-o", jsonl}).exitCode, 0);
    const QJsonObject header = QJsonDocument::fromJson(contents(jsonl).split('\n').first()).object();
    for (const QJsonObject &object : {json, header}) {
        QCOMPARE(object["fault"].toString(), fault);
        QCOMPARE(object["failure_reason"].toString(), reason);
        QCOMPARE(object["failure_error"].toInt(), error);
        QCOMPARE(object["failure_text"].toString(), failure.text);
    }

    const QString csv = m_dir.filePath(QStringLiteral("failure-%1").arg(QTest::currentDataTag()));
    QCOMPARE(runWith(sensor, {"export", "--db", db, "--format", "csv", "-o", csv}).exitCode, 0);
    const QList<QByteArray> rows = contents(csv + "/runs.csv").split('\n');
    QVERIFY2(rows[0].endsWith(",fault,failure_reason,failure_error,failure_text\r"), rows[0].constData());
    QVERIFY2(rows[1].contains(QStringLiteral(",%1,%2,%3,").arg(fault, reason).arg(error).toUtf8()),
             rows[1].constData());
}

void RecordsTest::defaultPlaceIsPrivate_data()
{
    QTest::addColumn<QString>("umask");
    QTest::newRow("umask 022") << "022";
    QTest::newRow("umask 000") << "000";
}

// The records name serials, operators and what each unit did: the folder made for them and the
// file are their user's alone, whatever the umask.
void RecordsTest::defaultPlaceIsPrivate()
{
    QFETCH(QString, umask);
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(fastSensor));
    const QStringList launcher{"sh", "-c", QStringLiteral("umask %1; exec \"$0\" \"$@\"").arg(umask)};
    QCOMPARE(runWith(sensor, {}, {}, launcher).exitCode, 0);
    const QString folder = sensor.dataHome() + "/Veltrano";
    for (const QString &path : {folder, folder + "/fingerprint-test", folder + "/fingerprint-test/records.db"}) {
        struct stat status = {};
        QVERIFY2(::stat(QFile::encodeName(path).constData(), &status) == 0, qPrintable(path));
        QCOMPARE(status.st_mode & 0777, mode_t(S_ISDIR(status.st_mode) ? 0700 : 0600));
    }
}

// history and export read a file they may not write, in a folder they may not write, and leave
// it as it is; a file not there yet is said to be so.
void RecordsTest::readersOfAFileTheyMayNotWrite()
{
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(fastSensor));
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("records.db"));
    QCOMPARE(runWith(sensor, {"--db", db, "--serial", "SN-7"}).exitCode, 0);
    QVERIFY(!QFile::exists(db + "-wal"));
    const QByteArray before = contents(db);
    QStringList launcher;
    const QString out = m_dir.filePath(QStringLiteral("read-only-export"));
    QVERIFY(QDir().mkpath(out));
    // Root reads and writes whatever the modes say, so as root the readers run as nobody.
    if (::geteuid() == 0) {
        QVERIFY(::chmod(QFile::encodeName(db).constData(), 0644) == 0);
        QVERIFY(::chmod(QFile::encodeName(out).constData(), 0777) == 0);
        QVERIFY(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755) == 0);
        launcher = QStringList{"setpriv", QString("--reuid=%1").arg(NOBODY), QString("--regid=%1").arg(NOBODY),
                               "--clear-groups", "--"};
    } else {
        QVERIFY(::chmod(QFile::encodeName(db).constData(), 0444) == 0);
    }
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0555) == 0);

    const RunnerResult history = runWith(sensor, {"history", "--db", db}, {}, launcher);
    const RunnerResult exported = runWith(sensor, {"export", "--format", "csv", "--db", db, "-o", out}, {}, launcher);
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    QCOMPARE(history.exitCode, 0);
    QCOMPARE(history.out.size(), 2);
    QVERIFY2(history.out[1].contains("SN-7"), qPrintable(history.out.join('\n')));
    QCOMPARE(exported.exitCode, 0);
    QVERIFY(contents(out + "/runs.csv").contains(",SN-7,"));
    QCOMPARE(contents(db), before);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"records.db"});

    const RunnerResult missing = runWith(sensor, {"history", "--db", dir.filePath(QStringLiteral("none.db"))});
    QCOMPARE(missing.exitCode, 4);
    QVERIFY2(missing.err.contains("none.db does not exist: no run has been recorded there yet"), qPrintable(missing.err));
}

QTEST_GUILESS_MAIN(RecordsTest)
#include "tst_records.moc"
