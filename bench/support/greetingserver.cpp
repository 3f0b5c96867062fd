/*
 * Forks a server process that greets each client with one word and then echoes words until the
 * client hangs up. In the child, the main thread accepts and passes the descriptor through a
 * mutex-guarded slot to a serving thread, which handles one connection at a time.
 * connectAndGreet() is the client's side.
 */
#include "bench/support/greetingserver.h"

#include "posix/posixio.h"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t GREETING = 0x31504756; // any word: the client only waits for it

// Compares as signed, so a failed call's -1 counts as a mismatch just like a short transfer.
bool exactly(ssize_t done, std::size_t wanted)
{
    return done == ssize_t(wanted);
}

[[noreturn]] void serve(int listening)
{
    std::mutex mutex;
    std::condition_variable handedOver;
    int next = -1;
    std::thread serving([&] {
        for (;;) {
            int fd;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // The slot is empty at -1. The predicate catches a descriptor stored before this
                // thread began to wait, and spurious wake-ups.
                handedOver.wait(lock, [&] { return next >= 0; });
                fd = next;
                next = -1;
            }
            std::uint32_t word = GREETING;
            if (exactly(::write(fd, &word, sizeof word), sizeof word))
                while (exactly(::read(fd, &word, sizeof word), sizeof word)
                       && exactly(::write(fd, &word, sizeof word), sizeof word)) {
                }
            ::close(fd);
        }
    });
    for (;;) {
        const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const std::lock_guard<std::mutex> lock(mutex);
        next = fd;
        handedOver.notify_one();
    }
}

} // namespace

GreetingServer::GreetingServer()
{
    char folder[] = "/tmp/bench-greeting-XXXXXX";
    if (!::mkdtemp(folder))
        return;
    m_folder = folder;
    m_path = m_folder + "/socket";
    sockaddr_un address;
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening < 0 || !posixio::localSocketAddress(m_path, address)
        || ::bind(listening, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
        || ::listen(listening, 16) != 0) {
        if (listening >= 0)
            ::close(listening);
        return;
    }
    // Listening before the fork, so the first connect never finds it missing.
    m_pid = ::fork();
    // serve() never returns, so the child does not run on into the caller's code.
    if (m_pid == 0)
        serve(listening);
    ::close(listening);
}

GreetingServer::~GreetingServer()
{
    // The child loops without an exit of its own, hence the kill; waitpid then reaps it.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    // The socket goes first because rmdir removes only an empty folder.
    if (!m_path.empty())
        ::unlink(m_path.c_str());
    if (!m_folder.empty())
        ::rmdir(m_folder.c_str());
}

int connectAndGreet(const std::string &socketPath)
{
    sockaddr_un address;
    if (!posixio::localSocketAddress(socketPath, address))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint32_t greeting = 0;
    // connect() can succeed while the connection is still queued at the listener; the blocking
    // read of the greeting shows that the serving thread has taken it. The caller owns the
    // returned descriptor and closes it.
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
        || !exactly(::read(fd, &greeting, sizeof greeting), sizeof greeting)) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}
