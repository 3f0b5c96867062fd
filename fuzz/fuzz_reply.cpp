// The backend's greeting and reply decoders, fed whatever the other end of the socket might send.

#include "wire/virtualsensorprotocol.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The stream opens with the greeting; the replies follow it.
    const auto greeting = vsp::decodeGreeting(data, size);
    if (greeting.status == vsp::DecodeStatus::Complete) {
        if (greeting.consumed > size)
            std::abort();
        data += greeting.consumed;
        size -= greeting.consumed;
    }

    while (size > 0) {
        const auto decoded = vsp::decodeReply(data, size);
        if (decoded.status != vsp::DecodeStatus::Complete)
            break;
        if (decoded.consumed == 0 || decoded.consumed > size)
            std::abort();
        // Re-encoding gives a frame that decodes to the same reply.
        const auto bytes = vsp::encodeReply(decoded.value);
        const auto again = vsp::decodeReply(bytes.data(), bytes.size());
        if (again.status != vsp::DecodeStatus::Complete || again.value != decoded.value)
            std::abort();
        // Paths reach the platform seam as UTF-16 and the log as UTF-8 again.
        for (const std::string &path : decoded.value.paths)
            vsp::toUtf8(vsp::fromUtf8(path));
        data += decoded.consumed;
        size -= decoded.consumed;
    }
    return 0;
}
