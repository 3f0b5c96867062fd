// A site's server gathering two lines' servers by PostgreSQL's logical replication, on three
// private clusters, set up as docs/line-database.md tells a line administrator: every run of
// every line arrives once with its steps, lines and failure, and is counted in its hour there too;
// a line's server or the site's that was down catches up; a schema change made at the site first
// and then at a line goes on replicating.

#include "records/line/linedatabase.h"
#include "tests/support/linecluster.h"
#include "tests/support/sampleruns.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace records;

namespace {

// A line's run as the records' tests make one, its serial its number; a failed run the station's
// fault.
RunRecord makeRun(const QString &station, qint64 sequence, const QDateTime &start, Verdict verdict = Verdict::Pass)
{
    RunRecord run = endedRun(station, sequence, QStringLiteral("SN%1").arg(sequence), start, verdict);
    run.attempt = 1;
    if (verdict == Verdict::Fail)
        run.failure = {Fault::Station, QStringLiteral("sensor-not-found"), 0, QStringLiteral("no sensor")};
    return run;
}

const QDateTime t0 = QDateTime(QDate(2026, 3, 2), QTime(8, 0), Qt::UTC);
const QString database = QStringLiteral("line");
const QString replicator = QStringLiteral("line_site");
const QString replicatorPassword = QStringLiteral("site-password-in-tests");

// How long a run may take from a line's commit to the site's: far more than it takes.
constexpr int arrivalMs = 30000;

} // namespace

class SiteReplicationTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void everyLinesRunsArriveOnceWithTheirHours();
    void serverThatWasDownCatchesUp_data();
    void serverThatWasDownCatchesUp();
    void schemaChangedAtTheSiteFirstThenTheLines();

private:
    bool put(LineCluster &line, const QVector<RunRecord> &runs, int *added = nullptr);
    QString atSite(const QString &statement) { return m_site.sql(database, statement); }
    // The site's runs, steps, lines, failures and counted runs.
    QString siteHolds()
    {
        return atSite(QStringLiteral(
            "SELECT (SELECT count(*) FROM runs), (SELECT count(*) FROM steps), (SELECT count(*) FROM run_lines), "
            "(SELECT count(*) FROM run_failures), (SELECT coalesce(sum(runs), 0) FROM run_hours)"));
    }
    static QString holding(int runs, int failures)
    {
        return QStringLiteral("%1|%2|%2|%3|%1").arg(runs).arg(runs * 2).arg(failures);
    }

    LineCluster m_lineA;
    LineCluster m_lineB;
    LineCluster m_site;
    QTemporaryDir m_passfile;
    int m_sequence = 0;
};

bool SiteReplicationTest::put(LineCluster &line, const QVector<RunRecord> &runs, int *added)
{
    LineDatabase db(line.url(database));
    int kept = 0;
    QString error;
    const bool put = db.put(runs, &kept, &error);
    if (!put)
        qWarning("%s", qPrintable(error));
    if (added)
        *added = kept;
    return put;
}

void SiteReplicationTest::initTestCase()
{
    const QString fixture = qEnvironmentVariable("SITE_CLUSTERS_FIXTURE");
    QString error;
    QVERIFY2(m_lineA.load(&error, fixture + QStringLiteral("/line_a")), qPrintable(error));
    QVERIFY2(m_lineB.load(&error, fixture + QStringLiteral("/line_b")), qPrintable(error));
    QVERIFY2(m_site.load(&error, fixture + QStringLiteral("/site")), qPrintable(error));
    // One password file for the three servers' superuser, each line naming its own port.
    QFile both(m_passfile.filePath(QStringLiteral("passfile")));
    QVERIFY(both.open(QIODevice::WriteOnly));
    QVERIFY(both.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    for (const LineCluster *cluster : {&m_lineA, &m_lineB, &m_site}) {
        QFile one(cluster->passfile());
        QVERIFY(one.open(QIODevice::ReadOnly));
        both.write(one.readAll());
    }
    both.close();
    qputenv("PGPASSFILE", QFile::encodeName(both.fileName()));
}

// Each test starts from three empty databases whose schema is made by its owner; the lines
// publish, the site subscribes to both.
void SiteReplicationTest::init()
{
    // The site's subscriptions go before the databases they would replicate from.
    if (!m_site.sql(QStringLiteral("postgres"), QStringLiteral("SELECT 1 FROM pg_database WHERE datname = 'line'")).isEmpty()) {
        for (const QString &subscription : {QStringLiteral("from_line_a"), QStringLiteral("from_line_b")})
            atSite(QStringLiteral("DROP SUBSCRIPTION IF EXISTS %1").arg(subscription));
    }
    for (LineCluster *cluster : {&m_lineA, &m_lineB, &m_site}) {
        cluster->createDatabase(database);
        LineDatabase owner(cluster->url(database));
        QString error;
        QVERIFY2(owner.open(&error), qPrintable(error));
    }
    // The site has no stations whose forwarding makes its months: its administrator makes them
    // ahead, here those of the tests' runs.
    atSite(QStringLiteral("SELECT line_months(ARRAY[timestamptz '2026-03-02'])"));
    for (LineCluster *line : {&m_lineA, &m_lineB}) {
        line->sql(database, QStringLiteral(
            "DROP ROLE IF EXISTS %1; CREATE ROLE %1 LOGIN REPLICATION PASSWORD '%2'; "
            "GRANT SELECT ON runs, steps, run_lines, run_failures TO %1; "
            "CREATE PUBLICATION line_runs FOR TABLE runs, steps, run_lines, run_failures "
            "WITH (publish = 'insert', publish_via_partition_root = true)")
                              .arg(replicator, replicatorPassword));
    }
    for (const auto &[name, line] : {std::pair<QString, LineCluster *>{QStringLiteral("from_line_a"), &m_lineA},
                                     {QStringLiteral("from_line_b"), &m_lineB}}) {
        atSite(QStringLiteral("CREATE SUBSCRIPTION %1 CONNECTION 'host=127.0.0.1 port=%2 dbname=line user=%3 "
                              "password=%4' PUBLICATION line_runs")
                   .arg(name).arg(line->port()).arg(replicator, replicatorPassword));
    }
    // Until every table's first copy is done its own worker applies what the line sends for it;
    // the site's server stopped meanwhile left that table behind the others for over a minute
    // (a run's steps missing while the run had arrived), so the tests start from subscriptions
    // that are ready.
    QTRY_COMPARE_WITH_TIMEOUT(atSite(QStringLiteral("SELECT count(*) FROM pg_subscription_rel WHERE srsubstate <> 'r'")),
                              QStringLiteral("0"), arrivalMs);
}

// Runs of both lines, with the same station names and sequences on each (the run's id keeps them
// apart), and a batch sent again to its line: each run is at the site once, and counted once. A
// run of a month the site has not made yet waits at its line until the month is made.
void SiteReplicationTest::everyLinesRunsArriveOnceWithTheirHours()
{
    const QVector<RunRecord> a{makeRun(QStringLiteral("st-1"), 1, t0), makeRun(QStringLiteral("st-1"), 2, t0.addSecs(60), Verdict::Fail),
                               makeRun(QStringLiteral("st-2"), 1, t0.addDays(31))};
    const QVector<RunRecord> b{makeRun(QStringLiteral("st-1"), 1, t0.addSecs(5)), makeRun(QStringLiteral("st-1"), 2, t0.addSecs(65))};
    QVERIFY(put(m_lineA, a));
    QVERIFY(put(m_lineB, b));
    int added = -1;
    QVERIFY(put(m_lineA, a, &added));
    QCOMPARE(added, 0);
    QTRY_COMPARE_WITH_TIMEOUT(siteHolds(), holding(5, 1), arrivalMs);
    const RunRecord may = makeRun(QStringLiteral("st-3"), 1, t0.addDays(61));
    QVERIFY(put(m_lineB, {may}));
    atSite(QStringLiteral("SELECT line_months(ARRAY[timestamptz '2026-05-02'])"));
    QTRY_COMPARE_WITH_TIMEOUT(siteHolds(), holding(6, 1), arrivalMs);
    QCOMPARE(atSite(QStringLiteral(
                 "SET TimeZone = 'UTC'; SELECT string_agg(format('%s %s %s %s %s', hour, station, verdict, reason, runs), ',' "
                 "ORDER BY hour, station, verdict) FROM run_hours WHERE runs > 0")),
             QStringLiteral("2026-03-02 08:00:00+00 st-1 fail sensor-not-found 1,2026-03-02 08:00:00+00 st-1 pass  3,"
                            "2026-04-02 08:00:00+00 st-2 pass  1,2026-05-02 08:00:00+00 st-3 pass  1"));
    // The site reads them as a line's reader does.
    LineDatabase site(m_site.url(database));
    QVector<RunRecord> back;
    QString error;
    QVERIFY2(site.runs({}, true, &back, &error), qPrintable(error));
    QCOMPARE(back.size(), 6);
    QVERIFY(back.at(0) == may);
    QVERIFY(back.contains(a.at(1)));
}

void SiteReplicationTest::serverThatWasDownCatchesUp_data()
{
    QTest::addColumn<QString>("down");
    QTest::newRow("a line's server") << QStringLiteral("line_a");
    QTest::newRow("the site's server") << QStringLiteral("site");
}

// While a line's server is down its stations keep their runs (the station's outbox) and send them
// when it is back; while the site's is down the lines keep what it has not taken (its
// replication slots). Either way every run arrives once.
void SiteReplicationTest::serverThatWasDownCatchesUp()
{
    QFETCH(QString, down);
    LineCluster &stopped = down == QLatin1String("site") ? m_site : m_lineA;
    QVERIFY(put(m_lineA, {makeRun(QStringLiteral("st-1"), 1, t0)}));
    QTRY_COMPARE_WITH_TIMEOUT(siteHolds(), holding(1, 0), arrivalMs);

    QVERIFY(stopped.control(QStringLiteral("stop")));
    const QVector<RunRecord> whileDown{makeRun(QStringLiteral("st-1"), 2, t0.addSecs(60)),
                                       makeRun(QStringLiteral("st-1"), 3, t0.addSecs(120), Verdict::Fail)};
    const bool lineTookThem = put(m_lineA, whileDown);
    QCOMPARE(lineTookThem, &stopped == &m_site);
    QVERIFY(put(m_lineB, {makeRun(QStringLiteral("st-9"), 1, t0.addSecs(90))}));
    QVERIFY(stopped.control(QStringLiteral("start")));
    if (!lineTookThem)
        QVERIFY(put(m_lineA, whileDown));
    QTRY_COMPARE_WITH_TIMEOUT(siteHolds(), holding(4, 1), arrivalMs);
}

// A later schema adds a column. Made at the site first, the site holds it before any line's row
// carries it, and every line's runs go on arriving, those of a line not yet changed too.
void SiteReplicationTest::schemaChangedAtTheSiteFirstThenTheLines()
{
    const QString change = QStringLiteral("ALTER TABLE runs ADD COLUMN fixture text");
    atSite(change);
    QVERIFY(put(m_lineB, {makeRun(QStringLiteral("st-1"), 1, t0)}));
    m_lineA.sql(database, change);
    QVERIFY(put(m_lineA, {makeRun(QStringLiteral("st-1"), 1, t0.addSecs(1))}));
    m_lineA.sql(database, QStringLiteral(
        "INSERT INTO runs SELECT gen_random_uuid(), station, 2, serial, operator_id, tool_version, start_utc, utc_offset_s, "
        "duration_ms, verdict, first_failing_step, exit_code, attempt, driver_version, chip_version, received_utc, 'F-13' "
        "FROM runs"));
    QTRY_COMPARE_WITH_TIMEOUT(atSite(QStringLiteral("SELECT count(*), string_agg(fixture, ',') FROM runs")),
                              QStringLiteral("3|F-13"), arrivalMs);
}

QTEST_GUILESS_MAIN(SiteReplicationTest)
#include "tst_sitereplication.moc"
