#pragma once

// The serving side of the run floors: a forked process listening on a Unix-domain socket of its
// own, which accepts on one thread and hands each connection to a serving thread already waiting
// for it, as the virtual sensor does. The serving thread sends a 4-byte greeting, echoes every
// 4-byte word until the client hangs up, and then waits for the next connection.

#include <string>

#include <sys/types.h>

class GreetingServer
{
public:
    GreetingServer(); // before the caller starts threads of its own: it forks
    ~GreetingServer();
    GreetingServer(const GreetingServer &) = delete;
    GreetingServer &operator=(const GreetingServer &) = delete;

    bool ready() const { return m_pid > 0; }
    const std::string &socketPath() const { return m_path; }
    pid_t pid() const { return m_pid; }

private:
    std::string m_folder;
    std::string m_path;
    pid_t m_pid = -1;
};

// One connection to a greeting server (or to anything that greets with at least 4 bytes): the
// connected socket once its greeting has arrived, or -1.
int connectAndGreet(const std::string &socketPath);
