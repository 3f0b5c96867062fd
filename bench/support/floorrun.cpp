/*
 * Runs a fixed series of echo round trips on a worker thread and posts progress back to the
 * constructing thread. start() queues run() on m_worker, and report() queues each callback on
 * m_home, so both threads need a running event loop.
 */
#include "bench/support/floorrun.h"

#include "bench/support/echopeer.h"
#include "bench/support/greetingserver.h"

#include <chrono>
#include <thread>

#include <unistd.h>

FloorRun::FloorRun(std::string socketPath, FloorShape shape, Report report)
    : m_socketPath(std::move(socketPath)), m_shape(std::move(shape)), m_report(std::move(report))
{
    m_worker.moveToThread(&m_thread);
    m_thread.start();
}

FloorRun::~FloorRun()
{
    m_thread.quit();
    m_thread.wait();
}

void FloorRun::start()
{
    QMetaObject::invokeMethod(&m_worker, [this] { run(); }, Qt::QueuedConnection);
}

void FloorRun::run()
{
    const int fd = connectAndGreet(m_socketPath);
    bool ok = fd >= 0;
    auto wait = m_shape.waits.cbegin();
    // One pass more than there are requests, so that a wait due after the last trip is still
    // slept. Waits out of order would hold up those behind them.
    for (int trip = 0; ok && trip <= m_shape.requests; ++trip) {
        for (; wait != m_shape.waits.cend() && wait->afterRoundTrips == trip; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(wait->ms));
        if (trip == m_shape.requests)
            break;
        ok = echoRoundTrip(fd, std::uint32_t(trip));
        if (trip < m_shape.reports - 1)
            report(trip, false);
    }
    if (fd >= 0)
        ::close(fd);
    // Set before the end report is queued, so its receiver reads the final value. That report goes
    // out on failure too.
    m_failed = !ok;
    report(m_shape.reports - 1, true);
}

void FloorRun::report(int index, bool last)
{
    QMetaObject::invokeMethod(&m_home, [this, index, last] { m_report(index, last); }, Qt::QueuedConnection);
}
