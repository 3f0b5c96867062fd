#include "sensorserver.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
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
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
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

// One client on its own descriptor. A transaction costs one read and one write: the read
// notifier stays on while requests flow, and the write notifier is only turned on for a reply
// the socket could not take at once (each turn of either wakes the event loop once more).
class SensorServer::Connection : public QObject
{
public:
    Connection(int descriptor, SensorServer &server)
        : QObject(&server), fd(descriptor), reading(descriptor, QSocketNotifier::Read, this),
          writing(descriptor, QSocketNotifier::Write, this), m_server(server)
    {
        m_server.m_connections.insert(this);
        touch();
        writing.setEnabled(false);
        // Reserved, so that emptying them keeps their memory for the next transaction.
        inbox.reserve(64 * 1024);
        outbox.reserve(4096);
    }
    ~Connection() override { drop(); }

    // Takes what has arrived, up to the limit of what may wait unread here; false once the
    // client has gone.
    bool receive()
    {
        const int room = int(INBOX_LIMIT) - inbox.size();
        if (room <= 0)
            return true;
        const int before = inbox.size();
        const int chunk = room < 64 * 1024 ? room : 64 * 1024;
        inbox.resize(before + chunk);
        ssize_t n;
        do
            n = ::recv(fd, inbox.data() + before, std::size_t(chunk), 0);
        while (n < 0 && errno == EINTR);
        inbox.resize(before + (n > 0 ? int(n) : 0));
        if (n > 0)
            touch();
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }

    // Out at once where the socket takes it; the rest goes when it can. False once the client has gone.
    bool send(const std::vector<std::uint8_t> &bytes)
    {
        const char *data = reinterpret_cast<const char *>(bytes.data());
        const int size = int(bytes.size());
        if (!outbox.isEmpty()) {
            outbox.append(data, size);
            return flush();
        }
        const int sent = write(data, size);
        if (sent < 0)
            return false;
        if (sent < size) {
            outbox.append(data + sent, size - sent);
            writing.setEnabled(true);
        }
        return true;
    }

    bool flush()
    {
        const int sent = write(outbox.constData(), outbox.size());
        if (sent < 0)
            return false;
        outbox.remove(0, sent);
        writing.setEnabled(!outbox.isEmpty());
        if (sent > 0)
            touch();
        return true;
    }

    // Stops serving at once; the object itself goes on the next turn of the event loop.
    void close()
    {
        drop();
        deleteLater();
    }

    bool closed() const { return fd < 0; }

    // Neither a request nor a reply has moved for the limit, and no reply is held back.
    bool idle(qint64 limitMs) const { return !busy && m_server.m_clock.elapsed() - m_lastActive >= limitMs; }

    // Requests that may wait here unread: beyond it the socket holds the client back.
    static constexpr std::uint32_t INBOX_LIMIT = 2 * vsp::MAX_PAYLOAD_SIZE;

    int fd;
    QSocketNotifier reading;
    QSocketNotifier writing;
    QByteArray inbox;
    QByteArray outbox;
    SensorModel::Session session;
    bool busy = false;    // a reply is being held back for its latency
    bool closing = false; // refused: ends once the refusal has gone out

private:
    // As much as the socket takes now, or -1 once the client has gone.
    int write(const char *data, int size)
    {
        int sent = 0;
        while (sent < size) {
            const ssize_t n = ::send(fd, data + sent, std::size_t(size - sent), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (n <= 0)
                return -1;
            sent += int(n);
        }
        return sent;
    }

    void touch() { m_lastActive = m_server.m_clock.elapsed(); }

    void drop()
    {
        if (fd < 0)
            return;
        m_server.m_connections.remove(this);
        reading.setEnabled(false);
        writing.setEnabled(false);
        ::close(fd);
        fd = -1;
    }

    SensorServer &m_server;
    qint64 m_lastActive = 0;
};

SensorServer::SensorServer(SensorModel &model, QObject *parent) : SensorServer(model, Limits(), parent) {}

SensorServer::SensorServer(SensorModel &model, const Limits &limits, QObject *parent)
    : QObject(parent), m_model(model), m_limits(limits)
{
    m_clock.start();
    m_idleCheck.setInterval(std::max(limits.idleMs / 4, 10));
    connect(&m_idleCheck, &QTimer::timeout, this, &SensorServer::closeIdle);
}

SensorServer::~SensorServer()
{
    // Before the members they report to go.
    const QSet<Connection *> open = m_connections;
    qDeleteAll(open);
    if (m_listener < 0)
        return;
    ::unlink(m_path.c_str());
    ::close(m_listener);
    if (m_spare >= 0)
        ::close(m_spare);
}

bool SensorServer::listen(const QString &path, bool defaultLocation, QString &error)
{
    const std::string socketPath = QFile::encodeName(path).toStdString();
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

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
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
    m_idleCheck.start();
    return true;
}

void SensorServer::acceptPending()
{
    for (;;) {
        const int descriptor = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
        m_listening->setEnabled(true);
        acceptPending();
    });
}

void SensorServer::closeIdle()
{
    const QSet<Connection *> connections = m_connections;
    for (Connection *connection : connections)
        if (connection->idle(m_limits.idleMs))
            connection->close();
}

void SensorServer::accept(int descriptor)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (m_connections.size() >= m_limits.maxConnections
        || ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0
        || (peer.uid != ::getuid() && peer.uid != 0)) {
        ::close(descriptor);
        return;
    }
    auto *connection = new Connection(descriptor, *this);
    connect(&connection->reading, &QSocketNotifier::activated, this, [this, connection] {
        if (!connection->receive()) {
            connection->close();
            return;
        }
        serve(connection);
    });
    connect(&connection->writing, &QSocketNotifier::activated, this, [this, connection] {
        if (!connection->flush() || (connection->closing && connection->outbox.isEmpty())) {
            connection->close();
            return;
        }
        serve(connection);
    });

    vsp::Greeting greeting;
    greeting.flags = m_model.virtualClock() ? vsp::FLAG_VIRTUAL_CLOCK : 0;
    if (!connection->send(vsp::encodeGreeting(greeting)))
        connection->close();
}

void SensorServer::serve(Connection *connection)
{
    // A client that sends without reading its replies is not served until it has read them.
    while (!connection->closed() && !connection->busy && !connection->closing
           && connection->outbox.size() <= int(vsp::MAX_PAYLOAD_SIZE)) {
        const auto *data = reinterpret_cast<const std::uint8_t *>(connection->inbox.constData());
        const auto decoded = vsp::decodeRequest(data, std::size_t(connection->inbox.size()));
        if (decoded.status == vsp::DecodeStatus::Incomplete)
            break;
        if (decoded.status == vsp::DecodeStatus::Malformed) {
            vsp::Reply refusal;
            refusal.type = vsp::MessageType::Error;
            refusal.error = vsp::ERR_BAD_REQUEST;
            refusal.text = decoded.error;
            emit m_model.event(QStringLiteral("bad request: %1").arg(QString::fromStdString(decoded.error)));
            connection->inbox.clear();
            connection->closing = true;
            connection->reading.setEnabled(false);
            if (!connection->send(vsp::encodeReply(refusal)) || connection->outbox.isEmpty())
                connection->close(); // after the refusal has gone out
            return;
        }
        connection->inbox.remove(0, int(decoded.consumed));

        const SensorModel::Answer answer = m_model.handle(connection->session, decoded.value);
        if (answer.delayMs == 0) {
            if (!connection->send(vsp::encodeReply(answer.reply))) {
                connection->close();
                return;
            }
            continue;
        }
        connection->busy = true;
        QTimer::singleShot(int(answer.delayMs), connection, [this, connection, reply = answer.reply] {
            connection->busy = false;
            if (connection->closed())
                return;
            if (!connection->send(vsp::encodeReply(reply))) {
                connection->close();
                return;
            }
            serve(connection);
        });
    }
    // Full: the socket holds further requests back until these have been served.
    if (!connection->closed() && !connection->closing)
        connection->reading.setEnabled(connection->inbox.size() < int(Connection::INBOX_LIMIT));
}
