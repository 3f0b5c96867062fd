/*
 * Moves kept runs from the station's outbox to the line database on a background thread. run()
 * drains the outbox through forwardPending(), then sleeps on m_changed until runKept() wakes it,
 * or for a retry delay after a failure. finish() stops and joins the thread. m_mutex guards the
 * state flags and is released while either database is in use, so runKept() does not wait on the
 * server.
 */
#include "records/forwarder.h"

#include <algorithm>
#include <chrono>

namespace records {

bool forwardPending(Outbox &outbox, LineDatabase &line, int batch, qint64 *forwarded,
                    QString *error)
{
    *forwarded = 0;
    for (;;) {
        QVector<RunRecord> runs;
        if (!outbox.pending(batch, &runs, error))
            return false;
        if (runs.isEmpty())
            return true;
        int added = 0;
        if (!line.put(runs, &added, error))
            return false;
        QVector<QUuid> ids;
        ids.reserve(runs.size());
        for (const RunRecord &run : qAsConst(runs))
            ids.append(run.id);
        if (!outbox.markForwarded(ids, error))
            return false;
        *forwarded += runs.size();
    }
}

Forwarder::Forwarder(const QString &url, OpenOutbox openOutbox, Settings settings, Say say)
    : m_settings(settings), m_openOutbox(std::move(openOutbox)), m_say(std::move(say)),
      m_line(url, settings.limits)
{
}

Forwarder::~Forwarder()
{
    finish(0);
}

void Forwarder::start()
{
    m_thread = std::thread(&Forwarder::run, this);
}

void Forwarder::runKept()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_woken = true;
    m_changed.notify_all();
}

void Forwarder::finish(int graceMs)
{
    // False before start() and after an earlier finish(), so the destructor may follow an explicit
    // call.
    if (!m_thread.joinable())
        return;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // m_idle alone would not do: just after runKept() it is still true until the thread wakes,
        // and only m_woken tells of the new run.
        m_changed.wait_for(lock, std::chrono::milliseconds(graceMs),
                           [this] { return (m_idle && !m_woken) || m_failing; });
        m_stopping = true;
        m_changed.notify_all();
    }
    m_line.abort();
    m_thread.join();
}

void Forwarder::sayOnce(const QString &message)
{
    // Only the forwarding thread comes here, so m_lastMessage needs no lock.
    if (message != m_lastMessage)
        m_say(message);
    m_lastMessage = message;
}

void Forwarder::run()
{
    std::shared_ptr<Outbox> outbox;
    int retryMs = m_settings.firstRetryMs;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        // Cleared before the outbox is read: a run kept during the sending sets it again and the
        // wait below returns at once. Cleared afterwards, that run would sit until the next one
        // came.
        m_woken = false;
        lock.unlock();
        QString error;
        qint64 sent = 0;
        if (!outbox)
            outbox = m_openOutbox(&error);
        const bool done = outbox && forwardPending(*outbox, m_line, m_settings.batch, &sent, &error);
        m_forwarded += sent;
        lock.lock();
        if (m_stopping)
            break;
        if (done) {
            if (m_failing)
                sayOnce(QStringLiteral("forwarding to the line database again"));
            m_failing = false;
            retryMs = m_settings.firstRetryMs;
            m_idle = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_woken || m_stopping; });
            m_idle = false;
            continue;
        }
        m_failing = true;
        m_idle = false;
        m_changed.notify_all();
        lock.unlock();
        sayOnce(QStringLiteral("%1; the runs wait here and go when it answers (tried again every "
                               "%2 s at most)")
                    .arg(error).arg(m_settings.lastRetryMs / 1000));
        lock.lock();
        m_changed.wait_for(lock, std::chrono::milliseconds(retryMs), [this] { return m_stopping; });
        // With the default settings the waits are 1, 2, 4, 8, 16, 32 and then 60 s.
        retryMs = std::min(retryMs * 2, m_settings.lastRetryMs);
    }
    lock.unlock();

    qint64 left = 0;
    QString error;
    if (outbox && outbox->pendingCount(&left, &error) && left > 0)
        m_say(QStringLiteral("%1 run(s) not yet in the line database wait in this station's; "
                             "the next run with --upload or 'upload' sends them").arg(left));
}

} // namespace records
