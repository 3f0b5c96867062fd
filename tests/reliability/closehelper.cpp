// The program's window on the default backend, its start button clicked, then closed at a moment
// given on the command line: a delay after the click, or after a report of the run. Prints the
// last report it had when it closed, so the caller knows where in the run the close landed.

#include "sensorcommands.h"
#include "testform.h"
#include "teststatus.h"
#include "testthread.h"
#include "testworker.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);

    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption afterReport("after-report", "Count the delay from the report (cmd, 1).", "cmd");
    const QCommandLineOption delay("delay", "Close the window this long after the click or the report.", "ms", "0");
    parser.addOptions({afterReport, delay});
    parser.process(app);

    // Leaked on purpose: a run may still use it while the process ends.
    auto *worker = new TestWorker;
    TestForm window(worker);

    int lastCmd = 0;
    int lastStatus = 0;
    auto closeLater = [&window, &lastCmd, &lastStatus, ms = parser.value(delay).toInt()] {
        QTimer::singleShot(ms, &window, [&window, &lastCmd, &lastStatus] {
            std::printf("closing after (%d, %d)\n", lastCmd, lastStatus);
            std::fflush(stdout);
            window.close();
        });
    };
    const int trigger = parser.isSet(afterReport) ? parser.value(afterReport).toInt() : 0;
    QObject::connect(worker->testThread, &TestThread::onTestReturn, &window,
                     [&, trigger](int cmd, int status) {
                         lastCmd = cmd;
                         lastStatus = status;
                         if (cmd == trigger && status == STATUS_RUNNING)
                             closeLater();
                     });

    window.show();
    QTimer::singleShot(0, &window, [&] {
        QTest::mouseClick(window.findChild<QPushButton *>("startBtn"), Qt::LeftButton);
        if (!trigger)
            closeLater();
    });
    return app.exec();
}
