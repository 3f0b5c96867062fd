// The yield report over 100,000 runs: its figures and its page, from the runs as a source hands
// them over, against the floor of one pass over every run and step the figures must look at.
// The goal is the whole report under 2 s.

#include "bench/support/figure.h"
#include "records/htmlreport.h"
#include "records/yieldfigures.h"
#include "tests/support/syntheticruns.h"

#include <QElapsedTimer>

#include <cstdio>
#include <vector>

namespace {

constexpr int RUNS = 100000;
constexpr int ROUNDS = 5;
constexpr double GOAL_MS = 2000;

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

} // namespace

int main()
{
    const QStringList stations = {"ST-01", "ST-02", "ST-03", "ST-04", "ST-05", "ST-06", "ST-07", "ST-08"};
    const QVector<records::RunRecord> runs =
        syntheticRuns(RUNS, stations, QDateTime(QDate(2026, 12, 1), QTime(5, 0), Qt::UTC), 20);

    std::vector<double> floorMs;
    std::vector<double> figuresMs;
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
        figuresMs.push_back(timer.nsecsElapsed() / 1e6);
        const QByteArray page = records::yieldReportHtml(figures, {QStringLiteral("bench"), {},
                                                                   QDateTime::currentDateTimeUtc(),
                                                                   QStringLiteral("bench")})
                                    .toUtf8();
        reportMs.push_back(timer.nsecsElapsed() / 1e6);
        pageBytes = page.size();
    }
    std::fprintf(stderr, "report over %d runs: figures median %.1f ms, page %lld bytes (%lld)\n", RUNS,
                 median(figuresMs), static_cast<long long>(pageBytes), static_cast<long long>(keep));
    printFigure({"report_100k_runs", median(reportMs), median(floorMs), "ms", {}, GOAL_MS, {}});
    return 0;
}
