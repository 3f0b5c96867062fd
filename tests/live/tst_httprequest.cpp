// The live view's request parser over whole requests, requests cut short, and what a client on
// the line's network might send to confuse it.

#include "live/httprequest.h"

#include <QtTest>

using live::HttpRequest;
using live::parseHttpRequest;

// Runs the request parser over byte strings and checks its verdict, with no socket involved. A
// table feeds parse() whole, malformed and cut-short requests. Two further tests cover what a
// single call cannot show: a request growing byte by byte stays incomplete until its blank line
// has come, and a head is refused by its size alone once it passes the bound given by the caller.
// The declaration here lets the parser's state travel through the table as a column, which Qt Test
// stores in a QVariant.
Q_DECLARE_METATYPE(HttpRequest::State)

class TestHttpRequest : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void everyPrefixOfARequestWaits();
    void aHeadIsRefusedOnceItOutgrowsTheBound();
};

// Status is 0 for rows that are complete or still waiting, and the HTTP error to answer with for
// refused ones. The last three columns count only for complete rows, so refused rows leave them
// empty.
void TestHttpRequest::parse_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<HttpRequest::State>("state");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("lastEventId");

    const auto ok = HttpRequest::Complete;
    const auto no = HttpRequest::Refused;
    QTest::newRow("a browser's GET") << QByteArray("GET / HTTP/1.1\r\nHost: line:8080\r\nAccept: */*\r\n\r\n")
                                     << ok << 0 << QByteArray("GET") << QByteArray("/") << QByteArray();
    // A line may end in a line feed alone, and two in a row end the head. The head's byte count
    // must still match the bytes as sent, without carriage returns added.
    QTest::newRow("bare line feeds") << QByteArray("HEAD /api/summary HTTP/1.1\nHost: x\n\n")
                                     << ok << 0 << QByteArray("HEAD") << QByteArray("/api/summary") << QByteArray();
    QTest::newRow("the query is not the path")
        << QByteArray("GET /events?x=1 HTTP/1.1\r\nHost: x\r\n\r\n") << ok << 0 << QByteArray("GET")
        << QByteArray("/events") << QByteArray();
    // The header's name matches whatever its case, and both the two spaces before the value and
    // the one after it are dropped.
    QTest::newRow("Last-Event-ID in any case, value trimmed")
        << QByteArray("GET /events HTTP/1.1\r\nhost: x\r\nlast-event-ID:  6f1c2d1e \r\n\r\n") << ok << 0
        << QByteArray("GET") << QByteArray("/events") << QByteArray("6f1c2d1e");
    QTest::newRow("HTTP/1.0 needs no Host") << QByteArray("GET / HTTP/1.0\r\n\r\n") << ok << 0 << QByteArray("GET")
                                            << QByteArray("/") << QByteArray();
    // The parser accepts any well-formed method. Refusing it is the server's decision, so the
    // method has to come through intact.
    QTest::newRow("another method is read, to be answered 405")
        << QByteArray("DELETE / HTTP/1.1\r\nHost: x\r\n\r\n") << ok << 0 << QByteArray("DELETE") << QByteArray("/")
        << QByteArray();
    QTest::newRow("HTTP/1.1 without Host") << QByteArray("GET / HTTP/1.1\r\n\r\n") << no << 400 << QByteArray()
                                           << QByteArray() << QByteArray();
    QTest::newRow("two Hosts") << QByteArray("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n") << no << 400
                               << QByteArray() << QByteArray() << QByteArray();
    // A well-formed HTTP version that is not supported gives 505, while a protocol name other than
    // HTTP, as in the next row, gives 400.
    QTest::newRow("HTTP/2 in plain text") << QByteArray("GET / HTTP/2.0\r\nHost: x\r\n\r\n") << no << 505
                                          << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("not HTTP") << QByteArray("GET / FTP/1.1\r\nHost: x\r\n\r\n") << no << 400 << QByteArray()
                              << QByteArray() << QByteArray();
    QTest::newRow("an absolute URL") << QByteArray("GET http://x/ HTTP/1.1\r\nHost: x\r\n\r\n") << no << 400
                                     << QByteArray() << QByteArray() << QByteArray();
    // The path is handed over as sent, with no ".." resolved, so whoever uses it must not take it
    // for a cleaned file name.
    QTest::newRow("a path that climbs is still only a path")
        << QByteArray("GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n") << ok << 0 << QByteArray("GET")
        << QByteArray("/../../etc/passwd") << QByteArray();
    QTest::newRow("two spaces in the request line") << QByteArray("GET  / HTTP/1.1\r\nHost: x\r\n\r\n") << no << 400
                                                    << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("a method that is no token") << QByteArray("G(T / HTTP/1.1\r\nHost: x\r\n\r\n") << no << 400
                                               << QByteArray() << QByteArray() << QByteArray();
    // The line that starts with a space would continue X-A's value in the old folded form. It is
    // refused, not joined on.
    QTest::newRow("a folded header") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n") << no << 400
                                     << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("a space before the colon") << QByteArray("GET / HTTP/1.1\r\nHost : x\r\n\r\n") << no << 400
                                              << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("a header without a colon") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\nnonsense\r\n\r\n") << no
                                              << 400 << QByteArray() << QByteArray() << QByteArray();
    // Kept as an array so that sizeof sees past the embedded NUL. A QByteArray built from the
    // pointer alone would stop at "Host: x" and the row would test a cut-short request instead.
    // The 1 taken off is the literal's own terminating NUL.
    static const char withNul[] = "GET / HTTP/1.1\r\nHost: x\0y\r\n\r\n";
    QTest::newRow("a NUL in a header") << QByteArray(withNul, sizeof withNul - 1) << no << 400
                                       << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("a lone carriage return") << QByteArray("GET / HTTP/1.1\r\nHost: x\ry\r\n\r\n") << no << 400
                                            << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("an empty line first") << QByteArray("\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n") << no << 400
                                         << QByteArray() << QByteArray() << QByteArray();
    // The Host line has ended but the blank line has not come, so the parser must ask for more and
    // not refuse.
    QTest::newRow("cut short") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n") << HttpRequest::Incomplete << 0
                               << QByteArray() << QByteArray() << QByteArray();
}

void TestHttpRequest::parse()
{
    QFETCH(QByteArray, bytes);
    QFETCH(HttpRequest::State, state);
    QFETCH(int, status);
    // The bound of 8192 is far above every row's size, so no row here can be refused for its
    // length.
    const HttpRequest request = parseHttpRequest(bytes, 8192);
    QCOMPARE(request.state, state);
    QCOMPARE(request.status, status);
    // For a refused or incomplete request only the state and the status are checked, so the other
    // fields are not pinned down here.
    if (state == HttpRequest::Complete) {
        QTEST(request.method, "method");
        QTEST(request.path, "path");
        QTEST(request.lastEventId, "lastEventId");
        // Each complete row ends with its blank line and has no body, so the head is the whole
        // input.
        QCOMPARE(request.headBytes, bytes.size());
    }
}

void TestHttpRequest::everyPrefixOfARequestWaits()
{
    // A request that comes a byte at a time is read when its last byte comes, not before; what
    // follows its head (a body, the next request) is not part of it.
    const QByteArray request = "GET /events HTTP/1.1\r\nHost: x\r\nLast-Event-ID: 7\r\n\r\n";
    // Starts from no bytes at all and ends one byte short, where the input ends in "\r\n\r". A
    // refusal at any size would break clients whose request arrives in pieces.
    for (int size = 0; size < request.size(); ++size)
        QCOMPARE(parseHttpRequest(request.left(size), 8192).state, HttpRequest::Incomplete);
    // The 16 bytes added belong to a next request. They must neither spoil the first one nor be
    // counted in its head.
    const HttpRequest whole = parseHttpRequest(request + "GET / HTTP/1.1\r\n", 8192);
    QCOMPARE(whole.state, HttpRequest::Complete);
    QCOMPARE(whole.headBytes, request.size());
    QCOMPARE(whole.lastEventId, QByteArray("7"));
}

void TestHttpRequest::aHeadIsRefusedOnceItOutgrowsTheBound()
{
    const QByteArray start = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    // Within the bound, the head is read whatever its size.
    const QByteArray fits = start + QByteArray(100 - start.size() - 4, 'a') + "\r\n\r\n";
    // The start is 32 bytes and the ending 4, so 64 letters of padding make exactly 100. This
    // guards the arithmetic that the checks on either side of the bound rest on.
    QCOMPARE(fits.size(), 100);
    QCOMPARE(parseHttpRequest(fits, 100).state, HttpRequest::Complete);
    // One byte more is refused, as is a head not yet ended once the bound is reached.
    const QByteArray over = start + QByteArray(100 - start.size() - 3, 'a') + "\r\n\r\n";
    // 65 letters make 101 bytes. The head is refused although its blank line is there.
    QCOMPARE(parseHttpRequest(over, 100).status, 431);
    // With 100 bytes in and no end seen, any ending would lie past the bound, so waiting longer is
    // pointless. At 99 bytes the parser still waits.
    QCOMPARE(parseHttpRequest(QByteArray(100, 'a'), 100).status, 431);
    QCOMPARE(parseHttpRequest(QByteArray(99, 'a'), 100).state, HttpRequest::Incomplete);
}

// The parser works on bytes alone, so no application object or event loop is needed.
QTEST_APPLESS_MAIN(TestHttpRequest)
#include "tst_httprequest.moc"
