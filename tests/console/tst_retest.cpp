// The runner refusing a unit before its test, and telling the line's system of each run: the
// built program against a virtual sensor, with a probe standing for the line's system's hooks.

#include "tests/support/virtualsensorprocess.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

namespace {

// Virtual time: a run costs a few milliseconds.
const QByteArray passing = "clock virtual\nlatency all 1\n";
const QByteArray failing = passing + "reply 102 0\n";

QString probe(const QString &arguments = {})
{
    return QStringLiteral("\"%1\" %2").arg(QStringLiteral(HOOK_PROBE), arguments).trimmed();
}

} // namespace

class TestRetest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void retestLimit_data();
    void retestLimit();
    void refusedUnitIsNoRun();
    void refusedAtThePromptAsksForTheNext();
    void afterRun_data();
    void afterRun();
    void stopWhileAHookRuns_data();
    void stopWhileAHookRuns();
    void usageErrors_data();
    void usageErrors();

private:
    RunnerResult run(const VirtualSensorProcess &sensor, QStringList arguments, const QByteArray &input = {})
    {
        arguments << "--db" << m_db << "--station" << "ST-01";
        return runRunner(sensor, arguments, {{}, {}, input, Qt::SkipEmptyParts});
    }
    QString probeFile(const QString &name)
    {
        QFile file(m_dir->filePath(name));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    QString sql(const char *statement)
    {
        sqlite3 *db = nullptr;
        sqlite3_open_v2(QFile::encodeName(m_db).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
        QString rows;
        sqlite3_exec(db, statement, [](void *out, int columns, char **values, char **) {
            QStringList row;
            for (int i = 0; i < columns; ++i)
                row << QString::fromUtf8(values[i] ? values[i] : "NULL");
            *static_cast<QString *>(out) += row.join('|') + '\n';
            return 0;
        }, &rows, nullptr);
        sqlite3_close(db);
        return rows;
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_db;
};

void TestRetest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_db = m_dir->filePath("records.db");
    qputenv("HOOK_PROBE_DIR", QFile::encodeName(m_dir->path()));
    for (const char *name : {"HOOK_PROBE_SAY", "HOOK_PROBE_EXIT", "HOOK_PROBE_HANG", "HOOK_PROBE_REFUSE"})
        qunsetenv(name);
}

void TestRetest::retestLimit_data()
{
    QTest::addColumn<QStringList>("line"); // the options that name the line database
    QTest::addColumn<int>("exitCode");     // of the run after the unit's first failure
    QTest::addColumn<QString>("said");

    QTest::newRow("at the station") << QStringList() << 6
                                    << "fingerprint-test: SN-1 has failed 1 time at ST-01: send it to repair; "
                                       "the unit is not tested (exit code 6)";
    // Nothing listens on the first port: the line is down.
    const QStringList down{"--upload", "postgresql://st-01@127.0.0.1:1/line"};
    QTest::newRow("line down, allow") << down + QStringList{"--retest-offline", "allow"} << 6
                                      << "SN-1 is counted in this station's records alone (--retest-offline allow)";
    QTest::newRow("line down, refuse") << down + QStringList{"--retest-offline", "refuse"} << 6
                                       << "SN-1 cannot be counted on the line: ";
    QTest::newRow("line down, no limit reached") << down + QStringList{"--retest-limit", "2"} << 1
                                                 << "SN-1 has 1 failed run of the 2 allowed, counted in this "
                                                    "station's records";
}

void TestRetest::retestLimit()
{
    QFETCH(QStringList, line);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(failing));
    QStringList limit{"--serial", "SN-1"};
    if (!line.contains("--retest-limit"))
        limit << "--retest-limit" << "1";
    QCOMPARE(run(sensor, {"--serial", "SN-1"}).exitCode, 1);

    const RunnerResult second = run(sensor, limit + line);
    QCOMPARE(second.exitCode, exitCode);
    QVERIFY2(second.err.contains(said), qPrintable(second.err));
    // A refused unit is never started on: not one step.
    if (exitCode == 6)
        QVERIFY2(second.out.isEmpty(), qPrintable(second.out.join('\n')));
}

// A refusal is kept and shown, and is no attempt: the unit's next run is its second.
void TestRetest::refusedUnitIsNoRun()
{
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(failing));
    QCOMPARE(run(sensor, {"--serial", "SN-1"}).exitCode, 1);
    const RunnerResult refused = run(sensor, {"--serial", "SN-1", "--retest-limit", "1", "--json"});
    QCOMPARE(refused.exitCode, 6);
    QCOMPARE(refused.out.size(), 1);
    const QJsonObject event = QJsonDocument::fromJson(refused.out[0].toUtf8()).object();
    QCOMPARE(event["event"].toString(), QStringLiteral("refused"));
    QCOMPARE(event["cause"].toString(), QStringLiteral("retest-limit"));
    QCOMPARE(event["reason"].toString(), QStringLiteral("SN-1 has failed 1 time at ST-01: send it to repair"));
    QCOMPARE(run(sensor, {"--serial", "SN-1", "--retest-limit", "2"}).exitCode, 1);

    const RunnerResult history = runRunner(sensor, {"history", "--db", m_db});
    QCOMPARE(history.exitCode, 0);
    QCOMPARE(history.out.size(), 4);
    const QRegularExpression cells("\\s{2,}");
    QCOMPARE(history.out[1].split(cells).mid(1, 4), (QStringList{"SN-1", "ST-01", "2", "fail"}));
    QCOMPARE(history.out[2].split(cells).mid(1, 7),
             (QStringList{"SN-1", "ST-01", "-", "refused", "-", "retest limit", "-"}));
    QCOMPARE(history.out[3].split(cells).mid(1, 4), (QStringList{"SN-1", "ST-01", "1", "fail"}));

    const RunnerResult exported = runRunner(sensor, {"export", "--db", m_db, "--format", "jsonl", "-o", "-"});
    QCOMPARE(exported.exitCode, 0);
    const QJsonObject last = QJsonDocument::fromJson(exported.out.last().toUtf8()).object();
    QCOMPARE(last["event"].toString(), QStringLiteral("refusal"));
    QCOMPARE(last["serial"].toString(), QStringLiteral("SN-1"));
    const QString csv = m_dir->filePath("csv");
    QCOMPARE(runRunner(sensor, {"export", "--db", m_db, "--format", "csv", "-o", csv}).exitCode, 0);
    QFile refusals(QDir(csv).filePath("refusals.csv"));
    QVERIFY(refusals.open(QIODevice::ReadOnly));
    QCOMPARE(refusals.readAll().count("\r\n"), 2);

    // In the report apart, and in no yield: two runs, both failed.
    const QString page = m_dir->filePath("report.html");
    QCOMPARE(runRunner(sensor, {"report", "--db", m_db, "-o", page}).exitCode, 0);
    QFile report(page);
    QVERIFY(report.open(QIODevice::ReadOnly));
    const QString html = QString::fromUtf8(report.readAll());
    QVERIFY(html.contains("Units refused before their test"));
    QVERIFY(html.contains("SN-1 has failed 1 time at ST-01: send it to repair"));
}

// The line's system turns one unit away; the operator scans the next, which is tested.
void TestRetest::refusedAtThePromptAsksForTheNext()
{
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(passing));
    qputenv("HOOK_PROBE_REFUSE", "SN-BAD");
    const RunnerResult result =
        run(sensor, {"--serial-prompt", "--before-run", probe(), "--operator", "op 7"}, "SN-BAD\nSN-OK\n");
    QCOMPARE(result.exitCode, 6);
    QVERIFY2(result.err.contains("SN-BAD is refused by the line's system: not routed here; the unit is not tested"),
             qPrintable(result.err));
    QCOMPARE(result.err.count("Serial: "), 2);
    QVERIFY2(result.out.last().startsWith("Pass ("), qPrintable(result.out.join('\n')));
    QCOMPARE(sql("SELECT serial, attempt FROM runs"), QStringLiteral("SN-OK|1\n"));
    QCOMPARE(sql("SELECT serial, operator, cause, reason FROM refusals"),
             QStringLiteral("SN-BAD|op 7|before-run|not routed here\n"));
    QCOMPARE(probeFile("environment").section('\n', 1, 1), QStringLiteral("FINGERPRINT_TEST_SERIAL=SN-OK"));
}

void TestRetest::afterRun_data()
{
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<int>("hookExit");
    QTest::addColumn<bool>("hangs");
    QTest::addColumn<QString>("said"); // on stderr and in the records; empty: nothing

    QTest::newRow("told") << passing << 0 << false << QString();
    QTest::newRow("told of a failure") << failing << 0 << false << QString();
    QTest::newRow("failing") << passing << 3 << false << "ended with exit code 3 (it said: MES down)";
    QTest::newRow("hanging") << failing << 0 << true << "did not end within 0.5 s and was stopped (it said: MES down)";
}

// After the run's end is kept, the hook gets its record as export gives it; whatever the hook
// does, the verdict and the exit code are the run's.
void TestRetest::afterRun()
{
    QFETCH(QByteArray, scenario);
    QFETCH(int, hookExit);
    QFETCH(bool, hangs);
    QFETCH(QString, said);
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(scenario));
    qputenv("HOOK_PROBE_EXIT", QByteArray::number(hookExit));
    qputenv("HOOK_PROBE_SAY", "MES down");
    if (hangs)
        qputenv("HOOK_PROBE_HANG", "1");
    const int verdict = scenario == passing ? 0 : 1;

    const RunnerResult result =
        run(sensor, {"--serial", "SN-1", "--after-run", probe("tell"), "--hook-timeout", hangs ? "0.5" : "10"});
    QCOMPARE(result.exitCode, verdict);
    const RunnerResult history = runRunner(sensor, {"history", "--db", m_db, "--json"});
    QCOMPARE(history.out.size(), 1);
    QCOMPARE(probeFile("input"), history.out[0] + '\n');
    QCOMPARE(probeFile("arguments"), QStringLiteral("tell\n"));
    QVERIFY2(probeFile("environment").contains(verdict ? "FINGERPRINT_TEST_VERDICT=fail" : "FINGERPRINT_TEST_VERDICT=pass"),
             qPrintable(probeFile("environment")));
    if (said.isEmpty()) {
        QVERIFY2(!result.err.contains("after-run"), qPrintable(result.err));
        QCOMPARE(sql("SELECT count(*) FROM after_run_failures"), QStringLiteral("0\n"));
        return;
    }
    QVERIFY2(result.err.contains("run 1 of SN-1: the after-run hook " HOOK_PROBE " " + said), qPrintable(result.err));
    QVERIFY2(result.err.contains("its verdict and the exit code stand"), qPrintable(result.err));
    QCOMPARE(sql("SELECT reason FROM after_run_failures"), "the after-run hook " HOOK_PROBE " " + said + '\n');
}

void TestRetest::stopWhileAHookRuns_data()
{
    QTest::addColumn<QString>("hook");
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("runsKept");

    QTest::newRow("Ctrl-C while the line's system is asked") << "--before-run" << int(SIGINT) << 130 << 0;
    QTest::newRow("SIGTERM while it is told") << "--after-run" << int(SIGTERM) << 143 << 1;
}

// A hook runs in a process group of its own, which the terminal's Ctrl-C does not reach: a
// request to stop ends it, and what it started, with the runner, promptly and with the request's
// code; a run already kept stays kept.
void TestRetest::stopWhileAHookRuns()
{
    QFETCH(QString, hook);
    QFETCH(int, signal);
    QFETCH(int, exitCode);
    QFETCH(int, runsKept);
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(passing));
    qputenv("HOOK_PROBE_HANG", "1");
    QProcess runner;
    prepareRunner(runner, sensor, {"--db", m_db, "--station", "ST-01", "--serial", "SN-1", hook, probe(),
                                   "--hook-timeout", "600"});
    runner.start();
    QVERIFY(runner.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(probeFile("child").toLongLong() > 0, 20000);
    const qint64 child = probeFile("child").toLongLong();
    // Should the hook outlive the runner after all, it goes with the test, not ten minutes later.
    const auto leftBehind = qScopeGuard([child] {
        if (!processGone(child))
            ::kill(-::getpgid(pid_t(child)), SIGKILL);
    });
    QVERIFY(::kill(pid_t(runner.processId()), signal) == 0);
    QVERIFY2(runner.waitForFinished(10000), "the runner waited for the hook");
    QCOMPARE(runner.exitCode(), exitCode);
    QTRY_VERIFY_WITH_TIMEOUT(processGone(child), 5000);
    QCOMPARE(sql("SELECT count(*) FROM runs"), QString::number(runsKept) + '\n');
}

void TestRetest::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("said");

    QTest::newRow("limit 0") << QStringList{"--serial", "S", "--retest-limit", "0"} << "--retest-limit needs a positive whole number, not '0'";
    QTest::newRow("limit a word") << QStringList{"--serial", "S", "--retest-limit", "3x"} << "not '3x'";
    QTest::newRow("limit without a serial") << QStringList{"--retest-limit", "3"} << "give --serial or --serial-prompt";
    QTest::newRow("limit, no records") << QStringList{"--serial", "S", "--retest-limit", "3", "--no-record"}
                                       << "--retest-limit counts the kept runs, and --no-record keeps none";
    QTest::newRow("offline word") << QStringList{"--retest-offline", "maybe"} << "--retest-offline takes allow or refuse, not 'maybe'";
    QTest::newRow("no program") << QStringList{"--before-run", "\"\""} << "--before-run '\"\"' names no program to run";
    QTest::newRow("after-run, no records") << QStringList{"--after-run", "x", "--no-record"} << "--no-record keeps none";
    QTest::newRow("timeout 0") << QStringList{"--hook-timeout", "0"} << "not '0'";
    QTest::newRow("timeout a word") << QStringList{"--hook-timeout", "ten"} << "not 'ten'";
}

// A value that cannot be used ends the runner before any test, naming it.
void TestRetest::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, said);
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(passing));
    const RunnerResult result = runRunner(sensor, arguments);
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.contains(said), qPrintable(result.err));
    QVERIFY(result.out.join("").isEmpty());
}

QTEST_GUILESS_MAIN(TestRetest)
#include "tst_retest.moc"
