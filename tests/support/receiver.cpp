/*
 * Records a test thread's reports and log lines in arrival order and answers questions about them
 * from the list of reports. Both slots also write to events, which shows how the two kinds
 * interleave. Several runs add up in the same lists until clear() is called.
 */
#include "tests/support/receiver.h"

#include "engine/steps.h"

#include <QThread>

Receiver::Receiver(QObject *testThread)
{
    // Connected by name because the sender is known only as a QObject; a signature that does not
    // match is noticed at run time, not by the compiler.
    connect(testThread, SIGNAL(onTestReturn(int, int)), this, SLOT(onTestReturn(int, int)));
    connect(testThread, SIGNAL(onDebugLog(QString, int)), this, SLOT(onDebugLog(QString, int)));
}

void Receiver::clear()
{
    reports.clear();
    events.clear();
    threads.clear();
}

int Receiver::runsEnded() const
{
    int count = 0;
    for (const auto &report : reports)
        count += report.first == STEP_END;
    return count;
}

bool Receiver::ended() const
{
    return !reports.isEmpty() && reports.last().first == STEP_END;
}

int Receiver::verdict() const
{
    return reports.isEmpty() ? 0 : reports.last().second;
}

int Receiver::failedStep() const
{
    // Status 3 counts as a failed step. STEP_END is left out because its status is the verdict of
    // the run, not the result of a step. The search starts at the oldest report since clear(),
    // whichever run it belongs to.
    for (const auto &report : reports)
        if (report.second == 3 && report.first != STEP_END)
            return report.first;
    return 0;
}

void Receiver::onTestReturn(int cmd, int status)
{
    reports.append({cmd, status});
    events << QString("report %1 %2").arg(cmd).arg(status);
    threads << QThread::currentThread();
}

void Receiver::onDebugLog(QString log, int type)
{
    events << QString("log %1 %2").arg(type).arg(log);
    threads << QThread::currentThread();
}
