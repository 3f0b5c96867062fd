// The real window and engine over a scripted sensor, so the window can be watched, photographed
// and closed mid-run without hardware.

#include "fakeplatform.h"
#include "sensorcommands.h"
#include "sensordevice.h"
#include "testform.h"
#include "testthread.h"
#include "testworker.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <thread>

// Shows the window over a scripted sensor that passes each command unless the options make one
// fail, hang or take time. The options are written into the platform before the worker is built on
// it, then the window is shown, and the start click and the immediate close are queued for the
// event loop. A close at a step hangs on the engine's report signal instead. The process ends when
// the event loop does.
int main(int argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication app(argc, argv);

    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption failAt("fail-at", "The driver call of this command fails.", "cmd");
    const QCommandLineOption hangAt("hang-at", "The driver call of this command never returns.", "cmd");
    const QCommandLineOption stepMs("step-ms", "Real time each driver call takes.", "ms", "0");
    const QCommandLineOption start("start", "Press the start button once the window is up.");
    const QCommandLineOption closeAt("close-at", "Close the window at the first report of this step.", "cmd");
    const QCommandLineOption closeNow("close-now", "Close the window as soon as it is up.");
    parser.addOptions({failAt, hangAt, stepMs, start, closeAt, closeNow});
    parser.process(app);

    // Leaked on purpose, like the worker: a run may still use them while the process ends.
    auto *platform = new FakePlatform;
    FakePlatform::makePassing(*platform);
    platform->msPerTransaction = 1; // lets a later run's finger step time out instead of spinning
    // An empty reply makes that command's driver call fail, replacing the passing reply set above,
    // so it has to come after makePassing().
    if (parser.isSet(failAt))
        platform->replies[parser.value(failAt).toInt()] = std::nullopt;
    const int hangCommand = parser.isSet(hangAt) ? parser.value(hangAt).toInt() : -1;
    const auto delay = std::chrono::milliseconds(parser.value(stepMs).toInt());
    platform->beforeTransaction = [hangCommand, delay](int command) {
        // A day's sleep stands for a call that does not return; the other commands sleep for the
        // chosen delay, 0 ms by default.
        std::this_thread::sleep_for(command == hangCommand ? std::chrono::hours(24) : delay);
    };
    auto *worker = new TestWorker(new SensorDevice(*platform));

    TestForm window(worker);
    if (parser.isSet(closeAt)) {
        const int closeCommand = parser.value(closeAt).toInt();
        // With the window as context, the lambda runs in the window's thread even when the report
        // is emitted from another one, so closing from it is allowed.
        QObject::connect(worker->testThread, &TestThread::onTestReturn, &window,
                         [&window, closeCommand](int cmd) {
                             if (cmd == closeCommand)
                                 window.close();
                         });
    }
    window.show();
    // A zero timer fires once app.exec() runs, so the click meets a window that is already up.
    if (parser.isSet(start))
        QTimer::singleShot(0, window.findChild<QPushButton *>("startBtn"), &QPushButton::click);
    if (parser.isSet(closeNow))
        QTimer::singleShot(0, &window, &QWidget::close);
    return app.exec();
}
