#include "records/line/forwarder.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <chrono>

namespace records {

namespace {

bool markSent(Outbox &outbox, const QVector<RunRecord> &runs, Forwarded *outcome)
{
    QVector<QUuid> ids;
    ids.reserve(runs.size());
    for (const RunRecord &run : runs)
        ids.append(run.id);
    if (!outbox.markForwarded(ids, &outcome->error))
        return false;
    outcome->forwarded += runs.size();
    return true;
}

// Sends the runs in one transaction; when the server refuses them for good, each half in turn,
// down to the single runs it refuses, which go to *refused. False when anything else failed: what
// went before it stays sent.
bool sendHalving(Outbox &outbox, LineDatabase &line, const QVector<RunRecord> &runs, Forwarded *outcome,
                 QVector<HeldRun> *refused)
{
    int added = 0;
    if (line.put(runs, &added, &outcome->error))
        return markSent(outbox, runs, outcome);
    if (!refusedForGood(line.lastSqlState()))
        return false;
    if (runs.size() == 1) {
        HeldRun run;
        run.run = runs.first().id;
        run.sqlState = line.lastSqlState();
        run.reason = line.lastServerMessage();
        refused->append(run);
        return true;
    }
    const int half = runs.size() / 2;
    return sendHalving(outbox, line, runs.mid(0, half), outcome, refused)
        && sendHalving(outbox, line, runs.mid(half), outcome, refused);
}

} // namespace

Forwarded forwardPending(Outbox &outbox, LineDatabase &line, int batch)
{
    Forwarded outcome;
    for (;;) {
        QVector<RunRecord> runs;
        if (!outbox.pending(batch, &runs, &outcome.error))
            return outcome;
        if (runs.isEmpty()) {
            outcome.done = true;
            outcome.error.clear();
            return outcome;
        }
        QVector<HeldRun> refused;
        if (!sendHalving(outbox, line, runs, &outcome, &refused))
            return outcome;
        if (refused.isEmpty())
            continue;
        const HeldRun &first = refused.first();
        const bool alike = refused.size() == runs.size()
            && std::all_of(refused.cbegin(), refused.cend(), [&first](const HeldRun &run) {
                   return run.sqlState == first.sqlState && run.reason == first.reason;
               });
        if (alike && !refusedForItsValues(first.sqlState)) {
            outcome.stationRefused = true;
            outcome.error = QStringLiteral("the line database %1 refuses every run of this station alike "
                                           "(%2, SQLSTATE %3): it is the station that is refused, not a run")
                                .arg(shownLineUrl(line.url()), first.reason, first.sqlState);
            return outcome;
        }
        if (!outbox.hold(refused, &outcome.error))
            return outcome;
        outcome.held += refused.size();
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
    if (!m_thread.joinable())
        return;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Looked at again in short slices: the connection's silence is not told by a signal.
        // The outbox keeps what does not go for the next try either way.
        const QDeadlineTimer grace(graceMs);
        while (!(m_idle && !m_woken) && !m_failing && !m_line.unansweredFor(m_settings.silentMs)
               && !grace.hasExpired())
            m_changed.wait_for(lock, std::chrono::milliseconds(std::min<qint64>(grace.remainingTime(), 10)));
        m_stopping = true;
        m_changed.notify_all();
    }
    m_line.abort();
    m_thread.join();
}

void Forwarder::readHeld(Outbox *outbox)
{
    QVector<HeldRun> held;
    QString error;
    if (!outbox || !outbox->held(&held, &error))
        return;  // what was read last stands; the outbox's own failure is said by the forwarding
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = held;
}

QVector<HeldRun> Forwarder::held()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held;
}

void Forwarder::sayOnce(const QString &message)
{
    if (message != m_lastMessage)
        m_say(message);
    m_lastMessage = message;
}

void Forwarder::run()
{
    std::shared_ptr<Outbox> outbox;
    RetryDelay retry(m_settings.firstRetryMs, m_settings.lastRetryMs);
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        m_woken = false;
        lock.unlock();
        Forwarded outcome;
        if (!outbox) {
            outbox = m_openOutbox(&outcome.error);
            // Known before the server is tried, which may take its whole limit.
            readHeld(outbox.get());
        }
        // Logged in before the first run ends, so that the end of a short process finds the
        // connection made and sending, the one the grace is for.
        if (outbox && m_line.open(&outcome.error))
            outcome = forwardPending(*outbox, m_line, m_settings.batch);
        readHeld(outbox.get());
        m_forwarded += outcome.forwarded;
        lock.lock();
        if (m_stopping)
            break;
        if (outcome.done) {
            if (m_failing)
                sayOnce(QStringLiteral("forwarding to the line database again"));
            m_failing = false;
            retry.reset();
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
        sayOnce(outcome.stationRefused
                    ? QStringLiteral("%1; the runs wait here until the line database's administrator "
                                     "mends it (tried again every %2 s at most)")
                          .arg(outcome.error).arg(m_settings.lastRetryMs / 1000)
                    : QStringLiteral("%1; the runs wait here and go when it answers (tried again every "
                                     "%2 s at most)")
                          .arg(outcome.error).arg(m_settings.lastRetryMs / 1000));
        lock.lock();
        m_changed.wait_for(lock, std::chrono::milliseconds(retry.next()), [this] { return m_stopping; });
    }
    lock.unlock();

    // A process that ended before the thread came to the outbox has runs waiting all the same.
    qint64 left = 0;
    QString error;
    if (!outbox)
        outbox = m_openOutbox(&error);
    if (outbox && outbox->pendingCount(&left, &error) && left > 0)
        m_say(QStringLiteral("%1 run(s) not yet in the line database wait in this station's; "
                             "the next run with --upload or 'upload' sends them").arg(left));
}

} // namespace records
