// The window's log pane with no engine behind it: a whole passing run's reports and log lines
// handed to the window's slots as the queued calls would, against the same pane text written into
// a bare text edit; and the cost per line of 1,000 against 10,000 appended lines.

#include "bench/support/figure.h"
#include "bench/support/gbench.h"
#include "engine/steps.h"
#include "ui/testform.h"
#include "engine/teststatus.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFragment>

#include <memory>
#include <vector>

namespace {

// One call to replay into the window. deliver() chooses the slot by cmd, so a report's command
// must be non-zero, and text stays empty for reports.
struct Delivery
{
    int cmd;      // 0 for a log line
    int value;    // status, or log type
    QString text;
};

// What a passing run sends the window, in order.
std::vector<Delivery> passingRun()
{
    std::vector<Delivery> run;
    auto report = [&](int cmd, int status) { run.push_back({cmd, status, {}}); };
    auto log = [&](const char *text, int type) { run.push_back({0, type, QString::fromLatin1(text)}); };
    report(STEP_STOP_SERVICE, STATUS_RUNNING);
    report(STEP_STOP_SERVICE, STATUS_PASSED);
    report(CMD_DRIVER_VERSION, STATUS_RUNNING);
    report(CMD_DRIVER_VERSION, STATUS_PASSED);
    report(CMD_SENSOR_VERSION, STATUS_RUNNING);
    log("Sensor version 88\n", LOG_NORMAL);
    report(CMD_SENSOR_VERSION, STATUS_PASSED);
    for (int cmd : {CMD_CALIBRATE, CMD_INTERRUPT_TEST, CMD_DEADPIXEL_TEST}) {
        report(cmd, STATUS_RUNNING);
        log("Do not touch sensor...", LOG_PROMPT);
        report(cmd, STATUS_PASSED);
    }
    report(STEP_DETECT, STATUS_RUNNING);
    log("Place your finger on the sensor...", LOG_PROMPT);
    report(STEP_DETECT, STATUS_PASSED);
    report(STEP_END, STATUS_PASSED);
    return run;
}

// The slots are looked up by name at run time, so a change to their names or parameter types must
// be repeated here. Called on the form's own thread, the default connection runs the slot before
// invokeMethod returns.
void deliver(TestForm &form, const Delivery &d)
{
    if (d.cmd)
        QMetaObject::invokeMethod(&form, "onTestReturn", Q_ARG(int, d.cmd), Q_ARG(int, d.value));
    else
        QMetaObject::invokeMethod(&form, "onDebugLog", Q_ARG(QString, d.text), Q_ARG(int, d.value));
}

// Built on the first call, so a QApplication must already exist. The benchmarks share this one
// form, which is why each clears the pane first, and it is never deleted.
TestForm &window()
{
    static TestForm *form = [] {
        auto *made = new TestForm; // its worker is idle: nothing here starts a run
        made->show();
        // Handles the events of the first show here, before a caller's timed loop.
        QCoreApplication::processEvents();
        return made;
    }();
    return *form;
}

// The form must keep a QTextEdit child with this object name, since the pointer is dereferenced
// unchecked.
QTextEdit &pane()
{
    return *window().findChild<QTextEdit *>(QStringLiteral("textEdit"));
}

struct Piece
{
    QString text;
    QTextCharFormat format;
};

// The pane's text after a passing run, piece by piece with its formats.
std::vector<Piece> paneAfterPassingRun()
{
    pane().clear();
    for (const Delivery &d : passingRun())
        deliver(window(), d);
    std::vector<Piece> pieces;
    const QTextDocument *document = pane().document();
    // Fragments do not contain the break between blocks, so it is put back as a piece of its own
    // in the format of the text before it. Blocks "a" and "b" give "a", "\n", "b"; the last block
    // adds no break, and neither do empty blocks ahead of any text.
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it)
            pieces.push_back({it.fragment().text(), it.fragment().charFormat()});
        if (block.next().isValid() && !pieces.empty())
            pieces.push_back({QStringLiteral("\n"), pieces.back().format});
    }
    return pieces;
}

void BM_PassingRunInWindow(benchmark::State &state)
{
    const std::vector<Delivery> run = passingRun();
    for (auto _ : state) {
        pane().clear();
        for (const Delivery &d : run)
            deliver(window(), d);
        // Inside the timed loop, so layout and repaint work left in the event queue counts too;
        // the bare pane does the same.
        QCoreApplication::processEvents();
    }
}

void BM_PassingRunBarePane(benchmark::State &state)
{
    // Taken once before timing, as it replays a run through the shared window.
    const std::vector<Piece> pieces = paneAfterPassingRun();
    QTextEdit bare;
    // The same size as the real pane, so that wrapping and painting cover a like area.
    bare.setGeometry(pane().geometry());
    bare.setReadOnly(true);
    bare.show();
    for (auto _ : state) {
        bare.clear();
        for (const Piece &piece : pieces) {
            QTextCursor cursor = bare.textCursor();
            cursor.insertText(piece.text, piece.format);
            // textCursor() returned a copy; this moves the widget's own cursor, so the view
            // follows the text and the next piece lands at the end.
            bare.moveCursor(QTextCursor::End);
        }
        QCoreApplication::processEvents();
    }
}

void BM_LogLines(benchmark::State &state)
{
    const QString line = QStringLiteral("Sensor version 88\n");
    for (auto _ : state) {
        pane().clear();
        for (int i = 0; i < state.range(0); ++i)
            QMetaObject::invokeMethod(&window(), "onDebugLog", Q_ARG(QString, line), Q_ARG(int, LOG_NORMAL));
        // Once per batch, not per line, so queued repaints are spread over all the lines.
        QCoreApplication::processEvents();
    }
}

BENCHMARK(BM_PassingRunInWindow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PassingRunBarePane)->Unit(benchmark::kMicrosecond);
// Each argument becomes part of the benchmark's name, as in "BM_LogLines/1000", which main looks
// up.
BENCHMARK(BM_LogLines)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    auto medians = runInterleaved(argc, argv, 7);
    const double ms = 1e-6, us = 1e-3;
    printFigure({"log_pane_passing_run", medians["BM_PassingRunInWindow"].realNs * ms,
                 medians["BM_PassingRunBarePane"].realNs * ms, "ms", {}, {}, {}});
    // Batch time divided by its lines: 50 ms for 10,000 lines is 5 us each. Equal values on both
    // sides mean the cost per line does not grow with the log.
    printFigure({"log_pane_per_line_10000_vs_1000", medians["BM_LogLines/10000"].realNs * us / 10000,
                 medians["BM_LogLines/1000"].realNs * us / 1000, "us", 1.5, {}, {}});
    return 0;
}
