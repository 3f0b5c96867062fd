#include "live/httprequest.h"

#include <QList>

#include <cctype>

namespace live {

namespace {

// RFC 9110's tchar: the letters a method or a header's name is made of.
bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

bool isToken(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (char c : text) {
        if (!isTokenChar(c))
            return false;
    }
    return true;
}

// A header's value may hold visible characters, spaces and tabs, and bytes above 127; no other
// control character.
bool isFieldValue(const QByteArray &text)
{
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f)
            return false;
    }
    return true;
}

// A path in origin form: visible ASCII only, no fragment.
bool isPath(const QByteArray &path)
{
    if (!path.startsWith('/'))
        return false;
    for (char c : path) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == '#')
            return false;
    }
    return true;
}

HttpRequest refused(int status)
{
    HttpRequest request;
    request.state = HttpRequest::Refused;
    request.status = status;
    return request;
}

} // namespace

HttpRequest parseHttpRequest(const QByteArray &bytes, int maxHeadBytes)
{
    // The head ends at the first empty line, whichever line ending it uses.
    int end = -1;
    for (int i = 0; i < bytes.size() && i < maxHeadBytes; ++i) {
        if (bytes[i] != '\n')
            continue;
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            end = i + 2;
            break;
        }
        if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') {
            end = i + 3;
            break;
        }
    }
    if (end < 0 || end > maxHeadBytes) {
        if (bytes.size() >= maxHeadBytes)
            return refused(431);
        // A client that sends an empty line first is not starting a request.
        if (bytes.startsWith("\r\n") || bytes.startsWith('\n'))
            return refused(400);
        return {};
    }

    QList<QByteArray> lines = bytes.left(end).split('\n');
    // The last two pieces are the empty line and what follows its LF.
    lines.removeLast();
    lines.removeLast();
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.contains('\r') || line.contains('\0'))
            return refused(400);
    }
    if (lines.isEmpty())
        return refused(400);

    const QList<QByteArray> requestLine = lines.first().split(' ');
    if (requestLine.size() != 3)
        return refused(400);
    HttpRequest request;
    request.method = requestLine[0];
    const QByteArray &target = requestLine[1];
    const QByteArray &version = requestLine[2];
    if (!isToken(request.method))
        return refused(400);
    if (!version.startsWith("HTTP/") || version.size() != 8 || version[6] != '.'
        || !std::isdigit(static_cast<unsigned char>(version[5]))
        || !std::isdigit(static_cast<unsigned char>(version[7])))
        return refused(400);
    if (version[5] != '1')
        return refused(505);
    const int query = target.indexOf('?');
    request.path = query < 0 ? target : target.left(query);
    if (!isPath(target) || !isPath(request.path))
        return refused(400);

    bool host = false;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        // A folded line continues the one before it: obsolete, and a way to smuggle a header.
        if (line.startsWith(' ') || line.startsWith('\t'))
            return refused(400);
        const int colon = line.indexOf(':');
        if (colon <= 0)
            return refused(400);
        const QByteArray name = line.left(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (!isToken(name) || !isFieldValue(value))
            return refused(400);
        if (name == "host") {
            if (host)
                return refused(400);
            host = true;
        } else if (name == "last-event-id") {
            request.lastEventId = value;
        }
    }
    if (version == "HTTP/1.1" && !host)
        return refused(400);
    request.state = HttpRequest::Complete;
    request.headBytes = end;
    return request;
}

} // namespace live
