#pragma once

#include "engine/testthread.h"

#include <QObject>

#include <atomic>

// Lives on the window's thread and hands run requests to a TestThread on a worker thread of its own.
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
    void endWithApplication();

    // Runs asked for and not yet ended: raised by startTest, lowered on the worker thread.
    std::atomic<int> m_outstanding{0};
};
