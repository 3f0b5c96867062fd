// Starts a run that gets stuck at the point named on the command line (or no run, for "idle"),
// quits the application from there, and reports through its exit code what happened:
// 0 the process ended cleanly, 2 teardown began under a live run, 3 an idle worker thread was
// still running at teardown.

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

    StuckPlatform fake(where);
    FakePlatform::makePassing(fake);
    fake.fingerReplies = {1};
    SensorDevice device(fake);
    TestWorker worker(&device);

    if (where == "idle")
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
    else
        worker.startTest();
    const int code = app.exec();

    if (where != "idle")
        return 2;
    return worker.testThread->thread()->isFinished() ? code : 3;
}
