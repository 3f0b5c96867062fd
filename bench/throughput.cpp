// Back-to-back runs: the console runner's --repeat against the virtual sensor on the virtual
// clock with the finger down at once, so that a run is nothing but its requests and its reports.
// Per run, against as many bare round trips as a run makes requests (counted through the same
// backend in this process); and, for context, against those round trips with as many queued
// calls to another thread as the run sends reports and log lines, each after a round trip as the
// engine sends them. The runner's own start-up is taken out by timing a short and a long series.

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
#include <QProcess>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <vector>

namespace {

constexpr int ROUNDS = 15;
constexpr int SHORT_SERIES = 30;
constexpr int LONG_SERIES = 330;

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

double seriesMs(int runs)
{
    QProcess runner;
    runner.setStandardOutputFile(QProcess::nullDevice());
    runner.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    runner.start(QStringLiteral(FINGERPRINT_TEST_PATH), {QStringLiteral("--repeat"), QString::number(runs), QStringLiteral("--no-record")});
    if (!runner.waitForFinished(600000) || runner.exitStatus() != QProcess::NormalExit || runner.exitCode() != 0) {
        std::fprintf(stderr, "--repeat %d did not pass\n", runs);
        return 0;
    }
    return double(clock.nsecsElapsed()) / 1e6;
}

double floorMs(int runs, const RunShape &shape, QObject *reportSink)
{
    EchoPeer echo;
    std::atomic<int> handled{0};
    int trip = 0;
    QElapsedTimer clock;
    clock.start();
    for (int run = 0; run < runs; ++run) {
        const int before = handled;
        for (int request = 0; request < shape.requests; ++request) {
            if (!echo.roundTrip(std::uint32_t(++trip)))
                return 0;
            if (reportSink && request < shape.reports)
                QMetaObject::invokeMethod(reportSink, [&handled] { ++handled; }, Qt::QueuedConnection);
        }
        // Like the runner, the next run waits until the last report has been handled.
        while (reportSink && handled - before < shape.reports)
            QThread::yieldCurrentThread();
    }
    return double(clock.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    // The runner's threads use Qt's own event dispatcher; the floor's receiving thread does too.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    VirtualSensorProcess sensor;
    const bool served = sensor.start("clock virtual\nfinger 0 1\n");
    const RunShape shape = served ? shapeOfRun() : RunShape{};

    QThread receiver;
    QObject sink;
    sink.moveToThread(&receiver);
    receiver.start();

    constexpr int runs = LONG_SERIES - SHORT_SERIES;
    std::vector<double> perRunMs, floorPerRunMs, withReportsPerRunMs;
    for (int round = 0; shape.requests > 0 && round < ROUNDS; ++round) {
        const double shortMs = seriesMs(SHORT_SERIES);
        const double longMs = seriesMs(LONG_SERIES);
        const double bareMs = floorMs(runs, shape, nullptr);
        const double withReportsMs = floorMs(runs, shape, &sink);
        if (!(shortMs > 0 && longMs > 0 && bareMs > 0 && withReportsMs > 0))
            break;
        perRunMs.push_back((longMs - shortMs) / runs);
        floorPerRunMs.push_back(bareMs / runs);
        withReportsPerRunMs.push_back(withReportsMs / runs);
        std::fprintf(stderr, "round %d: %.4f ms per run; floor %.4f ms (%d round trips), %.4f ms with %d queued calls\n",
                     round + 1, perRunMs.back(), floorPerRunMs.back(), shape.requests, withReportsPerRunMs.back(),
                     shape.reports);
    }
    receiver.quit();
    receiver.wait();

    Figure figure{"throughput_per_run", 0, 0, "ms", 1.3, {}, {}};
    Figure withReports{"throughput_per_run_vs_requests_and_reports", 0, 0, "ms", {}, {}, {}};
    if (perRunMs.size() == ROUNDS) {
        figure.measured = withReports.measured = median(perRunMs);
        figure.floor = median(floorPerRunMs);
        withReports.floor = median(withReportsPerRunMs);
    }
    printFigure(figure);
    printFigure(withReports);
    return 0;
}
