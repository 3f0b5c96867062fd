#include "engine/testworker.h"

#include "device/sensordevice.h"
#include "engine/steps.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdlib>

TestWorker::TestWorker(QObject *parent) : TestWorker(new SensorDevice, parent) {}

TestWorker::TestWorker(SensorDevice *device, QObject *parent) : QObject(parent)
{
    testThread = new TestThread;
    testThread->device = device;

    auto *worker = new QThread;
    testThread->moveToThread(worker);
    connect(this, "2doTest()", testThread, "1doTest()");

    // Lowered on the worker thread as the final report leaves, ahead of every other listener's
    // copy of it: whoever quits on that report finds the worker idle.
    connect(testThread, &TestThread::onTestReturn, this, [this](int cmd, int) {
        if (cmd == STEP_END)
            m_outstanding.fetch_sub(1);
    }, Qt::DirectConnection);

    worker->start(QThread::InheritPriority);

    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &TestWorker::endWithApplication);
}

int TestWorker::startTest()
{
    m_outstanding.fetch_add(1);
    emit doTest();
    return 0;
}

// Exit code 0: quitting because the last window closed is an ordinary end.
void TestWorker::endWithApplication()
{
    if (m_outstanding.load() > 0)
        std::_Exit(0);
    QThread *worker = testThread->thread();
    worker->quit();
    worker->wait();
}
