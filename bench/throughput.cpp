// Back-to-back runs: the console runner's --repeat against the virtual sensor on the virtual
// clock with the finger down at once, so that a run is nothing but its requests. Per run, against
// as many bare round trips as a run makes requests (counted through the same backend in this
// process). The runner's own start-up is taken out by timing a short and a long series.

#include "countingplatform.h"
#include "echopeer.h"
#include "figure.h"
#include "sensorcommands.h"
#include "sensordevice.h"
#include "teststatus.h"
#include "testworker.h"
#include "virtualsensorprocess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>

#include <cstdio>
#include <vector>

namespace {

constexpr int ROUNDS = 7;
constexpr int SHORT_SERIES = 50;
constexpr int LONG_SERIES = 550;

// Requests of one run once the service is already stopped, as every run after the first finds it.
int requestsPerRun()
{
    auto *platform = new CountingPlatform(true); // never freed, like the program's worker
    auto *worker = new TestWorker(new SensorDevice(*platform));
    int requests = 0;
    for (int run = 0; run < 2; ++run) {
        QEventLoop loop;
        int result = 0;
        QObject::connect(worker->testThread, &TestThread::onTestReturn, &loop, [&](int cmd, int status) {
            if (cmd == STEP_END) {
                result = status;
                loop.quit();
            }
        });
        const int before = platform->roundTrips;
        worker->startTest();
        loop.exec();
        if (result != STATUS_PASSED)
            return 0;
        requests = platform->roundTrips - before;
    }
    return requests;
}

double seriesMs(int runs)
{
    QProcess runner;
    runner.setStandardOutputFile(QProcess::nullDevice());
    runner.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    runner.start(QStringLiteral(FINGERPRINT_TEST_PATH), {QStringLiteral("--repeat"), QString::number(runs)});
    if (!runner.waitForFinished(600000) || runner.exitStatus() != QProcess::NormalExit || runner.exitCode() != 0) {
        std::fprintf(stderr, "--repeat %d did not pass\n", runs);
        return 0;
    }
    return double(clock.nsecsElapsed()) / 1e6;
}

double floorMs(int roundTrips)
{
    EchoPeer echo;
    QElapsedTimer clock;
    clock.start();
    for (int trip = 0; trip < roundTrips; ++trip) {
        if (!echo.roundTrip(std::uint32_t(trip)))
            return 0;
    }
    return double(clock.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    VirtualSensorProcess sensor;
    const bool served = sensor.start("clock virtual\nfinger 0 1\n");
    Figure figure{"throughput_per_run", 0, 0, "ms", 1.3, {}, {}};
    const int requests = served ? requestsPerRun() : 0;
    std::vector<double> perRunMs, floorPerRunMs;
    for (int round = 0; requests > 0 && round < ROUNDS; ++round) {
        const double shortMs = seriesMs(SHORT_SERIES);
        const double longMs = seriesMs(LONG_SERIES);
        const double bareMs = floorMs(requests * (LONG_SERIES - SHORT_SERIES));
        if (!(shortMs > 0 && longMs > 0 && bareMs > 0))
            break;
        perRunMs.push_back((longMs - shortMs) / (LONG_SERIES - SHORT_SERIES));
        floorPerRunMs.push_back(bareMs / (LONG_SERIES - SHORT_SERIES));
        std::fprintf(stderr, "round %d: %.4f ms per run, floor %.4f ms (%d round trips)\n", round + 1,
                     perRunMs.back(), floorPerRunMs.back(), requests);
    }
    if (perRunMs.size() == ROUNDS) {
        figure.measured = median(perRunMs);
        figure.floor = median(floorPerRunMs);
    }
    printFigure(figure);
    return 0;
}
