#pragma once

#include "posix/posixio.h"
#include "wire/virtualsensorprotocol.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

// The Linux backend's connection to the virtual sensor: the socket, its greeting, and each
// request's exchange against the reply bound. Whatever fails closes the connection, since what
// the other end still owes it could never be trusted to line up with a later request; error()
// then says why (an errno value, or PLATFORM_ERROR_TIMEOUT when the bound ran out).
class VirtualSensorConnection
{
public:
    explicit VirtualSensorConnection(std::int64_t replyBoundMs);
    ~VirtualSensorConnection();
    VirtualSensorConnection(const VirtualSensorConnection &) = delete;
    VirtualSensorConnection &operator=(const VirtualSensorConnection &) = delete;

    // Connects to the socket's default place and takes the greeting.
    bool open();
    void close();
    bool isOpen() const { return m_fd >= 0; }
    // Counts the connections made, so what was handed out on one can tell it from the next.
    std::uint32_t generation() const { return m_generation; }
    // The greeting's word: the virtual sensor keeps the time.
    bool virtualClock() const { return m_virtualClock; }

    // One request and its reply, whatever error the reply carries; nullopt when the connection broke.
    std::optional<vsp::Reply> exchange(const vsp::Request &request);
    std::uint32_t error() const { return m_error; }

private:
    using Clock = posixio::Clock;

    Clock::time_point deadline(std::int64_t asked = 0) const;
    bool finishInterruptedConnect(Clock::time_point until);
    bool sendAll(const std::vector<std::uint8_t> &bytes, Clock::time_point until);
    bool receiveSome(Clock::time_point until);
    bool timedOut();
    bool breakConnection(std::uint32_t error);
    bool fail(std::uint32_t error);

    const std::int64_t m_replyBoundMs;
    std::chrono::microseconds m_receiveTimeout{0}; // the connection's SO_RCVTIMEO; 0: none set
    int m_fd = -1;
    std::uint32_t m_generation = 0;
    bool m_virtualClock = false;
    std::vector<std::uint8_t> m_inbox;
    std::uint32_t m_error = 0;
};
