// The virtual sensor's request decoder, fed whatever a client might send on the socket.

#include "wire/virtualsensorprotocol.h"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Walk the buffer frame by frame, as the server does with its receive buffer.
    while (size > 0) {
        const auto decoded = vsp::decodeRequest(data, size);
        if (decoded.status != vsp::DecodeStatus::Complete)
            break;
        if (decoded.consumed == 0 || decoded.consumed > size)
            std::abort();
        // A request that decodes must survive a round trip unchanged.
        const auto bytes = vsp::encodeRequest(decoded.value);
        if (bytes.size() != decoded.consumed || !std::equal(bytes.begin(), bytes.end(), data))
            std::abort();
        data += decoded.consumed;
        size -= decoded.consumed;
    }
    return 0;
}
