#pragma once

#include "engine/steps.h"
#include "engine/testthread.h"
#include "engine/testworker.h"

#include <QEventLoop>
#include <QObject>

// Starts a run and waits on this thread's event loop for its end report; returns its verdict.
inline int runToEnd(TestWorker &worker)
{
    QEventLoop loop;
    int verdict = 0;
    QObject::connect(worker.testThread, &TestThread::onTestReturn, &loop, [&](int cmd, int status) {
        if (cmd == STEP_END) {
            verdict = status;
            loop.quit();
        }
    });
    worker.startTest();
    loop.exec();
    return verdict;
}
