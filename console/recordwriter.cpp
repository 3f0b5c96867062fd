#include "console/recordwriter.h"

#include <chrono>

RecordWriter::RecordWriter(std::function<void(const QString &)> onFailure)
    : m_onFailure(std::move(onFailure)), m_thread([this] { serve(); })
{
}

RecordWriter::~RecordWriter()
{
    const bool done = waitIdle(DRAIN_BOUND_MS);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    // A thread stuck in the file system is left to the process's end rather than waited for.
    if (done)
        m_thread.join();
    else
        m_thread.detach();
}

void RecordWriter::fail(const QString &reason)
{
    if (!m_failed.exchange(true))
        m_onFailure(reason);
}

void RecordWriter::post(Write write)
{
    if (m_failed)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_writes.push_back(std::move(write));
    }
    m_changed.notify_all();
}

bool RecordWriter::waitIdle(int boundMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(boundMs), [this] { return m_writes.empty() && !m_busy; });
}

bool RecordWriter::drain(int boundMs)
{
    const bool done = waitIdle(boundMs);
    if (!done)
        fail(QStringLiteral("the records file did not answer within %1 ms").arg(boundMs));
    return done && !m_failed;
}

void RecordWriter::serve()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stopping || !m_writes.empty(); });
        if (m_writes.empty())
            return;
        Write write = std::move(m_writes.front());
        m_writes.pop_front();
        m_busy = true;
        lock.unlock();
        QString reason;
        if (!m_failed && !write(&reason))
            fail(reason);
        lock.lock();
        m_busy = false;
        m_changed.notify_all();
    }
}
