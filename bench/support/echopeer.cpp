/*
 * Forks a child that echoes 4-byte words over a Unix-domain socket pair, and sums CPU time from
 * /proc. The constructor keeps the parent's end in m_fd, and roundTrip() blocks on it until the
 * word is back. If the pair or the fork fails, m_fd stays -1 and ready() is false.
 */
#include "bench/support/echopeer.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

EchoPeer::EchoPeer()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return;
    m_pid = ::fork();
    if (m_pid == 0) {
        ::close(pair[0]);
        std::uint32_t word;
        while (::read(pair[1], &word, sizeof word) == sizeof word && ::write(pair[1], &word, sizeof word) == sizeof word) {
        }
        ::_exit(0);
    }
    ::close(pair[1]);
    if (m_pid < 0) {
        ::close(pair[0]);
        return;
    }
    m_fd = pair[0];
}

EchoPeer::~EchoPeer()
{
    // Close before waiting: the child leaves its loop when its read meets end of file, so waitpid
    // first would block forever.
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_pid > 0)
        ::waitpid(m_pid, nullptr, 0);
}

bool EchoPeer::roundTrip(std::uint32_t word)
{
    return echoRoundTrip(m_fd, word);
}

bool echoRoundTrip(int fd, std::uint32_t word)
{
    if (::write(fd, &word, sizeof word) != sizeof word)
        return false;
    std::uint32_t echoed = 0;
    return ::read(fd, &echoed, sizeof echoed) == sizeof echoed && echoed == word;
}

double cpuSeconds(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *folder = ::opendir(tasks.c_str());
    if (!folder)
        return 0;
    unsigned long long ns = 0;
    while (const dirent *task = ::readdir(folder)) {
        if (task->d_name[0] == '.')
            continue;
        std::FILE *stat = std::fopen((tasks + "/" + task->d_name + "/schedstat").c_str(), "r");
        if (!stat)
            continue;
        // The first field of schedstat is nanoseconds spent on a CPU; 1500000000 summed over the
        // threads returns 1.5.
        unsigned long long running = 0;
        if (std::fscanf(stat, "%llu", &running) == 1)
            ns += running;
        std::fclose(stat);
    }
    ::closedir(folder);
    return double(ns) / 1e9;
}
