/*
 * Serves a page, a JSON summary and an event stream over HTTP, taking one request from each
 * connection. A socket accepted into m_clients is read until its head is complete, then answered
 * and closed, or marked as streaming and fed by the hub's published signal. A timer ends
 * connections that are too slow and keeps quiet streams alive. Sending can drop a client and so
 * remove its entry from m_clients, which is why references and iterators into that hash must not
 * be used after a send.
 */
#include "live/liveserver.h"

#include "live/httprequest.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

// A resource of a static library is made known by the program that links it.
static void initPage()
{
    // The macro cannot be used inside a namespace, hence a function at file scope.
    Q_INIT_RESOURCE(page);
}

namespace live {

QByteArray embeddedPage()
{
    initPage();
    QFile page(QStringLiteral(":/live/index.html"));
    page.open(QIODevice::ReadOnly);
    return page.readAll();
}

namespace {

// Gives the phrase for the status line, which read also sends as the body when it refuses a head.
QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

// What every answer says besides its own: nothing of it is to be kept, guessed at or framed
// elsewhere.
const char commonHeaders[] = "Cache-Control: no-store\r\n"
                             "X-Content-Type-Options: nosniff\r\n"
                             "X-Frame-Options: DENY\r\n";

} // namespace

LiveServer::LiveServer(EventHub *hub, QByteArray page, ServerLimits limits, Clock now, QObject *parent)
    : QObject(parent), m_hub(hub), m_page(std::move(page)), m_limits(limits), m_now(std::move(now)),
      m_server(new QTcpServer(this))
{
    m_realClock.start();
    // A clock passed in replaces the real one for every time limit here; it must count in
    // milliseconds, as the limits do.
    if (!m_now)
        m_now = [this] { return m_realClock.elapsed(); };
    connect(m_server, &QTcpServer::newConnection, this, &LiveServer::accept);
    connect(m_hub, &EventHub::published, this, &LiveServer::broadcast);
    m_tick.setInterval(m_limits.tickMs);
    connect(&m_tick, &QTimer::timeout, this, &LiveServer::checkTimes);
}

LiveServer::~LiveServer()
{
    // The loop runs over a copy of the keys. Signals are cut before abort, since abort can emit
    // disconnected, whose handler would change m_clients and schedule a second deletion.
    for (QTcpSocket *socket : m_clients.keys()) {
        socket->disconnect(this);
        socket->abort();
        delete socket;
    }
}

// Writes to error only on failure, when it must point to a string. The timer starts only once the
// port is held.
bool LiveServer::listen(const QHostAddress &address, quint16 port, QString *error)
{
    // Ours is the only program on the port: another that took it first is told, not shared.
    if (!m_server->listen(address, port)) {
        *error = QStringLiteral("cannot listen on %1:%2: %3")
                     .arg(address.toString()).arg(port).arg(m_server->errorString());
        return false;
    }
    m_tick.start();
    return true;
}

quint16 LiveServer::port() const
{
    return m_server->serverPort();
}

int LiveServer::streams() const
{
    int count = 0;
    for (const Client &client : m_clients)
        count += client.streaming ? 1 : 0;
    return count;
}

void LiveServer::accept()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        // A connection over the limit is aborted before it gets an entry or any handlers, so it
        // costs no further state.
        if (m_clients.size() >= m_limits.maxConnections) {
            socket->abort();
            socket->deleteLater();
            emit dropped(QStringLiteral("connections"));
            continue;
        }
        // An event goes out as it is written, not held back to fill a packet.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        Client client;
        client.since = m_now();
        m_clients.insert(socket, client);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // Removal decides who schedules the deletion: a socket whose entry is already gone is
            // left alone.
            if (m_clients.remove(socket))
                socket->deleteLater();
        });
        // Bytes may have come with the connection itself.
        if (socket->bytesAvailable() > 0)
            read(socket);
    }
}

void LiveServer::read(QTcpSocket *socket)
{
    auto found = m_clients.find(socket);
    if (found == m_clients.end())
        return;
    Client &client = *found;
    // After its head a connection has nothing more to say: what it sends is dropped unread.
    if (client.streaming || client.closing) {
        socket->readAll();
        return;
    }
    // Never more than one byte past the bound is kept, whatever is offered.
    client.received += socket->read(m_limits.maxHeadBytes + 1 - client.received.size());
    // Incomplete comes back only while fewer than maxHeadBytes are held, so the read size above
    // stays positive. With a bound of 8192 and 8000 bytes held, at most 193 more are taken.
    const HttpRequest request = parseHttpRequest(client.received, m_limits.maxHeadBytes);
    switch (request.state) {
    case HttpRequest::Incomplete:
        return;
    case HttpRequest::Refused:
        if (request.status == 431)
            emit dropped(QStringLiteral("head size"));
        // The method of a refused head is not known, so the body is sent even if the client meant
        // HEAD.
        respond(socket, request.status, "text/plain; charset=utf-8", reason(request.status) + '\n', false);
        return;
    case HttpRequest::Complete:
        // Whatever followed the head, such as a body, is discarded. The request holds its own
        // values, so clearing the buffer does not affect them. The call to answer comes last
        // because client may be gone after it.
        socket->readAll();
        client.received.clear();
        answer(socket, request.method, request.path, request.lastEventId);
        return;
    }
}

void LiveServer::answer(QTcpSocket *socket, const QByteArray &method, const QByteArray &path,
                        const QByteArray &lastEventId)
{
    const bool head = method == "HEAD";
    enum Route { Page, Events, Summary, None };
    const Route route = path == "/" ? Page
        : path == "/events"         ? Events
        : path == "/api/summary"    ? Summary
                                    : None;
    // The path is judged before the method: a POST to an unknown path gets 404, and one to a known
    // path gets 405.
    if (route == None) {
        respond(socket, 404, "text/plain; charset=utf-8", "Not Found\n", head);
        return;
    }
    if (!head && method != "GET") {
        respond(socket, 405, "text/plain; charset=utf-8", "Method Not Allowed\n", false,
                "Allow: GET, HEAD\r\n");
        return;
    }
    switch (route) {
    case Page:
        respond(socket, 200, "text/html; charset=utf-8", m_page, head,
                "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
                "style-src 'unsafe-inline'; img-src data:; connect-src 'self'\r\n");
        return;
    case Summary:
        respond(socket, 200, "application/json", m_hub->summary(), head);
        return;
    case Events:
        break;
    case None:
        return;
    }
    // No Content-Length is given, as the stream has no known end; the client reads until the
    // connection closes.
    const QByteArray headers = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
        + QByteArray(commonHeaders)
        + "Connection: keep-alive\r\n"
          "X-Accel-Buffering: no\r\n\r\n";
    // HEAD gets the stream's headers only. The client is marked closing, not streaming, so
    // broadcast passes it by.
    if (head) {
        m_clients[socket].closing = true;
        send(socket, headers);
        socket->disconnectFromHost();
        return;
    }
    Client &client = m_clients[socket];
    client.streaming = true;
    client.lastSent = m_now();
    // The retry delay, the missed runs and the summary go out as one write, so the unsent limit is
    // checked once, before any of it is queued.
    QByteArray opening = headers + "retry: " + QByteArray::number(m_limits.retryMs) + "\n\n";
    for (const ServerEvent &event : m_hub->replay(lastEventId))
        opening += event.text();
    send(socket, opening);
}

void LiveServer::respond(QTcpSocket *socket, int status, const QByteArray &type, const QByteArray &body,
                         bool headOnly, const QByteArray &extraHeaders)
{
    // Content-Length counts the full body even when only the head is sent: HEAD on an unknown path
    // reports 10, the size of "Not Found\n", with no body after it.
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n"
        + "Content-Type: " + type + "\r\n"
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\n"
        + commonHeaders + extraHeaders + "Connection: close\r\n\r\n";
    if (!headOnly)
        bytes += body;
    // Set before sending, so that later input is discarded and checkTimes applies the longer
    // limit. The entry is looked up again afterwards because send may have dropped the client;
    // otherwise disconnectFromHost lets queued bytes go out before closing.
    m_clients[socket].closing = true;
    send(socket, bytes);
    if (m_clients.contains(socket))
        socket->disconnectFromHost();
}

void LiveServer::send(QTcpSocket *socket, const QByteArray &bytes)
{
    // What the viewer has not taken yet is what counts: a large first answer (a reconnect's
    // replay) goes whole, and a viewer that has not taken the last ones gets no more.
    if (socket->bytesToWrite() > m_limits.maxUnsentBytes) {
        // With a limit of 1000, an answer of 5000 bytes is written to an empty queue, but the next
        // send drops the client if more than 1000 of them still wait.
        drop(socket, QStringLiteral("unsent"));
        return;
    }
    socket->write(bytes);
}

void LiveServer::broadcast(const ServerEvent &event)
{
    const QByteArray text = event.text();
    // A copy of the keys, because send can remove entries during the loop. For the same reason
    // lastSent is set before send, while the iterator is still valid.
    const auto sockets = m_clients.keys();
    const qint64 now = m_now();
    for (QTcpSocket *socket : sockets) {
        auto found = m_clients.find(socket);
        if (found == m_clients.end() || !found->streaming)
            continue;
        found->lastSent = now;
        send(socket, text);
    }
}

void LiveServer::checkTimes()
{
    // Clients are first collected and acted on afterwards, since drop would invalidate the
    // iterator. With headMs 5000 and keepAliveMs 15000, an unfinished head is dropped 5000 ms
    // after accept and an untaken answer 20000 ms after accept, not after the answer was sent.
    const qint64 now = m_now();
    QVector<QPair<QTcpSocket *, QString>> late;
    QVector<QTcpSocket *> quiet;
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
        const Client &client = *it;
        if (client.streaming) {
            if (now - client.lastSent >= m_limits.keepAliveMs)
                quiet.append(it.key());
        } else if (!client.closing && now - client.since >= m_limits.headMs) {
            late.append({it.key(), QStringLiteral("head time")});
        } else if (client.closing && now - client.since >= m_limits.headMs + m_limits.keepAliveMs) {
            // An answer the client does not take is not kept for it.
            late.append({it.key(), QStringLiteral("unsent")});
        }
    }
    for (const auto &client : late)
        drop(client.first, client.second);
    for (QTcpSocket *socket : quiet) {
        if (m_clients.contains(socket)) {
            // Restarts the quiet period before sending. A line that opens with a colon is a
            // comment in an event stream, so the viewer sees no event.
            m_clients[socket].lastSent = now;
            send(socket, ": keep-alive\n\n");
        }
    }
}

void LiveServer::drop(QTcpSocket *socket, const QString &bound)
{
    // Removing the entry first makes a repeated call harmless and reports a client once. Signals
    // are cut before abort so that the disconnected handler does not run as well. Deletion is
    // deferred because this can run inside the socket's own readyRead handler, with callers still
    // using the pointer.
    if (!m_clients.remove(socket))
        return;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    emit dropped(bound);
}

} // namespace live
