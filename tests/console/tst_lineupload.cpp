// Stations forwarding to the line database: runners, each with its own virtual sensor and its own
// records file, against the tests' PostgreSQL cluster. Whatever the server does, a run keeps its
// verdict and exit code, and every run reaches the server exactly once, counted there.

#include "records/line/linedatabase.h"
#include "records/station/sqlitestore.h"
#include "tests/support/linecluster.h"
#include "tests/support/virtualsensorprocess.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// Virtual time: a run costs a few milliseconds and nothing of it waits on the real clock.
const QByteArray fastSensor = "clock virtual\nlatency all 1\n";
const QString database = QStringLiteral("lineupload");

} // namespace

class TestLineUpload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void stationsForwardEachRunOnce_data();
    void stationsForwardEachRunOnce();
    void downAtTheStartThenUploaded();
    void killedMidUploadAndRestarted();
    void killedRunReachesTheLine();
    void refusedLoginSaidAndRunsKept();
    void silentServerHoldsNoRun();
    void refusedRunHeldOthersGo();
    void unusableUrlRefused_data();
    void unusableUrlRefused();
    void readsTheLineFrom();
    void withoutLibpqRecordsAndSaysTheLineNeedsIt();
    void retestLimitCountsTheLine_data();
    void retestLimitCountsTheLine();

private:
    QString station(int i) const { return m_dir->filePath(QStringLiteral("station-%1.db").arg(i)); }
    // The schema made by its owner, and each station its own role; the URL station i forwards with.
    void addStations(const QStringList &stations)
    {
        QString error;
        QVERIFY2(records::LineDatabase(m_url).open(&error), qPrintable(error));
        QVERIFY2(m_cluster.addStations(database, stations, &error), qPrintable(error));
    }
    QString stationUrl(const QString &name) const { return m_cluster.stationUrl(database, name); }
    QString counted(const QString &columns = QStringLiteral("count(*), count(DISTINCT run_id)"))
    {
        return m_cluster.sql(database, QStringLiteral("SELECT %1 FROM runs").arg(columns));
    }

    LineCluster m_cluster;
    QString m_url;
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestLineUpload::initTestCase()
{
    QString error;
    QVERIFY2(m_cluster.load(&error), qPrintable(error));
}

void TestLineUpload::init()
{
    m_url = m_cluster.createDatabase(database);
    m_dir = std::make_unique<QTemporaryDir>();  // each test's stations start without records
}

void TestLineUpload::cleanup()
{
    m_cluster.control(QStringLiteral("start"));
}

void TestLineUpload::stationsForwardEachRunOnce_data()
{
    QTest::addColumn<int>("stations");
    QTest::addColumn<int>("runs");
    QTest::newRow("two") << 2 << 5;
    QTest::newRow("eight") << 8 << 5;
    // 128 processes at once under AddressSanitizer outlast any reasonable bound on a two-core
    // machine; the plain build takes them, and bench/ times them.
#ifndef __SANITIZE_ADDRESS__
    QTest::newRow("sixty-four") << 64 << 3;
#endif
}

// Each station its own runner and virtual sensor (one sensor's clock shared by concurrent runs
// would fail them), all at once against one server.
void TestLineUpload::stationsForwardEachRunOnce()
{
    QFETCH(int, stations);
    QFETCH(int, runs);
    QStringList names;
    for (int i = 0; i < stations; ++i)
        names << QStringLiteral("st-%1").arg(i);
    addStations(names);
    std::vector<std::unique_ptr<VirtualSensorProcess>> sensors;
    std::vector<std::unique_ptr<QProcess>> runners;
    for (int i = 0; i < stations; ++i) {
        sensors.push_back(std::make_unique<VirtualSensorProcess>());
        QVERIFY(sensors.back()->start(fastSensor));
        runners.push_back(std::make_unique<QProcess>());
        prepareRunner(*runners.back(), *sensors.back(),
                      {"--repeat", QString::number(runs), "--station", names.at(i),
                       "--db", station(i), "--upload", stationUrl(names.at(i))});
    }
    for (auto &runner : runners)
        runner->start();
    for (auto &runner : runners) {
        QVERIFY(runner->waitForFinished(RUN_BOUND_MS));
        QCOMPARE(runner->exitCode(), 0);
    }
    // A runner gives its forwarding a few seconds at the end; on a loaded machine some runs may
    // still wait then, and go with the station's next upload.
    for (int i = 0; i < stations; ++i)
        QCOMPARE(runRunner(*sensors[i], {"upload", "--db", station(i), "--to", stationUrl(names.at(i))}).exitCode, 0);
    QCOMPARE(counted(QStringLiteral("count(*), count(DISTINCT run_id), count(DISTINCT station), "
                                    "count(DISTINCT (station, station_sequence))")),
             QStringLiteral("%1|%1|%2|%1").arg(stations * runs).arg(stations));
    // Every run passed, so each brought its seven steps, none lost and none twice.
    QCOMPARE(m_cluster.sql(database, QStringLiteral("SELECT count(*) FROM steps")),
             QString::number(stations * runs * 7));
    QCOMPARE(m_cluster.sql(database, QStringLiteral("SELECT count(*) FROM (SELECT run_id FROM runs LEFT JOIN steps "
                                                    "USING (run_id) GROUP BY run_id HAVING count(steps.run_id) <> 7) x")),
             QStringLiteral("0"));
}

void TestLineUpload::downAtTheStartThenUploaded()
{
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(fastSensor));
    // The schema is there, then the server goes.
    addStations({QStringLiteral("st-0")});
    const QString url = stationUrl(QStringLiteral("st-0"));
    QCOMPARE(runRunner(sensor, {"upload", "--db", station(0), "--to", url}).exitCode, 0);
    QVERIFY(m_cluster.control(QStringLiteral("stop")));

    const RunnerResult down = runRunner(sensor, {"--repeat", "3", "--station", "st-0", "--db", station(0), "--upload", url});
    QCOMPARE(down.exitCode, 0);
    QVERIFY2(down.err.contains(QLatin1String("the runs wait here")), qPrintable(down.err));
    QVERIFY2(down.err.contains(QLatin1String("3 run(s) not yet in the line database")), qPrintable(down.err));

    QVERIFY(m_cluster.control(QStringLiteral("start")));
    // The next runs take the waiting ones along, oldest first.
    const RunnerResult back = runRunner(sensor, {"--repeat", "2", "--station", "st-0", "--db", station(0), "--upload", url});
    QCOMPARE(back.exitCode, 0);
    QCOMPARE(counted(QStringLiteral("count(*), count(DISTINCT run_id), min(station_sequence), max(station_sequence)")),
             QStringLiteral("5|5|1|5"));
    const RunnerResult upload = runRunner(sensor, {"upload", "--db", station(0), "--to", url});
    QCOMPARE(upload.exitCode, 0);
    QVERIFY2(upload.out.join('\n').contains(QLatin1String("0 runs forwarded")), qPrintable(upload.out.join('\n')));
}

// The server killed while `upload` sends a backlog: what it committed stays, what it lost stays
// pending, and the next upload sends the rest; every run once.
void TestLineUpload::killedMidUploadAndRestarted()
{
    // A shift of made-up runs, as the runner keeps them; those cut off never ended, so they
    // never wait for the line database.
    QProcess fill;
    fill.start(QStringLiteral(FILL_RECORDS), {station(0), QStringLiteral("3000")});
    QVERIFY(fill.waitForFinished(RUN_BOUND_MS) && fill.exitCode() == 0);
    // The made-up runs left incomplete have lost their runner (the filling process), so the
    // upload closes them and sends them too: every run kept goes.
    qint64 backlog = 0;
    {
        records::SqliteStore store;
        QString error;
        QVector<records::RunRecord> kept;
        QVERIFY(store.open(station(0), records::SqliteStore::Access::Read, &error));
        QVERIFY(store.runs({}, false, &kept, &error));
        backlog = kept.size();
    }
    QCOMPARE(backlog, 3000);
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(fastSensor));

    {
        records::LineDatabase schema(m_url);
        QString error;
        QVERIFY2(schema.open(&error), qPrintable(error));
    }

    QProcess upload;
    prepareRunner(upload, sensor, {"upload", "--db", station(0), "--to", m_url});
    upload.start();
    QTRY_VERIFY_WITH_TIMEOUT(m_cluster.sql(database, QStringLiteral("SELECT EXISTS (SELECT FROM runs)")) == "t",
                             30000);
    QVERIFY(m_cluster.control(QStringLiteral("kill")));
    QVERIFY(upload.waitForFinished(RUN_BOUND_MS));
    const QString said = QString::fromUtf8(upload.readAllStandardError());
    if (upload.exitCode() == 0)
        QSKIP("the upload was through before the server was killed");
    QCOMPARE(upload.exitCode(), 5);
    QVERIFY2(said.contains(QLatin1String("runs wait in the station's records")), qPrintable(said));

    QVERIFY(m_cluster.control(QStringLiteral("start")));
    const RunnerResult rest = runRunner(sensor, {"upload", "--db", station(0), "--to", m_url});
    QCOMPARE(rest.exitCode, 0);
    QCOMPARE(counted(), QStringLiteral("%1|%1").arg(backlog));
}

// A runner killed in its run: the station's next upload closes that run as incomplete and
// sends it, so the line counts the same attempts, and the same first-pass yield, as the station.
void TestLineUpload::killedRunReachesTheLine()
{
    VirtualSensorProcess held, fast;
    QVERIFY(held.start("latency 101 60000\n"));
    QVERIFY(fast.start(fastSensor));
    QProcess runner;
    prepareRunner(runner, held, {"--json", "--serial", "SN-1", "--db", station(0), "--upload", m_url});
    runner.start();
    QByteArray seen;
    QVERIFY2(readUntil(runner, "\"cmd\":101,\"status\":1", &seen), seen.constData());
    runner.kill();
    QVERIFY(runner.waitForFinished(10000));
    QCOMPARE(runRunner(fast, {"--serial", "SN-1", "--db", station(0), "--upload", m_url}).exitCode, 0);
    QCOMPARE(runRunner(fast, {"upload", "--db", station(0), "--to", m_url}).exitCode, 0);
    QCOMPARE(m_cluster.sql(database, QStringLiteral("SELECT string_agg(concat_ws(':', attempt, verdict, "
                                                    "coalesce(duration_ms::text, 'null'), "
                                                    "coalesce(exit_code::text, 'null')), ' ' ORDER BY attempt) FROM runs")),
             QStringLiteral("1:incomplete:null:null 2:pass:%1:0")
                 .arg(m_cluster.sql(database, QStringLiteral("SELECT duration_ms FROM runs WHERE attempt = 2"))));
}

void TestLineUpload::refusedLoginSaidAndRunsKept()
{
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(fastSensor));
    addStations({QStringLiteral("st-0")});
    const QString url = stationUrl(QStringLiteral("st-0"));
    const QByteArray passfile = qgetenv("PGPASSFILE");
    qputenv("PGPASSFILE", QFile::encodeName(m_dir->filePath(QStringLiteral("none"))));
    qputenv("PGPASSWORD", "wrong-password-1234");
    const RunnerResult refused = runRunner(sensor, {"--repeat", "2", "--station", "st-0", "--db", station(0), "--upload", url});
    const RunnerResult upload = runRunner(sensor, {"upload", "--db", station(0), "--to", url});
    qunsetenv("PGPASSWORD");
    qputenv("PGPASSFILE", passfile);

    QCOMPARE(refused.exitCode, 0);
    QVERIFY2(refused.err.contains(QLatin1String("password authentication failed")), qPrintable(refused.err));
    QVERIFY(!refused.err.contains(QLatin1String("wrong-password-1234")));
    QCOMPARE(upload.exitCode, 5);
    QVERIFY2(upload.err.contains(QLatin1String("2 runs wait")), qPrintable(upload.err));

    const RunnerResult sent = runRunner(sensor, {"upload", "--db", station(0), "--to", url});
    QCOMPARE(sent.exitCode, 0);
    QVERIFY2(sent.out.join('\n').contains(QLatin1String("2 runs forwarded")), qPrintable(sent.out.join('\n')));
    QCOMPARE(counted(), QStringLiteral("2|2"));
}

// A peer that takes the connection and never answers: the runs go on at their own pace and pass,
// the runner ends within its bound, and the runs wait for the next try.
void TestLineUpload::silentServerHoldsNoRun()
{
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    const QString url = QStringLiteral("postgresql://line_admin@127.0.0.1:%1/%2").arg(silent.serverPort()).arg(database);
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(fastSensor));
    addStations({QStringLiteral("st-0")});
    QElapsedTimer elapsed;
    elapsed.start();
    const RunnerResult held = runRunner(sensor, {"--repeat", "3", "--station", "st-0", "--db", station(0), "--upload", url});
    QCOMPARE(held.exitCode, 0);
    QVERIFY2(elapsed.elapsed() < 8000, qPrintable(QString::number(elapsed.elapsed())));
    QVERIFY2(held.err.contains(QLatin1String("3 run(s) not yet in the line database")), qPrintable(held.err));

    const RunnerResult sent = runRunner(sensor, {"upload", "--db", station(0), "--to", stationUrl(QStringLiteral("st-0"))});
    QCOMPARE(sent.exitCode, 0);
    QCOMPARE(counted(), QStringLiteral("3|3"));
}

// A run the server's own constraint refuses is held at the station and said at every run, the
// runs before and after it go, and once the server is mended it goes when tried again.
void TestLineUpload::refusedRunHeldOthersGo()
{
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(fastSensor));
    QCOMPARE(runRunner(sensor, {"upload", "--db", station(0), "--to", m_url}).exitCode, 0);
    m_cluster.sql(database, QStringLiteral("ALTER TABLE runs ADD CONSTRAINT no_poison CHECK (serial <> 'POISON')"));
    const auto serials = [this] {
        return m_cluster.sql(database, QStringLiteral("SELECT string_agg(serial, ',' ORDER BY station_sequence) FROM runs"));
    };

    QCOMPARE(runRunner(sensor, {"--serial", "A1", "--db", station(0), "--upload", m_url}).exitCode, 0);
    const RunnerResult poisoned = runRunner(sensor, {"--serial", "POISON", "--db", station(0), "--upload", m_url});
    QCOMPARE(poisoned.exitCode, 0);  // the run passed; its record is kept
    QVERIFY2(poisoned.err.contains(QLatin1String("1 run(s) held")) && poisoned.err.contains(QLatin1String("no_poison")),
             qPrintable(poisoned.err));
    for (const char *serial : {"A2", "A3"}) {
        const RunnerResult next = runRunner(sensor, {"--json", "--serial", serial, "--db", station(0), "--upload", m_url});
        QCOMPARE(next.exitCode, 0);
        QCOMPARE(next.err.count(QLatin1String("1 run(s) held")), 1);
        const QStringList events = next.out.filter(QStringLiteral("{\"event\":\"held\""));
        QCOMPARE(events.size(), 1);
        QVERIFY2(events[0].contains(QLatin1String("\"serial\":\"POISON\"")) && events[0].contains(QLatin1String("23514")),
                 qPrintable(events[0]));
    }
    QCOMPARE(serials(), QStringLiteral("A1,A2,A3"));

    const RunnerResult upload = runRunner(sensor, {"upload", "--db", station(0), "--to", m_url});
    QCOMPARE(upload.exitCode, 5);
    QVERIFY2(upload.out.join('\n').contains(QLatin1String(", 0 waiting, 1 held")), qPrintable(upload.out.join('\n')));
    QVERIFY2(upload.err.contains(QRegularExpression(QStringLiteral(
                 "held: run [0-9a-f-]{36} \\(station sequence 2, serial POISON\\): .*no_poison"))),
             qPrintable(upload.err));
    const RunnerResult listed = runRunner(sensor, {"upload", "--held", "--db", station(0)});
    QCOMPARE(listed.exitCode, 0);
    QCOMPARE(listed.out.size(), 2);
    QVERIFY2(listed.out[1].contains(QLatin1String("POISON")) && listed.out[1].contains(QLatin1String("no_poison")),
             qPrintable(listed.out.join('\n')));

    m_cluster.sql(database, QStringLiteral("ALTER TABLE runs DROP CONSTRAINT no_poison"));
    QCOMPARE(runRunner(sensor, {"upload", "--db", station(0), "--to", m_url}).exitCode, 5);  // held until asked
    const RunnerResult retried = runRunner(sensor, {"upload", "--retry-held", "--db", station(0), "--to", m_url});
    QCOMPARE(retried.exitCode, 0);
    QVERIFY2(retried.out.join('\n').contains(QLatin1String("1 runs forwarded")), qPrintable(retried.out.join('\n')));
    QCOMPARE(serials(), QStringLiteral("A1,POISON,A2,A3"));
    QCOMPARE(runRunner(sensor, {"upload", "--held", "--db", station(0)}).out.size(), 1);
}

// A URL that could never connect is a mistake in the command line (exit 2), said before anything
// is sent, and no secret in it is shown.
void TestLineUpload::unusableUrlRefused_data()
{
    // %1: the cluster's port.
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("said");
    QTest::newRow("password") << QStringLiteral("postgresql://line_admin:s3cret-pw@127.0.0.1:%1/lineupload")
                              << QStringLiteral("PGPASSFILE");
    QTest::newRow("sslmode misspelt")
        << QStringLiteral("postgresql://line_admin@127.0.0.1:%1/lineupload?sslmode=requir&sslpassword=s3cret-pw")
        << QStringLiteral("sslmode \"requir\" is none of");
}

void TestLineUpload::unusableUrlRefused()
{
    QFETCH(QString, url);
    QFETCH(QString, said);
    url = url.arg(m_cluster.port());
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(fastSensor));
    for (const QStringList &arguments : {QStringList{"--db", station(0), "--upload", url},
                                         QStringList{"upload", "--db", station(0), "--to", url},
                                         QStringList{"history", "--from", url}}) {
        const RunnerResult refused = runRunner(sensor, arguments);
        QCOMPARE(refused.exitCode, 2);
        QVERIFY2(refused.err.contains(said), qPrintable(refused.err));
        QVERIFY(!refused.err.contains(QLatin1String("s3cret-pw")));
        QVERIFY(refused.out.isEmpty());
    }
}

// history, export and report read the line's runs: every station's, with the yield of each, and
// each failed run's failure as its station kept it.
void TestLineUpload::readsTheLineFrom()
{
    VirtualSensorProcess passing;
    QVERIFY(passing.start(fastSensor));
    VirtualSensorProcess failing;
    QVERIFY(failing.start(fastSensor + "reply 103 fail\n"));
    addStations({QStringLiteral("st-a"), QStringLiteral("st-b"), QStringLiteral("st-c")});
    QString error;
    QVERIFY2(m_cluster.addReader(database, QStringLiteral("engineer"), &error), qPrintable(error));
    const QString reader = m_cluster.url(database, QStringLiteral("engineer"));
    QCOMPARE(runRunner(passing, {"--repeat", "3", "--station", "st-a", "--serial", "A1", "--db", station(0),
                                 "--upload", stationUrl(QStringLiteral("st-a"))}).exitCode, 0);
    QCOMPARE(runRunner(failing, {"--station", "st-b", "--serial", "B1", "--db", station(1), "--upload",
                                 stationUrl(QStringLiteral("st-b"))}).exitCode, 1);
    VirtualSensorProcess notElevated;
    QVERIFY(notElevated.start(fastSensor + "service manager-refused\n"));
    QCOMPARE(runRunner(notElevated, {"--station", "st-c", "--serial", "C1", "--db", station(2), "--upload",
                                     stationUrl(QStringLiteral("st-c"))})
                 .exitCode,
             1);

    const RunnerResult history = runRunner(passing, {"history", "--from", reader, "--station", "st-a"});
    QCOMPARE(history.exitCode, 0);
    QCOMPARE(history.out.filter(QStringLiteral("st-a")).size(), 3);
    QVERIFY(history.out.filter(QStringLiteral("st-b")).isEmpty());
    const RunnerResult faults = runRunner(passing, {"history", "--from", reader, "--json"});
    QCOMPARE(faults.out.size(), 5);
    const QJsonObject stationFault = QJsonDocument::fromJson(faults.out.filter("\"st-c\"").value(0).toUtf8()).object();
    QCOMPARE(stationFault["fault"].toString(), QStringLiteral("station"));
    QCOMPARE(stationFault["failure_reason"].toString(), QStringLiteral("service-access-denied"));
    QCOMPARE(stationFault["failure_error"].toInt(), 5);
    const QJsonObject unitFault = QJsonDocument::fromJson(faults.out.filter("\"st-b\"").value(0).toUtf8()).object();
    QCOMPARE(unitFault["fault"].toString(), QStringLiteral("unit"));
    QCOMPARE(unitFault["failure_reason"].toString(), QStringLiteral("driver-call-failed"));

    const QString folder = m_dir->filePath(QStringLiteral("export"));
    const RunnerResult exported = runRunner(passing, {"export", "--from", reader, "--format", "csv", "-o", folder});
    QCOMPARE(exported.exitCode, 0);
    QFile runs(folder + QStringLiteral("/runs.csv"));
    QVERIFY(runs.open(QIODevice::ReadOnly));
    const QStringList rows = QString::fromUtf8(runs.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), 1 + 5);
    QCOMPARE(rows.filter(QStringLiteral(",st-b,1,B1,")).size(), 1);
    QCOMPARE(rows.filter(QStringLiteral(",station,service-access-denied,5,")).size(), 1);

    const QString page = m_dir->filePath(QStringLiteral("line.html"));
    const RunnerResult report = runRunner(passing, {"report", "--from", reader, "-o", page});
    QCOMPARE(report.exitCode, 0);
    QFile html(page);
    QVERIFY(html.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(html.readAll());
    QVERIFY(text.contains(QLatin1String("st-a")) && text.contains(QLatin1String("st-b")));
    // C1 was never tested: 1 of the 2 units' first attempts passed, not 1 of 3.
    QVERIFY2(text.contains(QLatin1String("1 of 2 units passed their first attempt")), "the units' yield");
    QVERIFY2(text.contains(QLatin1String("<td>service-access-denied</td>")), "the station faults' Pareto");
    QVERIFY2(text.contains(QLatin1String("the line database, postgresql://")), "the page names its source");
}

// A station without libpq installed (played by naming a library that is not there) keeps its
// records as any other; every command that would reach the line database says what it lacks
// before it runs or sends anything. The program does not link libpq, so the loader never asks.
void TestLineUpload::withoutLibpqRecordsAndSaysTheLineNeedsIt()
{
    QProcess loader;
    QProcessEnvironment traced = QProcessEnvironment::systemEnvironment();
    traced.insert(QStringLiteral("LD_TRACE_LOADED_OBJECTS"), QStringLiteral("1"));
    loader.setProcessEnvironment(traced);
    loader.start(fingerprintTestProgram(), QStringList());
    QVERIFY(loader.waitForFinished(PROGRAM_START_BOUND_MS));
    const QString loaded = QString::fromLocal8Bit(loader.readAllStandardOutput());
    QVERIFY2(loaded.contains(QLatin1String("libQt5Core")), qPrintable(loaded));
    QVERIFY2(!loaded.contains(QLatin1String("libpq")), qPrintable(loaded));

    qputenv("FINGERPRINT_TEST_LIBPQ", "libpq-not-on-this-station.so.5");
    const auto restore = qScopeGuard([] { qunsetenv("FINGERPRINT_TEST_LIBPQ"); });
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(fastSensor));
    const RunnerResult recorded = runRunner(sensor, {"--serial", "SN-1", "--db", station(0)});
    QCOMPARE(recorded.exitCode, 0);
    const RunnerResult history = runRunner(sensor, {"history", "--db", station(0)});
    QCOMPARE(history.out.filter(QStringLiteral("SN-1")).size(), 1);
    for (const QStringList &arguments : {QStringList{"--serial", "SN-2", "--db", station(0), "--upload", m_url},
                                         QStringList{"upload", "--db", station(0), "--to", m_url},
                                         QStringList{"report", "--from", m_url, "-o", m_dir->filePath("r.html")}}) {
        const RunnerResult refused = runRunner(sensor, arguments);
        QCOMPARE(refused.exitCode, 2);
        QVERIFY2(refused.err.contains(QLatin1String("needs libpq (Debian's package libpq5)")), qPrintable(refused.err));
        QVERIFY(refused.out.isEmpty());
    }
    QCOMPARE(runRunner(sensor, {"history", "--db", station(0)}).out.filter(QStringLiteral("SN-")).size(), 1);
    QCOMPARE(m_cluster.sql(database, QStringLiteral("SELECT to_regclass('line_schema') IS NULL")), QStringLiteral("t"));
}

void TestLineUpload::retestLimitCountsTheLine_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");

    QTest::newRow("reached") << 3 << 6 << "SN-1 has failed 3 times on the line: send it to repair";
    QTest::newRow("not reached") << 4 << 0 << "SN-1 has 3 failed runs of the 4 allowed, counted on the line database";
}

// Line-wide, the unit's failures at every station count once each: one of this station's the line
// took while it still waits in the station's outbox (the acknowledgement lost), one the line does
// not have yet, one of another station; not a station fault, a pass, or another unit.
void TestLineUpload::retestLimitCountsTheLine()
{
    QFETCH(int, limit);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    qint64 sequence = 0;
    const auto run = [&sequence](const QString &serial, const QString &station, records::Verdict verdict,
                                 records::Fault fault = records::Fault::Unit) {
        records::RunRecord record;
        record.id = QUuid::createUuid();
        record.stationSequence = ++sequence;
        record.serial = serial;
        record.station = station;
        record.toolVersion = QStringLiteral("test");
        record.startUtc = QDateTime::currentDateTimeUtc().addSecs(-600 + sequence);
        record.verdict = verdict;
        record.exitCode = verdict == records::Verdict::Pass ? 0 : 1;
        if (verdict == records::Verdict::Fail)
            record.failure = {fault, QStringLiteral("reply-rejected"), 0, QStringLiteral("why")};
        return record;
    };
    const records::RunRecord onBoth = run("SN-1", "ST-01", records::Verdict::Fail);
    const records::RunRecord stationOnly = run("SN-1", "ST-01", records::Verdict::Fail);
    QString error;
    {
        records::SqliteStore store;
        QVERIFY2(store.open(station(0), records::SqliteStore::Access::Write, &error), qPrintable(error));
        QVERIFY2(store.keepRuns({onBoth, stationOnly}, &error), qPrintable(error));
    }
    records::LineDatabase line(m_url);
    int added = 0;
    QVERIFY2(line.put({onBoth, run("SN-1", "ST-02", records::Verdict::Fail),
                       run("SN-1", "ST-02", records::Verdict::Fail, records::Fault::Station),
                       run("SN-1", "ST-02", records::Verdict::Pass), run("SN-2", "ST-02", records::Verdict::Fail)},
                      &added, &error),
             qPrintable(error));

    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(fastSensor));
    const RunnerResult result = runRunner(sensor, {"--serial", "SN-1", "--station", "ST-01", "--db", station(0),
                                                   "--upload", m_url, "--retest-limit", QString::number(limit)});
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.err.contains(said), qPrintable(result.err));
}

QTEST_GUILESS_MAIN(TestLineUpload)
#include "tst_lineupload.moc"
