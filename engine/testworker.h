#pragma once

#include "engine/testthread.h"

#include <QObject>

#include <atomic>

// Lives on the window's thread and hands run requests to a TestThread on a worker thread of its own.
//
// Nothing cancels a run, and a run may sit in a driver call that never returns. So when the
// application quits (its aboutToQuit, which the constructor hooks to endWithApplication) with a run
// under way or queued, the process ends there with _Exit(0), before teardown destroys anything the
// run still uses; an idle worker thread is stopped and waited for, so teardown finds it finished.
class TestWorker : public QObject
{
    Q_OBJECT

public:
    explicit TestWorker(QObject *parent = nullptr);                       // with its own SensorDevice
    explicit TestWorker(SensorDevice *device, QObject *parent = nullptr); // device kept alive by the caller

    TestThread *testThread;

    int startTest();

signals:
    void doTest();

private:
    // The quit path above.
    void endWithApplication();

    // Runs asked for and not yet ended: raised by startTest, lowered on the worker thread.
    std::atomic<int> m_outstanding{0};
};
