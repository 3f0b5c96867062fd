#include "tests/support/fakeplatform.h"
#include "tests/support/receiver.h"
#include "engine/testworker.h"
#include "tests/support/workerteardown.h"

#include <QtTest>

#include <thread>

namespace {

// A worker on a passing fake sensor whose finger replies pass two runs in a row. The fake's
// pauses are instant.
struct Engine
{
    FakePlatform fake;
    SensorDevice device{fake};
    TestWorker worker{&device};
    Receiver receiver{worker.testThread};

    Engine()
    {
        FakePlatform::makePassing(fake);
        fake.fingerReplies = {0, 1, 1, 1, 1, 1, 1, 0, 1};
    }

    ~Engine() { tearDownWorker(worker); }

    std::thread::id workerThreadId()
    {
        std::thread::id id;
        QMetaObject::invokeMethod(worker.testThread, [&id] { workerThreadIdInto(id); },
                                  Qt::BlockingQueuedConnection);
        return id;
    }
    // On the worker thread; named so that the ThreadSanitizer run knows the probe by its name.
    static void workerThreadIdInto(std::thread::id &id) { id = std::this_thread::get_id(); }

    int runsEnded() const { return receiver.runsEnded(); }
};

const QStringList passingRun = {
    "report 100 1", "report 100 2", "report 101 1", "report 101 2", "report 102 1",
    "log 2 Sensor version 88\n", "report 102 2", "report 104 1", "log 1 Do not touch sensor...",
    "report 104 2", "report 103 1", "log 1 Do not touch sensor...", "report 103 2",
    "report 112 1", "log 1 Do not touch sensor...", "report 112 2", "report 98 1",
    "log 1 Place your finger on the sensor...", "report 98 2", "report 99 2"};

} // namespace

class TestWorkerTest : public QObject
{
    Q_OBJECT

private slots:
    void runCrossesThreads();
    void twoRequests_data();
    void twoRequests();
    void endsWithApplication_data();
    void endsWithApplication();
};

// The device is used only on the worker thread; the reports reach the main thread queued, in order,
// and none is handled before the caller of startTest has returned to the event loop.
void TestWorkerTest::runCrossesThreads()
{
    Engine engine;
    const std::thread::id workerId = engine.workerThreadId();
    QVERIFY(workerId != std::this_thread::get_id());

    QCOMPARE(engine.worker.startTest(), 0);
    QVERIFY(engine.receiver.events.isEmpty());
    QTRY_COMPARE(engine.runsEnded(), 1);

    QCOMPARE(engine.receiver.events, passingRun);
    QCOMPARE(engine.receiver.threads, QSet<QThread *>{QThread::currentThread()});
    QCOMPARE(engine.fake.callingThreads, std::set<std::thread::id>{workerId});
}

// A second request, made before the first run begins or while it is blocked in a driver call,
// returns at once and gives a second whole run after the first.
void TestWorkerTest::twoRequests_data()
{
    QTest::addColumn<bool>("duringRun");
    QTest::newRow("back to back") << false;
    QTest::newRow("while the first run is blocked") << true;
}

void TestWorkerTest::twoRequests()
{
    QFETCH(bool, duringRun);
    Engine engine;
    QSemaphore blocked, unblock;
    bool firstCalibration = true; // worker thread only
    if (duringRun) {
        engine.fake.beforeTransaction = [&](int command) {
            if (command == CMD_CALIBRATE && firstCalibration) {
                firstCalibration = false;
                blocked.release();
                unblock.acquire();
            }
        };
    }

    QCOMPARE(engine.worker.startTest(), 0);
    if (duringRun)
        QVERIFY(blocked.tryAcquire(1, 10000));
    QCOMPARE(engine.worker.startTest(), 0);
    unblock.release();

    QTRY_COMPARE(engine.runsEnded(), 2);
    QCOMPARE(engine.receiver.events, passingRun + passingRun);
}

// The application quits while a run is stuck somewhere: the process must end at once with exit
// code 0, without teardown running under the run. Quitting while the worker idles, also right on
// a run's final report, stops the worker thread and keeps the application's own exit code.
void TestWorkerTest::endsWithApplication_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("idle") << "idle" << 7;
    QTest::newRow("on the final report") << "after a run" << 7;
    QTest::newRow("in a pause") << "pause" << 0;
    QTest::newRow("in a driver call") << "driver call" << 0;
    QTest::newRow("in finger polling") << "finger polling" << 0;
}

void TestWorkerTest::endsWithApplication()
{
    QFETCH(QString, where);
    QFETCH(int, exitCode);
    QProcess helper;
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start(QUIT_HELPER, {where});
    // A safety net against a hang, not a timing check.
    QVERIFY(helper.waitForFinished(10000));
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    QCOMPARE(helper.exitCode(), exitCode);
}

QTEST_GUILESS_MAIN(TestWorkerTest)
#include "tst_testworker.moc"
