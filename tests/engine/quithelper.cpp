// Quits its application at the point named on the command line: while the worker idles ("idle"),
// on the final report of a passing run ("after a run"), both with exit code 7, or from inside a
// run stuck in a pause, a driver call or finger polling. Its own exit codes: 2 teardown began
// under a live run, 3 the idle worker thread was still running at teardown.

#include "fakeplatform.h"
#include "testworker.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

namespace {

class StuckPlatform : public FakePlatform
{
public:
    explicit StuckPlatform(const QString &where) : m_where(where) {}

    void sleepMs(std::uint32_t milliseconds) override
    {
        if (m_where == "pause")
            getStuck();
        FakePlatform::sleepMs(milliseconds);
    }

    bool deviceControl(PlatformHandle device, std::uint32_t controlCode, std::int32_t input,
                       std::int32_t &output) override
    {
        if (m_where == "driver call" && input == CMD_CALIBRATE)
            getStuck();
        if (m_where == "finger polling" && input == CMD_FINGER_QUERY && !m_quitAsked)
            askToQuit(); // and keep polling: the finger never leaves
        return FakePlatform::deviceControl(device, controlCode, input, output);
    }

private:
    void askToQuit()
    {
        m_quitAsked = true;
        QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
    }

    // Like a driver call that never returns.
    void getStuck()
    {
        askToQuit();
        QSemaphore never;
        never.acquire();
    }

    QString m_where;
    bool m_quitAsked = false;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString where = app.arguments().value(1);

    const bool quitsWhenIdle = where == "idle" || where == "after a run";

    StuckPlatform fake(where);
    FakePlatform::makePassing(fake);
    if (!quitsWhenIdle)
        fake.fingerReplies = {1};
    SensorDevice device(fake);
    TestWorker worker(&device);

    if (where == "idle") {
        QTimer::singleShot(0, &app, [] { QCoreApplication::exit(7); });
    } else {
        QObject::connect(worker.testThread, &TestThread::onTestReturn, &app, [](int cmd, int) {
            if (cmd == STEP_END)
                QCoreApplication::exit(7);
        });
        worker.startTest();
    }
    const int code = app.exec();

    if (!quitsWhenIdle)
        return 2;
    QThread *thread = worker.testThread->thread();
    if (!thread->isFinished())
        return 3;
    // The program never frees these; freed here only to keep a leak-checking build quiet.
    delete worker.testThread;
    delete thread;
    return code;
}
