#pragma once

#include <QByteArray>

namespace live {

// A request's head as the live view's server reads it: the request line and the headers, up to
// the empty line. A pure function over the bytes received so far, so any bytes at all can be fed
// to it (fuzz/fuzz_http.cpp).
struct HttpRequest
{
    enum State {
        Incomplete, // no end of the head yet, and within the bound: wait for more
        Complete,   // a head the server can answer
        Refused,    // answer `status` and close
    };
    State state = Incomplete;
    int status = 0;           // when Refused: 400, 431 (head too large), 505 (not HTTP/1.x)
    QByteArray method;        // as sent: GET, HEAD, POST...
    QByteArray path;          // the target's path, without its query; always starts with '/'
    QByteArray lastEventId;   // the Last-Event-ID header, empty when absent
    int headBytes = 0;        // when Complete: the bytes of the head, its empty line included
};

// Reads the head at the start of `bytes`. A head longer than maxHeadBytes is refused (431) as soon
// as that many bytes have come without its end, so a client cannot make the server keep more.
// Lines may end in CRLF or a bare LF. HTTP/1.1 requires a Host header; a folded header line, a
// space before a header's colon, a bad token or a target that is not a path are refused (400).
// A body is never read (the routes take none): what follows the head is the caller's to drop.
HttpRequest parseHttpRequest(const QByteArray &bytes, int maxHeadBytes);

} // namespace live
