// A passing run against the virtual sensor (no driver latency, the finger down as soon as the
// sensor has been seen free), from the start request to the (99, 2) report on the window's
// thread, against the waits the sequence must make: three pauses and one service poll.

#include "figure.h"
#include "sensorcommands.h"
#include "sensordevice.h"
#include "teststatus.h"
#include "testworker.h"
#include "virtualsensorprocess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <cstdio>
#include <vector>

namespace {

constexpr int RUNS = 7;
constexpr double MANDATED_WAITS_MS = 3 * TestThread::PAUSE_MS + SensorDevice::SERVICE_POLL_INTERVAL_MS;

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    std::vector<double> runsMs;
    for (int run = 0; run < RUNS; ++run) {
        // A fresh sensor per run: the service is running again, so every run waits for its stop.
        VirtualSensorProcess sensor;
        if (!sensor.start("finger 0 1\n"))
            break;
        auto *worker = new TestWorker; // never freed, like the program's
        QEventLoop loop;
        int result = 0;
        QObject::connect(worker->testThread, &TestThread::onTestReturn, &loop, [&](int cmd, int status) {
            if (cmd == STEP_END) {
                result = status;
                loop.quit();
            }
        });
        QElapsedTimer clock;
        clock.start();
        worker->startTest();
        loop.exec();
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        if (result != STATUS_PASSED) {
            std::fprintf(stderr, "run %d did not pass (%d)\n", run + 1, result);
            break;
        }
        std::fprintf(stderr, "run %d: %.2f ms\n", run + 1, ms);
        runsMs.push_back(ms);
    }
    printFigure({"run_overhead", runsMs.size() == RUNS ? median(runsMs) : 0, MANDATED_WAITS_MS, "ms", 1.01, {}});
    return 0;
}
