// A simulated site's month in the line schema, against a private PostgreSQL cluster of its own
// (tests/support/pg-cluster):
// - 150,000 runs of one line (eight stations) over the 30 days of March 2026, made as a line makes
//   them (syntheticRuns: serials, retests, failing steps, interrupted and cut-off runs), an hour's
//   runs at a time, forwarded by LineDatabase::put in batches of 500, as `upload` sends them, with
//   the hourly counts kept as the rows arrive: the insert rate;
// - then the same month of nine more lines, copied on the server from the first (new ids,
//   stations and serials), to 1,500,000 runs, the counts kept by the same triggers;
// - at each size: the disk per run, `report --from` for a day, a week and the month, as a whole
//   process, and the summary the live view shows (each station's runs, passes and station faults,
//   and the site's per hour) read from the hourly counts, for the site's month and one station's,
//   against the same read from the runs themselves.
// BENCH_SITE_KEEP=DIR keeps the cluster in DIR after the run; a later run with the same DIR finds
// the site built there and measures its 1.5 M runs alone: a way to try a change to the report
// without building the site again.

#include "bench/support/figure.h"
#include "records/line/linedatabase.h"
#include "tests/support/linecluster.h"
#include "tests/support/syntheticruns.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

namespace {

constexpr int HOURS = 30 * 24;
constexpr int STATIONS_PER_LINE = 8;
constexpr int LINE_RUNS = 150000;
constexpr int LINES = 10;
constexpr int BATCH = 500;
constexpr int QUERY_ROUNDS = 9;
const QDateTime monthStart(QDate(2026, 3, 1), QTime(0, 0), Qt::UTC);
const QString database = QStringLiteral("site");

QTemporaryDir scratch;

// The server's own time for a statement (EXPLAIN ANALYZE's execution time), the median of a few:
// what the live view's query costs the server, without psql's start.
double serverMs(LineCluster &cluster, const QString &statement)
{
    std::vector<double> times;
    const QRegularExpression executed(QStringLiteral("Execution Time: ([0-9.]+) ms"));
    for (int round = 0; round < QUERY_ROUNDS; ++round) {
        const QString plan = cluster.sql(database, QStringLiteral("EXPLAIN (ANALYZE, TIMING OFF) ") + statement);
        const auto match = executed.match(plan);
        if (!match.hasMatch())
            return -1;
        times.push_back(match.captured(1).toDouble());
    }
    return median(times);
}

// `report --from` over [from, from + days) as a whole process, its wall time in ms; -1 if it failed.
double reportMs(LineCluster &cluster, int fromDay, int days)
{
    const QDateTime from = monthStart.addDays(fromDay);
    QProcess report;
    report.setStandardOutputFile(QProcess::nullDevice());
    report.setStandardErrorFile(scratch.filePath(QStringLiteral("report.err")));
    QElapsedTimer clock;
    clock.start();
    report.start(QStringLiteral(FINGERPRINT_TEST_PATH),
                 {QStringLiteral("report"), QStringLiteral("--from"), cluster.url(database), QStringLiteral("--since"),
                  from.toString(Qt::ISODate), QStringLiteral("--until"), from.addDays(days).toString(Qt::ISODate),
                  QStringLiteral("-o"), scratch.filePath(QStringLiteral("report.html"))});
    const bool passed = report.waitForFinished(600000) && report.exitStatus() == QProcess::NormalExit
        && report.exitCode() == 0;
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    if (!passed) {
        report.kill();
        report.waitForFinished();
        std::fprintf(stderr, "report over %d day(s) from day %d failed\n", days, fromDay);
        return -1;
    }
    return ms;
}

// The live view's summary over [since, until): per station, and for the whole selection per hour.
QString summaryFromHours(const QString &where)
{
    return QStringLiteral(
        "SELECT station, sum(runs), sum(runs) FILTER (WHERE verdict = 'pass'), sum(runs) FILTER (WHERE fault = 'station') "
        "FROM run_hours WHERE %1 GROUP BY station "
        "UNION ALL SELECT hour::text, sum(runs), sum(runs) FILTER (WHERE verdict = 'pass'), "
        "sum(runs) FILTER (WHERE fault = 'station') FROM run_hours WHERE %1 GROUP BY hour")
        .arg(where);
}

QString summaryFromRuns(const QString &where)
{
    return QStringLiteral(
        "SELECT station, count(*), count(*) FILTER (WHERE verdict = 'pass'), count(f.run_id) FILTER (WHERE fault = 'station') "
        "FROM runs LEFT JOIN run_failures f USING (run_id, start_utc) WHERE %1 GROUP BY station "
        "UNION ALL SELECT line_hour(start_utc, utc_offset_s)::text, count(*), count(*) FILTER (WHERE verdict = 'pass'), "
        "count(f.run_id) FILTER (WHERE fault = 'station') "
        "FROM runs LEFT JOIN run_failures f USING (run_id, start_utc) WHERE %1 GROUP BY 1")
        .arg(where);
}

QString monthWhere(const QString &column, const QString &station = QString())
{
    QString where = QStringLiteral("%1 >= '2026-03-01 00:00+00' AND %1 < '2026-03-31 00:00+00'").arg(column);
    if (!station.isEmpty())
        where += QStringLiteral(" AND station = '%1'").arg(station);
    return where;
}

struct Size
{
    double diskPerRunKiB = 0;
    double valuesPerRunKiB = 0;  // the rows' own bytes, without pages, indexes and the counts
    double reportDayMs = 0, reportWeekMs = 0, reportMonthMs = 0;
    double summaryMonthMs = 0, summaryStationMs = 0;
    double runsMonthMs = 0, runsStationMs = 0;
};

Size measure(LineCluster &cluster, int runs)
{
    Size size;
    cluster.sql(database, QStringLiteral("VACUUM ANALYZE"));
    size.diskPerRunKiB = cluster.sql(database, QStringLiteral("SELECT pg_database_size(current_database())")).toDouble()
        / runs / 1024;
    size.valuesPerRunKiB = cluster.sql(database, QStringLiteral(
        "SELECT (SELECT sum(pg_column_size(r.*)) FROM runs r) + (SELECT sum(pg_column_size(s.*)) FROM steps s) "
        "+ (SELECT sum(pg_column_size(l.*)) FROM run_lines l) + (SELECT coalesce(sum(pg_column_size(f.*)), 0) "
        "FROM run_failures f)")).toDouble() / runs / 1024;
    const QString hours = cluster.sql(database, QStringLiteral(
        "SELECT count(*) FROM run_hours WHERE ") + monthWhere(QStringLiteral("hour")));
    std::fprintf(stderr, "%d runs: %.2f KiB a run on the disk, %s hourly rows for the month\n", runs,
                 size.diskPerRunKiB, qPrintable(hours));
    size.summaryMonthMs = serverMs(cluster, summaryFromHours(monthWhere(QStringLiteral("hour"))));
    size.summaryStationMs = serverMs(cluster, summaryFromHours(monthWhere(QStringLiteral("hour"), QStringLiteral("l01-st-1"))));
    size.runsMonthMs = serverMs(cluster, summaryFromRuns(monthWhere(QStringLiteral("start_utc"))));
    size.runsStationMs = serverMs(cluster, summaryFromRuns(monthWhere(QStringLiteral("start_utc"), QStringLiteral("l01-st-1"))));
    std::vector<double> days;
    for (int day = 10; day < 13; ++day)
        days.push_back(reportMs(cluster, day, 1));
    size.reportDayMs = median(days);
    size.reportWeekMs = reportMs(cluster, 7, 7);
    size.reportMonthMs = reportMs(cluster, 0, 30);
    return size;
}

void print(const char *scale, const Size &size, const Size *smaller)
{
    const auto name = [scale](const char *figure) { return std::string(figure) + "_" + scale; };
    printFigure({name("site_disk_per_run"), size.diskPerRunKiB, size.valuesPerRunKiB, "KiB", {}, {}, {}});
    printFigure({name("site_report_day"), size.reportDayMs, 0, "ms", {}, 1000.0, {}});
    // No goal of its own: held to the month's.
    printFigure({name("site_report_week"), size.reportWeekMs, 0, "ms", {}, 5000.0, {}});
    printFigure({name("site_report_month"), size.reportMonthMs, 0, "ms", {}, 5000.0, {}});
    // From the hourly counts against the same figures read from the runs.
    printFigure({name("site_summary_month"), size.summaryMonthMs, size.runsMonthMs, "ms", {}, {}, {}});
    // A station's month reads as many hourly rows however many lines the site has: at 1.5 M runs
    // against the same at 150 k.
    if (smaller)
        printFigure({name("site_summary_station_month"), size.summaryStationMs, smaller->summaryStationMs, "ms", 1.5,
                     {}, {}});
    else
        printFigure({name("site_summary_station_month"), size.summaryStationMs, size.runsStationMs, "ms", {}, {}, {}});
}

QStringList lineStations(int line)
{
    QStringList stations;
    for (int s = 1; s <= STATIONS_PER_LINE; ++s)
        stations << QStringLiteral("l%1-st-%2").arg(line, 2, 10, QLatin1Char('0')).arg(s);
    return stations;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    const QString kept = qEnvironmentVariable("BENCH_SITE_KEEP");
    const QString state = kept.isEmpty() ? scratch.filePath(QStringLiteral("cluster")) : kept;
    const bool built = !kept.isEmpty() && QFile::exists(state + QStringLiteral("/built"));
    QProcess setup;
    setup.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    setup.start(QStringLiteral(PG_CLUSTER_SCRIPT), {built ? QStringLiteral("start") : QStringLiteral("setup"), state});
    setup.waitForFinished(120000);
    LineCluster cluster;
    QString error;
    bool ok = setup.exitCode() == 0 && cluster.load(&error, state);
    if (!ok)
        std::fprintf(stderr, "no cluster: %s\n", qPrintable(error));
    if (ok && built) {
        const int site = cluster.sql(database, QStringLiteral("SELECT count(*) FROM runs")).toInt();
        print("1500k", measure(cluster, site), nullptr);
        QProcess stop;
        stop.start(QStringLiteral(PG_CLUSTER_SCRIPT), {QStringLiteral("stop"), state});
        stop.waitForFinished(60000);
        return 0;
    }

    // One line's month, forwarded as its stations' uploads send it.
    Figure insert{"site_insert_per_run", 0, 0, "ms", {}, 1.0, {}};
    if (ok) {
        records::LineDatabase line(cluster.createDatabase(database));
        ok = line.open(&error);
        QElapsedTimer clock;
        qint64 sendingNs = 0;
        for (int hour = 0; ok && hour < HOURS; ++hour) {
            const int count = LINE_RUNS / HOURS + (hour < LINE_RUNS % HOURS ? 1 : 0);
            QVector<records::RunRecord> runs
                = syntheticRuns(count, lineStations(1), monthStart.addSecs(3600 * hour), quint32(hour + 1));
            // Each hour's units are new ones: syntheticRuns numbers its serials from 1 at each call.
            for (records::RunRecord &run : runs) {
                if (!run.serial.isEmpty())
                    run.serial.insert(run.serial.indexOf(QLatin1Char('-')) + 1,
                                      QStringLiteral("%1-").arg(hour, 3, 10, QLatin1Char('0')));
            }
            clock.start();
            for (int from = 0; ok && from < runs.size(); from += BATCH) {
                int added = 0;
                ok = line.put(runs.mid(from, BATCH), &added, &error);
            }
            sendingNs += clock.nsecsElapsed();
        }
        if (ok) {
            insert.measured = double(sendingNs) / 1e6 / LINE_RUNS;
            std::fprintf(stderr, "one line's month: %d runs in %.1f s (%.0f a second)\n", LINE_RUNS, sendingNs / 1e9,
                         LINE_RUNS / (sendingNs / 1e9));
        } else {
            std::fprintf(stderr, "forwarding failed: %s\n", qPrintable(error));
        }
    }
    printFigure(insert);

    const int counted = ok ? cluster.sql(database, QStringLiteral("SELECT count(*) FROM runs")).toInt() : 0;
    const Size one = ok ? measure(cluster, counted) : Size();
    print("150k", one, nullptr);

    // Nine more lines: the first line's month again under their stations' names and serials.
    if (ok) {
        QElapsedTimer clock;
        clock.start();
        for (int line = 2; line <= LINES; ++line) {
            const QString prefix = QStringLiteral("%1").arg(line, 2, 10, QLatin1Char('0'));
            for (const QString &statement : {
                     QStringLiteral("CREATE TABLE copied AS SELECT run_id AS old, gen_random_uuid() AS new FROM runs "
                                    "WHERE station LIKE 'l01-%'"),
                     QStringLiteral("INSERT INTO runs SELECT c.new, replace(station, 'l01-', 'l%1-'), station_sequence, "
                                    "serial || '-%1', operator_id, tool_version, start_utc, utc_offset_s, duration_ms, "
                                    "verdict, first_failing_step, exit_code, attempt, driver_version, chip_version "
                                    "FROM runs JOIN copied c ON c.old = run_id").arg(prefix),
                     QStringLiteral("INSERT INTO steps SELECT c.new, step_index, code, name, status, start_offset_ms, "
                                    "duration_ms, start_utc FROM steps JOIN copied c ON c.old = run_id"),
                     QStringLiteral("INSERT INTO run_lines SELECT c.new, line_index, offset_ms, type, text, start_utc "
                                    "FROM run_lines JOIN copied c ON c.old = run_id"),
                     QStringLiteral("INSERT INTO run_failures SELECT c.new, fault, reason, system_error, text, start_utc "
                                    "FROM run_failures JOIN copied c ON c.old = run_id"),
                     QStringLiteral("DROP TABLE copied")})
                cluster.sql(database, statement);
        }
        std::fprintf(stderr, "nine more lines copied on the server in %.1f s\n", clock.nsecsElapsed() / 1e9);
    }
    const int site = ok ? cluster.sql(database, QStringLiteral("SELECT count(*) FROM runs")).toInt() : 0;
    ok = ok && site == counted * LINES
        && cluster.sql(database, QStringLiteral("SELECT sum(runs) FROM run_hours")).toInt() == site;
    if (!ok)
        std::fprintf(stderr, "the site holds %d runs, not %d, or its hours do not count them\n", site, counted * LINES);
    const Size ten = ok ? measure(cluster, site) : Size();
    print("1500k", ten, &one);

    if (!kept.isEmpty() && ok) {
        QFile(state + QStringLiteral("/built")).open(QIODevice::WriteOnly);
        QProcess stop;
        stop.start(QStringLiteral(PG_CLUSTER_SCRIPT), {QStringLiteral("stop"), state});
        stop.waitForFinished(60000);
        return 0;
    }
    QProcess cleanup;
    cleanup.start(QStringLiteral(PG_CLUSTER_SCRIPT), {QStringLiteral("cleanup"), state});
    cleanup.waitForFinished(60000);
    return 0;
}
