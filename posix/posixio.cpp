/*
 * Wraps socket and descriptor calls so that signals, partial writes and deadlines are handled in
 * one place. The three senders share one loop and differ only in the call they hand it. The
 * deadline versions rest on awaitEvents(), which works from a fixed point in time, so retries do
 * not lengthen the wait.
 */
#include "posix/posixio.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace posixio {

namespace {

template <typename Write>
bool all(const void *data, std::size_t size, Write write)
{
    // If 4 of 10 bytes are taken, the next call gets the remaining 6. A result of 0 ends in
    // failure, as repeating it could loop forever.
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

} // namespace

bool localSocketAddress(const std::string &path, sockaddr_un &address)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, because the copy below includes the
    // closing NUL.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool writeAll(int fd, const void *data, std::size_t size)
{
    return all(data, size, [fd](const std::uint8_t *at, std::size_t left) { return ::write(fd, at, left); });
}

bool sendAll(int fd, const void *data, std::size_t size)
{
    return all(data, size, [fd](const std::uint8_t *at, std::size_t left) {
        return ::send(fd, at, left, MSG_NOSIGNAL);
    });
}

bool sendAllBefore(int fd, const void *data, std::size_t size, Clock::time_point deadline)
{
    return all(data, size, [fd, deadline](const std::uint8_t *at, std::size_t left) -> ssize_t {
        for (;;) {
            const ssize_t n = ::send(fd, at, left, MSG_NOSIGNAL | MSG_DONTWAIT);
            // An interrupted send also returns here; all() sees EINTR and calls again with the
            // same deadline.
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                return n;
            const Wait wait = awaitEvents(fd, POLLOUT, deadline);
            if (wait == Wait::Deadline)
                errno = ETIMEDOUT;
            if (wait != Wait::Ready)
                return -1;
        }
    });
}

Wait awaitEvents(int fd, short events, Clock::time_point deadline, short *got)
{
    for (;;) {
        // Rounded up, so a remaining 0.4 ms polls for 1 ms instead of ending early as 0. Waits
        // beyond INT_MAX ms are polled in slices.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return Wait::Deadline;
        pollfd watched{fd, events, 0};
        const int n = ::poll(&watched, 1, int(std::min<decltype(left)>(left, INT_MAX)));
        if (n > 0) {
            if (got)
                *got = watched.revents;
            return Wait::Ready;
        }
        if (n < 0 && errno != EINTR)
            return Wait::Failed;
    }
}

Received receive(int fd, std::vector<std::uint8_t> &inbox, std::size_t most, bool block)
{
    std::uint8_t buffer[16 * 1024];
    for (;;) {
        // Takes at most 16 KiB a call. most must be above 0, or the zero result would read as
        // Closed.
        const ssize_t n = ::recv(fd, buffer, std::min(most, sizeof buffer), block ? 0 : MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Received::Nothing;
        if (n == 0)
            return Received::Closed;
        if (n < 0)
            return Received::Failed;
        inbox.insert(inbox.end(), buffer, buffer + n);
        return Received::Data;
    }
}

Received receiveBefore(int fd, std::vector<std::uint8_t> &inbox, std::size_t most, Clock::time_point deadline,
                       Wait *waited)
{
    const Wait wait = awaitEvents(fd, POLLIN, deadline);
    // Lets the caller tell a passed deadline from a failed wait, as both return Nothing.
    if (waited)
        *waited = wait;
    if (wait != Wait::Ready)
        return Received::Nothing;
    return receive(fd, inbox, most, false);
}

} // namespace posixio
