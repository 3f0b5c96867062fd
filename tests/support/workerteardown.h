#pragma once

#include "engine/testworker.h"

#include <QThread>

// The program never stops its worker; a test that builds one per case stops the idle thread and
// frees what the worker made, so cases do not pile up threads.
inline void tearDownWorker(TestWorker &worker)
{
    QThread *thread = worker.testThread->thread();
    thread->quit();
    thread->wait();
    delete worker.testThread;
    delete thread;
}
