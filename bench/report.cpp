// The yield report over 100,000 runs (goal: under 2 s):
// - report_100k_runs: `fingerprint-test report` on a records file of them, the whole process,
//   against the floor of reading the same runs with their steps from the file in this process
//   (fill-records: three stations);
// - report_page_100k: the figures and the page alone, from the runs in memory, against one pass
//   over every run and step (eight stations).
// The records file is made once by fill-records and kept in the build folder.

#include "bench/support/figure.h"
#include "records/report/htmlreport.h"
#include "records/station/sqlitestore.h"
#include "records/report/yieldfigures.h"
#include "tests/support/syntheticruns.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

namespace {

constexpr int RUNS = 100000;
constexpr int ROUNDS = 5;
constexpr double GOAL_MS = 2000;
constexpr int FILL_BOUND_MS = 5 * 60 * 1000;
constexpr int REPORT_BOUND_MS = 60 * 1000;

// What any report must do at least: look at each run and each of its steps once.
qint64 touchEveryStep(const QVector<records::RunRecord> &runs)
{
    qint64 sum = 0;
    for (const records::RunRecord &run : runs) {
        sum += run.serial.size() + int(run.verdict);
        for (const records::StepRecord &step : run.steps)
            sum += step.durationMs + step.status;
    }
    return sum;
}

bool run(const QString &program, const QStringList &arguments, int boundMs)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    if (!process.waitForFinished(boundMs)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Made in memory-backed /dev/shm where there is one, then copied: the store commits each run's
// start and end to the disk, 200,000 waits for it that would take the filling ten minutes.
QString recordsFile()
{
    const QString path = QStringLiteral(BENCH_DATA_DIR "/records-%1.db").arg(RUNS);
    if (QFile::exists(path))
        return path;
    QDir().mkpath(QStringLiteral(BENCH_DATA_DIR));
    QTemporaryDir scratch(QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/bench-report-XXXXXX")
                                                                     : QString());
    const QString filling = scratch.filePath(QStringLiteral("records.db"));
    std::fprintf(stderr, "filling %s with %d runs\n", qPrintable(path), RUNS);
    if (!scratch.isValid()
        || !run(QStringLiteral(FILL_RECORDS_PATH), {filling, QString::number(RUNS), QStringLiteral("20")}, FILL_BOUND_MS)
        || !QFile::copy(filling, path + QStringLiteral(".part")) || !QFile::rename(path + QStringLiteral(".part"), path)) {
        QFile::remove(path + QStringLiteral(".part"));
        return {};
    }
    return path;
}

void commandFigure()
{
    const QString db = recordsFile();
    QTemporaryDir dir;
    std::vector<double> floorMs;
    std::vector<double> reportMs;
    for (int round = 0; !db.isEmpty() && round < ROUNDS; ++round) {
        QElapsedTimer timer;
        timer.start();
        records::SqliteStore store;
        QString error;
        QVector<records::RunRecord> runs;
        records::RunFilter all;
        all.withLines = false;
        if (!store.open(db, records::SqliteStore::Access::Read, &error) || !store.runs(all, true, &runs, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            break;
        }
        floorMs.push_back(timer.nsecsElapsed() / 1e6);
        if (runs.size() != RUNS)
            break;

        timer.restart();
        if (!run(QStringLiteral(FINGERPRINT_TEST_PATH),
                 {QStringLiteral("report"), QStringLiteral("--db"), db, QStringLiteral("-o"),
                  dir.filePath(QStringLiteral("report.html"))},
                 REPORT_BOUND_MS))
            break;
        reportMs.push_back(timer.nsecsElapsed() / 1e6);
    }
    const bool complete = int(reportMs.size()) == ROUNDS;
    printFigure({"report_100k_runs", complete ? median(reportMs) : 0, complete ? median(floorMs) : 0, "ms", {},
                 GOAL_MS, {}});
}

void pageFigure()
{
    const QStringList stations = {"ST-01", "ST-02", "ST-03", "ST-04", "ST-05", "ST-06", "ST-07", "ST-08"};
    const QVector<records::RunRecord> runs =
        syntheticRuns(RUNS, stations, QDateTime(QDate(2026, 12, 1), QTime(5, 0), Qt::UTC), 20);
    std::vector<double> floorMs;
    std::vector<double> reportMs;
    qint64 keep = 0;
    qint64 pageBytes = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        QElapsedTimer timer;
        timer.start();
        keep += touchEveryStep(runs);
        floorMs.push_back(timer.nsecsElapsed() / 1e6);

        timer.restart();
        const records::YieldFigures figures = records::computeYieldFigures(runs);
        const QByteArray page =
            records::yieldReportHtml(figures, {QStringLiteral("bench"), {}, QDateTime::currentDateTimeUtc(),
                                               QStringLiteral("bench")})
                .toUtf8();
        reportMs.push_back(timer.nsecsElapsed() / 1e6);
        pageBytes = page.size();
    }
    std::fprintf(stderr, "report page over %d runs: %lld bytes (%lld)\n", RUNS, static_cast<long long>(pageBytes),
                 static_cast<long long>(keep));
    printFigure({"report_page_100k", median(reportMs), median(floorMs), "ms", {}, {}, {}});
}

} // namespace

int main()
{
    commandFigure();
    pageFigure();
    return 0;
}
