#include "device/virtualconnection.h"

#include "device/devicelog.h"
#include "device/platform.h"
#include "posix/posixio.h"

#include <cerrno>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

VirtualSensorConnection::VirtualSensorConnection(std::int64_t replyBoundMs) : m_replyBoundMs(replyBoundMs) {}

VirtualSensorConnection::~VirtualSensorConnection()
{
    close();
}

bool VirtualSensorConnection::fail(std::uint32_t error)
{
    m_error = error;
    return false;
}

VirtualSensorConnection::Clock::time_point VirtualSensorConnection::deadline(std::int64_t asked) const
{
    return Clock::now() + std::chrono::milliseconds(m_replyBoundMs + asked);
}

std::optional<vsp::Reply> VirtualSensorConnection::exchange(const vsp::Request &request)
{
    const Clock::time_point until = deadline(request.type == vsp::MessageType::Sleep ? request.ms : 0);
    if (!sendAll(vsp::encodeRequest(request), until))
        return std::nullopt;
    for (;;) {
        auto decoded = vsp::decodeReply(m_inbox.data(), m_inbox.size());
        if (decoded.status == vsp::DecodeStatus::Complete) {
            m_inbox.erase(m_inbox.begin(), m_inbox.begin() + std::ptrdiff_t(decoded.consumed));
            if (decoded.value.type != request.type) {
                breakConnection(EPROTO);
                return std::nullopt;
            }
            return std::move(decoded.value);
        }
        if (decoded.status == vsp::DecodeStatus::Malformed) {
            breakConnection(EPROTO);
            return std::nullopt;
        }
        if (!receiveSome(until))
            return std::nullopt;
    }
}

bool VirtualSensorConnection::open()
{
    sockaddr_un address;
    if (!posixio::localSocketAddress(vsp::defaultSocketPath(), address))
        return fail(ENAMETOOLONG);

    const Clock::time_point until = deadline();
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return fail(std::uint32_t(errno));
    // A stopped virtual sensor whose backlog is full would keep a connect waiting for ever.
    const timeval bound{time_t(m_replyBoundMs / 1000), suseconds_t(m_replyBoundMs % 1000 * 1000)};
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    // Half the bound: a blocking receive started while at least that much is left cannot
    // outlast the deadline (see receiveSome).
    const std::int64_t halfUs = m_replyBoundMs * 500;
    const timeval half{time_t(halfUs / 1000000), suseconds_t(halfUs % 1000000)};
    m_receiveTimeout = halfUs > 0 && ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &half, sizeof half) == 0
        ? std::chrono::microseconds(halfUs)
        : std::chrono::microseconds::zero();
    if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
        && !(errno == EINTR && finishInterruptedConnect(until)))
        return errno == EAGAIN ? timedOut() : breakConnection(errno);

    // Only a virtual sensor of our own user (or root) may stand in for the driver.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return breakConnection(errno);
    if (peer.uid != ::getuid() && peer.uid != 0)
        return breakConnection(EACCES);

    m_inbox.clear();
    for (;;) {
        const auto greeting = vsp::decodeGreeting(m_inbox.data(), m_inbox.size());
        if (greeting.status == vsp::DecodeStatus::Malformed
            || (greeting.status == vsp::DecodeStatus::Complete
                && greeting.value.version != vsp::PROTOCOL_VERSION))
            return breakConnection(EPROTO);
        if (greeting.status == vsp::DecodeStatus::Complete) {
            m_inbox.erase(m_inbox.begin(), m_inbox.begin() + std::ptrdiff_t(greeting.consumed));
            m_virtualClock = greeting.value.flags & vsp::FLAG_VIRTUAL_CLOCK;
            ++m_generation;
            return true;
        }
        if (!receiveSome(until))
            return false;
    }
}

// A connect cut short by a signal goes on in the background; wait for its outcome. A wait
// that fails leaves the socket's own error to tell.
bool VirtualSensorConnection::finishInterruptedConnect(Clock::time_point until)
{
    if (posixio::awaitEvents(m_fd, POLLOUT, until) == posixio::Wait::Deadline) {
        errno = EAGAIN;
        return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return false;
    errno = error;
    return error == 0;
}

bool VirtualSensorConnection::sendAll(const std::vector<std::uint8_t> &bytes, Clock::time_point until)
{
    if (posixio::sendAllBefore(m_fd, bytes.data(), bytes.size(), until))
        return true;
    return errno == ETIMEDOUT ? timedOut() : breakConnection(errno);
}

bool VirtualSensorConnection::receiveSome(Clock::time_point until)
{
    constexpr std::size_t most = 4096;
    for (;;) {
        // A reply costs one call, not a wait and a read, while the socket's own receive
        // timeout ends before the deadline; closer to it the wait is measured to the deadline.
        const bool blocking = m_receiveTimeout.count() > 0 && until - Clock::now() >= m_receiveTimeout;
        posixio::Wait waited = posixio::Wait::Ready;
        const posixio::Received got = blocking ? posixio::receive(m_fd, m_inbox, most, true)
                                               : posixio::receiveBefore(m_fd, m_inbox, most, until, &waited);
        if (waited == posixio::Wait::Deadline)
            return timedOut();
        switch (got) {
        case posixio::Received::Data:
            return true;
        case posixio::Received::Nothing:
            if (waited == posixio::Wait::Failed)
                return breakConnection(errno);
            continue;
        case posixio::Received::Closed:
            return breakConnection(ECONNRESET);
        case posixio::Received::Failed:
            return breakConnection(errno);
        }
    }
}

// The virtual sensor is stopped or hangs: what it still owes this connection can never be
// trusted to line up with a later request.
bool VirtualSensorConnection::timedOut()
{
    deviceLog("virtual sensor did not answer within %lld ms", static_cast<long long>(m_replyBoundMs));
    return breakConnection(PLATFORM_ERROR_TIMEOUT);
}

bool VirtualSensorConnection::breakConnection(std::uint32_t error)
{
    close();
    return fail(error);
}

void VirtualSensorConnection::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_virtualClock = false;
    m_inbox.clear();
}
