#include "sensorserver.h"

#include <QFile>
#include <QLocalSocket>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <string>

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

bool isServed(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    const bool live = ::connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(probe);
    return live;
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

struct SensorServer::Connection
{
    QLocalSocket *socket;
    QByteArray inbox;
    SensorModel::Session session;
    bool busy = false;    // a reply is being held back for its latency
    bool serving = false; // inside serve(): a flush reports written bytes while we are at it
};

SensorServer::SensorServer(SensorModel &model, QObject *parent) : QObject(parent), m_model(model)
{
    connect(&m_server, &QLocalServer::newConnection, this, &SensorServer::accept);
}

// Closing the server removes the socket file.
SensorServer::~SensorServer() = default;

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
        if (isServed(socketPath)) {
            error = QStringLiteral("another virtual sensor is already serving %1").arg(path);
            return false;
        }
        ::unlink(socketPath.c_str());
    }

    const mode_t previousMask = ::umask(0177);
    const bool listening = m_server.listen(path);
    ::umask(previousMask);
    if (!listening) {
        error = QStringLiteral("cannot listen on %1: %2").arg(path, m_server.errorString());
        return false;
    }
    ::chmod(socketPath.c_str(), 0600);
    return true;
}

void SensorServer::accept()
{
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0
            || (peer.uid != ::getuid() && peer.uid != 0)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // A client that floods us is held back by the socket instead of filling memory.
        socket->setReadBufferSize(qint64(vsp::MAX_PAYLOAD_SIZE) * 2);
        auto *connection = new Connection{socket, {}, {}};
        connect(socket, &QObject::destroyed, this, [connection] { delete connection; });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, connection] { serve(connection); });
        connect(socket, &QLocalSocket::bytesWritten, this, [this, connection] { serve(connection); });

        vsp::Greeting greeting;
        greeting.flags = m_model.virtualClock() ? vsp::FLAG_VIRTUAL_CLOCK : 0;
        const auto bytes = vsp::encodeGreeting(greeting);
        socket->write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size()));
    }
}

void SensorServer::serve(Connection *connection)
{
    QLocalSocket *socket = connection->socket;
    if (connection->busy || connection->serving || socket->state() != QLocalSocket::ConnectedState)
        return;
    connection->serving = true;
    struct Leave
    {
        bool &serving;
        ~Leave() { serving = false; }
    } leave{connection->serving};

    // Out at once: left in the socket's buffer, a reply would wait for another turn of the event
    // loop, and the client's next request with it.
    auto send = [socket](const vsp::Reply &reply) {
        const auto bytes = vsp::encodeReply(reply);
        socket->write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size()));
        socket->flush();
    };

    // A client that sends without reading its replies is not served until it has read them.
    while (!connection->busy && socket->bytesToWrite() <= qint64(vsp::MAX_PAYLOAD_SIZE)) {
        const auto *data = reinterpret_cast<const std::uint8_t *>(connection->inbox.constData());
        const auto decoded = vsp::decodeRequest(data, std::size_t(connection->inbox.size()));
        if (decoded.status == vsp::DecodeStatus::Incomplete) {
            // Read only as much as a frame needs, so the socket's own limit holds a flood back.
            const QByteArray more = socket->read(64 * 1024);
            if (more.isEmpty())
                return;
            connection->inbox += more;
            continue;
        }
        if (decoded.status == vsp::DecodeStatus::Malformed) {
            vsp::Reply refusal;
            refusal.type = vsp::MessageType::Error;
            refusal.error = vsp::ERR_BAD_REQUEST;
            refusal.text = decoded.error;
            send(refusal);
            emit m_model.event(QStringLiteral("bad request: %1").arg(QString::fromStdString(decoded.error)));
            connection->inbox.clear();
            socket->disconnectFromServer(); // after the refusal has gone out
            return;
        }
        connection->inbox.remove(0, int(decoded.consumed));

        const SensorModel::Answer answer = m_model.handle(connection->session, decoded.value);
        if (answer.delayMs == 0) {
            send(answer.reply);
            continue;
        }
        connection->busy = true;
        QTimer::singleShot(int(answer.delayMs), socket, [this, connection, send, reply = answer.reply] {
            send(reply);
            connection->busy = false;
            serve(connection);
        });
    }
}
