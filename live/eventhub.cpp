/*
 * Numbers each published run and keeps the newest ones in a ring, so that replay can turn an id
 * back into a position and copy out what follows it. The summary sits outside the ring, and only
 * its latest text is kept.
 */
#include "live/eventhub.h"

namespace live {

QByteArray ServerEvent::text() const
{
    QByteArray text;
    if (!id.isEmpty())
        text += "id: " + id + '\n';
    text += "event: " + type + '\n';
    text += "data: " + data + "\n\n";
    return text;
}

EventHub::EventHub(int ringSize, QObject *parent) : QObject(parent), m_ringSize(qMax(1, ringSize))
{
}

void EventHub::publishRun(const QByteArray &id, const QByteArray &data)
{
    if (m_sequence.contains(id))
        return;
    const ServerEvent event{id, "run", data};
    m_ring.push_back(event);
    m_sequence.insert(id, m_published++);
    // An id leaves the hash together with its event, so an id found there has its event in the
    // ring.
    while (int(m_ring.size()) > m_ringSize) {
        m_sequence.remove(m_ring.front().id);
        m_ring.pop_front();
    }
    emit published(event);
}

void EventHub::publishSummary(const QByteArray &data)
{
    m_summary = data;
    emit published(summaryEvent());
}

ServerEvent EventHub::summaryEvent() const
{
    return {{}, "summary", m_summary};
}

QVector<ServerEvent> EventHub::replay(const QByteArray &lastId) const
{
    QVector<ServerEvent> events;
    if (!lastId.isEmpty()) {
        const auto found = m_sequence.constFind(lastId);
        if (found == m_sequence.constEnd()) {
            events.append({{}, "rebuild", "{}"});
        } else {
            // The place of the ring's front. With 10 runs published and 4 kept it is 6; a last id
            // at place 7 gives offset 2, so runs 8 and 9 are sent.
            const quint64 first = m_published - m_ring.size();
            for (auto it = m_ring.begin() + int(*found - first + 1); it != m_ring.end(); ++it)
                events.append(*it);
        }
    }
    events.append(summaryEvent());
    return events;
}

} // namespace live
