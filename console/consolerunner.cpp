/*
 * Runs the engine's test a set number of times and passes each event on to a list of outputs.
 * Control goes round a loop of signals: starting a run asks the worker for one test, the engine's
 * reports come back as they happen, and the end report either starts the next run or finishes. The
 * number, clock and step state of the current run are shared by all the handlers and reset when a
 * run starts. An interrupt closes the current run for the outputs without counting it or
 * announcing the end.
 */
#include "console/consolerunner.h"

#include "console/exitcodes.h"
#include "console/failurewords.h"
#include "console/standardoutput.h"

#include "engine/steps.h"
#include "engine/teststatus.h"
#include "engine/testthread.h"
#include "engine/testworker.h"

#include <QCoreApplication>
#include <QTextStream>

#include <algorithm>

namespace {

// Takes a copy because sorting must not reorder the caller's durations. The list must not be
// empty. An even count averages the middle two: 900, 1000, 1100 and 1500 give 1050, with any half
// dropped.
qint64 median(QVector<qint64> values)
{
    std::sort(values.begin(), values.end());
    const int middle = values.size() / 2;
    if (values.size() % 2)
        return values[middle];
    return (values[middle - 1] + values[middle]) / 2;
}

} // namespace

ConsoleRunner::ConsoleRunner(TestWorker &worker, RunOutput &output, int runs, bool repeating,
                             QObject *parent)
    : QObject(parent), m_worker(worker), m_outputs{&output}, m_runs(runs), m_repeating(repeating)
{
    // The worker's testThread must exist by now. Signals emitted from another thread are queued to
    // this object's own, so the handlers need no lock.
    connect(worker.testThread, &TestThread::onTestReturn, this, &ConsoleRunner::onTestReturn);
    connect(worker.testThread, &TestThread::onDebugLog, this, &ConsoleRunner::onDebugLog);
    connect(worker.testThread, &TestThread::onAnswer, this, &ConsoleRunner::onAnswer);
}

// The number of runs is checked only after a run has ended, so a count of 0 would still do one.
void ConsoleRunner::start()
{
    startRun();
}

void ConsoleRunner::startRun()
{
    // Asked before the run number rises, so a refusal ahead of the third of five runs leaves a
    // summary of two.
    if (m_beforeEachRun && !m_beforeEachRun()) {
        finish();
        return;
    }
    ++m_run;
    m_failedStep = 0;
    m_stepUnderWay = 0;
    m_runUnderWay = true;
    for (RunOutput *output : m_outputs)
        output->runStarted(runNumber(), m_runs);
    // One request at a time: the next one goes out only after this run's end report, so each
    // run's clock starts when the engine can really begin it.
    m_clock.start();
    m_worker.startTest();
}

void ConsoleRunner::onTestReturn(int cmd, int status)
{
    // Read once, so every output gets the same time for the same event.
    const qint64 tMs = m_clock.elapsed();
    for (RunOutput *output : m_outputs)
        output->report(runNumber(), cmd, status, tMs);

    // A step's end clears the step under way only if it is the one that started last. When several
    // steps fail, the last one is kept for the summary.
    if (cmd != STEP_END) {
        if (status == STATUS_RUNNING)
            m_stepUnderWay = cmd;
        else if (cmd == m_stepUnderWay)
            m_stepUnderWay = 0;
        if (status == STATUS_FAILED) {
            m_failedStep = cmd;
            explainFailure(cmd, tMs);
        }
        return;
    }

    // Cleared before the outputs are told, so an interrupt arriving after this cannot close the
    // same run twice.
    m_runUnderWay = false;
    const bool passed = status == STATUS_PASSED;
    for (RunOutput *output : m_outputs)
        output->runEnded(runNumber(), m_runs, passed, tMs);
    m_durations.append(tMs);
    ++m_summary.runs;
    if (passed) {
        ++m_summary.passed;
    } else {
        // A run can fail without any step having reported a failure; it then counts as failed but
        // under no step, so the step counts may add up to less.
        ++m_summary.failed;
        if (m_failedStep)
            ++m_summary.failedSteps[m_failedStep];
    }

    if (m_run < m_runs) {
        startRun();
        return;
    }
    finish();
}

void ConsoleRunner::interrupt(int exitCode)
{
    // Between runs, or on a second request, there is nothing left to close.
    if (!m_runUnderWay)
        return;
    m_runUnderWay = false;
    const qint64 tMs = m_clock.elapsed();
    for (RunOutput *output : m_outputs)
        output->runInterrupted(runNumber(), m_runs, m_stepUnderWay, exitCode, tMs);
}

void ConsoleRunner::finish()
{
    // The check for at least one run also protects the median and the maximum, which need a value.
    if (m_repeating && m_summary.runs > 0) {
        m_summary.medianMs = median(m_durations);
        m_summary.slowestMs = *std::max_element(m_durations.cbegin(), m_durations.cend());
        for (RunOutput *output : m_outputs)
            output->summary(m_summary);
    }
    // The engine has already counted this run as ended, so quitting on this signal keeps the code.
    emit finished(m_summary.runs > 0 && m_summary.failed == 0 ? exitcode::PASSED : exitcode::FAILED);
}

// The device layer keeps its reason until the next run starts, which waits for this run's end.
void ConsoleRunner::explainFailure(int cmd, qint64 tMs)
{
    const DeviceFailure failure = m_worker.testThread->device->lastFailure();
    if (failure.reason == FailureReason::None)
        return; // the engine's own log lines already said why (a reply out of range, no finger)
    for (RunOutput *output : m_outputs)
        output->failure(runNumber(), cmd, failure, tMs);
    const QString run = runNumber() ? QStringLiteral("run %1: ").arg(runNumber()) : QString();
    ErrorStream() << QCoreApplication::applicationName() << ": " << run << stepName(cmd)
                        << " failed: " << failureText(failure) << '\n';
}

void ConsoleRunner::onDebugLog(const QString &log, int type)
{
    // A line that arrives between runs still carries the number and clock of the run before.
    const qint64 tMs = m_clock.elapsed();
    for (RunOutput *output : m_outputs)
        output->log(runNumber(), log, type, tMs);
}

void ConsoleRunner::onAnswer(int cmd, qint64 word)
{
    const qint64 tMs = m_clock.elapsed();
    for (RunOutput *output : m_outputs)
        output->answer(runNumber(), cmd, word, tMs);
}
