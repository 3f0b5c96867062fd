// The line database against the tests' own PostgreSQL cluster: what goes in comes back as it
// was, once; the schema, the station's narrow role, and a server that refuses or never answers.

#include "records/linedatabase.h"
#include "tests/support/linecluster.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTest>

#include <thread>

using namespace records;

Q_DECLARE_METATYPE(records::RunFilter)

namespace {

RunRecord makeRun(const QString &station, qint64 sequence, const QString &serial,
                  const QDateTime &start, Verdict verdict = Verdict::Pass)
{
    RunRecord run;
    run.id = QUuid::createUuid();
    run.stationSequence = sequence;
    run.serial = serial;
    run.station = station;
    run.operatorId = QStringLiteral("op-7");
    run.toolVersion = QStringLiteral("2.1.18");
    run.startUtc = start;
    run.utcOffsetSeconds = 3600;
    run.durationMs = 2603;
    run.verdict = verdict;
    run.firstFailingStep = verdict == Verdict::Fail ? 113 : 0;
    run.exitCode = verdict == Verdict::Fail ? 1 : 0;
    run.attempt = int(sequence);
    run.driverVersion = QStringLiteral("5.2.1");
    run.chipVersion = QStringLiteral("88");
    run.steps = {{100, QStringLiteral("Stop biometric service"), 1, 0, 101},
                 {113, QStringLiteral("Delink"), verdict == Verdict::Fail ? 2 : 1, 101, 500}};
    run.lines = {{1102, 1, QStringLiteral("Sensor version 88")},
                 {1603, 2, QStringLiteral("Place your finger on the sensor...")}};
    return run;
}

const QDateTime t0 = QDateTime(QDate(2026, 3, 2), QTime(8, 0), Qt::UTC);

// SQL that, as `role`, tries to change every column of every table of the line database and to
// delete and truncate every table, so a privilege granted on one column, or a table or column
// added with more than SELECT and INSERT, is found. Every attempt must be refused for want of the
// privilege: any that goes through fails the statement, which names them all and rolls them back,
// and so does any other error.
QString refusedToChange(const QString &role)
{
    return QStringLiteral(R"sql(
SET ROLE %1;
DO $$
DECLARE
    attempt text;
    allowed text[] := '{}';
    tables text[];
BEGIN
    SELECT array_agg(relname::text) INTO tables FROM pg_class
        WHERE relnamespace = 'public'::regnamespace AND relkind IN ('r', 'p');
    IF NOT tables @> ARRAY['runs', 'steps', 'run_lines', 'line_schema'] THEN
        RAISE EXCEPTION 'the line database''s tables are not where they are looked for: %', tables;
    END IF;
    FOR attempt IN
        SELECT format('DELETE FROM %I', t) FROM unnest(tables) t
        UNION ALL SELECT format('TRUNCATE %I', t) FROM unnest(tables) t
        UNION ALL SELECT format('UPDATE %I SET %I = %I', c.relname, a.attname, a.attname)
            FROM pg_class c JOIN pg_attribute a ON a.attrelid = c.oid
            WHERE c.relname = ANY (tables) AND c.relnamespace = 'public'::regnamespace
                AND a.attnum > 0 AND NOT a.attisdropped
    LOOP
        BEGIN
            EXECUTE attempt;
            allowed := allowed || attempt;
        EXCEPTION WHEN insufficient_privilege THEN
            NULL;
        END;
    END LOOP;
    IF cardinality(allowed) > 0 THEN
        RAISE EXCEPTION 'not refused: %', array_to_string(allowed, '; ');
    END IF;
END $$;
)sql").arg(role);
}

} // namespace

class LineDatabaseTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void roundTrip();
    void filters_data();
    void filters();
    void keepsEachRunOnce();
    void failuresKeptFromTheirVersionOn();
    void schemaNewerThanKnownRefused();
    void stationRoleInsertsAndSelectsOnly();
    void refusedLoginSaysSoWithoutThePassword();
    void refusedInsertKeepsNothingOfTheBatch();
    void silentServerEndsWithinTheLimit();
    void abortEndsTheWaitAtOnce();
    void urls_data();
    void urls();

private:
    LineCluster m_cluster;
    QString m_url;
};

void LineDatabaseTest::initTestCase()
{
    QString error;
    QVERIFY2(m_cluster.load(&error), qPrintable(error));
}

void LineDatabaseTest::init()
{
    m_url = m_cluster.createDatabase(QStringLiteral("linedatabase"));
}

void LineDatabaseTest::roundTrip()
{
    RunRecord awkward = makeRun(QStringLiteral("st-1"), 1, QStringLiteral("SN \"1\",{2}\\3"), t0, Verdict::Fail);
    awkward.lines.append({1700, 3, QStringLiteral("ümlaut, 中文, a \"quote\", a \\ and NULL")});
    awkward.lines.append({1800, 3, QString()});
    awkward.operatorId.clear();
    awkward.failure = {Fault::Station, QStringLiteral("service-access-denied"), 5,
                       QStringLiteral("access denied: \"run\" {as} administrator, \\ ümlaut (system error 5)")};
    RunRecord interrupted = makeRun(QStringLiteral("st-2"), 4, QString(), t0.addSecs(60), Verdict::Interrupted);
    interrupted.steps.clear();
    interrupted.lines.clear();

    LineDatabase db(m_url);
    int added = -1;
    QString error;
    QVERIFY2(db.put({awkward, interrupted}, &added, &error), qPrintable(error));
    QCOMPARE(added, 2);

    // A second connection, so nothing comes from what the first one holds.
    LineDatabase reader(m_url);
    QVector<RunRecord> back;
    QVERIFY2(reader.runs({}, true, &back, &error), qPrintable(error));
    QCOMPARE(back.size(), 2);
    QVERIFY(back.at(0) == interrupted);  // newest first
    QVERIFY(back.at(1) == awkward);
    QVERIFY(reader.runs({}, false, &back, &error));
    QVERIFY(back.at(1).steps.isEmpty() && back.at(1).lines.isEmpty());
    QCOMPARE(back.at(1).serial, awkward.serial);
}

void LineDatabaseTest::filters_data()
{
    QTest::addColumn<RunFilter>("filter");
    QTest::addColumn<QList<int>>("expected");  // sequence numbers, newest first

    // Runs 1..6 a minute apart: st-a has 1, 2, 3 (serial A, A, B), st-b has 4, 5, 6 (B, C, A).
    QTest::newRow("all") << RunFilter{} << QList<int>{6, 5, 4, 3, 2, 1};
    QTest::newRow("serial") << RunFilter{QStringLiteral("A"), {}, {}, {}, 0} << QList<int>{6, 2, 1};
    QTest::newRow("station") << RunFilter{{}, QStringLiteral("st-b"), {}, {}, 0} << QList<int>{6, 5, 4};
    QTest::newRow("serial at station")
        << RunFilter{QStringLiteral("B"), QStringLiteral("st-a"), {}, {}, 0} << QList<int>{3};
    QTest::newRow("since inclusive, until exclusive")
        << RunFilter{{}, {}, t0.addSecs(120), t0.addSecs(300), 0} << QList<int>{5, 4, 3};
    QTest::newRow("limit keeps the newest") << RunFilter{{}, {}, {}, {}, 2} << QList<int>{6, 5};
    QTest::newRow("nothing matches") << RunFilter{QStringLiteral("Z"), {}, {}, {}, 0} << QList<int>{};
}

void LineDatabaseTest::filters()
{
    QFETCH(RunFilter, filter);
    QFETCH(QList<int>, expected);
    const QStringList serials{"A", "A", "B", "B", "C", "A"};
    QVector<RunRecord> runs;
    for (int i = 1; i <= 6; ++i)
        runs.append(makeRun(i <= 3 ? QStringLiteral("st-a") : QStringLiteral("st-b"), i,
                            serials.at(i - 1), t0.addSecs(60 * (i - 1))));
    LineDatabase db(m_url);
    int added = 0;
    QString error;
    QVERIFY2(db.put(runs, &added, &error), qPrintable(error));

    QVector<RunRecord> back;
    QVERIFY2(db.runs(filter, false, &back, &error), qPrintable(error));
    QList<int> sequences;
    for (const RunRecord &run : back)
        sequences.append(int(run.stationSequence));
    QCOMPARE(sequences, expected);
}

void LineDatabaseTest::keepsEachRunOnce()
{
    RunRecord first = makeRun(QStringLiteral("st-1"), 1, QStringLiteral("A"), t0, Verdict::Fail);
    first.failure = {Fault::Unit, QStringLiteral("driver-timed-out"), 0, QStringLiteral("no answer")};
    const RunRecord second = makeRun(QStringLiteral("st-1"), 2, QStringLiteral("A"), t0.addSecs(5));
    LineDatabase db(m_url);
    int added = 0;
    QString error;
    QVERIFY2(db.put({first}, &added, &error), qPrintable(error));
    QCOMPARE(added, 1);
    // A retry after a lost acknowledgement, from another connection, along with a new run.
    LineDatabase again(m_url);
    QVERIFY2(again.put({first, second}, &added, &error), qPrintable(error));
    QCOMPARE(added, 1);
    QCOMPARE(m_cluster.sql(QStringLiteral("linedatabase"),
                           QStringLiteral("SELECT (SELECT count(*) FROM runs), (SELECT count(*) FROM steps), "
                                          "(SELECT count(*) FROM run_lines), (SELECT count(*) FROM run_failures)")),
             QStringLiteral("2|4|4|1"));
}

// A server brought up from the schema before failures were kept: the runs it holds keep no
// failure (none is made up for them), the runs sent after it keep theirs.
void LineDatabaseTest::failuresKeptFromTheirVersionOn()
{
    const QString database = QStringLiteral("linedatabase");
    RunRecord before = makeRun(QStringLiteral("st-1"), 1, QStringLiteral("A"), t0, Verdict::Fail);
    RunRecord after = makeRun(QStringLiteral("st-1"), 2, QStringLiteral("A"), t0.addSecs(5), Verdict::Fail);
    after.failure = {Fault::Station, QStringLiteral("sensor-not-found"), 0, QStringLiteral("no fingerprint sensor found")};
    QString error;
    int added = 0;
    {
        LineDatabase db(m_url);
        QVERIFY2(db.put({before}, &added, &error), qPrintable(error));
    }
    m_cluster.sql(database, QStringLiteral("DROP TABLE run_failures; UPDATE line_schema SET version = %1")
                                .arg(LineDatabase::SCHEMA_VERSION - 1));
    LineDatabase db(m_url);
    QVERIFY2(db.put({after}, &added, &error), qPrintable(error));
    QCOMPARE(m_cluster.sql(database, QStringLiteral("SELECT version FROM line_schema")),
             QString::number(LineDatabase::SCHEMA_VERSION));
    QVector<RunRecord> back;
    QVERIFY2(db.runs({}, false, &back, &error), qPrintable(error));
    QCOMPARE(back.size(), 2);
    QCOMPARE(back.at(0).failure, after.failure);
    QCOMPARE(back.at(1).failure, RunFailure());
}

void LineDatabaseTest::schemaNewerThanKnownRefused()
{
    QString error;
    {
        LineDatabase db(m_url);
        QVERIFY2(db.open(&error), qPrintable(error));
    }
    QCOMPARE(m_cluster.sql(QStringLiteral("linedatabase"), QStringLiteral("SELECT version FROM line_schema")),
             QString::number(LineDatabase::SCHEMA_VERSION));
    m_cluster.sql(QStringLiteral("linedatabase"), QStringLiteral("UPDATE line_schema SET version = 99"));
    LineDatabase db(m_url);
    QVERIFY(!db.open(&error));
    QVERIFY2(error.contains(QLatin1String("version 99, newer than this tool knows")), qPrintable(error));
    int added = 0;
    QVERIFY(!db.put({makeRun(QStringLiteral("st-1"), 1, QString(), t0)}, &added, &error));
}

// The role docs/line-database.md gives a station: its runs go in and come back, nothing else.
void LineDatabaseTest::stationRoleInsertsAndSelectsOnly()
{
    const QString database = QStringLiteral("linedatabase");
    m_cluster.sql(database, QStringLiteral(
        "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'line_station') THEN "
        "CREATE ROLE line_station LOGIN PASSWORD 'station-secret'; END IF; END $$"));
    m_cluster.sql(database, QStringLiteral("REVOKE ALL ON SCHEMA public FROM PUBLIC; "
                                           "GRANT USAGE ON SCHEMA public TO line_station"));
    QString error;
    {
        LineDatabase station(m_cluster.url(database, QStringLiteral("line_station")));
        qputenv("PGPASSWORD", "station-secret");
        const bool opened = station.open(&error);
        qunsetenv("PGPASSWORD");
        QVERIFY(!opened);
        QVERIFY2(error.contains(QLatin1String("permission denied"))
                     && error.contains(QLatin1String("docs/line-database.md")),
                 qPrintable(error));
    }
    {
        LineDatabase owner(m_url);
        QVERIFY2(owner.open(&error), qPrintable(error));
    }
    m_cluster.sql(database, QStringLiteral("GRANT SELECT, INSERT ON ALL TABLES IN SCHEMA public TO line_station"));

    qputenv("PGPASSWORD", "station-secret");
    LineDatabase station(m_cluster.url(database, QStringLiteral("line_station")));
    int added = 0;
    const bool put = station.put({makeRun(QStringLiteral("st-1"), 1, QString(), t0)}, &added, &error);
    QVector<RunRecord> back;
    const bool read = put && station.runs({}, true, &back, &error);
    qunsetenv("PGPASSWORD");
    QVERIFY2(put && read, qPrintable(error));
    QCOMPARE(back.size(), 1);
    QCOMPARE(back.at(0).steps.size(), 2);
    QVERIFY(m_cluster.sql(database, refusedToChange(QStringLiteral("line_station"))).isEmpty());
}

void LineDatabaseTest::refusedLoginSaysSoWithoutThePassword()
{
    const QByteArray wrong = "not-the-password-4711";
    qputenv("PGPASSWORD", wrong);
    const QByteArray passfile = qgetenv("PGPASSFILE");
    qunsetenv("PGPASSFILE");
    LineDatabase db(m_url);
    QString error;
    const bool opened = db.open(&error);
    qputenv("PGPASSFILE", passfile);
    qunsetenv("PGPASSWORD");
    QVERIFY(!opened);
    QVERIFY2(error.contains(QLatin1String("password authentication failed")), qPrintable(error));
    QVERIFY(!error.contains(QString::fromLatin1(wrong)));
}

// A trigger stands for every refusal of the server's own (a full disk, a constraint): the batch
// is kept whole or not at all, and the next put after the cause is gone keeps it.
void LineDatabaseTest::refusedInsertKeepsNothingOfTheBatch()
{
    const QString database = QStringLiteral("linedatabase");
    LineDatabase db(m_url);
    QString error;
    QVERIFY2(db.open(&error), qPrintable(error));
    m_cluster.sql(database, QStringLiteral(
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'could not extend file: No space left on device'; END $$; "
        "CREATE TRIGGER refuse BEFORE INSERT ON run_lines FOR EACH ROW EXECUTE FUNCTION refuse()"));
    const QVector<RunRecord> runs{makeRun(QStringLiteral("st-1"), 1, QString(), t0),
                                  makeRun(QStringLiteral("st-1"), 2, QString(), t0.addSecs(1))};
    int added = -1;
    QVERIFY(!db.put(runs, &added, &error));
    QVERIFY2(error.contains(QLatin1String("No space left on device")), qPrintable(error));
    QCOMPARE(added, 0);
    QCOMPARE(m_cluster.sql(database, QStringLiteral("SELECT count(*) FROM runs")), QStringLiteral("0"));

    m_cluster.sql(database, QStringLiteral("DROP TRIGGER refuse ON run_lines"));
    QVERIFY2(db.put(runs, &added, &error), qPrintable(error));
    QCOMPARE(added, 2);
}

// A peer that takes the connection and says nothing: the kernel accepts it into the listening
// socket's backlog, and nothing here ever reads it.
void LineDatabaseTest::silentServerEndsWithinTheLimit()
{
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    const QString url = QStringLiteral("postgresql://line_admin@127.0.0.1:%1/line").arg(silent.serverPort());
    LineDatabase db(url, LineDatabaseLimits{300, 300});
    QElapsedTimer elapsed;
    elapsed.start();
    QString error;
    int added = 0;
    QVERIFY(!db.put({makeRun(QStringLiteral("st-1"), 1, QString(), t0)}, &added, &error));
    QVERIFY2(error.contains(QLatin1String("no answer to the connection within 300 ms")), qPrintable(error));
    QVERIFY2(elapsed.elapsed() < 5000, qPrintable(QString::number(elapsed.elapsed())));
}

void LineDatabaseTest::abortEndsTheWaitAtOnce()
{
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    LineDatabase db(QStringLiteral("postgresql://u@127.0.0.1:%1/line").arg(silent.serverPort()));
    std::thread stopper([&db] { db.abort(); });
    QString error;
    QVERIFY(!db.open(&error));  // the default limit is ten seconds; the abort ends it first
    stopper.join();
    QVERIFY2(error.contains(QLatin1String("stopped")), qPrintable(error));
}

void LineDatabaseTest::urls_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("shown");

    QTest::newRow("plain") << "postgresql://station@line-db:5432/line" << true
                           << "postgresql://station@line-db:5432/line";
    QTest::newRow("short scheme, TLS") << "postgres://station@line-db/line?sslmode=verify-full" << true
                                       << "postgres://station@line-db/line?sslmode=verify-full";
    QTest::newRow("password in the URL") << "postgresql://station:s3cret@line-db/line" << false
                                         << "postgresql://station:xxxxx@line-db/line";
    QTest::newRow("password as a parameter") << "postgresql://station@line-db/line?password=s3cret" << false
                                             << "postgresql://station@line-db/line?password=xxxxx";
    QTest::newRow("not a URL") << "host=line-db password=s3cret" << false << "(not a URL)";
    QTest::newRow("another scheme") << "mysql://station@line-db/line" << false << "mysql://station@line-db/line";
}

void LineDatabaseTest::urls()
{
    QFETCH(QString, url);
    QFETCH(bool, accepted);
    QFETCH(QString, shown);
    QString error;
    QCOMPARE(checkLineUrl(url, &error), accepted);
    QVERIFY(!error.contains(QLatin1String("s3cret")));
    QCOMPARE(shownLineUrl(url), shown);
}

QTEST_GUILESS_MAIN(LineDatabaseTest)
#include "tst_linedatabase.moc"
