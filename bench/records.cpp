// The station's records: what keeping a run's record adds to the run, and history, a whole read
// and the file's size over 100,000 runs of a line's shift.
//   record_cost_per_run   the runner's own loop in this process (ConsoleRunner, its JSON output,
//                         the RunRecorder and its store, against the virtual sensor): each run's
//                         time from its start to its end handled, with its record against the
//                         same without, batches in turn; goal: the median at most 2 ms more.
//                         A run as a station does it, its pauses real (1.5 s).
//   record_cost_per_compressed_run  the same with the pauses taken out (the virtual clock, 25 ms)
//   record_cost_per_process  a whole one-run process, open and last commit included, likewise
//                         (what a line controller starting one process per unit waits)
//   history_100k_runs*    `history` as a process, newest 20 of all / of one serial / of one station,
//                         against the program starting and ending (--version); goal: under 2 s
//   records_read_100k     every run with its steps and lines, as the report reads them, against
//                         the runs alone
//   records_db_100k_runs  the file's size against the bytes of the values it holds; goal: under 100 MB
//   records_open_100k_runs_with_log  a runner's open of the 100,000-run file while its write-ahead
//                         log holds 4 MB (what SQLite's checkpoints let it grow to), which it
//                         reads for damage before its first write, against the open of the same
//                         file without a log; goal: at most 2 ms more

#include "bench/support/figure.h"
#include "console/consolerunner.h"
#include "console/jsonoutput.h"
#include "console/runrecorder.h"
#include "engine/testworker.h"
#include "records/station/sqlitestore.h"
#include "tests/support/storeruns.h"
#include "tests/support/syntheticruns.h"
#include "tests/support/virtualsensorprocess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

namespace {

constexpr int REAL_PAIRS = 20;       // of single runs of 1.5 s
constexpr int COMPRESSED_PAIRS = 20; // of batches of 10 runs of about 25 ms
constexpr int RUNS = 100000;
constexpr int ROUNDS = 5;
constexpr double HISTORY_GOAL_MS = 2000;
constexpr double SIZE_GOAL_MB = 100;
constexpr double COST_GOAL_MS = 2;

// Wall time of one whole process, or 0 when it did not end as expected.
double processMs(const QProcessEnvironment &environment, const QStringList &arguments, int exitCode = 0)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    process.start(QStringLiteral(FINGERPRINT_TEST_PATH), arguments);
    if (!process.waitForFinished(RUN_BOUND_MS) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != exitCode) {
        std::fprintf(stderr, "fingerprint-test %s did not end with %d\n", qPrintable(arguments.join(' ')), exitCode);
        return 0;
    }
    return clock.nsecsElapsed() / 1e6;
}

// Each run's time, from the moment the runner starts it (the record's start already on the disk)
// to its end handled.
class RunTimes : public RunOutput
{
public:
    std::vector<double> ms;

    void runStarted(int, int) override { m_clock.start(); }
    void report(int, int, int, qint64) override {}
    void log(int, const QString &, int, qint64) override {}
    void runEnded(int, int, bool passed, qint64) override { ms.push_back(passed ? m_clock.nsecsElapsed() / 1e6 : 0); }
    void summary(const RunSummary &) override {}

private:
    QElapsedTimer m_clock;
};

std::vector<double> batchOfRuns(TestWorker &worker, RunRecorder *recorder, int runs)
{
    QString text;
    QTextStream out(&text);
    JsonOutput json(out);
    ConsoleRunner runner(worker, json, runs, true);
    if (recorder)
        runner.addOutput(*recorder);
    RunTimes times;
    runner.addOutput(times);
    QEventLoop loop;
    QObject::connect(&runner, &ConsoleRunner::finished, &loop, &QEventLoop::quit);
    runner.start();
    loop.exec();
    if (recorder && !recorder->finish())
        return {};
    return times.ms;
}

// Batches of runs in turn with and without their records, against one virtual sensor.
// goal: whether the figure carries the goal or is shown for context.
bool recordCost(const char *name, const char *scenario, int pairs, int runsPerBatch, bool goal,
                const QTemporaryDir &dir)
{
    const std::optional<double> excessLimit = goal ? std::optional<double>(COST_GOAL_MS) : std::nullopt;
    VirtualSensorProcess sensor;
    // Neither the sensor's lines nor the device layer's (this process's stderr) go to a file here:
    // on the file system of the records, each such write can wait for the journal commit that a
    // record's commit starts, which is the harness's cost, not the record's (below).
    sensor.process().setProcessChannelMode(QProcess::SeparateChannels);
    sensor.process().setStandardErrorFile(QProcess::nullDevice());
    if (!sensor.start(scenario)) {
        printFigure({name, 0, 0, "ms", {}, {}, excessLimit});
        return false;
    }
    records::SqliteStore store;
    QString error;
    if (!store.open(dir.filePath(QString::fromLatin1(name) + QStringLiteral(".db")), records::SqliteStore::Access::Write, &error))
        std::fprintf(stderr, "%s\n", qPrintable(error));
    RunRecorder recorder(store, {QStringLiteral("bench"), {}, QStringLiteral("bench")},
                         [](const QString &reason) { std::fprintf(stderr, "%s\n", qPrintable(reason)); });
    auto *worker = new TestWorker; // lives to the process's end, as the runner's
    std::vector<double> recorded, bare;
    for (int pair = 0; pair < pairs; ++pair) {
        // Each order half the time, so neither side always runs on a warmer cache.
        for (const bool record : {pair % 2 == 0, pair % 2 != 0}) {
            const std::vector<double> runs = batchOfRuns(*worker, record ? &recorder : nullptr, runsPerBatch);
            (record ? recorded : bare).insert((record ? recorded : bare).end(), runs.begin(), runs.end());
        }
    }
    const bool complete = recorded.size() == bare.size() && recorded.size() == std::size_t(pairs * runsPerBatch)
        && std::count(recorded.begin(), recorded.end(), 0.0) + std::count(bare.begin(), bare.end(), 0.0) == 0;
    std::fprintf(stderr, "%s: a run with its record: median %.3f ms, p90 %.3f ms; without: median %.3f ms, p90 %.3f ms\n",
                 name, median(recorded), percentile(recorded, 0.9), median(bare), percentile(bare, 0.9));
    printFigure({name, complete ? median(recorded) : 0, median(bare), "ms", {}, {}, excessLimit});
    return complete;
}

double medianOf(int rounds, const std::function<double()> &measure)
{
    std::vector<double> values;
    for (int i = 0; i < rounds; ++i) {
        const double value = measure();
        if (!(value > 0))
            return 0;
        values.push_back(value);
    }
    return median(values);
}

// What the file must hold at least: each value's own bytes, the numbers as 8.
double payloadBytes(const QVector<records::RunRecord> &runs)
{
    double bytes = 0;
    for (const records::RunRecord &run : runs) {
        bytes += 16 + 8 * 8 + run.serial.toUtf8().size() + run.station.toUtf8().size() + run.operatorId.toUtf8().size()
            + run.toolVersion.toUtf8().size() + run.driverVersion.toUtf8().size() + run.chipVersion.toUtf8().size()
            + int(sizeof("interrupted"));
        for (const records::StepRecord &step : run.steps)
            bytes += 4 * 8 + step.name.toUtf8().size();
        for (const records::LineRecord &line : run.lines)
            bytes += 2 * 8 + line.text.toUtf8().size();
    }
    return bytes;
}

double fileMB(const QString &path)
{
    return (QFileInfo(path).size() + QFileInfo(path + QStringLiteral("-wal")).size()) / 1e6;
}

// The device layer's diagnostics ("find ...") of the runs in this process are dropped; the
// figures' own lines and warnings still go to stderr.
void dropDebug(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

} // namespace

int main(int argc, char *argv[])
{
    qInstallMessageHandler(dropDebug);
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;

    // A run's record: its open, its start, seven steps and its end, each committed to the disk.
    // The run as a station does it, pauses and all, is the goal's; the same run with its pauses
    // taken out (the virtual clock) shows the commits against a run that never waits.
    const bool served = recordCost("record_cost_per_run", "finger 0 1\n", REAL_PAIRS, 1, true, dir)
        && recordCost("record_cost_per_compressed_run", "clock virtual\nlatency all 1\n", COMPRESSED_PAIRS, 10, false, dir);
    {
        VirtualSensorProcess sensor;
        const QProcessEnvironment environment = sensor.environment();
        const QString db = dir.filePath(QStringLiteral("process.db"));
        std::vector<double> recorded, bare;
        const bool started = served && sensor.start("clock virtual\nlatency all 1\n");
        for (int pair = 0; started && pair < COMPRESSED_PAIRS; ++pair) {
            for (const bool record : {pair % 2 == 0, pair % 2 != 0})
                (record ? recorded : bare).push_back(processMs(environment, record ? QStringList{"--db", db} : QStringList{"--no-record"}));
        }
        std::fprintf(stderr, "a one-run process with its record: median %.2f ms, p90 %.2f ms; without: median %.2f ms, p90 %.2f ms\n",
                     median(recorded), percentile(recorded, 0.9), median(bare), percentile(bare, 0.9));
        printFigure({"record_cost_per_process", median(recorded), median(bare), "ms", {}, {}, {}});
    }

    const QString db = dir.filePath(QStringLiteral("line.db"));
    const QStringList stations = {"ST-01", "ST-02", "ST-03", "ST-04", "ST-05", "ST-06", "ST-07", "ST-08"};
    const QVector<records::RunRecord> runs =
        syntheticRuns(RUNS, stations, QDateTime(QDate(2026, 12, 1), QTime(5, 0), Qt::UTC), 20);
    {
        records::SqliteStore store;
        QString error;
        QElapsedTimer clock;
        clock.start();
        if (!store.open(db, records::SqliteStore::Access::Write, &error) || !store.keepRuns(runs, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        std::fprintf(stderr, "%d runs kept in %.0f ms\n", RUNS, clock.nsecsElapsed() / 1e6);
    }
    const double payload = payloadBytes(runs) / 1e6;
    std::fprintf(stderr, "the file: %.1f MB for %.1f MB of values\n", fileMB(db), payload);
    printFigure({"records_db_100k_runs", fileMB(db), payload, "MB", {}, SIZE_GOAL_MB, {}});

    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const double startMs = medianOf(ROUNDS, [&] { return processMs(environment, {"--version"}); });
    const QString serial = runs[RUNS / 2].serial;
    const struct
    {
        const char *name;
        QStringList filter;
    } histories[] = {
        {"history_100k_runs", {}},
        {"history_100k_runs_by_serial", {"--serial", serial}},
        {"history_100k_runs_by_station", {"--station", "ST-05"}},
    };
    for (const auto &history : histories) {
        const double ms = medianOf(ROUNDS, [&] {
            return processMs(environment, QStringList{"history", "--db", db} + history.filter);
        });
        printFigure({history.name, ms, startMs, "ms", {}, HISTORY_GOAL_MS, {}});
    }

    // A log no checkpoint can fold in while a reader holds its snapshot from before it, as a
    // runner finds it when another runner is under way; on a copy, which the runs of the log join.
    const QString logged = dir.filePath(QStringLiteral("logged.db"));
    QFile::copy(db, logged);
    const auto openMs = [&logged] {
        records::SqliteStore writer;
        QString error;
        QElapsedTimer clock;
        clock.start();
        const bool ok = writer.open(logged, records::SqliteStore::Access::Write, &error);
        return ok ? clock.nsecsElapsed() / 1e6 : 0.0;
    };
    const double bareOpenMs = medianOf(ROUNDS * 4, openMs);
    sqlite3 *holder = nullptr;
    sqlite3_open(QFile::encodeName(logged).constData(), &holder);
    sqlite3_exec(holder, "BEGIN; SELECT count(*) FROM runs", nullptr, nullptr, nullptr);
    {
        records::SqliteStore writer;
        QString error;
        QVector<records::RunRecord> more = syntheticRuns(2000, stations, QDateTime(QDate(2026, 12, 2), QTime(5, 0), Qt::UTC), 21);
        bool ok = writer.open(logged, records::SqliteStore::Access::Write, &error);
        for (int i = 0; ok && i < more.size() && QFileInfo(logged + QStringLiteral("-wal")).size() < 4000000; ++i)
            ok = storeRuns(&writer, {more[i]}, &error);
        if (!ok)
            std::fprintf(stderr, "%s\n", qPrintable(error));
    }
    std::fprintf(stderr, "the log: %.1f MB\n", QFileInfo(logged + QStringLiteral("-wal")).size() / 1e6);
    printFigure({"records_open_100k_runs_with_log", medianOf(ROUNDS * 4, openMs), bareOpenMs, "ms", {}, {}, COST_GOAL_MS});
    sqlite3_close(holder);

    records::SqliteStore store;
    QString error;
    if (!store.open(db, records::SqliteStore::Access::Read, &error))
        return 1;
    const auto readMs = [&](bool withDetail) {
        QVector<records::RunRecord> read;
        QElapsedTimer clock;
        clock.start();
        const bool ok = store.runs({}, withDetail, &read, &error) && read.size() == RUNS;
        return ok ? clock.nsecsElapsed() / 1e6 : 0.0;
    };
    const double headersMs = medianOf(ROUNDS, [&] { return readMs(false); });
    printFigure({"records_read_100k_runs", medianOf(ROUNDS, [&] { return readMs(true); }), headersMs, "ms", {}, {}, {}});
    return 0;
}
