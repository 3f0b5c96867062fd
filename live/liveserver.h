#pragma once

#include "live/eventhub.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <functional>

class QTcpServer;
class QTcpSocket;

namespace live {

// The bounds of a server that faces the line's network.
struct ServerLimits
{
    int maxConnections = 256;       // beyond it a new connection is closed at once
    int maxHeadBytes = 8192;        // a request's line and headers
    int headMs = 10000;             // from the connection to the end of its head
    int keepAliveMs = 15000;        // a stream silent this long gets a comment
    qint64 maxUnsentBytes = 1 << 20; // a viewer with more than this not yet taken gets no more:
                                     // it is dropped
    int retryMs = 2000;             // what a browser waits before it reconnects
    int tickMs = 1000;              // how often the time bounds are looked at
};

// The live view's HTTP/1.1 server on Qt's own networking. Fixed routes, GET and HEAD only:
//   /             the page (from the program's resources)
//   /events       Server-Sent Events from the hub, for as long as the viewer stays
//   /api/summary  the hub's summary as JSON
// Anything else is 404, another method 405; every answer but a stream closes its connection.
// Nothing of a request reaches a file or the line database: the path only chooses a route.
class LiveServer : public QObject
{
    Q_OBJECT
public:
    // now: the milliseconds of a monotonic clock, for the time bounds; by default a real one.
    using Clock = std::function<qint64()>;
    LiveServer(EventHub *hub, QByteArray page, ServerLimits limits = {}, Clock now = {},
               QObject *parent = nullptr);
    ~LiveServer() override;

    bool listen(const QHostAddress &address, quint16 port, QString *error);
    quint16 port() const;

    int connections() const { return int(m_clients.size()); }
    int streams() const;

    // Closes whatever has passed a time bound and sends keep-alives; the server's timer calls it
    // every tickMs, and a test that moves its clock may call it at once.
    void checkTimes();

signals:
    // A connection was closed for a bound: "connections", "head time", "head size", "unsent".
    void dropped(const QString &bound);

private:
    struct Client
    {
        QByteArray received;
        qint64 since = 0;       // when it connected
        bool streaming = false;
        qint64 lastSent = 0;
        bool closing = false;   // answered; closed once the answer is out
    };
    void accept();
    void read(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const QByteArray &method, const QByteArray &path,
                const QByteArray &lastEventId);
    void respond(QTcpSocket *socket, int status, const QByteArray &type, const QByteArray &body,
                 bool headOnly, const QByteArray &extraHeaders = {});
    void send(QTcpSocket *socket, const QByteArray &bytes);
    void broadcast(const ServerEvent &event);
    void drop(QTcpSocket *socket, const QString &bound);

    EventHub *m_hub;
    QByteArray m_page;
    ServerLimits m_limits;
    Clock m_now;
    QElapsedTimer m_realClock;
    QTcpServer *m_server;
    QTimer m_tick;
    QHash<QTcpSocket *, Client> m_clients;
};

// The page the server gives for /, built into the program from live/page/.
QByteArray embeddedPage();

} // namespace live
