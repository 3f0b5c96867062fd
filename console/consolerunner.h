#pragma once

#include "console/runoutput.h"

#include <QElapsedTimer>
#include <QObject>
#include <QVector>

#include <functional>

class TestWorker;

// Drives one or more complete runs through the engine, one after another, and hands every
// report and log line to the chosen output as it arrives.
class ConsoleRunner : public QObject
{
    Q_OBJECT

public:
    // repeating: the runs are numbered and summed up at the end (--repeat was given).
    ConsoleRunner(TestWorker &worker, RunOutput &output, int runs, bool repeating,
                  QObject *parent = nullptr);

    // Another output that sees every event, after those before it (the first is the one given
    // above).
    void addOutput(RunOutput &output) { m_outputs.append(&output); }
    // Called before each run is started; false ends the runs there, as if the last one done were
    // the last asked for (none done: the exit code is 1).
    void setBeforeEachRun(std::function<bool()> beforeEachRun) { m_beforeEachRun = std::move(beforeEachRun); }

    void start();
    // A request to stop came: the outputs close the run under way, if any, as interrupted.
    void interrupt(int exitCode);

signals:
    // 0 when every run passed, 1 otherwise (or when none was done). Sent once no run is outstanding.
    void finished(int exitCode);

private slots:
    void onTestReturn(int cmd, int status);
    void onDebugLog(const QString &log, int type);
    void onAnswer(int cmd, qint64 word);

private:
    void startRun();
    void explainFailure(int cmd, qint64 tMs);
    void finish();
    int runNumber() const { return m_repeating ? m_run : 0; }

    TestWorker &m_worker;
    QVector<RunOutput *> m_outputs;
    std::function<bool()> m_beforeEachRun;
    const int m_runs;
    const bool m_repeating;

    int m_run = 0;
    int m_failedStep = 0; // of the current run
    int m_stepUnderWay = 0; // started and not yet ended, 0 when none
    bool m_runUnderWay = false;
    QElapsedTimer m_clock;
    QVector<qint64> m_durations;
    RunSummary m_summary;
};
