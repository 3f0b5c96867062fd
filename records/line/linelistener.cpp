/*
 * Follows a line database: reads the runs already there, listens for notifications of new ones,
 * and hands on by signal those not passed on before. connectNow() makes the first load and later
 * reconnections; the socket notifier and the heartbeat then drive readNotifications(), and pass()
 * filters by id. A failed query ends in lose(), which stops both and arms the timer that leads
 * back to connectNow().
 */
#include "records/line/linelistener.h"

#include <QSocketNotifier>

namespace records {

LineListener::LineListener(const QString &url, const QDateTime &loadSince, Settings settings, QObject *parent)
    : QObject(parent), m_line(url, settings.limits), m_loadSince(loadSince), m_settings(settings),
      m_retry(settings.firstRetryMs, settings.lastRetryMs), m_reconnect(this), m_heartbeat(this)
{
    // The timers are children, so they move to the listener's thread with it.
    qRegisterMetaType<QVector<records::RunRecord>>();
    m_reconnect.setSingleShot(true);
    connect(&m_reconnect, &QTimer::timeout, this, &LineListener::connectNow);
    m_heartbeat.setInterval(m_settings.heartbeatMs);
    connect(&m_heartbeat, &QTimer::timeout, this, &LineListener::heartbeat);
}

LineListener::~LineListener() = default;

void LineListener::start()
{
    connectNow();
}

void LineListener::connectNow()
{
    QString error;
    // Taken before the runs are read and kept only once that read succeeds: a failed attempt
    // leaves m_heardMs as it was, so the next window still reaches back to the last good contact.
    qint64 serverMs = 0;
    // Listening first: a run committed while the earlier ones are read is told, not lost.
    if (!m_line.listen(LineDatabase::RUNS_CHANNEL, &error) || !m_line.serverTime(&serverMs, &error)) {
        lose(error);
        return;
    }
    QVector<RunRecord> runs;
    bool read;
    const bool first = !m_loaded;
    if (first) {
        RunFilter filter;
        filter.since = m_loadSince;
        filter.withLines = false;
        read = m_line.runs(filter, false, &runs, &error);
    } else {
        read = m_line.runsReceivedSince(m_heardMs - m_settings.catchUpMs, &runs, &error);
    }
    if (!read) {
        lose(error);
        return;
    }
    m_loaded = true;
    // Set before pass(), which stamps the ids with it.
    m_heardMs = serverMs;
    m_retry.reset();
    m_notifier = std::make_unique<QSocketNotifier>(m_line.socket(), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &LineListener::readNotifications);
    m_heartbeat.start();
    emit stateChanged(true, QString());
    pass(runs, first);
    // What came while the runs were read waits in the connection already.
    readNotifications();
}

void LineListener::readNotifications()
{
    // Reading the runs can itself bring further notifications into the connection while the socket
    // stays quiet, so this goes round until a round holds no new id.
    for (;;) {
        QVector<QByteArray> payloads;
        QString error;
        if (!m_line.notifications(&payloads, &error)) {
            lose(error);
            return;
        }
        QVector<QUuid> ids;
        for (const QByteArray &payload : payloads) {
            const QUuid id(QString::fromLatin1(payload));
            if (!id.isNull() && !m_passed.contains(id) && !ids.contains(id))
                ids.append(id);
        }
        if (ids.isEmpty())
            return;
        QVector<RunRecord> runs;
        if (!m_line.runsById(ids, &runs, &error)) {
            lose(error);
            return;
        }
        pass(runs, false);
    }
}

void LineListener::heartbeat()
{
    QString error;
    qint64 serverMs = 0;
    if (!m_line.serverTime(&serverMs, &error)) {
        lose(error);
        return;
    }
    m_heardMs = serverMs;
    // Only a reconnection's window can find a run again: older ones need not be remembered.
    for (auto it = m_passed.begin(); it != m_passed.end();) {
        // With the default window of ten minutes, an id is forgotten once its stamp is more than
        // twenty minutes old.
        if (it.value() < m_heardMs - 2 * m_settings.catchUpMs)
            it = m_passed.erase(it);
        else
            ++it;
    }
    readNotifications();
}

void LineListener::lose(const QString &error)
{
    m_notifier.reset();
    m_heartbeat.stop();
    const int delay = m_retry.next();
    emit stateChanged(false, QStringLiteral("%1; trying again in %2 s").arg(error).arg(delay / 1000.0));
    m_reconnect.start(delay);
}

void LineListener::pass(QVector<RunRecord> runs, bool firstLoad)
{
    QVector<RunRecord> fresh;
    for (RunRecord &run : runs) {
        if (m_passed.contains(run.id))
            continue;
        // Entered while looping, so a run that appears twice in one batch is dropped the second
        // time too.
        m_passed.insert(run.id, m_heardMs);
        fresh.append(std::move(run));
    }
    if (!fresh.isEmpty() || firstLoad)
        emit runsArrived(fresh, firstLoad);
}

} // namespace records
