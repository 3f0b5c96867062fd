#pragma once

#include "console/runoutput.h"

#include <QElapsedTimer>
#include <QObject>
#include <QVector>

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

    void start();

signals:
    // 0 when every run passed, 1 otherwise. Sent once no run is outstanding.
    void finished(int exitCode);

private slots:
    void onTestReturn(int cmd, int status);
    void onDebugLog(const QString &log, int type);

private:
    void startRun();
    void explainFailure(int cmd, qint64 tMs);
    int runNumber() const { return m_repeating ? m_run : 0; }

    TestWorker &m_worker;
    RunOutput &m_output;
    const int m_runs;
    const bool m_repeating;

    int m_run = 0;
    int m_failedStep = 0; // of the current run
    QElapsedTimer m_clock;
    QVector<qint64> m_durations;
    RunSummary m_summary;
};
