#pragma once

#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Does the writes of a run's record on a thread of its own, one after another in the order they
// were posted, so that a commit's wait for the disk (or for another program's lock, within its
// bound) never holds up the run, its output or its verdict. The first write that fails is
// reported at once and the ones after it are dropped.
class RecordWriter
{
public:
    // A write: false with the reason when it failed.
    using Write = std::function<bool(QString *reason)>;

    // onFailure is called on the writer's thread.
    explicit RecordWriter(std::function<void(const QString &reason)> onFailure);
    // Waits for the writes posted (within DRAIN_BOUND_MS) before it ends the thread.
    ~RecordWriter();
    RecordWriter(const RecordWriter &) = delete;
    RecordWriter &operator=(const RecordWriter &) = delete;

    void post(Write write);
    // Waits until every write posted so far is done; false when they were not within the bound,
    // which counts as a failed write (the disk or the file system did not answer).
    bool drain(int boundMs = DRAIN_BOUND_MS);
    bool failed() const { return m_failed; }

    // Past the store's own bound on a lock, for a disk that is slow to answer.
    static constexpr int DRAIN_BOUND_MS = 4000;

private:
    void serve();
    bool waitIdle(int boundMs);
    void fail(const QString &reason);

    const std::function<void(const QString &)> m_onFailure;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Write> m_writes;
    bool m_busy = false;     // a write is under way
    bool m_stopping = false;
    std::atomic<bool> m_failed{false};
    std::thread m_thread;
};
