// The window's event latency while it has work to do: the lateness of a chain of timers on the
// window's thread while runs over the in-process fake follow each other at full speed, each
// started as soon as the window has shown the last one's verdict, so that reports and log lines
// keep arriving as fast as the engine makes them. Against the same window idle. bench/run holds
// the process to two cores.

#include "tests/support/fakeplatform.h"
#include "bench/support/figure.h"
#include "engine/steps.h"
#include "device/sensordevice.h"
#include "ui/testform.h"
#include "engine/testthread.h"
#include "engine/testworker.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int ROUNDS = 3;
constexpr int IDLE_MS = 1500;
constexpr int BUSY_MS = 3000;
constexpr int TICK_MS = 2;
// Every passing run over the fake asks for seven finger replies: free, then six times present.
constexpr int FINGER_REPLIES_PER_RUN = 7;
constexpr int MOST_RUNS = 100000;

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

struct Quantiles
{
    std::vector<double> p99, p999, max;

    void add(const std::vector<double> &lateness)
    {
        p99.push_back(percentile(lateness, 0.99));
        p999.push_back(percentile(lateness, 0.999));
        max.push_back(percentile(lateness, 1.0));
    }
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);

    Quantiles idle, busy;
    for (int round = 0; round < ROUNDS; ++round) {
        // Never freed, like the program's worker; the fake only ever serves that worker's thread.
        auto *fake = new FakePlatform;
        FakePlatform::makePassing(*fake);
        fake->fingerReplies.clear();
        for (int run = 0; run < MOST_RUNS; ++run) {
            fake->fingerReplies.push_back(0);
            fake->fingerReplies.insert(fake->fingerReplies.end(), FINGER_REPLIES_PER_RUN - 1, 1);
        }
        auto *worker = new TestWorker(new SensorDevice(*fake));
        TestForm form(worker);
        form.show();
        QCoreApplication::processEvents();
        auto *start = form.findChild<QPushButton *>(QStringLiteral("startBtn"));

        const std::vector<double> quiet = timerLateness(IDLE_MS);

        bool running = true;
        int runs = 0;
        // Queued behind the window's own handling of the verdict, as an operator's press would be.
        const QMetaObject::Connection next = QObject::connect(
            worker->testThread, &TestThread::onTestReturn, &form, [&](int cmd, int) {
                if (cmd == STEP_END && running && ++runs < MOST_RUNS)
                    QMetaObject::invokeMethod(start, &QPushButton::click, Qt::QueuedConnection);
            });
        start->click();
        const std::vector<double> loaded = timerLateness(BUSY_MS);
        running = false;
        QObject::disconnect(next);
        // Until the last run has ended: a press queued just before may still start one more.
        do {
            QEventLoop settle;
            QTimer::singleShot(20, &settle, &QEventLoop::quit);
            settle.exec();
        } while (start->isHidden());

        idle.add(quiet);
        busy.add(loaded);
        std::fprintf(stderr, "round %d: %d runs; idle p99 %.3f p99.9 %.3f max %.3f ms (%zu ticks); busy p99 %.3f p99.9 %.3f max %.3f ms (%zu ticks)\n",
                     round + 1, runs, idle.p99.back(), idle.p999.back(), idle.max.back(), quiet.size(),
                     busy.p99.back(), busy.p999.back(), busy.max.back(), loaded.size());
    }
    printFigure({"window_latency_p99", median(busy.p99), median(idle.p99), "ms", {}, 1.0, {}});
    printFigure({"window_latency_p99.9", median(busy.p999), median(idle.p999), "ms", {}, {}, {}});
    printFigure({"window_latency_max", median(busy.max), median(idle.max), "ms", {}, {}, {}});
    return 0;
}
