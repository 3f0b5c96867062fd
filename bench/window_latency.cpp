// The window's event latency while runs go on: the lateness of a chain of 2 ms timers on the
// window's thread. Runs over the in-process fake follow each other, each started as soon as the
// window has shown the last one's verdict:
// - at a real run's pace: the fake answers at once but its pauses take their real time, so the
//   reports arrive as a run makes them, in bursts 500 ms apart; with the machine otherwise idle,
//   and with every core busy (a bounded busy loop per core, for the measurement only);
// - at full speed, for context: the pauses take no time, so a whole run's reports are queued
//   before the window has handled the first.
// Each against the same window with no run, idle or under the same load. The platform plugin is
// the environment's (bench/run: offscreen, and xcb under Xvfb). Offscreen and where valgrind is
// installed, also the instructions of a passing run's handling on the window's thread, counted by
// callgrind at a real run's pace (this program again, with --count-runs N).

#include "tests/support/fakeplatform.h"
#include "bench/support/figure.h"
#include "device/sensordevice.h"
#include "engine/steps.h"
#include "engine/testthread.h"
#include "engine/testworker.h"
#include "ui/testform.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMetaObject>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <sched.h>

namespace {

constexpr int ROUNDS = 3;
constexpr int QUIET_MS = 1500;
constexpr int PACED_MS = 5000;
constexpr int FULL_SPEED_MS = 3000;
constexpr int TICK_MS = 2;
// Every passing run over the fake asks for seven finger replies: free, then six times present.
constexpr int FINGER_REPLIES_PER_RUN = 7;
constexpr int MOST_RUNS = 100000;
constexpr int COUNTED_FEW = 1;
constexpr int COUNTED_MANY = 3;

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

void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A busy loop on every core this process may use, for as long as it lives.
class Load
{
public:
    Load()
    {
        cpu_set_t cores;
        const int count = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
        for (int core = 0; core < count; ++core)
            m_loops.emplace_back([this] {
                while (!m_stop.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~Load()
    {
        m_stop = true;
        for (std::thread &loop : m_loops)
            loop.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_loops;
};

// The window over a passing fake, its runs following each other once started.
class Station
{
public:
    explicit Station(bool paced)
    {
        // Never freed, like the program's worker; the fake only ever serves that worker's thread.
        auto *fake = new FakePlatform;
        FakePlatform::makePassing(*fake);
        fake->fingerReplies.clear();
        for (int run = 0; run < MOST_RUNS; ++run) {
            fake->fingerReplies.push_back(0);
            fake->fingerReplies.insert(fake->fingerReplies.end(), FINGER_REPLIES_PER_RUN - 1, 1);
        }
        if (paced)
            fake->afterCall = [](const FakeCall &call) {
                if (call.kind == FakeCall::Sleep)
                    std::this_thread::sleep_for(std::chrono::milliseconds(call.argument));
            };
        m_worker = new TestWorker(new SensorDevice(*fake));
        m_form = std::make_unique<TestForm>(*m_worker);
        m_form->show();
        QCoreApplication::processEvents();
        m_start = m_form->findChild<QPushButton *>(QStringLiteral("startBtn"));
        // Queued behind the window's own handling of the verdict, as an operator's press would be.
        QObject::connect(m_worker->testThread, &TestThread::onTestReturn, m_form.get(), [this](int cmd, int) {
            if (cmd != STEP_END)
                return;
            ++m_ended;
            if (m_running && m_ended < m_most)
                QMetaObject::invokeMethod(m_start, &QPushButton::click, Qt::QueuedConnection);
            else if (m_whenDone)
                m_whenDone();
        });
    }

    void start(int most = MOST_RUNS, std::function<void()> whenDone = {})
    {
        m_running = true;
        m_most = most;
        m_whenDone = std::move(whenDone);
        m_start->click();
    }

    // Until the last run has ended: a press queued just before may still start one more.
    int stop()
    {
        m_running = false;
        do
            settle(20);
        while (m_start->isHidden());
        return m_ended;
    }

private:
    TestWorker *m_worker = nullptr;
    std::unique_ptr<TestForm> m_form;
    QPushButton *m_start = nullptr;
    bool m_running = false;
    int m_ended = 0;
    int m_most = MOST_RUNS;
    std::function<void()> m_whenDone;
};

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

struct Condition
{
    Quantiles quiet, running;
};

Condition measure(const char *label, bool paced, bool loaded, int runningMs)
{
    Condition condition;
    for (int round = 0; round < ROUNDS; ++round) {
        Station station(paced);
        std::unique_ptr<Load> load;
        if (loaded)
            load = std::make_unique<Load>();
        const std::vector<double> quiet = timerLateness(QUIET_MS);
        station.start();
        const std::vector<double> running = timerLateness(runningMs);
        const int runs = station.stop();
        load.reset();
        condition.quiet.add(quiet);
        condition.running.add(running);
        std::fprintf(stderr, "%s round %d: %d runs; no run p99 %.3f p99.9 %.3f max %.3f ms (%zu ticks); runs p99 %.3f p99.9 %.3f max %.3f ms (%zu ticks)\n",
                     label, round + 1, runs, condition.quiet.p99.back(), condition.quiet.p999.back(),
                     condition.quiet.max.back(), quiet.size(), condition.running.p99.back(),
                     condition.running.p999.back(), condition.running.max.back(), running.size());
    }
    return condition;
}

// --count-runs N: N runs at a real run's pace, then the end.
int countedRuns(int runs)
{
    Station station(true);
    station.start(runs, [] { QTimer::singleShot(100, qApp, &QCoreApplication::quit); });
    return QCoreApplication::exec();
}

// The window thread's instructions (callgrind, each thread counted apart) over a whole process of
// this many runs; 0 when they could not be taken.
double windowThreadInstructions(const QString &valgrind, int runs)
{
    QTemporaryDir folder;
    QProcess counted;
    counted.setStandardOutputFile(QProcess::nullDevice());
    counted.setStandardErrorFile(QProcess::nullDevice());
    const QString out = folder.filePath(QStringLiteral("callgrind.out"));
    counted.start(valgrind, {QStringLiteral("--tool=callgrind"), QStringLiteral("--separate-threads=yes"),
                             QStringLiteral("--callgrind-out-file=") + out, QCoreApplication::applicationFilePath(),
                             QStringLiteral("--count-runs"), QString::number(runs)});
    if (!counted.waitForFinished(600000) || counted.exitCode() != 0)
        return 0;
    // The window's thread is the first: its file ends in -01.
    const QStringList files = QDir(folder.path()).entryList({QStringLiteral("callgrind.out*-01")});
    QFile file(files.isEmpty() ? QString() : folder.filePath(files.first()));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const auto match = QRegularExpression(QStringLiteral("^(?:summary|totals): (\\d+)"),
                                          QRegularExpression::MultilineOption)
                           .match(QString::fromLatin1(file.readAll()));
    return match.hasMatch() ? match.captured(1).toDouble() : 0;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const int counting = arguments.indexOf(QStringLiteral("--count-runs"));
    if (counting > 0 && counting + 1 < arguments.size())
        return countedRuns(arguments.at(counting + 1).toInt());

    const QString platform = QGuiApplication::platformName();
    const std::string suffix = platform == QLatin1String("offscreen") ? "" : "_" + platform.toStdString();
    auto name = [&](const char *figure) { return figure + suffix; };

    const Condition idle = measure("real pace, idle", true, false, PACED_MS);
    printFigure({name("window_latency_p99"), median(idle.running.p99), median(idle.quiet.p99), "ms", {}, 1.0, {}});
    printFigure({name("window_latency_max"), median(idle.running.max), median(idle.quiet.max), "ms", {}, 16.0, {}});
    const Condition loaded = measure("real pace, every core busy", true, true, PACED_MS);
    printFigure({name("window_latency_loaded_p99.9"), median(loaded.running.p999), median(loaded.quiet.p999), "ms",
                 {}, 16.0, {}});
    printFigure({name("window_latency_loaded_max"), median(loaded.running.max), median(loaded.quiet.max), "ms", {},
                 {}, {}});
    const Condition fullSpeed = measure("full speed", false, false, FULL_SPEED_MS);
    printFigure({name("window_latency_full_speed_p99"), median(fullSpeed.running.p99), median(fullSpeed.quiet.p99),
                 "ms", {}, {}, {}});

    const QString valgrind = QStandardPaths::findExecutable(QStringLiteral("valgrind"));
    if (suffix.empty() && !valgrind.isEmpty()) {
        const double few = windowThreadInstructions(valgrind, COUNTED_FEW);
        const double many = windowThreadInstructions(valgrind, COUNTED_MANY);
        const double perRun = few > 0 && many > few ? (many - few) / (COUNTED_MANY - COUNTED_FEW) / 1e6 : 0;
        printFigure({"window_instructions_per_run", perRun, 0, "M", {}, 28.0, {}});
    }
    return 0;
}
