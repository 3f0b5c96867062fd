/*
 * Defines five socket and polling calls under their C library names; each adds one to an atomic
 * counter shared by the whole process, then hands its arguments unchanged to the real function and
 * returns that result. Counting comes first, so calls that fail or are still blocked are included.
 */
#include "bench/support/callcounts.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

CallCounts &callCounts()
{
    // Built on first use, so a wrapper reached during another object's static initialisation still
    // finds its counters ready.
    static CallCounts counts;
    return counts;
}

namespace {

template <typename Function>
Function next(const char *name)
{
    // RTLD_NEXT searches past the object holding this code; an ordinary lookup could return the
    // wrapper itself, which would then recurse without end.
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

ssize_t send(int fd, const void *buffer, size_t length, int flags)
{
    static const auto real = next<ssize_t (*)(int, const void *, size_t, int)>("send");
    ++callCounts().sends;
    return real(fd, buffer, length, flags);
}

ssize_t recv(int fd, void *buffer, size_t length, int flags)
{
    static const auto real = next<ssize_t (*)(int, void *, size_t, int)>("recv");
    ++callCounts().receives;
    return real(fd, buffer, length, flags);
}

int poll(struct pollfd *fds, nfds_t count, int timeoutMs)
{
    static const auto real = next<int (*)(struct pollfd *, nfds_t, int)>("poll");
    ++callCounts().polls;
    return real(fds, count, timeoutMs);
}

int ppoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout, const sigset_t *mask)
{
    // Shares the counter with poll, so polls is the sum of both.
    static const auto real = next<int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *)>("ppoll");
    ++callCounts().polls;
    return real(fds, count, timeout, mask);
}

int connect(int fd, const struct sockaddr *address, socklen_t length)
{
    static const auto real = next<int (*)(int, const struct sockaddr *, socklen_t)>("connect");
    ++callCounts().connects;
    return real(fd, address, length);
}

} // extern "C"
