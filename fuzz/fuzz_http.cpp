// The live view's request parser, fed whatever a client on the line's network might send.

#include "live/httprequest.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    constexpr int bound = 1024;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const live::HttpRequest request = live::parseHttpRequest(bytes, bound);
    switch (request.state) {
    case live::HttpRequest::Incomplete:
        // Waiting is only for a head that may still end within the bound.
        if (bytes.size() >= bound || request.status != 0)
            std::abort();
        break;
    case live::HttpRequest::Refused:
        if (request.status < 400 || request.status > 599)
            std::abort();
        break;
    case live::HttpRequest::Complete:
        // A head read is within the bytes and the bound, and its path is one the routes can
        // compare: it starts with '/', and carries no query, space or control character.
        if (request.headBytes <= 0 || request.headBytes > bytes.size() || request.headBytes > bound
            || !request.path.startsWith('/') || request.method.isEmpty())
            std::abort();
        for (char c : request.path)
            if (static_cast<unsigned char>(c) <= 0x20 || c == '?')
                std::abort();
        // The same head with more after it is read the same.
        if (live::parseHttpRequest(bytes + "GET / HTTP/1.1\r\n", bound).headBytes != request.headBytes)
            std::abort();
        break;
    }
    return 0;
}
