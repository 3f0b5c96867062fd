// Back-to-back runs: the console runner's --repeat against the virtual sensor on the virtual
// clock with the finger down at once, so that a run is nothing but its requests and its reports.
// Against bench_throughput_floor, a process that makes the same number of runs doing only what
// each must do (a queued start to a worker thread, a connection with its greeting to a serving
// thread that waits for it, the run's round trips, its reports queued to the main thread, a
// flushed line for the heading and for each report), served by a GreetingServer. Both are timed
// as whole processes of RUNS runs, in pairs that alternate which goes first, and the figure's
// ratio is the median of the pairs' ratios; the run's shape
// (requests, reports) is counted through the same backend in this process. The system calls of
// each per run come from strace's trace, as the difference between a long and a short series.
// The runner runs without the station's records here; for context, the same runner keeping them
// (in a database of this benchmark's), and the runner against bare round trips alone.

#include "bench/support/countingplatform.h"
#include "bench/support/echopeer.h"
#include "bench/support/figure.h"
#include "bench/support/greetingserver.h"
#include "bench/support/runtoend.h"
#include "device/sensordevice.h"
#include "engine/teststatus.h"
#include "engine/testworker.h"
#include "tests/support/virtualsensorprocess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <vector>

namespace {

// A process of 1,000 runs takes 0.7-1.4 ms a run here from one to the next, the runner's and the
// floor's alike, as the scheduler places their threads; the median of 25 pairs' ratios moves by
// a few hundredths from one benchmark to the next.
constexpr int PAIRS = 25;
constexpr int RUNS = 1000;
constexpr int COUNTED_SHORT = 10;
constexpr int COUNTED_LONG = 1010;
constexpr int PROCESS_BOUND_MS = 600000;

struct RunShape
{
    int requests = 0;
    int reports = 0; // reports and log lines, each a queued call to the runner's thread
};

// One run once the service is already stopped, as every run after the first finds it.
RunShape shapeOfRun()
{
    auto *platform = new CountingPlatform(true); // never freed, like the program's worker
    auto *worker = new TestWorker(new SensorDevice(*platform));
    std::atomic<int> reports{0};
    QObject::connect(worker->testThread, &TestThread::onTestReturn, worker->testThread,
                     [&reports](int, int) { ++reports; }, Qt::DirectConnection);
    QObject::connect(worker->testThread, &TestThread::onDebugLog, worker->testThread,
                     [&reports](const QString &, int) { ++reports; }, Qt::DirectConnection);
    RunShape shape;
    for (int run = 0; run < 2; ++run) {
        const int requestsBefore = platform->roundTrips;
        reports = 0;
        if (runToEnd(*worker) != STATUS_PASSED)
            return {};
        shape.requests = platform->roundTrips - requestsBefore;
        shape.reports = reports;
    }
    QObject::disconnect(worker->testThread, nullptr, worker->testThread, nullptr);
    return shape;
}

struct Command
{
    QString program;
    std::function<QStringList(int runs)> arguments;
};

bool runProcess(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForFinished(PROCESS_BOUND_MS) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        std::fprintf(stderr, "%s %s did not pass\n", qPrintable(program), qPrintable(arguments.join(' ')));
        return false;
    }
    return true;
}

// Per run, of a whole process of RUNS runs.
double msPerRun(const Command &command)
{
    QElapsedTimer clock;
    clock.start();
    if (!runProcess(command.program, command.arguments(RUNS)))
        return 0;
    return double(clock.nsecsElapsed()) / 1e6 / RUNS;
}

// All threads' system calls, from strace's trace, and how many of them were the event loops'
// hand-overs: the polls, the wake-up descriptor's reads and writes and the futex calls. How
// many hand-overs a run takes depends on how far the receiving thread has got when each queued
// call arrives (a thread that handles a report quickly sleeps again before the next), so those
// move with timing; every other call is the run's own and exact.
struct SystemCalls
{
    double all = 0;
    double handOvers = 0;
};

SystemCalls systemCalls(const QString &strace, const Command &command, int runs)
{
    QTemporaryDir folder;
    const QString trace = folder.filePath(QStringLiteral("trace"));
    if (!runProcess(strace, QStringList{QStringLiteral("-f"), QStringLiteral("-y"), QStringLiteral("-o"), trace,
                                        command.program}
                                + command.arguments(runs)))
        return {};
    QFile file(trace);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    static const QRegularExpression call(QStringLiteral("^\\d+ +(\\w+)\\(([^,)]*)"));
    SystemCalls calls;
    while (!file.atEnd()) {
        const QString line = QString::fromLocal8Bit(file.readLine());
        const auto match = call.match(line);
        if (!match.hasMatch())
            continue; // a call's resumption, a signal or an exit
        ++calls.all;
        const QString name = match.captured(1);
        const bool wakeUpDescriptor = match.captured(2).contains(QLatin1String("anon_inode:[eventfd]"));
        if (name == QLatin1String("ppoll") || name == QLatin1String("poll") || name == QLatin1String("futex")
            || ((name == QLatin1String("read") || name == QLatin1String("write")) && wakeUpDescriptor))
            ++calls.handOvers;
    }
    return calls;
}

SystemCalls systemCallsPerRun(const QString &strace, const Command &command)
{
    const SystemCalls few = systemCalls(strace, command, COUNTED_SHORT);
    const SystemCalls many = systemCalls(strace, command, COUNTED_LONG);
    if (!(few.all > 0 && many.all > few.all))
        return {};
    constexpr double runs = COUNTED_LONG - COUNTED_SHORT;
    return {(many.all - few.all) / runs, (many.handOvers - few.handOvers) / runs};
}

} // namespace

int main(int argc, char **argv)
{
    GreetingServer server; // forks: before any thread of this process
    QCoreApplication app(argc, argv);
    VirtualSensorProcess sensor;
    const bool served = server.ready() && sensor.start("clock virtual\nfinger 0 1\n");
    const RunShape shape = served ? shapeOfRun() : RunShape{};
    std::fprintf(stderr, "a run: %d requests, %d reports and log lines\n", shape.requests, shape.reports);

    // The run's own pace; what keeping its record adds is bench_records' figure.
    // The runs' own work is without the station's records; what keeping them costs is a line of its
    // own, each series in a fresh database of this benchmark's.
    const Command runner{QStringLiteral(FINGERPRINT_TEST_PATH), [](int runs) {
                             return QStringList{QStringLiteral("--repeat"), QString::number(runs),
                                                QStringLiteral("--no-record")};
                         }};
    QTemporaryDir databases;
    int database = 0;
    const Command recording{QStringLiteral(FINGERPRINT_TEST_PATH), [&](int runs) {
                                return QStringList{QStringLiteral("--repeat"), QString::number(runs),
                                                   QStringLiteral("--db"),
                                                   databases.filePath(QString::number(++database) + ".db")};
                            }};
    const Command floor{QStringLiteral(THROUGHPUT_FLOOR_PATH), [&](int runs) {
                            return QStringList{QString::fromStdString(server.socketPath()), QString::number(runs),
                                               QString::number(shape.requests), QString::number(shape.reports)};
                        }};

    std::vector<double> runnerMs, floorMs, bareMs, ratios, recordingMs;
    for (int pair = 0; shape.requests > 0 && pair < PAIRS; ++pair) {
        const bool runnerFirst = pair % 2 == 0;
        const double first = msPerRun(runnerFirst ? runner : floor);
        const double second = msPerRun(runnerFirst ? floor : runner);
        const double subject = runnerFirst ? first : second, base = runnerFirst ? second : first;
        if (pair % 3 == 0)
            recordingMs.push_back(msPerRun(recording));
        EchoPeer echo;
        QElapsedTimer clock;
        clock.start();
        for (int trip = 0; echo.ready() && trip < shape.requests * RUNS; ++trip)
            echo.roundTrip(std::uint32_t(trip));
        const double bare = double(clock.nsecsElapsed()) / 1e6 / RUNS;
        if (!(subject > 0 && base > 0))
            break;
        runnerMs.push_back(subject);
        floorMs.push_back(base);
        bareMs.push_back(bare);
        ratios.push_back(subject / base);
        std::fprintf(stderr, "pair %d: runner %.4f ms per run, floor %.4f ms (%.3f), %d bare round trips %.4f ms\n",
                     pair + 1, subject, base, subject / base, shape.requests, bare);
    }
    const bool complete = int(runnerMs.size()) == PAIRS;
    std::fprintf(stderr, "paired ratios: median %.3f, range %.3f-%.3f\n", median(ratios), percentile(ratios, 0),
                 percentile(ratios, 1));
    printFigure({"throughput_per_run", complete ? median(runnerMs) : 0, complete ? median(floorMs) : 0, "ms", 1.10,
                 {}, {}},
                complete ? std::optional<double>(median(ratios)) : std::nullopt);
    printFigure({"throughput_per_run_vs_round_trips", complete ? median(runnerMs) : 0,
                 complete ? median(bareMs) : 0, "ms", {}, {}, {}});
    printFigure({"throughput_per_run_recording_vs_not", complete ? median(recordingMs) : 0,
                 complete ? median(runnerMs) : 0, "ms", {}, {}, {}});

    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    const bool counted = complete && !strace.isEmpty();
    const SystemCalls runnerCalls = counted ? systemCallsPerRun(strace, runner) : SystemCalls{};
    const SystemCalls floorCalls = counted ? systemCallsPerRun(strace, floor) : SystemCalls{};
    std::fprintf(stderr, "system calls per run: runner %.1f (%.1f hand-overs), floor %.1f (%.1f hand-overs)\n",
                 runnerCalls.all, runnerCalls.handOvers, floorCalls.all, floorCalls.handOvers);
    printFigure({"throughput_system_calls_per_run", runnerCalls.all - runnerCalls.handOvers,
                 floorCalls.all - floorCalls.handOvers, "", 1.10, {}, {}});
    printFigure({"throughput_system_calls_per_run_all", runnerCalls.all, floorCalls.all, "", {}, {}, {}});
    return 0;
}
