// A whole run through TestWorker and the Linux backend against the virtual sensor, from the start
// request to the (99, 2) report on the calling thread, against its floor measured in the same
// round: the waits the sequence must make (three pauses and one service poll) and as many bare
// round trips as the run made requests. Two scenarios:
// - the finger down as soon as the sensor has been seen free: the run's time over its floor;
// - the default one, the finger placed 1 s after the first query: the finger step polls flat out
//   for that second, so this is the run's CPU time (this process and the virtual sensor) against
//   the floor's (this process and the echo).

#include "bench/support/countingplatform.h"
#include "bench/support/echopeer.h"
#include "bench/support/figure.h"
#include "bench/support/runtoend.h"
#include "device/sensordevice.h"
#include "engine/teststatus.h"
#include "engine/testworker.h"
#include "tests/support/virtualsensorprocess.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

constexpr int TIMED_RUNS = 7;
constexpr int CPU_RUNS = 5;
const std::uint32_t MANDATED_WAITS_MS[] = {SensorDevice::SERVICE_POLL_INTERVAL_MS, TestThread::PAUSE_MS,
                                           TestThread::PAUSE_MS, TestThread::PAUSE_MS};

struct Cost
{
    double ms = 0;
    double cpuS = 0;
    int roundTrips = 0;
};

// One run on a fresh virtual sensor: the service is running again, so every run waits for its stop.
bool measureRun(const char *scenario, Cost &cost)
{
    VirtualSensorProcess sensor;
    if (!sensor.start(scenario))
        return false;
    auto *platform = new CountingPlatform(false); // never freed, like the program's worker
    auto *worker = new TestWorker(new SensorDevice(*platform));
    const double cpuBefore = cpuSeconds(::getpid()) + cpuSeconds(pid_t(sensor.process().processId()));
    QElapsedTimer clock;
    clock.start();
    const int result = runToEnd(*worker);
    cost.ms = double(clock.nsecsElapsed()) / 1e6;
    cost.cpuS = cpuSeconds(::getpid()) + cpuSeconds(pid_t(sensor.process().processId())) - cpuBefore;
    cost.roundTrips = platform->roundTrips;
    if (result != STATUS_PASSED) {
        std::fprintf(stderr, "the run did not pass (%d)\n", result);
        return false;
    }
    return true;
}

// The same waits and as many round trips, with nothing else.
bool measureFloor(int roundTrips, Cost &cost)
{
    EchoPeer echo;
    if (!echo.ready())
        return false;
    const double cpuBefore = cpuSeconds(::getpid()) + cpuSeconds(echo.pid());
    QElapsedTimer clock;
    clock.start();
    for (std::uint32_t ms : MANDATED_WAITS_MS)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    for (int trip = 0; trip < roundTrips; ++trip) {
        if (!echo.roundTrip(std::uint32_t(trip)))
            return false;
    }
    cost.ms = double(clock.nsecsElapsed()) / 1e6;
    cost.cpuS = cpuSeconds(::getpid()) + cpuSeconds(echo.pid()) - cpuBefore;
    cost.roundTrips = roundTrips;
    return true;
}

struct Series
{
    std::vector<double> runMs, floorMs, runCpuS, floorCpuS;
    bool complete = false;
};

Series measure(const char *label, const char *scenario, int rounds)
{
    Series series;
    for (int round = 0; round < rounds; ++round) {
        Cost run, floor;
        if (!measureRun(scenario, run) || !measureFloor(run.roundTrips, floor))
            return series;
        std::fprintf(stderr, "%s %d: run %.2f ms %.4f CPU-s, %d requests; floor %.2f ms %.4f CPU-s\n", label,
                     round + 1, run.ms, run.cpuS, run.roundTrips, floor.ms, floor.cpuS);
        series.runMs.push_back(run.ms);
        series.floorMs.push_back(floor.ms);
        series.runCpuS.push_back(run.cpuS);
        series.floorCpuS.push_back(floor.cpuS);
    }
    series.complete = true;
    return series;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    const Series quick = measure("quick finger", "finger 0 1\n", TIMED_RUNS);
    Figure overhead{"run_overhead", 0, 0, "ms", {}, {}, 2.0};
    if (quick.complete) {
        overhead.measured = median(quick.runMs);
        overhead.floor = median(quick.floorMs);
    }
    printFigure(overhead);

    const Series polling = measure("finger after 1 s", "", CPU_RUNS);
    Figure cpu{"run_cpu", 0, 0, "s", {}, {}, {}};
    if (polling.complete) {
        cpu.measured = median(polling.runCpuS);
        cpu.floor = median(polling.floorCpuS);
    }
    printFigure(cpu);
    return 0;
}
