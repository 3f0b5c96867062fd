#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QVector>

#include <deque>

namespace live {

// One Server-Sent Event as it goes on the wire.
struct ServerEvent
{
    QByteArray id;      // empty: none (the viewer's last id stays as it was)
    QByteArray type;
    QByteArray data;    // one line of JSON

    QByteArray text() const;
};

// What every viewer of the live view is sent: each new run once, as an event whose id is the
// run's, and the summary whenever it changes. The last runs are kept in a ring, so a viewer that
// reconnects with the id of the last event it saw is sent what it missed.
class EventHub : public QObject
{
    Q_OBJECT
public:
    explicit EventHub(int ringSize = 1024, QObject *parent = nullptr);

    // A new run: data is its JSON object. A run whose id is in the ring already is not sent again.
    void publishRun(const QByteArray &id, const QByteArray &data);
    void publishSummary(const QByteArray &data);

    QByteArray summary() const { return m_summary; }
    ServerEvent summaryEvent() const;

    // What a viewer that last saw the event lastId is to be sent on connecting: the runs after it
    // in the ring, then the summary. An id no longer (or never) in the ring: a rebuild event, then
    // the summary, from which the viewer starts afresh. No id: the summary alone.
    QVector<ServerEvent> replay(const QByteArray &lastId) const;

    int ringSize() const { return m_ringSize; }

signals:
    void published(const live::ServerEvent &event);

private:
    const int m_ringSize;
    std::deque<ServerEvent> m_ring;
    QHash<QByteArray, quint64> m_sequence;   // id -> its place, counted from the first run
    quint64 m_published = 0;                 // runs ever published
    QByteArray m_summary = "{}";
};

} // namespace live
