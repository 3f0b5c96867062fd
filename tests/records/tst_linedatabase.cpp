// The line database against the tests' own PostgreSQL cluster: what goes in comes back as it
// was, once; the schema and its migration, each station's own role and what it may not write, and
// a server that refuses or never answers.

#include "records/line/linedatabase.h"
#include "tests/support/linecluster.h"
#include "tests/support/sampleruns.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>
#include <QThread>

#include <thread>

using namespace records;


namespace {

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
    void earlierReleaseUpgradedWithItsRuns_data();
    void earlierReleaseUpgradedWithItsRuns();
    void oldMonthDetachedWhole();
    void stationHoursReadFromTheIndexAlone();
    void schemaNewerThanKnownRefused();
    void stationRoleInsertsAndSelectsOnly();
    void stationKeepsOnlyItsOwnRuns();
    void forgeriesRefused_data();
    void forgeriesRefused();
    void earlierSchemaMigratedByItsOwner();
    void rolesNamedAsGiven_data();
    void rolesNamedAsGiven();
    void namesNoRoleCanHaveRefused_data();
    void namesNoRoleCanHaveRefused();
    void refusedLoginSaysSoWithoutThePassword();
    void refusedInsertKeepsNothingOfTheBatch();
    void silentServerEndsWithinTheLimit();
    void longReadBoundedRowByRow();
    void abortEndsTheWaitAtOnce();
    void urls_data();
    void urls();

private:
    // The schema made by its owner, and each station its own role.
    bool lineWithStations(const QStringList &stations);
    QString station(const QString &name) const { return m_cluster.stationUrl(database, name); }
    QString held()
    {
        return m_cluster.sql(database, QStringLiteral(
            "SELECT (SELECT count(*) FROM runs), (SELECT count(*) FROM steps), (SELECT count(*) FROM run_lines), "
            "(SELECT string_agg(verdict, ',' ORDER BY station) FROM runs), (SELECT max(version) FROM line_schema)"));
    }

    const QString database = QStringLiteral("linedatabase");
    LineCluster m_cluster;
    QString m_url;
};

bool LineDatabaseTest::lineWithStations(const QStringList &stations)
{
    LineDatabase owner(m_url);
    QString error;
    if (!owner.open(&error) || !m_cluster.addStations(database, stations, &error)) {
        qWarning("%s", qPrintable(error));
        return false;
    }
    return true;
}

void LineDatabaseTest::initTestCase()
{
    QString error;
    QVERIFY2(m_cluster.load(&error), qPrintable(error));
}

void LineDatabaseTest::init()
{
    m_url = m_cluster.createDatabase(database);
}

void LineDatabaseTest::roundTrip()
{
    RunRecord awkward = endedRun(QStringLiteral("st-1"), 1, QStringLiteral("SN \"1\",{2}\\3"), t0, Verdict::Fail);
    awkward.lines.append({1700, 3, QStringLiteral("ümlaut, 中文, a \"quote\", a \\ and NULL")});
    awkward.lines.append({1800, 3, QString()});
    awkward.lines.append({1900, 3, QStringLiteral("a\ttab, a\nnew line, a\rreturn, \\N, \\t and a last tab\t")});
    awkward.lines.append({2000, 3, QStringLiteral("\\")});
    awkward.lines.append({2100, 3, QStringLiteral("a NUL") + QChar(0) + QStringLiteral("in its place")});
    awkward.operatorId.clear();
    awkward.utcOffsetSeconds = -18000;
    awkward.failure = {Fault::Station, QStringLiteral("service-access-denied"), 5,
                       QStringLiteral("access denied: \"run\" {as} administrator, \\ ümlaut (system error 5)")};
    RunRecord interrupted = endedRun(QStringLiteral("st-2"), 4, QString(), t0.addSecs(60), Verdict::Interrupted);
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
    // PostgreSQL's text holds no NUL: the line keeps its place with U+FFFD.
    awkward.lines.last().text.replace(QChar(0), QChar(0xFFFD));
    QCOMPARE(back.at(1).lines, awkward.lines);
    QVERIFY(back.at(1) == awkward);
    QVERIFY(reader.runs({}, false, &back, &error));
    QVERIFY(back.at(1).steps.isEmpty() && back.at(1).lines.isEmpty());
    QCOMPARE(back.at(1).serial, awkward.serial);
}

void LineDatabaseTest::filters_data()
{
    addFilterCases();
}

void LineDatabaseTest::filters()
{
    QFETCH(RunFilter, filter);
    QFETCH(QStringList, selected);
    LineDatabase db(m_url);
    int added = 0;
    QString error;
    QVERIFY2(db.put(filterCaseRuns(), &added, &error), qPrintable(error));

    QVector<RunRecord> back;
    QVERIFY2(db.runs(filter, false, &back, &error), qPrintable(error));
    QStringList got;
    for (const RunRecord &run : back)
        got << filterCaseKey(run);
    QCOMPARE(got, selected);
}

void LineDatabaseTest::keepsEachRunOnce()
{
    RunRecord first = endedRun(QStringLiteral("st-1"), 1, QStringLiteral("A"), t0, Verdict::Fail);
    first.failure = {Fault::Unit, QStringLiteral("driver-timed-out"), 0, QStringLiteral("no answer")};
    const RunRecord second = endedRun(QStringLiteral("st-1"), 2, QStringLiteral("A"), t0.addSecs(5));
    // A database hardened as some administrators do: what the stations need, line-roles grants.
    m_cluster.sql(database, QStringLiteral("REVOKE TEMPORARY ON DATABASE %1 FROM PUBLIC").arg(database));
    QVERIFY(lineWithStations({QStringLiteral("st-1")}));
    LineDatabase db(station(QStringLiteral("st-1")));
    int added = 0;
    QString error;
    QVERIFY2(db.put({first}, &added, &error), qPrintable(error));
    QCOMPARE(added, 1);
    // A retry after a lost acknowledgement, from another connection, along with a new run.
    LineDatabase again(station(QStringLiteral("st-1")));
    QVERIFY2(again.put({first, second}, &added, &error), qPrintable(error));
    QCOMPARE(added, 1);
    QCOMPARE(m_cluster.sql(database,
                           QStringLiteral("SELECT (SELECT count(*) FROM runs), (SELECT count(*) FROM steps), "
                                          "(SELECT count(*) FROM run_lines), (SELECT count(*) FROM run_failures)")),
             QStringLiteral("2|4|4|1"));
}

// A line database of an earlier release, made by that release's scripts, with a run in it: the
// owner's first use brings it to this version with the run whole, its failure where that release
// kept failures, and its hour counted; the run sent again after the upgrade (its acknowledgement
// lost) is not kept twice, and the months it and the next run need are made.
void LineDatabaseTest::earlierReleaseUpgradedWithItsRuns_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("failureKept");
    QTest::newRow("the first schema, before failures were kept") << 1 << false;
    QTest::newRow("the schema before the runs were kept by month") << LineDatabase::SCHEMA_VERSION - 2 << true;
}

void LineDatabaseTest::earlierReleaseUpgradedWithItsRuns()
{
    QFETCH(int, version);
    QFETCH(bool, failureKept);
    RunRecord before = endedRun(QStringLiteral("st-1"), 1, QStringLiteral("A"), t0, Verdict::Fail);
    before.failure = {Fault::Station, QStringLiteral("sensor-not-found"), 0, QStringLiteral("no sensor")};
    RunRecord after = endedRun(QStringLiteral("st-1"), 2, QStringLiteral("A"), t0.addDays(40), Verdict::Fail);
    after.failure = {Fault::Unit, QStringLiteral("driver-timed-out"), 0, QStringLiteral("no answer")};

    QString script = QStringLiteral("CREATE TABLE line_schema (version integer NOT NULL);");
    for (int v = 1; v <= version; ++v)
        script += QString::fromUtf8(lineSchemaScript(v));
    const QString id = before.id.toString(QUuid::WithoutBraces);
    script += QStringLiteral(
        "INSERT INTO line_schema VALUES (%1);"
        "INSERT INTO runs (run_id, station, station_sequence, serial, operator_id, tool_version, start_utc, "
        "    utc_offset_s, duration_ms, verdict, first_failing_step, exit_code, attempt, driver_version, chip_version) "
        "VALUES ('%2', 'st-1', 1, 'A', 'op-7', '%3', '2026-03-02 08:00:00+00', 3600, 2603, 'fail', 113, 1, 1, "
        "    '5.2.1', '88');"
        "INSERT INTO steps VALUES ('%2', 0, 100, 'Stop biometric service', 1, 0, 101), ('%2', 1, 113, 'Delink', 2, 101, 500);"
        "INSERT INTO run_lines VALUES ('%2', 0, 1102, 1, 'Sensor version 88'), "
        "    ('%2', 1, 1603, 2, 'Place your finger on the sensor...');")
                  .arg(version).arg(id, before.toolVersion);
    if (failureKept)
        script += QStringLiteral("INSERT INTO run_failures VALUES ('%1', 'station', 'sensor-not-found', 0, 'no sensor');").arg(id);
    m_cluster.sql(database, script);

    LineDatabase db(m_url);
    int added = -1;
    QString error;
    QVERIFY2(db.put({before, after}, &added, &error), qPrintable(error));
    QCOMPARE(added, 1);
    QCOMPARE(m_cluster.sql(database, QStringLiteral("SELECT version FROM line_schema")),
             QString::number(LineDatabase::SCHEMA_VERSION));
    QVector<RunRecord> back;
    QVERIFY2(db.runs({}, true, &back, &error), qPrintable(error));
    QCOMPARE(back.size(), 2);
    QVERIFY(back.at(0) == after);
    if (!failureKept)
        before.failure = RunFailure();  // none is made up for it
    QVERIFY(back.at(1) == before);
    // Each run in the month of its start, and the month after the newest made ahead.
    QCOMPARE(m_cluster.sql(database, QStringLiteral(
                 "SELECT string_agg(tableoid::regclass::text, ',' ORDER BY start_utc) FROM runs")),
             QStringLiteral("runs_2026_03,runs_2026_04"));
    QVERIFY(!m_cluster.sql(database, QStringLiteral("SELECT to_regclass('steps_2026_05')")).isEmpty());
    QCOMPARE(m_cluster.sql(database, QStringLiteral(
                 "SET TimeZone = 'UTC'; SELECT string_agg(format('%s %s %s %s', hour, fault, reason, runs), ',' ORDER BY hour) "
                 "FROM run_hours WHERE runs > 0")),
             QStringLiteral("2026-03-02 08:00:00+00 %1 1,2026-04-11 08:00:00+00 unit driver-timed-out 1")
                 .arg(failureKept ? QStringLiteral("station sensor-not-found") : QStringLiteral(" ")));
}

// An old month leaves the line's tables whole, as its own tables to archive, with no DELETE: what
// is read then is the other months; its hours stay counted, and a late run of that month is kept
// in a month made anew.
// A station's figures from the hourly counts touch its own index entries and no page of the
// table, which every station's rows of an hour share: their cost does not grow with the site.
void LineDatabaseTest::stationHoursReadFromTheIndexAlone()
{
    LineDatabase db(m_url);
    int added = 0;
    QString error;
    QVERIFY2(db.put({endedRun(QStringLiteral("st-1"), 1, QStringLiteral("A"), t0),
                     endedRun(QStringLiteral("st-2"), 1, QStringLiteral("B"), t0, Verdict::Fail)},
                    &added, &error),
             qPrintable(error));
    m_cluster.sql(database, QStringLiteral("VACUUM ANALYZE run_hours"));
    // A table of a few rows is read whole whatever its indexes: the plan as a site's would be.
    const QString plan = m_cluster.sql(database, QStringLiteral(
        "SET enable_seqscan = off; SET enable_bitmapscan = off; "
        "EXPLAIN SELECT hour, sum(runs), sum(runs) FILTER (WHERE verdict = 'pass'), "
        "sum(runs) FILTER (WHERE fault = 'station') FROM run_hours "
        "WHERE station = 'st-1' AND hour >= '2026-03-01' AND hour < '2026-04-01' GROUP BY hour"));
    QVERIFY2(plan.contains(QLatin1String("Index Only Scan using run_hours_by_station")), qPrintable(plan));
}

void LineDatabaseTest::oldMonthDetachedWhole()
{
    RunRecord march = endedRun(QStringLiteral("st-1"), 1, QStringLiteral("A"), t0, Verdict::Fail);
    march.failure = {Fault::Unit, QStringLiteral("driver-timed-out"), 0, QStringLiteral("no answer")};
    const RunRecord april = endedRun(QStringLiteral("st-1"), 2, QStringLiteral("A"), t0.addDays(31));
    LineDatabase db(m_url);
    int added = 0;
    QString error;
    QVERIFY2(db.put({march, april}, &added, &error), qPrintable(error));
    m_cluster.sql(database, QStringLiteral("SELECT line_detach_month('2026-03-01')"));

    QVector<RunRecord> back;
    QVERIFY2(db.runs({}, true, &back, &error), qPrintable(error));
    QCOMPARE(back.size(), 1);
    QVERIFY(back.at(0) == april);
    QCOMPARE(m_cluster.sql(database, QStringLiteral(
                 "SELECT (SELECT count(*) FROM archived_runs_2026_03), (SELECT count(*) FROM archived_steps_2026_03), "
                 "(SELECT count(*) FROM archived_run_lines_2026_03), (SELECT count(*) FROM archived_run_failures_2026_03), "
                 "(SELECT sum(runs) FROM run_hours)")),
             QStringLiteral("1|2|2|1|2"));
    const RunRecord late = endedRun(QStringLiteral("st-1"), 3, QStringLiteral("B"), t0.addSecs(60));
    QVERIFY2(db.put({late}, &added, &error), qPrintable(error));
    QCOMPARE(added, 1);
    QCOMPARE(m_cluster.sql(database, QStringLiteral("SELECT tableoid::regclass FROM runs WHERE station_sequence = 3")),
             QStringLiteral("runs_2026_03"));
}

void LineDatabaseTest::schemaNewerThanKnownRefused()
{
    QString error;
    {
        LineDatabase db(m_url);
        QVERIFY2(db.open(&error), qPrintable(error));
    }
    QCOMPARE(m_cluster.sql(database, QStringLiteral("SELECT version FROM line_schema")),
             QString::number(LineDatabase::SCHEMA_VERSION));
    m_cluster.sql(database, QStringLiteral("UPDATE line_schema SET version = 99"));
    LineDatabase db(m_url);
    QVERIFY(!db.open(&error));
    QVERIFY2(error.contains(QLatin1String("version 99, newer than this tool knows")), qPrintable(error));
    int added = 0;
    QVERIFY(!db.put({endedRun(QStringLiteral("st-1"), 1, QString(), t0)}, &added, &error));
}

// A station's own role as line-roles makes it: its runs go in and come back, nothing else; the
// schema is its owner's to make.
void LineDatabaseTest::stationRoleInsertsAndSelectsOnly()
{
    QVERIFY(lineWithStations({QStringLiteral("st-1")}));
    QString error;
    {
        const QString empty = QStringLiteral("linedatabase_empty");
        m_cluster.createDatabase(empty);
        LineDatabase station(m_cluster.stationUrl(empty, QStringLiteral("st-1")));
        QVERIFY(!station.open(&error));
        QVERIFY2(error.contains(QLatin1String("permission denied"))
                     && error.contains(QLatin1String("docs/line-database.md")),
                 qPrintable(error));
    }
    LineDatabase station(this->station(QStringLiteral("st-1")));
    int added = 0;
    QVERIFY2(station.put({endedRun(QStringLiteral("st-1"), 1, QString(), t0)}, &added, &error), qPrintable(error));
    QVector<RunRecord> back;
    QVERIFY2(station.runs({}, true, &back, &error), qPrintable(error));
    QCOMPARE(back.size(), 1);
    QCOMPARE(back.at(0).steps.size(), 2);
    QVERIFY(m_cluster.sql(database, refusedToChange(QStringLiteral("\"st-1\""))).isEmpty());
}

// Each station writes its own runs alone, whole or not at all; a reader reads every station's.
void LineDatabaseTest::stationKeepsOnlyItsOwnRuns()
{
    QVERIFY(lineWithStations({QStringLiteral("st-1"), QStringLiteral("st-2")}));
    QString error;
    QVERIFY2(m_cluster.addReader(database, QStringLiteral("engineer"), &error), qPrintable(error));
    LineDatabase st1(station(QStringLiteral("st-1")));
    LineDatabase st2(station(QStringLiteral("st-2")));
    int added = -1;
    QVERIFY2(st2.put({endedRun(QStringLiteral("st-2"), 1, QString(), t0)}, &added, &error), qPrintable(error));

    // A station set up with another's --station, or one that forges: the batch is refused whole.
    const RunRecord own = endedRun(QStringLiteral("st-1"), 1, QString(), t0.addSecs(1));
    const RunRecord forged = endedRun(QStringLiteral("st-2"), 2, QString(), t0.addSecs(2), Verdict::Fail);
    QVERIFY(!st1.put({own, forged}, &added, &error));
    QVERIFY2(error.contains(QLatin1String("row-level security policy for table \"runs\""))
                 && error.contains(QLatin1String("only runs whose station is the login's name")),
             qPrintable(error));
    QCOMPARE(added, 0);
    QCOMPARE(held(), QStringLiteral("1|2|2|pass|%1").arg(LineDatabase::SCHEMA_VERSION));
    QVERIFY2(st1.put({own}, &added, &error), qPrintable(error));
    QCOMPARE(added, 1);

    LineDatabase reader(m_cluster.url(database, QStringLiteral("engineer")));
    QVector<RunRecord> back;
    QVERIFY2(reader.runs({}, true, &back, &error), qPrintable(error));
    QCOMPARE(back.size(), 2);
    QCOMPARE(back.at(0).station, QStringLiteral("st-1"));
    QCOMPARE(back.at(1).steps.size(), 2);
    QVERIFY(!reader.put({endedRun(QStringLiteral("engineer"), 1, QString(), t0)}, &added, &error));
    QVERIFY2(error.contains(QLatin1String("permission denied")), qPrintable(error));
}

void LineDatabaseTest::forgeriesRefused_data()
{
    // As st-1, with st-2's passed run and st-1's own on the server: OTHER and OWN are their ids.
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("refusal");

    const QString policy = QStringLiteral("violates row-level security policy");
    const QString denied = QStringLiteral("permission denied");
    QTest::newRow("a failed step inside another station's passed run")
        << "INSERT INTO steps VALUES ('OTHER', 2, 104, 'Sensor Calibrate', 2, 601, 500, START(OTHER))" << policy;
    QTest::newRow("extra lines in another station's run")
        << "INSERT INTO run_lines VALUES ('OTHER', 2, 1700, 3, 'calibration failed', START(OTHER)), "
           "('OTHER', 3, 1701, 3, 'unit scrapped', START(OTHER))" << policy;
    QTest::newRow("the station blamed for another station's run")
        << "INSERT INTO run_failures VALUES ('OTHER', 'station', 'sensor-not-found', 0, 'no sensor', START(OTHER))"
        << policy;
    QTest::newRow("a step added to its own kept run")
        << "INSERT INTO steps VALUES ('OWN', 2, 104, 'Sensor Calibrate', 1, 601, 500, START(OWN))" << policy;
    QTest::newRow("a line added to its own kept run")
        << "INSERT INTO run_lines VALUES ('OWN', 2, 1700, 3, 'retested by hand', START(OWN))" << policy;
    QTest::newRow("a run of another station with its steps, in one transaction")
        << "BEGIN; INSERT INTO runs (run_id, station, station_sequence, serial, operator_id, tool_version, "
           "start_utc, utc_offset_s, duration_ms, verdict, first_failing_step, exit_code, attempt, "
           "driver_version, chip_version) SELECT gen_random_uuid(), 'st-2', 9, serial, operator_id, "
           "tool_version, start_utc, utc_offset_s, duration_ms, 'fail', 104, 1, attempt, driver_version, "
           "chip_version FROM runs WHERE run_id = 'OWN'; COMMIT" << policy;
    QTest::newRow("a schema version no station knows") << "INSERT INTO line_schema VALUES (99)" << denied;
    QTest::newRow("the schema version changed") << "UPDATE line_schema SET version = 99" << denied;
    QTest::newRow("the schema version removed") << "DELETE FROM line_schema" << denied;
    QTest::newRow("another station's verdict changed")
        << "UPDATE runs SET verdict = 'fail' WHERE run_id = 'OTHER'" << denied;
    QTest::newRow("another station's steps removed") << "DELETE FROM steps WHERE run_id = 'OTHER'" << denied;
    QTest::newRow("the server's receiving time given")
        << "INSERT INTO runs SELECT gen_random_uuid(), station, station_sequence + 1, serial, operator_id, "
           "tool_version, start_utc, utc_offset_s, duration_ms, verdict, first_failing_step, exit_code, "
           "attempt, driver_version, chip_version, timestamptz '2020-01-01' FROM runs WHERE run_id = 'OWN'"
        << denied;
    QTest::newRow("the policies switched off") << "ALTER TABLE runs DISABLE ROW LEVEL SECURITY"
                                               << "must be owner of table runs";
    QTest::newRow("code of its own in the schema")
        << "CREATE FUNCTION f() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NULL; END'" << denied;
}

// Against the real server as the station's own role: each refused, and nothing of the line
// changed by it.
void LineDatabaseTest::forgeriesRefused()
{
    QFETCH(QString, statement);
    QFETCH(QString, refusal);
    QVERIFY(lineWithStations({QStringLiteral("st-1"), QStringLiteral("st-2")}));
    const RunRecord other = endedRun(QStringLiteral("st-2"), 1, QString(), t0);
    const RunRecord own = endedRun(QStringLiteral("st-1"), 1, QString(), t0.addSecs(1), Verdict::Fail);
    int added = 0;
    QString error;
    QVERIFY2(LineDatabase(station(QStringLiteral("st-2"))).put({other}, &added, &error), qPrintable(error));
    QVERIFY2(LineDatabase(station(QStringLiteral("st-1"))).put({own}, &added, &error), qPrintable(error));
    const QString before = held();

    // Each row for a run carries its start, which places it in the run's month.
    statement.replace(QRegularExpression(QStringLiteral("START\\((\\w+)\\)")),
                      QStringLiteral("(SELECT start_utc FROM runs WHERE run_id = '\\1')"));
    statement.replace(QLatin1String("OTHER"), other.id.toString(QUuid::WithoutBraces))
        .replace(QLatin1String("OWN"), own.id.toString(QUuid::WithoutBraces));
    QString said;
    QVERIFY2(!m_cluster.sqlAs(QStringLiteral("st-1"), database, statement, &said), qPrintable(statement));
    QVERIFY2(said.contains(refusal), qPrintable(said));

    QCOMPARE(held(), before);
    QCOMPARE(before, QStringLiteral("2|4|4|fail,pass|%1").arg(LineDatabase::SCHEMA_VERSION));
    for (const QString &name : {QStringLiteral("st-1"), QStringLiteral("st-2")}) {
        LineDatabase db(station(name));
        QVERIFY2(db.open(&error), qPrintable(error));
    }
}

// A line database made by an earlier release, with the grants its set-up gave one shared station
// role: a station with this tool cannot migrate it and says who must; its owner's first use
// migrates it, and then the forgeries an earlier schema let through are refused.
void LineDatabaseTest::earlierSchemaMigratedByItsOwner()
{
    QVERIFY(lineWithStations({QStringLiteral("st-1")}));
    // Back to version 2, the schema before row-level security; each later script takes it from there.
    m_cluster.sql(database, QStringLiteral(
        "DROP POLICY read_all ON runs; DROP POLICY own_station ON runs; DROP POLICY read_all ON steps; "
        "DROP POLICY with_own_new_run ON steps; DROP POLICY read_all ON run_lines; "
        "DROP POLICY with_own_new_run ON run_lines; DROP POLICY read_all ON run_failures; "
        "DROP POLICY with_own_new_run ON run_failures; ALTER TABLE runs DISABLE ROW LEVEL SECURITY; "
        "ALTER TABLE steps DISABLE ROW LEVEL SECURITY; ALTER TABLE run_lines DISABLE ROW LEVEL SECURITY; "
        "ALTER TABLE run_failures DISABLE ROW LEVEL SECURITY; "
        "UPDATE line_schema SET version = 2; GRANT SELECT, INSERT ON ALL TABLES IN SCHEMA public TO line_station"));
    QString said;
    QVERIFY(m_cluster.sqlAs(QStringLiteral("st-1"), database,
                            QStringLiteral("INSERT INTO line_schema VALUES (1)"), &said));  // what it let through

    LineDatabase stationFirst(station(QStringLiteral("st-1")));
    QString error;
    QVERIFY(!stationFirst.open(&error));
    QVERIFY2(error.contains(QLatin1String("must be owner"))
                 && error.contains(QLatin1String("the role that owns it")), qPrintable(error));

    LineDatabase owner(m_url);
    QVERIFY2(owner.open(&error), qPrintable(error));
    QCOMPARE(m_cluster.sql(database, QStringLiteral("SELECT DISTINCT version FROM line_schema")),
             QString::number(LineDatabase::SCHEMA_VERSION));
    LineDatabase station(this->station(QStringLiteral("st-1")));
    int added = 0;
    QVERIFY2(station.put({endedRun(QStringLiteral("st-1"), 1, QString(), t0)}, &added, &error), qPrintable(error));
    QVERIFY(!station.put({endedRun(QStringLiteral("st-2"), 1, QString(), t0)}, &added, &error));
    QVERIFY(!m_cluster.sqlAs(QStringLiteral("st-1"), database, QStringLiteral("INSERT INTO line_schema VALUES (99)"),
                             &said));
    QVERIFY2(said.contains(QLatin1String("permission denied")), qPrintable(said));
}

void LineDatabaseTest::rolesNamedAsGiven_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("quotes") << QStringLiteral("st\"4\" 'line 2'");
    QTest::newRow("statements") << QStringLiteral("x\"; DROP TABLE runs; --");
    QTest::newRow("the script's own dollar quote") << QStringLiteral("$roles$; DROP TABLE runs; $roles$");
    // Were it read as psql's, \q would end the script before its COMMIT.
    QTest::newRow("backslashes and psql's commands") << QStringLiteral("st-4 \\q \\\\ \\gexec");
    QTest::newRow("a line break") << QStringLiteral("st-4\nCOMMIT; DROP TABLE runs;");
    QTest::newRow("not ASCII") << QStringLiteral("Prüfplatz 中文 4");
    QTest::newRow("63 bytes") << QString(63, QLatin1Char('s'));
}

// A station's name is outside input: whatever it holds, the role has that name exactly and the
// station's runs go in under it, and nothing else of the script changes.
void LineDatabaseTest::rolesNamedAsGiven()
{
    QFETCH(QString, name);
    QVERIFY(lineWithStations({name, QStringLiteral("st-1")}));
    LineDatabase db(station(name));
    int added = 0;
    QString error;
    QVERIFY2(db.put({endedRun(name, 1, QString(), t0)}, &added, &error), qPrintable(error));
    QCOMPARE(added, 1);
    QVector<RunRecord> back;
    QVERIFY2(LineDatabase(m_url).runs({}, true, &back, &error), qPrintable(error));
    QCOMPARE(back.size(), 1);
    QCOMPARE(back.at(0).station, name);
    QCOMPARE(back.at(0).steps.size(), 2);
    QCOMPARE(m_cluster.sql(database, QStringLiteral(
                 "SELECT count(*) FROM pg_auth_members WHERE roleid = 'line_station'::regrole AND "
                 "member IN (SELECT oid FROM pg_roles WHERE rolname = (SELECT station FROM runs))")),
             QStringLiteral("1"));
}

void LineDatabaseTest::namesNoRoleCanHaveRefused_data()
{
    QTest::addColumn<QStringList>("stations");
    QTest::addColumn<QString>("said");
    QTest::newRow("empty") << QStringList{QStringLiteral("st-1"), QString()} << "cannot be a role's name";
    // PostgreSQL would cut it to 63 bytes, and the role would never match its station.
    QTest::newRow("64 bytes") << QStringList{QString(62, QLatin1Char('s')) + QStringLiteral("ü")}
                              << "cannot be a role's name";
    QTest::newRow("twice") << QStringList{QStringLiteral("st-1"), QStringLiteral("st-2"), QStringLiteral("st-1")}
                           << "more than once";
}

void LineDatabaseTest::namesNoRoleCanHaveRefused()
{
    QFETCH(QStringList, stations);
    QFETCH(QString, said);
    QByteArray script = "untouched";
    QString error;
    QVERIFY(!lineRolesScript(stations, &script, &error));
    QVERIFY2(error.contains(said), qPrintable(error));
    QCOMPARE(script, QByteArray("untouched"));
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
    QVERIFY(lineWithStations({QStringLiteral("st-1")}));
    LineDatabase db(station(QStringLiteral("st-1")));
    QString error;
    QVERIFY2(db.open(&error), qPrintable(error));
    m_cluster.sql(database, QStringLiteral(
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'could not extend file: No space left on device'; END $$; "
        "CREATE TRIGGER refuse BEFORE INSERT ON run_lines FOR EACH ROW EXECUTE FUNCTION refuse()"));
    const QVector<RunRecord> runs{endedRun(QStringLiteral("st-1"), 1, QString(), t0),
                                  endedRun(QStringLiteral("st-1"), 2, QString(), t0.addSecs(1))};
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
    QVERIFY(!db.put({endedRun(QStringLiteral("st-1"), 1, QString(), t0)}, &added, &error));
    QVERIFY2(error.contains(QLatin1String("no answer to the connection within 300 ms")), qPrintable(error));
    QVERIFY2(elapsed.elapsed() < 5000, qPrintable(QString::number(elapsed.elapsed())));
}

// A report's read takes as long as its runs take: what is bounded is the wait for each next row,
// not the whole, which a site's month takes longer than one statement's bound.
void LineDatabaseTest::longReadBoundedRowByRow()
{
    // More than the client takes in at one read, so that it waits on the server again later.
    QVector<RunRecord> runs;
    for (int i = 1; i <= 2000; ++i)
        runs.append(endedRun(QStringLiteral("st-1"), i, QStringLiteral("SN-%1").arg(i), t0.addSecs(60 * i)));
    LineDatabase db(m_url);
    int added = 0;
    QString error;
    QVERIFY2(db.put(runs, &added, &error), qPrintable(error));

    constexpr int boundMs = 1500;
    LineDatabase reader(m_url, LineDatabaseLimits{5000, boundMs});
    QElapsedTimer elapsed;
    elapsed.start();
    int read = 0;
    QVERIFY2(reader.eachRunThenStep(
                 {}, RunOrder::ByUnit,
                 [&read](const RunRecord &) {
                     ++read;
                     QThread::usleep(1500); // a reader slower than the server: 3 s in all
                 },
                 [](int, const StepRecord &, int) {}, &error),
             qPrintable(error));
    QCOMPARE(read, runs.size());
    QVERIFY2(elapsed.elapsed() > boundMs, "the read ended within one statement's bound: it proves nothing");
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
    // The client key's passphrase has no other way into libpq: it may be given, never shown.
    QTest::newRow("key passphrase") << "postgresql://station@line-db/line?sslmode=verify-full&sslpassword=s3cret"
                                    << true << "postgresql://station@line-db/line?sslmode=verify-full&sslpassword=xxxxx";
    QTest::newRow("unknown sslmode") << "postgresql://station@line-db/line?sslmode=verify_full&sslpassword=s3cret"
                                     << false << "postgresql://station@line-db/line?sslmode=verify_full&sslpassword=xxxxx";
    QTest::newRow("parameter libpq does not know") << "postgresql://station@line-db/line?sslmdoe=require"
                                                   << false << "postgresql://station@line-db/line?sslmdoe=require";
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
