#pragma once

// The few POSIX calls the virtual sensor, its backend and its log writer each need in the same
// careful form: a local socket's address, writes that go on after a signal until all is out, and
// a receive that waits no later than a deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/un.h>

namespace posixio {

using Clock = std::chrono::steady_clock;

// False when the path is empty or does not fit the address (with its NUL).
bool localSocketAddress(const std::string &path, sockaddr_un &address);

// All of the bytes, again after each signal; false once the descriptor takes no more (errno says
// why). sendAll is for sockets: a reader that has gone is an error, never a SIGPIPE.
bool writeAll(int fd, const void *data, std::size_t size);
bool sendAll(int fd, const void *data, std::size_t size);
// The same without blocking in the send: a socket that takes nothing is waited on no later than
// the deadline, then false with errno ETIMEDOUT.
bool sendAllBefore(int fd, const void *data, std::size_t size, Clock::time_point deadline);

enum class Wait { Ready, Deadline, Failed };

// Until the descriptor has one of the events or the deadline has passed; got, when given, gets
// the events seen. A hang-up or an error counts as an event.
Wait awaitEvents(int fd, short events, Clock::time_point deadline, short *got = nullptr);

enum class Received { Data, Nothing, Closed, Failed };

// One receive of up to `most` bytes, appended to the inbox, again after a signal. Nothing: none
// had arrived (a non-blocking receive, or a socket's own receive timeout); Failed leaves errno.
Received receive(int fd, std::vector<std::uint8_t> &inbox, std::size_t most, bool block);

// Waits for something to receive, no later than the deadline, and takes it without blocking.
// Nothing also when the wait ended at the deadline or failed.
Received receiveBefore(int fd, std::vector<std::uint8_t> &inbox, std::size_t most, Clock::time_point deadline,
                       Wait *waited = nullptr);

} // namespace posixio
