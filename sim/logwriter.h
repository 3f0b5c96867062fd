#pragma once

#include <cstddef>
#include <memory>
#include <string>

// Lines for a descriptor (the standard output), written by a thread of their own: a reader that
// does not keep up, such as a pipe nobody reads, must never hold up serving or shutting down.
// Past `limit` bytes waiting, lines are dropped and counted, and the count goes out as a line
// of its own once the reader has caught up.
class LogWriter
{
public:
    explicit LogWriter(int fd, std::size_t limit = 256 * 1024);
    // Gives what is waiting a moment to go out; a reader that is stuck is left behind.
    ~LogWriter();
    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

    void post(std::string line); // without its line feed

    static constexpr int DRAIN_BOUND_MS = 500;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};
