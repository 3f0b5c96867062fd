#pragma once

// The floor of every transport figure: a bare request/reply round trip of one 4-byte word over
// a Unix-domain socket pair, to a forked process that echoes it back and does nothing else.

#include <cstdint>

#include <sys/types.h>

class EchoPeer
{
public:
    EchoPeer();
    ~EchoPeer();
    EchoPeer(const EchoPeer &) = delete;
    EchoPeer &operator=(const EchoPeer &) = delete;

    bool ready() const { return m_fd >= 0; }
    bool roundTrip(std::uint32_t word);
    pid_t pid() const { return m_pid; }

private:
    int m_fd = -1;
    pid_t m_pid = -1;
};

// Sends a 4-byte word on a connected socket and waits for it to come back.
bool echoRoundTrip(int fd, std::uint32_t word);

// CPU time a process has used so far, all its threads together, in seconds (from the
// scheduler's own nanosecond accounting, so short stretches are measured too).
double cpuSeconds(pid_t pid);
