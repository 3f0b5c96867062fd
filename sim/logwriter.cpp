/*
 * Queues log lines in memory and writes them from a detached thread. post() appends to a bounded
 * string under the mutex, and the thread swaps the whole string out and writes it unlocked, so a
 * slow reader delays only the thread. The state is shared by pointer because the thread may
 * outlive the LogWriter.
 */
#include "sim/logwriter.h"

#include "posix/posixio.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

struct LogWriter::Shared
{
    int fd;
    std::size_t limit;
    std::mutex mutex;
    std::condition_variable changed;
    std::string waiting;
    std::size_t dropped = 0;
    // Covers the batch already taken out of waiting, so the destructor does not mistake an empty
    // queue for finished output.
    bool writing = false;
    bool stopping = false;

    // False once the descriptor takes nothing more (its reader has gone).
    bool write(const std::string &text) { return posixio::writeAll(fd, text.data(), text.size()); }

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stopping || !waiting.empty() || dropped; });
            // Reached with nothing queued only when stopping, so lines still waiting at shutdown
            // are written first.
            if (waiting.empty() && !dropped)
                return;
            std::string batch;
            batch.swap(waiting);
            if (dropped)
                batch += "virtual-sensor: " + std::to_string(dropped) + " log lines dropped, the reader was too slow\n";
            dropped = 0;
            writing = true;
            lock.unlock();
            const bool open = write(batch);
            lock.lock();
            writing = false;
            changed.notify_all();
            if (!open) {
                limit = 0; // nobody reads any more: drop everything from here on
                waiting.clear();
                dropped = 0;
            }
        }
    }
};

LogWriter::LogWriter(int fd, std::size_t limit) : m_shared(std::make_shared<Shared>())
{
    m_shared->fd = fd;
    m_shared->limit = limit;
    // Detached: a thread blocked on a stuck reader must not keep the process from ending.
    std::thread([shared = m_shared] { shared->run(); }).detach();
}

LogWriter::~LogWriter()
{
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    m_shared->stopping = true;
    m_shared->changed.notify_all();
    m_shared->changed.wait_for(lock, std::chrono::milliseconds(DRAIN_BOUND_MS), [this] {
        return m_shared->waiting.empty() && !m_shared->dropped && !m_shared->writing;
    });
}

void LogWriter::post(std::string line)
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    // The extra 1 is the line feed: with a limit of 100 and 89 bytes waiting, a line of 10 just
    // fits. A batch being written no longer counts.
    if (m_shared->waiting.size() + line.size() + 1 > m_shared->limit) {
        if (m_shared->limit)
            ++m_shared->dropped;
        return;
    }
    m_shared->waiting += line;
    m_shared->waiting += '\n';
    m_shared->changed.notify_all();
}
