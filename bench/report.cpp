// The yield report and the exports over a station's records (goals over 1,000,000 runs: the report
// under 4 s with a peak under 64 MB, JSON Lines within 1.5 times CSV's time, history --json within
// 1.5 times its text form, one station's history as quick as the whole file's):
// - report_100k_runs: `fingerprint-test report` on a records file of them, the whole process,
//   against the floor of reading the same runs with their steps from the file in this process
//   (fill-records: three stations);
// - report_page_100k: the figures and the page alone, from the runs in memory, against one pass
//   over every run and step (eight stations);
// - report_1m_runs, report_1m_peak: the report over a million runs, its time against reading each
//   run and then each step once in this process (as the report reads them), and its peak memory;
// - export_jsonl_*: `export --format jsonl` against `export --format csv` of the same runs;
// - history_json_*: `history --json --limit N` over every run against its text form;
// - history_by_station_1m: one station's newest 20 against the file's newest 20.
// The records files are made once by fill-records and kept in the build folder.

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

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int RUNS = 100000;
constexpr int MILLION = 1000000;
constexpr int ROUNDS = 5;
constexpr int MILLION_ROUNDS = 3;
constexpr double GOAL_MS = 2000;
constexpr double MILLION_GOAL_MS = 4000;
constexpr double PEAK_GOAL_MIB = 64;
constexpr double STREAM_RATIO_GOAL = 1.5;
constexpr int FILL_BOUND_MS = 30 * 60 * 1000;
constexpr int REPORT_BOUND_MS = 10 * 60 * 1000;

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
QString recordsFile(int runs)
{
    const QString path = QStringLiteral(BENCH_DATA_DIR "/records-%1.db").arg(runs);
    if (QFile::exists(path))
        return path;
    QDir().mkpath(QStringLiteral(BENCH_DATA_DIR));
    QTemporaryDir scratch(QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/bench-report-XXXXXX")
                                                                     : QString());
    const QString filling = scratch.filePath(QStringLiteral("records.db"));
    std::fprintf(stderr, "filling %s with %d runs\n", qPrintable(path), runs);
    if (!scratch.isValid()
        || !run(QStringLiteral(FILL_RECORDS_PATH), {filling, QString::number(runs), QStringLiteral("20")}, FILL_BOUND_MS)
        || !QFile::copy(filling, path + QStringLiteral(".part")) || !QFile::rename(path + QStringLiteral(".part"), path)) {
        QFile::remove(path + QStringLiteral(".part"));
        return {};
    }
    return path;
}

// One whole process of the runner, its output thrown away: its wall time, or 0 when it did not
// end with 0.
double processMs(const QStringList &arguments)
{
    QVector<QByteArray> words{QByteArrayLiteral(FINGERPRINT_TEST_PATH)};
    for (const QString &argument : arguments)
        words << argument.toLocal8Bit();
    std::vector<char *> argv;
    for (QByteArray &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "fingerprint-test %s did not end with 0\n", qPrintable(arguments.join(' ')));
        return 0;
    }
    return clock.nsecsElapsed() / 1e6;
}

// The process's peak resident memory in MiB, as GNU time takes it (0 when it cannot). Not this
// program's own count of its child: a child spawned from it starts out with this program's peak,
// which the kernel carries over its exec, and this program holds 100,000 runs by then.
double peakMiB(const QStringList &arguments)
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("peak"));
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(QStringLiteral("/usr/bin/time"),
                  QStringList{"-f", "%M", "-o", out, QStringLiteral(FINGERPRINT_TEST_PATH)} + arguments);
    if (!process.waitForFinished(REPORT_BOUND_MS) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        std::fprintf(stderr, "/usr/bin/time fingerprint-test %s did not end with 0\n", qPrintable(arguments.join(' ')));
        return 0;
    }
    QFile file(out);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toDouble() / 1024.0 : 0;
}

// The median of rounds of one command; 0 when any round failed.
double medianOf(int rounds, const QStringList &arguments)
{
    std::vector<double> ms;
    for (int round = 0; round < rounds; ++round) {
        const double oneMs = processMs(arguments);
        if (oneMs == 0)
            return 0;
        ms.push_back(oneMs);
    }
    return median(ms);
}

void commandFigure()
{
    const QString db = recordsFile(RUNS);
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

// The report, the exports and history over one file of `runs` runs; `name` as in the figures.
void streamFigures(int runs, const char *name, int rounds)
{
    const QString db = recordsFile(runs);
    QTemporaryDir dir;
    const std::string suffix = std::string("_") + name;
    if (db.isEmpty() || !dir.isValid()) {
        for (const char *figure : {"export_jsonl", "history_json"})
            printFigure({figure + suffix, 0, 0, "ms", {}, {}, {}});
        return;
    }
    if (runs == MILLION) {
        // What the report reads at least: each run, and then each step, once.
        std::vector<double> floorMs;
        for (int round = 0; round < rounds; ++round) {
            QElapsedTimer timer;
            timer.start();
            records::SqliteStore store;
            QString error;
            qint64 seen = 0;
            if (!store.open(db, records::SqliteStore::Access::Read, &error)
                || !store.eachRunThenStep({}, records::RunOrder::ByUnit,
                                          [&seen](const records::RunRecord &run) { seen += run.attempt; },
                                          [&seen](int place, const records::StepRecord &step, int runs) { seen += place + step.status + runs; },
                                          &error)) {
                std::fprintf(stderr, "%s\n", qPrintable(error));
                break;
            }
            floorMs.push_back(timer.nsecsElapsed() / 1e6);
        }
        const QStringList report{"report", "--db", db, "-o", dir.filePath(QStringLiteral("report.html"))};
        const double reportMs = medianOf(rounds, report);
        const bool complete = int(floorMs.size()) == rounds && reportMs > 0;
        printFigure({"report_1m_runs", reportMs, complete ? median(floorMs) : 0, "ms", {}, MILLION_GOAL_MS, {}});
        printFigure({"report_1m_peak", peakMiB(report), 0, "MiB", {}, PEAK_GOAL_MIB, {}});
        const double newestMs = medianOf(rounds * 3, {"history", "--db", db});
        const double stationMs = medianOf(rounds * 3, {"history", "--db", db, "--station", "ST-02"});
        printFigure({"history_by_station_1m", stationMs, newestMs, "ms", STREAM_RATIO_GOAL, {}, {}});
    }
    const double csvMs =
        medianOf(rounds, {"export", "--db", db, "--format", "csv", "-o", dir.filePath(QStringLiteral("csv"))});
    const double jsonlMs =
        medianOf(rounds, {"export", "--db", db, "--format", "jsonl", "-o", dir.filePath(QStringLiteral("runs.jsonl"))});
    QFile::remove(dir.filePath(QStringLiteral("runs.jsonl")));
    QDir(dir.filePath(QStringLiteral("csv"))).removeRecursively();
    printFigure({"export_jsonl" + suffix, jsonlMs, csvMs, "ms", STREAM_RATIO_GOAL, {}, {}});
    const QString all = QString::number(runs);
    const double textMs = medianOf(rounds, {"history", "--db", db, "--limit", all});
    const double jsonMs = medianOf(rounds, {"history", "--db", db, "--limit", all, "--json"});
    printFigure({"history_json" + suffix, jsonMs, textMs, "ms", STREAM_RATIO_GOAL, {}, {}});
}

} // namespace

int main()
{
    commandFigure();
    pageFigure();
    streamFigures(RUNS, "100k", ROUNDS);
    streamFigures(MILLION, "1m", MILLION_ROUNDS);
    return 0;
}
