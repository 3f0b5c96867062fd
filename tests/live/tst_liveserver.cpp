// The live view's server on a loopback port: its routes, and the bounds that keep a client on the
// line's network from holding it: connections, a head's size and time, a viewer that stops
// reading; and what a viewer that reconnects is sent. The time bounds run on a clock the test
// moves.

#include "live/eventhub.h"
#include "live/liveserver.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

using live::EventHub;
using live::LiveServer;
using live::ServerLimits;

namespace {

// Drives a real server over loopback TCP, with client and server sharing the test's one event
// loop. start() builds an event hub, publishes a summary to it and puts a server in front of it on
// a port the system picks. Clients then connect and gather what they are sent, while the test
// publishes runs through the hub. Time passes for the server's limits only when a test moves m_now
// and calls checkTimes(), so the limits can be checked to the millisecond. Waits in real time
// serve only to let socket events through.
const QByteArray page = "<!DOCTYPE html><title>live</title>";
const QByteArray summary = R"({"stations":[]})";

// A client's connection and everything the server sent on it.
struct Client
{
    std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
    QByteArray received;
    bool closed = false;

    // The handlers capture this, so a Client must stay at its address; that is why a list of them
    // holds pointers. They are connected before the socket starts, so no data or close can be
    // missed.
    explicit Client(quint16 port)
    {
        QObject::connect(socket.get(), &QTcpSocket::readyRead, [this] { received += socket->readAll(); });
        QObject::connect(socket.get(), &QTcpSocket::disconnected, [this] { closed = true; });
        socket->connectToHost(QHostAddress::LocalHost, port);
    }
    // May be called before the connection stands: the socket keeps the bytes and sends them once
    // it is connected.
    void send(const QByteArray &bytes) { socket->write(bytes); }
};

} // namespace

// Each test calls start() itself, with the limits it needs. The server is given a plain pointer to
// the hub, and m_server is declared after m_hub so that it is destroyed first.
class TestLiveServer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void routes_data();
    void routes();
    void connectionsBeyondTheCapAreRefused();
    void aHeadMustEndInTime();
    void keepAliveOnAQuietStream();
    void aViewerThatStopsReadingIsDropped();
    void replay_data();
    void replay();
    void aReplayLargerThanTheBoundGoesWhole();

private:
    std::unique_ptr<EventHub> m_hub;
    std::unique_ptr<LiveServer> m_server;
    // The server's clock in milliseconds. It is read through a callback, so a change here is seen
    // at the server's next reading.
    qint64 m_now = 0;
    void start(ServerLimits limits = {}, int ring = 1024);
    QByteArray exchange(const QByteArray &request);
};

// Qt Test runs this before every test function and every data row. The server goes before the hub
// it points to, and the clock returns to 0 so that no row starts with the time an earlier one
// left.
void TestLiveServer::init()
{
    m_server.reset();
    m_hub.reset();
    m_now = 0;
}

// Relies on init() having removed the previous server, since the first step replaces the hub. A
// small ring lets a test push runs out of it.
void TestLiveServer::start(ServerLimits limits, int ring)
{
    m_hub = std::make_unique<EventHub>(ring);
    // Published before any client can connect, so the summary route has a body and a new stream
    // has a summary event to wait for.
    m_hub->publishSummary(summary);
    m_server = std::make_unique<LiveServer>(m_hub.get(), page, limits, [this] { return m_now; });
    QString error;
    // Port 0 lets the system choose a free port, so tests can run side by side; clients ask the
    // server for it. A failure here returns from start() only, not from the calling test.
    QVERIFY2(m_server->listen(QHostAddress::LocalHost, 0, &error), qPrintable(error));
}

// The whole answer to one request, up to the server's close.
QByteArray TestLiveServer::exchange(const QByteArray &request)
{
    Client client(m_server->port());
    client.send(request);
    // On failure the macro executes a plain return, which would not compile in a function that
    // returns a value, hence the lambda. After a timeout the failure is recorded and whatever had
    // arrived is still returned. Use this only for answers the server closes after: a GET of the
    // stream would wait out the full 10 seconds.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(client.closed, 10000); }();
    return client.received;
}

// The status line and the body are compared in full, while the header column is only the beginning
// of one header line that must be present.
void TestLiveServer::routes_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("body");

    // Begins with the space and version that finish the request line, so each row only has to put
    // a method and target before it.
    const QByteArray host = " HTTP/1.1\r\nHost: line\r\n\r\n";
    QTest::newRow("the page") << "GET /" + host << QByteArray("HTTP/1.1 200 OK") << QByteArray("Content-Type: text/html")
                              << page;
    // The length is that of the page a GET would bring, while the body itself stays empty.
    QTest::newRow("the page's head") << "HEAD /" + host << QByteArray("HTTP/1.1 200 OK")
                                     << "Content-Length: " + QByteArray::number(page.size()) << QByteArray();
    QTest::newRow("the summary") << "GET /api/summary" + host << QByteArray("HTTP/1.1 200 OK")
                                 << QByteArray("Content-Type: application/json") << summary;
    QTest::newRow("the summary with a query") << "GET /api/summary?station=st-1" + host
                                              << QByteArray("HTTP/1.1 200 OK") << QByteArray("Connection: close")
                                              << summary;
    // Asked with HEAD because a GET would keep the stream open and never reach the close that
    // exchange() waits for.
    QTest::newRow("the stream's head") << "HEAD /events" + host << QByteArray("HTTP/1.1 200 OK")
                                       << QByteArray("Content-Type: text/event-stream") << QByteArray();
    QTest::newRow("POST") << "POST /api/summary" + host << QByteArray("HTTP/1.1 405 Method Not Allowed")
                          << QByteArray("Allow: GET, HEAD") << QByteArray("Method Not Allowed\n");
    QTest::newRow("OPTIONS") << "OPTIONS /" + host << QByteArray("HTTP/1.1 405 Method Not Allowed")
                             << QByteArray("Allow: GET, HEAD") << QByteArray("Method Not Allowed\n");
    QTest::newRow("a file's path") << "GET /index.html" + host << QByteArray("HTTP/1.1 404 Not Found")
                                   << QByteArray("Content-Type: text/plain") << QByteArray("Not Found\n");
    QTest::newRow("a path that climbs") << "GET /../../../etc/passwd" + host << QByteArray("HTTP/1.1 404 Not Found")
                                        << QByteArray("Connection: close") << QByteArray("Not Found\n");
    QTest::newRow("a route with a slash more") << "GET /events/" + host << QByteArray("HTTP/1.1 404 Not Found")
                                               << QByteArray("Connection: close") << QByteArray("Not Found\n");
    // The 10 is the length of "Not Found\n", which a GET would have received.
    QTest::newRow("HEAD of nothing") << "HEAD /nothing" + host << QByteArray("HTTP/1.1 404 Not Found")
                                     << QByteArray("Content-Length: 10") << QByteArray();
    QTest::newRow("not a request") << QByteArray("hello\r\n\r\n") << QByteArray("HTTP/1.1 400 Bad Request")
                                   << QByteArray("Connection: close") << QByteArray("Bad Request\n");
    // The padding alone is 9000 bytes, more than the default limits allow a head.
    QTest::newRow("a head over the bound")
        << "GET / HTTP/1.1\r\nHost: line\r\nCookie: " + QByteArray(9000, 'a') + "\r\n\r\n"
        << QByteArray("HTTP/1.1 431 Request Header Fields Too Large") << QByteArray("Connection: close")
        << QByteArray("Request Header Fields Too Large\n");
}

void TestLiveServer::routes()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, header);
    start();
    const QByteArray answer = exchange(request);
    const int end = answer.indexOf("\r\n\r\n");
    QVERIFY2(end > 0, answer.constData());
    // Keeps the last header's line end, so the search for the first "\r\n" finds the end of the
    // status line even if no header follows.
    const QByteArray head = answer.left(end + 2);
    QTEST(head.left(head.indexOf("\r\n")), "statusLine");
    // The line end in front ties the match to the start of a header line. Anything may follow,
    // such as a charset after the content type.
    QVERIFY2(head.contains("\r\n" + header), head.constData());
    QTEST(answer.mid(end + 4), "body");
}

void TestLiveServer::connectionsBeyondTheCapAreRefused()
{
    ServerLimits limits;
    limits.maxConnections = 3;
    start(limits);
    QSignalSpy dropped(m_server.get(), &LiveServer::dropped);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(std::make_unique<Client>(m_server->port()));
    // Connecting is asynchronous. Without this wait the fourth client could be accepted before one
    // of the three, and the wrong one would be refused.
    QTRY_COMPARE(m_server->connections(), 3);
    Client refused(m_server->port());
    QTRY_VERIFY(refused.closed);
    QCOMPARE(dropped.count(), 1);
    // The signal's first argument names the limit that was hit.
    QCOMPARE(dropped.first().first().toString(), QStringLiteral("connections"));
    // The extra connection is closed without any HTTP answer.
    QVERIFY(refused.received.isEmpty());
    QVERIFY(!held.front()->closed);

    // One leaves, and the next is served.
    held.front()->socket->abort();
    // The server must have noticed the departure first, or the next connection would itself be one
    // too many.
    QTRY_COMPARE(m_server->connections(), 2);
    QVERIFY(exchange("GET /api/summary HTTP/1.1\r\nHost: x\r\n\r\n").endsWith(summary));
}

void TestLiveServer::aHeadMustEndInTime()
{
    ServerLimits limits;
    limits.headMs = 10000;
    start(limits);
    // A byte a second never finishes: each byte is on time, the head is not.
    Client slow(m_server->port());
    const QByteArray request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    // The connection has to be accepted while the clock stands at 0, so that its 10000 ms count
    // from there.
    QTRY_COMPARE(m_server->connections(), 1);
    // Nine rounds of 1000 ms bring the clock to 9000 with only "GET / HTT" sent. The steps below
    // take it to 9999, still allowed, and then to 10000, when the connection is closed. A limit
    // that started afresh with each byte would not close it.
    for (int i = 0; i < 9; ++i) {
        slow.send(request.mid(i, 1));
        QVERIFY(slow.socket->waitForBytesWritten(5000));
        m_now += 1000;
        // Lets the server read the byte before the check, so that the byte has its chance to count
        // as activity.
        QTest::qWait(5);
        m_server->checkTimes();
    }
    QCOMPARE(m_server->connections(), 1);
    QVERIFY(!slow.closed);
    m_now += 999;
    m_server->checkTimes();
    QVERIFY(!slow.closed);
    m_now += 1;
    m_server->checkTimes();
    QTRY_VERIFY(slow.closed);
    // A head that runs out of time gets no error answer, just the close.
    QVERIFY(slow.received.isEmpty());

    // A stream is no head: it stays however long it lasts.
    Client viewer(m_server->port());
    viewer.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    QTRY_VERIFY(viewer.received.contains("event: summary"));
    m_now += 24 * 3600 * 1000;
    m_server->checkTimes();
    // A close would reach the client through the event loop, so it needs a moment to show before
    // its absence means anything.
    QTest::qWait(20);
    QVERIFY(!viewer.closed);
    QCOMPARE(m_server->streams(), 1);
}

void TestLiveServer::keepAliveOnAQuietStream()
{
    ServerLimits limits;
    limits.keepAliveMs = 15000;
    start(limits);
    Client viewer(m_server->port());
    viewer.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    QTRY_VERIFY(viewer.received.contains("event: summary"));
    m_now += 14999;
    m_server->checkTimes();
    QTest::qWait(20);
    QVERIFY2(!viewer.received.contains("\n: keep-alive\n"), viewer.received.constData());
    m_now += 1;
    m_server->checkTimes();
    // The comment comes at exactly 15000 ms. A line starting with a colon is a comment in an event
    // stream, which browsers skip, so it keeps the connection busy without raising an event.
    QTRY_VERIFY(viewer.received.endsWith("\n\n: keep-alive\n\n"));
    // An event puts the next comment off.
    viewer.received.clear();
    // The run goes out at 25000 and the last check falls at 39999: 24999 ms after the comment but
    // only 14999 after the run. A comment there would mean that events do not restart the wait.
    m_now += 10000;
    m_hub->publishRun("r1", "{}");
    QTRY_VERIFY(viewer.received.contains("id: r1"));
    m_now += 14999;
    m_server->checkTimes();
    QTest::qWait(20);
    QVERIFY2(!viewer.received.contains("\n: keep-alive\n"), viewer.received.constData());
}

void TestLiveServer::aViewerThatStopsReadingIsDropped()
{
    ServerLimits limits;
    limits.maxUnsentBytes = 256 * 1024;
    start(limits);
    QSignalSpy dropped(m_server.get(), &LiveServer::dropped);
    Client reader(m_server->port());
    reader.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    // Takes in nothing after the start: the system's buffers fill, then the server's.
    QTcpSocket stalled;
    // With one byte of room and nobody reading, Qt stops taking data from the system, so the
    // backlog builds up towards the server.
    stalled.setReadBufferSize(1);
    stalled.connectToHost(QHostAddress::LocalHost, m_server->port());
    QVERIFY(stalled.waitForConnected(5000));
    stalled.write("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    // Both must be streaming before the first run is published, or the reader's count at the end
    // would miss some.
    QTRY_COMPARE(m_server->streams(), 2);

    const QByteArray data = "{\"pad\":\"" + QByteArray(4000, 'x') + "\"}";
    int published = 0;
    // Far more than any system buffers between two sockets.
    while (dropped.isEmpty() && published < 20000) {
        // Ids count up from run-0, so after the loop published is both the number of runs sent and
        // one more than the last id. At about 4 KB each, the limit of 20000 comes to some 80 MB.
        m_hub->publishRun("run-" + QByteArray::number(published++), data);
        // Gives the server its chance to write and the good reader its chance to read. Without it
        // the reader's data would pile up as well, and it could be dropped too.
        QCoreApplication::processEvents();
    }
    QCOMPARE(dropped.count(), 1);
    QCOMPARE(dropped.first().first().toString(), QStringLiteral("unsent"));
    QCOMPARE(m_server->streams(), 1);
    // The viewer that reads has every run.
    const QByteArray last = "id: run-" + QByteArray::number(published - 1) + '\n';
    // The newline in the searched text stops a longer id that merely begins the same way from
    // matching.
    QTRY_VERIFY_WITH_TIMEOUT(reader.received.contains(last), 20000);
    QCOMPARE(reader.received.count("event: run\n"), published);
    QVERIFY(!reader.closed);
}

// replay() publishes a to f into a ring of four, which leaves c, d, e and f. Expected entries read
// "run" and the id for a run, and the plain event name for anything else.
void TestLiveServer::replay_data()
{
    QTest::addColumn<QByteArray>("lastEventId");
    QTest::addColumn<QByteArrayList>("events");

    QTest::newRow("a first visit") << QByteArray() << QByteArrayList{"summary"};
    QTest::newRow("missed two") << QByteArray("d") << QByteArrayList{"run e", "run f", "summary"};
    QTest::newRow("missed none") << QByteArray("f") << QByteArrayList{"summary"};
    // This row also guards the repeated run: had the second e taken a place in the ring, c would
    // be gone and the answer would be a rebuild.
    QTest::newRow("the oldest the ring holds") << QByteArray("c") << QByteArrayList{"run d", "run e", "run f", "summary"};
    // Every run after b is still held, but b itself is not, so its place cannot be found and the
    // viewer is told to rebuild, as for an unknown id.
    QTest::newRow("older than the ring") << QByteArray("b") << QByteArrayList{"rebuild", "summary"};
    QTest::newRow("an id never sent") << QByteArray("zzz") << QByteArrayList{"rebuild", "summary"};
}

void TestLiveServer::replay()
{
    QFETCH(QByteArray, lastEventId);
    start({}, 4);
    for (const char *id : {"a", "b", "c", "d", "e", "f"})
        m_hub->publishRun(id, QByteArray("{\"id\":\"") + id + "\"}");
    // A run told again is not sent again, nor does it push one out of the ring.
    m_hub->publishRun("e", "{}");

    Client viewer(m_server->port());
    QByteArray request = "GET /events HTTP/1.1\r\nHost: x\r\n";
    // A first visit sends no such header at all, which is not the same as sending an empty one.
    if (!lastEventId.isEmpty())
        request += "Last-Event-ID: " + lastEventId + "\r\n";
    viewer.send(request + "\r\n");
    // The summary closes the opening batch, so once it is here any replayed runs before it are
    // here too.
    QTRY_VERIFY(viewer.received.contains("event: summary\ndata: " + summary + "\n\n"));

    const QByteArray stream = viewer.received.mid(viewer.received.indexOf("\r\n\r\n") + 4);
    // The retry field tells a browser to wait 2000 ms before it reconnects.
    QVERIFY(stream.startsWith("retry: 2000\n\n"));
    QByteArrayList events;
    // Splits into single lines, not whole events. A run gives two entries, "run e" from its id
    // line and "run" from its event line; the second is removed below. A summary or rebuild that
    // carried an id would show up as an extra entry.
    for (const QByteArray &block : stream.split('\n')) {
        if (block.startsWith("event: "))
            events << block.mid(7);
        else if (block.startsWith("id: "))
            events << "run " + block.mid(4);
    }
    // "run X" and its "run" event line are one event.
    events.removeAll("run");
    QTEST(events, "events");
}

void TestLiveServer::aReplayLargerThanTheBoundGoesWhole()
{
    // A viewer back after a while has more to take at once than the bound on what it leaves
    // untaken: that is not a viewer that stopped reading.
    ServerLimits limits;
    // Ten runs of about 4 KB make some 40 KB of replay, well over these 16 KB.
    limits.maxUnsentBytes = 16 * 1024;
    start(limits);
    QSignalSpy dropped(m_server.get(), &LiveServer::dropped);
    const QByteArray data = "{\"pad\":\"" + QByteArray(4000, 'x') + "\"}";
    // Publishes eleven runs, run-0 to run-10. The viewer names run-0 as its last, so ten are due.
    for (int i = 0; i <= 10; ++i)
        m_hub->publishRun("run-" + QByteArray::number(i), data);
    Client viewer(m_server->port());
    viewer.send("GET /events HTTP/1.1\r\nHost: x\r\nLast-Event-ID: run-0\r\n\r\n");
    QTRY_VERIFY(viewer.received.contains("event: summary"));
    QCOMPARE(viewer.received.count("event: run\n"), 10);
    QVERIFY(dropped.isEmpty());
    QVERIFY(!viewer.closed);
}

// Sockets and the waiting macros need an application object with an event loop, which this main
// provides.
QTEST_MAIN(TestLiveServer)
#include "tst_liveserver.moc"
