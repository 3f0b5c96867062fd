// A whole run through TestWorker and the Linux backend against the virtual sensor, from the start
// request to the (99, 2) report on the calling thread, against its floor measured in the same
// round: a FloorRun doing the run's necessary work (the start queued to a worker thread, one
// connection with its greeting to a serving thread that waits for it, as many round trips as the
// run made requests with the waits the sequence must make where the run made them, the end report
// queued back). The virtual
// sensor is fresh for each run, so that every run finds the service running and waits for its
// stop, and is warmed with one connection first that asks what a run asks but the stop, so that
// its serving thread waits as the floor's does and its answers' code has run once. Two scenarios:
// - the finger down as soon as the sensor has been seen free: the run's time over its floor, and
//   the exact counts of its pauses, requests and connections;
// - the default one, the finger placed 1 s after the first query: the finger step polls flat out
//   for that second, so this is the run's CPU time (this process and the virtual sensor) against
//   the floor's (this process and its server).

#include "bench/support/callcounts.h"
#include "bench/support/countingplatform.h"
#include "bench/support/figure.h"
#include "bench/support/floorrun.h"
#include "bench/support/greetingserver.h"
#include "bench/support/echopeer.h"
#include "bench/support/runtoend.h"
#include "device/sensorcommands.h"
#include "device/sensordevice.h"
#include "engine/teststatus.h"
#include "engine/testworker.h"
#include "tests/support/virtualsensorprocess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

#include <cstdio>
#include <numeric>
#include <vector>

#include <unistd.h>

namespace {

// A run has four long pauses, and a thread woken from one starts cold by a varying amount on a
// virtual machine (the excess moved by 3 ms between runs of 9), so the median is of 15.
constexpr int TIMED_RUNS = 15;
constexpr int CPU_RUNS = 5;
// Long enough for the warming connection's serving thread to have seen it close.
constexpr int SETTLE_MS = 50;
// What the sequence asks of a sensor whose service stops at once and whose finger is down as soon
// as it has been seen free: the service's opening, stop and status polls, the device's finding
// and opening, the five commands and the finger step's polls.
constexpr int REQUESTS_PER_RUN = 27;
const std::vector<std::uint32_t> MANDATED_WAITS_MS = {SensorDevice::SERVICE_POLL_INTERVAL_MS, TestThread::PAUSE_MS,
                                                      TestThread::PAUSE_MS, TestThread::PAUSE_MS};

struct Cost
{
    double ms = 0;
    double cpuS = 0;
    int requests = 0;
    long connects = 0;
    std::vector<std::uint32_t> sleeps;
    std::vector<int> requestsBeforeSleep;
};

// One connection that asks what a run asks, except the service's stop, so that the virtual
// sensor's serving thread and the code of every answer have run once (a fresh process pays for
// its first calls: page faults, lazy binding) and the run still finds the service running.
bool warm()
{
    SensorDevice sensor; // the build's backend, a connection of its own
    Platform &platform = sensor.platform();
    const PlatformHandle manager = platform.openServiceManager();
    const PlatformHandle service = platform.openService(manager, BIOMETRIC_SERVICE_NAME);
    ServiceStatus status{};
    const bool queried = platform.queryServiceStatus(service, status);
    platform.closeServiceHandle(service);
    platform.closeServiceHandle(manager);
    if (!queried || sensor.openDevice() != 0)
        return false;
    for (const int command : {CMD_DRIVER_VERSION, CMD_DETECT_PREPARE, CMD_FINGER_QUERY})
        sensor.sendCommand(command);
    sensor.closeDevice();
    return true;
}

bool measureRun(const char *scenario, Cost &cost)
{
    VirtualSensorProcess sensor;
    if (!sensor.start(scenario))
        return false;
    if (!warm())
        return false;
    QThread::msleep(SETTLE_MS);

    auto *platform = new CountingPlatform(false); // never freed, like the program's worker
    auto *worker = new TestWorker(new SensorDevice(*platform));
    const pid_t sensorPid = pid_t(sensor.process().processId());
    const long connectsBefore = callCounts().connects;
    const double cpuBefore = cpuSeconds(::getpid()) + cpuSeconds(sensorPid);
    QElapsedTimer clock;
    clock.start();
    const int result = runToEnd(*worker);
    cost.ms = double(clock.nsecsElapsed()) / 1e6;
    cost.cpuS = cpuSeconds(::getpid()) + cpuSeconds(sensorPid) - cpuBefore;
    cost.connects = callCounts().connects - connectsBefore;
    cost.requests = platform->roundTrips;
    cost.sleeps = platform->sleeps;
    cost.requestsBeforeSleep = platform->roundTripsBeforeSleep;
    if (result != STATUS_PASSED) {
        std::fprintf(stderr, "the run did not pass (%d)\n", result);
        return false;
    }
    return true;
}

// The mandated waits, placed among the round trips where the run had its pauses.
bool measureFloor(const GreetingServer &server, const Cost &run, Cost &cost)
{
    FloorShape shape;
    for (std::size_t wait = 0; wait < MANDATED_WAITS_MS.size(); ++wait)
        shape.waits.push_back({wait < run.requestsBeforeSleep.size() ? run.requestsBeforeSleep[wait] : 0,
                               MANDATED_WAITS_MS[wait]});
    shape.requests = run.requests;
    QEventLoop loop;
    FloorRun floor(server.socketPath(), shape, [&](int, bool last) {
        if (last)
            loop.quit();
    });
    const double cpuBefore = cpuSeconds(::getpid()) + cpuSeconds(server.pid());
    QElapsedTimer clock;
    clock.start();
    floor.start();
    loop.exec();
    cost.ms = double(clock.nsecsElapsed()) / 1e6;
    cost.cpuS = cpuSeconds(::getpid()) + cpuSeconds(server.pid()) - cpuBefore;
    cost.requests = run.requests;
    return !floor.failed();
}

struct Series
{
    std::vector<double> runMs, floorMs, runCpuS, floorCpuS;
    std::vector<Cost> runs;
    bool complete = false;
};

Series measure(const GreetingServer &server, const char *label, const char *scenario, int rounds)
{
    Series series;
    for (int round = 0; round < rounds; ++round) {
        Cost run, floor;
        if (!measureRun(scenario, run) || !measureFloor(server, run, floor))
            return series;
        std::fprintf(stderr, "%s %d: run %.2f ms %.4f CPU-s, %d requests, %ld connects, %zu pauses; floor %.2f ms %.4f CPU-s\n",
                     label, round + 1, run.ms, run.cpuS, run.requests, run.connects, run.sleeps.size(), floor.ms,
                     floor.cpuS);
        series.runMs.push_back(run.ms);
        series.floorMs.push_back(floor.ms);
        series.runCpuS.push_back(run.cpuS);
        series.floorCpuS.push_back(floor.cpuS);
        series.runs.push_back(run);
    }
    series.complete = true;
    return series;
}

// The same in every run, or the first run's value that differs from the expected one.
template <typename Count>
double agreed(const Series &series, Count count, double expected)
{
    if (!series.complete)
        return -1;
    for (const Cost &run : series.runs)
        if (double(count(run)) != expected)
            return double(count(run));
    return expected;
}

} // namespace

int main(int argc, char **argv)
{
    GreetingServer server; // forks: before any thread of this process
    QCoreApplication app(argc, argv);
    if (!server.ready())
        return 0;

    const Series quick = measure(server, "quick finger", "finger 0 1\n", TIMED_RUNS);
    Figure overhead{"run_overhead", 0, 0, "ms", {}, {}, 1.0};
    if (quick.complete) {
        overhead.measured = median(quick.runMs);
        overhead.floor = median(quick.floorMs);
    }
    printFigure(overhead);

    const double mandatedMs = std::accumulate(MANDATED_WAITS_MS.begin(), MANDATED_WAITS_MS.end(), 0.0);
    printExactCount("run_pauses", agreed(quick, [](const Cost &run) { return run.sleeps.size(); },
                                         double(MANDATED_WAITS_MS.size())),
                    double(MANDATED_WAITS_MS.size()));
    printExactCount("run_pauses_ms", agreed(quick, [&](const Cost &run) {
                        return run.sleeps == MANDATED_WAITS_MS
                            ? mandatedMs
                            : std::accumulate(run.sleeps.begin(), run.sleeps.end(), 0.0);
                    }, mandatedMs),
                    mandatedMs);
    printExactCount("run_requests", agreed(quick, [](const Cost &run) { return run.requests; }, REQUESTS_PER_RUN),
                    REQUESTS_PER_RUN);
    printExactCount("run_connects", agreed(quick, [](const Cost &run) { return run.connects; }, 1), 1);

    const Series polling = measure(server, "finger after 1 s", "", CPU_RUNS);
    Figure cpu{"run_cpu", 0, 0, "s", {}, {}, {}};
    if (polling.complete) {
        cpu.measured = median(polling.runCpuS);
        cpu.floor = median(polling.floorCpuS);
    }
    printFigure(cpu);
    return 0;
}
