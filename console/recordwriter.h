#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Does the writes of a run's record on a thread of its own, one after another in the order they
// were posted, so that a commit's wait for the disk (or for another program's lock, within its
// bound) never holds up the run, its output or its verdict. Each write has a bound of its own: a
// write that has not come back within it counts as failed (the disk or the file system did not
// answer). The first write that fails is reported at once and the ones after it are dropped, until
// resume() is called.
class RecordWriter
{
public:
    // A write: false with the reason when it failed.
    using Write = std::function<bool(QString *reason)>;

    // onFailure is called on the writer's thread.
    explicit RecordWriter(std::function<void(const QString &reason)> onFailure);
    // Waits for the writes posted (each within its bound) before it ends the thread.
    ~RecordWriter();
    RecordWriter(const RecordWriter &) = delete;
    RecordWriter &operator=(const RecordWriter &) = delete;

    // boundMs: how long the write may take once begun.
    void post(Write write, int boundMs);
    // Waits until every write posted so far is done, each within its own bound and all within
    // totalBoundMs when that is set; false when they were not, which counts as a failed write.
    bool drain(int totalBoundMs = 0);
    bool failed() const { return m_failed; }
    // After a failed write, once the writes dropped after it are gone: the next writes are done
    // again (a new run's record). A failure is still reported each time it happens.
    void resume();

    // What a disk that is slow to answer may add to a write's wait for a lock.
    static constexpr int DISK_MARGIN_MS = 2000;

private:
    using Clock = std::chrono::steady_clock;
    struct Posted
    {
        Write write;
        int boundMs;
    };

    void serve();
    // 0 when idle, else the bound that ran out.
    int waitIdle(int totalBoundMs);
    void fail(const QString &reason);

    const std::function<void(const QString &)> m_onFailure;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Posted> m_writes;
    bool m_busy = false;        // a write is under way
    Clock::time_point m_due;    // when the write under way is past its bound
    int m_dueBoundMs = 0;
    bool m_stopping = false;
    std::atomic<bool> m_failed{false};
    std::thread m_thread;
};
