// The program's real window and engine, started and closed on command, so tests and people can
// watch a run, photograph it and close the window mid-run. On the default backend (the virtual
// sensor) unless --scripted puts the scripted sensor behind it. Prints the last report it had
// when it closes, so the caller knows where in the run the close landed.

#include "tests/support/fakeplatform.h"
#include "engine/steps.h"
#include "device/sensordevice.h"
#include "ui/testform.h"
#include "engine/testthread.h"
#include "engine/testworker.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication app(argc, argv);

    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption scripted("scripted", "Run over a scripted passing sensor instead of the default backend.");
    const QCommandLineOption failAt("fail-at", "Scripted: the driver call of this command fails.", "cmd");
    const QCommandLineOption hangAt("hang-at", "Scripted: the driver call of this command never returns.", "cmd");
    const QCommandLineOption stepMs("step-ms", "Scripted: real time each driver call takes.", "ms", "0");
    const QCommandLineOption start("start", "Press the start button once the window is up.");
    const QCommandLineOption closeAt("close-at", "Count the close from the first report of this step.", "cmd");
    const QCommandLineOption closeAfter("close-after",
        "Close the window this long after that report, or else after the window is up (and the click).", "ms");
    parser.addOptions({scripted, failAt, hangAt, stepMs, start, closeAt, closeAfter});
    parser.process(app);

    // Leaked on purpose, like the program's worker: a run may still use them while the process ends.
    TestWorker *worker = nullptr;
    if (!parser.isSet(scripted)) {
        worker = new TestWorker;
    } else {
        auto *platform = new FakePlatform;
        FakePlatform::makePassing(*platform);
        platform->msPerTransaction = 1; // lets a later run's finger step time out instead of spinning
        if (parser.isSet(failAt))
            platform->replies[parser.value(failAt).toInt()] = std::nullopt;
        const int hangCommand = parser.isSet(hangAt) ? parser.value(hangAt).toInt() : -1;
        const auto delay = std::chrono::milliseconds(parser.value(stepMs).toInt());
        platform->beforeTransaction = [hangCommand, delay](int command) {
            std::this_thread::sleep_for(command == hangCommand ? std::chrono::hours(24) : delay);
        };
        worker = new TestWorker(new SensorDevice(*platform));
    }
    TestForm window(*worker);

    int lastCmd = 0;
    int lastStatus = 0;
    const bool closes = parser.isSet(closeAt) || parser.isSet(closeAfter);
    auto closeLater = [&window, &lastCmd, &lastStatus, ms = parser.value(closeAfter).toInt()] {
        QTimer::singleShot(ms, &window, [&window, &lastCmd, &lastStatus] {
            std::printf("closing after (%d, %d)\n", lastCmd, lastStatus);
            std::fflush(stdout);
            window.close();
        });
    };
    const int trigger = parser.isSet(closeAt) ? parser.value(closeAt).toInt() : 0;
    bool triggered = false;
    QObject::connect(worker->testThread, &TestThread::onTestReturn, &window,
                     [&, trigger](int cmd, int status) {
                         lastCmd = cmd;
                         lastStatus = status;
                         // A run that ends without reaching the step closes the window too,
                         // so the caller sees where it ended instead of waiting for a close.
                         if (trigger && !triggered && (cmd == trigger || cmd == STEP_END)) {
                             triggered = true;
                             closeLater();
                         }
                     });

    window.show();
    QTimer::singleShot(0, &window, [&] {
        if (parser.isSet(start))
            QTest::mouseClick(window.findChild<QPushButton *>("startBtn"), Qt::LeftButton);
        if (closes && !trigger)
            closeLater();
    });
    return app.exec();
}
