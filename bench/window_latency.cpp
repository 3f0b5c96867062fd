// The window's event latency while the worker polls flat out: a timer's lateness on the window's
// thread while a run sits in phase 1 with the finger on, against the same window idle just before.
// bench/run holds the process (and its virtual sensor) to two cores.

#include "figure.h"
#include "sensorcommands.h"
#include "testform.h"
#include "testthread.h"
#include "testworker.h"
#include "virtualsensorprocess.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int ROUNDS = 3;
constexpr int IDLE_MS = 1500;
constexpr int BUSY_MS = 2500;
constexpr int TICK_MS = 2;

// The finger is on for the first 3 s of polling (phase 1 all along the busy sample), then lifted
// and put back, so the run passes and the next round starts from an idle window.
const char *const SCENARIO = "finger-at 0 1\nfinger-at 3000 0\nfinger-at 3100 1\n";

// Lateness of a chain of TICK_MS single-shot timers over the given time, in ms.
std::vector<double> timerLateness(int forMs)
{
    std::vector<double> lateness;
    QEventLoop loop;
    QElapsedTimer total;
    QElapsedTimer tick;
    total.start();
    std::function<void()> arm = [&] {
        tick.start();
        QTimer::singleShot(TICK_MS, Qt::PreciseTimer, &loop, [&] {
            lateness.push_back(double(tick.nsecsElapsed()) / 1e6 - TICK_MS);
            if (total.elapsed() >= forMs)
                loop.quit();
            else
                arm();
        });
    };
    arm();
    loop.exec();
    return lateness;
}

void waitForReport(TestThread *engine, int cmd)
{
    QEventLoop loop;
    QObject::connect(engine, &TestThread::onTestReturn, &loop, [&](int reported, int) {
        if (reported == cmd)
            loop.quit();
    });
    loop.exec();
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);

    std::vector<double> idleP99, busyP99, idleMedian, busyMedian;
    for (int round = 0; round < ROUNDS; ++round) {
        VirtualSensorProcess sensor;
        if (!sensor.start(SCENARIO))
            return 0;
        auto *worker = new TestWorker; // never freed, like the program's
        TestForm form(worker);
        form.show();
        QCoreApplication::processEvents();

        const std::vector<double> idle = timerLateness(IDLE_MS);
        form.findChild<QPushButton *>(QStringLiteral("startBtn"))->click();
        waitForReport(worker->testThread, STEP_DETECT);
        const std::vector<double> busy = timerLateness(BUSY_MS);
        waitForReport(worker->testThread, STEP_END);

        idleP99.push_back(percentile(idle, 0.99));
        busyP99.push_back(percentile(busy, 0.99));
        idleMedian.push_back(median(idle));
        busyMedian.push_back(median(busy));
        std::fprintf(stderr, "round %d: idle median %.3f p99 %.3f ms (%zu ticks), busy median %.3f p99 %.3f ms (%zu ticks)\n",
                     round + 1, idleMedian.back(), idleP99.back(), idle.size(), busyMedian.back(),
                     busyP99.back(), busy.size());
    }
    printFigure({"window_latency_median", median(busyMedian), median(idleMedian), "ms", {}, {}});
    printFigure({"window_latency_p99", median(busyP99), median(idleP99), "ms", {}, 16.0});
    return 0;
}
