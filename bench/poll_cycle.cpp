// The finger step's poll cycle (clock read, 105, 109): through the Linux backend and the virtual
// sensor against two bare request/reply round trips between two processes, and through the
// engine over the in-process fake against the fake's own calls. Then the socket calls of a cycle,
// counted exactly: a send and a receive per transaction, and no poll.

#include "bench/support/callcounts.h"
#include "bench/support/echopeer.h"
#include "tests/support/fakeplatform.h"
#include "bench/support/figure.h"
#include "bench/support/gbench.h"
#include "device/sensordevice.h"
#include "engine/testthread.h"
#include "tests/support/virtualsensorprocess.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>


namespace {

// Phase 1 with the finger on for this many polls, then the shortest pass: the cycle dominates.
constexpr int PHASE1_POLLS = 20000;
constexpr int POLLS_PER_RUN = PHASE1_POLLS + 1 + 6;

void BM_SocketPairFloor(benchmark::State &state)
{
    EchoPeer echo;
    if (!echo.ready()) {
        state.SkipWithError("echo");
        return;
    }
    for (auto _ : state) {
        if (!echo.roundTrip(CMD_DETECT_PREPARE) || !echo.roundTrip(CMD_FINGER_QUERY)) {
            state.SkipWithError("echo");
            break;
        }
    }
}

void pollCycle(SensorDevice &sensor)
{
    benchmark::DoNotOptimize(sensor.platform().monotonicMs());
    benchmark::DoNotOptimize(sensor.sendCommand(CMD_DETECT_PREPARE));
    benchmark::DoNotOptimize(sensor.sendCommand(CMD_FINGER_QUERY));
}

void BM_PollCycleVirtualSensor(benchmark::State &state)
{
    SensorDevice sensor; // the build's backend
    if (sensor.openDevice() != 0) {
        state.SkipWithError("virtual sensor not found");
        return;
    }
    for (auto _ : state)
        pollCycle(sensor);
    sensor.closeDevice();
}

struct CyclesCalls
{
    double sends = -1, receives = -1, polls = -1;
};

CyclesCalls callsPerCycle()
{
    constexpr int cycles = 1000;
    SensorDevice sensor;
    if (sensor.openDevice() != 0)
        return {};
    CallCounts &counts = callCounts();
    const long sends = counts.sends, receives = counts.receives, polls = counts.polls;
    for (int cycle = 0; cycle < cycles; ++cycle)
        pollCycle(sensor);
    CyclesCalls calls{double(counts.sends - sends) / cycles, double(counts.receives - receives) / cycles,
                      double(counts.polls - polls) / cycles};
    sensor.closeDevice();
    return calls;
}

std::unique_ptr<FakePlatform> fingerOnFake()
{
    auto fake = std::make_unique<FakePlatform>();
    FakePlatform::makePassing(*fake);
    fake->fingerReplies.assign(PHASE1_POLLS, 1);
    fake->fingerReplies.push_back(0);
    fake->fingerReplies.push_back(1);
    fake->calls.reserve(std::size_t(4 * POLLS_PER_RUN));
    fake->commands.reserve(std::size_t(4 * POLLS_PER_RUN));
    return fake;
}

// The engine's own cost: a whole run's finger step over the fake; per iteration POLLS_PER_RUN cycles.
void BM_EngineOverFake(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto fake = fingerOnFake();
        SensorDevice sensor(*fake);
        TestThread engine;
        engine.device = &sensor;
        state.ResumeTiming();
        engine.doTest();
    }
}

// The fake's own share of the same cycles, called directly.
void BM_FakeCallsOnly(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto fake = fingerOnFake();
        SensorDevice sensor(*fake);
        sensor.openDevice();
        const PlatformHandle handle = *fake->openHandles.begin();
        state.ResumeTiming();
        std::int32_t reply = 0;
        for (int poll = 0; poll < POLLS_PER_RUN; ++poll) {
            benchmark::DoNotOptimize(fake->monotonicMs());
            fake->deviceControl(handle, IOCTL_SENSOR_COMMAND, CMD_DETECT_PREPARE, reply);
            fake->deviceControl(handle, IOCTL_SENSOR_COMMAND, CMD_FINGER_QUERY, reply);
            benchmark::DoNotOptimize(reply);
        }
    }
}

BENCHMARK(BM_SocketPairFloor);
BENCHMARK(BM_PollCycleVirtualSensor);
BENCHMARK(BM_EngineOverFake)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FakeCallsOnly)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    VirtualSensorProcess sensor;
    if (!sensor.start(""))
        return 0;

    auto medians = runInterleaved(argc, argv, 15);
    const double us = 1e-3;
    printFigure({"poll_cycle_virtual_sensor", medians["BM_PollCycleVirtualSensor"].realNs * us,
                 medians["BM_SocketPairFloor"].realNs * us, "us", 1.25, {}, {}});
    printFigure({"poll_cycle_engine_over_fake", medians["BM_EngineOverFake"].realNs * us / POLLS_PER_RUN,
                 medians["BM_FakeCallsOnly"].realNs * us / POLLS_PER_RUN, "us", {}, {}, {}});
    const CyclesCalls calls = callsPerCycle();
    printExactCount("poll_cycle_sends", calls.sends, 2);
    printExactCount("poll_cycle_receives", calls.receives, 2);
    printExactCount("poll_cycle_polls", calls.polls, 0);
    return 0;
}
