#include "console/recordwriter.h"

RecordWriter::RecordWriter(std::function<void(const QString &)> onFailure)
    : m_onFailure(std::move(onFailure)), m_thread([this] { serve(); })
{
}

RecordWriter::~RecordWriter()
{
    const bool done = waitIdle(0) == 0;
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

void RecordWriter::post(Write write, int boundMs)
{
    if (m_failed)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_writes.push_back(Posted{std::move(write), boundMs});
    }
    m_changed.notify_all();
}

// Every write is bounded and so are the writes posted, so this wait is too; a write the writer
// has not begun yet has not begun its bound either.
int RecordWriter::waitIdle(int totalBoundMs)
{
    const Clock::time_point cap = totalBoundMs > 0 ? Clock::now() + std::chrono::milliseconds(totalBoundMs)
                                                   : Clock::time_point::max();
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_writes.empty() || m_busy) {
        const Clock::time_point now = Clock::now();
        if (now >= cap)
            return totalBoundMs;
        if (m_busy && now >= m_due)
            return m_dueBoundMs;
        // The writer wakes this wait as it begins each write, so the bound in force is its own.
        m_changed.wait_until(lock, m_busy ? std::min(cap, m_due) : std::min(cap, now + std::chrono::milliseconds(50)));
    }
    return 0;
}

// The writes dropped go at once; a write still under way past its bound (a disk that does not
// answer) is not waited for beyond a slow disk's margin, and keeps the writer failed.
void RecordWriter::resume()
{
    if (m_failed && waitIdle(DISK_MARGIN_MS) == 0)
        m_failed = false;
}

bool RecordWriter::drain(int totalBoundMs)
{
    const int passed = waitIdle(totalBoundMs);
    if (passed)
        fail(QStringLiteral("the records file did not answer within %1 ms").arg(passed));
    return !passed && !m_failed;
}

void RecordWriter::serve()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stopping || !m_writes.empty(); });
        if (m_writes.empty())
            return;
        Posted posted = std::move(m_writes.front());
        m_writes.pop_front();
        m_busy = true;
        m_due = Clock::now() + std::chrono::milliseconds(posted.boundMs);
        m_dueBoundMs = posted.boundMs;
        lock.unlock();
        m_changed.notify_all();
        QString reason;
        if (!m_failed && !posted.write(&reason))
            fail(reason);
        lock.lock();
        m_busy = false;
        m_changed.notify_all();
    }
}
