#include "sim/sensorserver.h"

#include "posix/posixio.h"

#include <QFile>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Creates every missing folder on the way, each closed to others.
bool makeFolders(const std::string &folder)
{
    struct stat info;
    if (folder.empty() || ::stat(folder.c_str(), &info) == 0)
        return true;
    const std::size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeFolders(folder.substr(0, slash)))
        return false;
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

enum class Probe { Nobody, Served, Stuck };

// Whether something answers on the socket. A virtual sensor that is stopped still takes
// connections until its backlog is full; then a connect would wait for ever, so it gets a bound.
Probe probe(const std::string &path, int boundMs)
{
    sockaddr_un address;
    posixio::localSocketAddress(path, address); // the caller took its length
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0)
        return Probe::Nobody;
    const timeval bound{boundMs / 1000, (boundMs % 1000) * 1000};
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    int result;
    do
        result = ::connect(client, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    while (result != 0 && errno == EINTR);
    const int error = errno;
    ::close(client);
    if (result == 0)
        return Probe::Served;
    return error == EAGAIN ? Probe::Stuck : Probe::Nobody;
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

// The threads that serve the connections. Each serves one connection at a time, blocking in its
// socket, and then waits for the next: starting a thread costs as much as several transactions,
// and a client that opens a connection per run would wait for it every time. A thread is started
// only when none is free, so there are never more than the most connections served at once.
// A request is waited for against a deadline: the idle limit for its first byte, then the frame
// limit for the whole of it, so a client trickling a byte at a time cannot keep its place. A send
// waiting for the client to read its replies gets the idle limit (the socket's own timeout). A
// reply held back for the driver's latency is not idle: it waits on the socket for a hang-up, so
// it ends as soon as the client goes or the server ends (which shuts every served socket down).
class SensorServer::Threads
{
    using Clock = std::chrono::steady_clock;
    using ms = std::chrono::milliseconds;

public:
    Threads(SensorModel &model, const Limits &limits) : m_model(model), m_limits(limits) {}

    // Ends every connection wherever it waits, and every thread with it.
    ~Threads()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
            for (int fd : m_serving)
                ::shutdown(fd, SHUT_RDWR);
        }
        m_work.notify_all();
        for (std::thread &thread : m_threads)
            thread.join();
        for (int fd : m_waiting)
            ::close(fd);
    }

    Threads(const Threads &) = delete;
    Threads &operator=(const Threads &) = delete;

    // Takes an accepted connection; beyond the limit, or with no thread to be had, it is closed.
    void serve(int fd)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (int(m_serving.size() + m_waiting.size()) >= m_limits.maxConnections) {
            ::close(fd);
            return;
        }
        m_waiting.push_back(fd);
        if (std::size_t(m_free) < m_waiting.size()) {
            try {
                m_threads.emplace_back([this] { run(); });
            } catch (const std::system_error &) {
                m_waiting.pop_back();
                ::close(fd);
                return;
            }
        }
        m_work.notify_one();
    }

private:
    // Requests that may wait unread: beyond it the socket holds the client back.
    static constexpr std::size_t INBOX_LIMIT = 2 * vsp::MAX_PAYLOAD_SIZE;

    void run()
    {
        std::vector<std::uint8_t> inbox;
        inbox.reserve(64 * 1024);
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            ++m_free;
            m_work.wait(lock, [this] { return m_stopping || !m_waiting.empty(); });
            --m_free;
            if (m_stopping)
                return;
            const int fd = m_waiting.front();
            m_waiting.pop_front();
            m_serving.insert(fd);
            lock.unlock();
            inbox.clear();
            talk(fd, inbox);
            lock.lock();
            // Closed under the lock, so that the server's end never shuts a descriptor reused since.
            m_serving.erase(fd);
            ::close(fd);
        }
    }

    // One connection: the greeting, then a reply to each request, until the client goes, stays
    // idle or sends what is not a request.
    void talk(int fd, std::vector<std::uint8_t> &inbox)
    {
        const timeval idle{time_t(m_limits.idleMs / 1000), suseconds_t(m_limits.idleMs % 1000 * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);

        SensorModel::Session session;
        vsp::Greeting greeting;
        greeting.flags = m_model.virtualClock() ? vsp::FLAG_VIRTUAL_CLOCK : 0;
        if (!sendAll(fd, vsp::encodeGreeting(greeting)))
            return;
        Clock::time_point frameDue{};
        for (;;) {
            const auto decoded = vsp::decodeRequest(inbox.data(), inbox.size());
            if (decoded.status == vsp::DecodeStatus::Incomplete) {
                // The next request is awaited by one blocking receive under the socket's own idle
                // limit, the client's round trip a receive and a send here; only a request begun
                // is held to its bound by a deadline.
                const bool started = !inbox.empty();
                if (!(started ? receive(fd, inbox, frameDue) : receiveNext(fd, inbox)))
                    return;
                if (!started)
                    frameDue = Clock::now() + ms(m_limits.frameMs);
                continue;
            }
            if (decoded.status == vsp::DecodeStatus::Malformed) {
                emit m_model.event(QStringLiteral("bad request: %1").arg(QString::fromStdString(decoded.error)));
                sendAll(fd, vsp::encodeReply(vsp::Reply::badRequest(decoded.error)));
                return;
            }
            inbox.erase(inbox.begin(), inbox.begin() + std::ptrdiff_t(decoded.consumed));
            // What is left of the inbox began the next request no later than now.
            frameDue = Clock::now() + ms(m_limits.frameMs);
            const SensorModel::Answer answer = m_model.handle(session, decoded.value);
            if ((answer.delayMs && !holdBack(fd, Clock::now() + ms(answer.delayMs)))
                || !sendAll(fd, vsp::encodeReply(answer.reply)))
                return;
        }
    }

    // What has arrived by the deadline, up to the limit; false once the client has gone, or at
    // the deadline.
    static bool receive(int fd, std::vector<std::uint8_t> &inbox, Clock::time_point deadline)
    {
        const std::size_t room = INBOX_LIMIT - inbox.size();
        if (room == 0)
            return false;
        posixio::Wait waited = posixio::Wait::Ready;
        const posixio::Received got = posixio::receiveBefore(fd, inbox, room, deadline, &waited);
        // Woken for nothing, the caller waits again.
        return got == posixio::Received::Data || (got == posixio::Received::Nothing && waited == posixio::Wait::Ready);
    }

    // The first bytes of a request; false once the client has gone, or has sent nothing for the
    // idle limit.
    static bool receiveNext(int fd, std::vector<std::uint8_t> &inbox)
    {
        return posixio::receive(fd, inbox, INBOX_LIMIT, true) == posixio::Received::Data;
    }

    // False once the client has gone, or has left its replies unread for the idle limit.
    static bool sendAll(int fd, const std::vector<std::uint8_t> &bytes)
    {
        return posixio::sendAll(fd, bytes.data(), bytes.size());
    }

    // The driver's latency, or a sleep; false if the client hangs up (or shuts its sending side)
    // or the server ends first. A request sent meanwhile waits its turn in the socket. A hang-up,
    // an error or a socket shut down by the server's end counts as the event.
    static bool holdBack(int fd, Clock::time_point until)
    {
        return posixio::awaitEvents(fd, POLLRDHUP, until) != posixio::Wait::Ready;
    }

    SensorModel &m_model;
    const Limits m_limits;
    std::mutex m_mutex;
    std::condition_variable m_work; // a connection waits to be served, or the server ends
    std::deque<int> m_waiting;      // accepted, for the next free thread
    std::set<int> m_serving;
    int m_free = 0; // threads waiting for a connection
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

SensorServer::SensorServer(SensorModel &model, QObject *parent) : SensorServer(model, Limits(), parent) {}

SensorServer::SensorServer(SensorModel &model, const Limits &limits, QObject *parent)
    : QObject(parent), m_limits(limits), m_threads(new Threads(model, limits))
{
}

SensorServer::~SensorServer()
{
    m_threads.reset();
    if (m_listener < 0)
        return;
    ::unlink(m_path.c_str());
    ::close(m_listener);
    if (m_spare >= 0)
        ::close(m_spare);
}

bool SensorServer::listen(const QByteArray &bytes, bool defaultLocation, QString &error)
{
    const std::string socketPath = bytes.toStdString();
    const QString path = QFile::decodeName(bytes);
    if (socketPath.empty() || socketPath.size() >= sizeof(sockaddr_un::sun_path)) {
        error = QStringLiteral("socket path %1 is empty or too long").arg(path);
        return false;
    }
    const std::size_t slash = socketPath.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : socketPath.substr(0, slash ? slash : 1);
    if (!makeFolders(folder)) {
        error = QStringLiteral("cannot create folder %1: %2").arg(QFile::decodeName(folder.c_str()), systemError());
        return false;
    }
    // The default folder may sit in /tmp, where anyone could have made it first.
    struct stat info;
    if (defaultLocation
        && (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()
            || (info.st_mode & 077))) {
        error = QStringLiteral("folder %1 must be a folder of yours that only you can enter (0700)")
                    .arg(QFile::decodeName(folder.c_str()));
        return false;
    }

    if (::lstat(socketPath.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            error = QStringLiteral("%1 exists and is not a socket").arg(path);
            return false;
        }
        switch (probe(socketPath, m_limits.probeMs)) {
        case Probe::Served:
            error = QStringLiteral("another virtual sensor is already serving %1").arg(path);
            return false;
        case Probe::Stuck:
            error = QStringLiteral("a virtual sensor on %1 does not answer (stopped?); end it first").arg(path);
            return false;
        case Probe::Nobody:
            ::unlink(socketPath.c_str());
            break;
        }
    }

    sockaddr_un address;
    posixio::localSocketAddress(socketPath, address);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const mode_t previousMask = ::umask(0177);
    const bool bound = listener >= 0 && ::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::umask(previousMask);
    if (!bound || ::listen(listener, SOMAXCONN) != 0) {
        error = QStringLiteral("cannot listen on %1: %2").arg(path, systemError());
        if (bound)
            ::unlink(socketPath.c_str());
        if (listener >= 0)
            ::close(listener);
        return false;
    }
    ::chmod(socketPath.c_str(), 0600);
    m_listener = listener;
    m_path = socketPath;
    m_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    m_listening = new QSocketNotifier(listener, QSocketNotifier::Read, this);
    connect(m_listening, &QSocketNotifier::activated, this, &SensorServer::acceptPending);
    return true;
}

void SensorServer::acceptPending()
{
    for (;;) {
        const int descriptor = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor >= 0) {
            accept(descriptor);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        // Out of descriptors: the spare one makes room to take the client and close it at once,
        // so it is told rather than left waiting. Without it, try again shortly.
        if ((errno == EMFILE || errno == ENFILE) && m_spare >= 0) {
            ::close(m_spare);
            const int refused = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            const int error = errno;
            if (refused >= 0)
                ::close(refused);
            m_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            // The limit is checked before the queue: with nobody waiting, only this accept says so.
            if (refused >= 0)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK)
                return;
        }
        pauseListening();
        return;
    }
}

void SensorServer::pauseListening()
{
    m_listening->setEnabled(false);
    QTimer::singleShot(100, this, [this] {
        // A connection's thread may have taken the spare's number in the moment it was free; a
        // server without its spare would leave every later client waiting at the limit.
        if (m_spare < 0)
            m_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        m_listening->setEnabled(true);
        acceptPending();
    });
}

void SensorServer::accept(int descriptor)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0
        || (peer.uid != ::getuid() && peer.uid != 0)) {
        ::close(descriptor);
        return;
    }
    m_threads->serve(descriptor);
}
