// Quits its application at the point named on the command line: while the worker idles ("idle"),
// on the final report of a passing run ("after a run"), both with exit code 7, or from inside a
// run stuck in a pause, a driver call or finger polling. Its own exit codes: 2 teardown began
// under a live run, 3 the idle worker thread was still running at teardown.

#include "tests/support/fakeplatform.h"
#include "engine/steps.h"
#include "engine/testworker.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

namespace {

// Asks the application to quit, once.
void askToQuit(bool &asked)
{
    if (asked)
        return;
    asked = true;
    QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
}

// Like a driver call that never returns.
void getStuck(bool &quitAsked)
{
    askToQuit(quitAsked);
    QSemaphore never;
    never.acquire();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString where = app.arguments().value(1);

    const bool quitsWhenIdle = where == "idle" || where == "after a run";

    FakePlatform fake;
    FakePlatform::makePassing(fake);
    bool quitAsked = false;
    fake.afterCall = [&where, &quitAsked](const FakeCall &call) {
        if (where == "pause" && call.kind == FakeCall::Sleep)
            getStuck(quitAsked);
        if (where == "driver call" && call.kind == FakeCall::Control && call.argument == CMD_CALIBRATE)
            getStuck(quitAsked);
        if (where == "finger polling" && call.kind == FakeCall::Control && call.argument == CMD_FINGER_QUERY)
            askToQuit(quitAsked); // and keep polling: the finger never leaves
    };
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
