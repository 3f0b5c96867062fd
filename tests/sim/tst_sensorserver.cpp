// The virtual sensor's server in this process, with limits short enough to be reached at once.

#include "posix/posixio.h"
#include "sim/scenario.h"
#include "device/sensorcommands.h"
#include "sim/sensormodel.h"
#include "sim/sensorserver.h"
#include "wire/virtualsensorprotocol.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

Q_DECLARE_METATYPE(vsp::Request)

namespace {

constexpr int boundMs = 10000; // for what must happen far sooner; never waited out

// A client that opens the sensor, which its connection gets as handle 1, and asks for 104.
const QList<vsp::Request> calibration = {vsp::Request::openDevice(vsp::DEFAULT_SENSOR_PATH),
                                         vsp::Request::control(1, IOCTL_SENSOR_COMMAND, CMD_CALIBRATE)};

std::vector<std::uint8_t> encoded(const QList<vsp::Request> &requests)
{
    std::vector<std::uint8_t> bytes;
    for (const vsp::Request &request : requests) {
        const auto frame = vsp::encodeRequest(request);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}

sockaddr_un addressOf(const QString &path)
{
    sockaddr_un address;
    posixio::localSocketAddress(QFile::encodeName(path).toStdString(), address);
    return address;
}

// A non-blocking client; -1 when the connect is refused or would wait.
int connectTo(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// What a client reads while the server runs in this thread, until the server closes the
// connection. False if it is still open after the bound.
bool readUntilClosed(int fd, QByteArray &got)
{
    return QTest::qWaitFor([&] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0)
                got.append(buffer, int(n));
            else
                return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }, boundMs);
}

// The frames in what was read: the greeting, then the replies.
int frames(const QByteArray &got)
{
    int count = 0;
    for (int at = 0; at + 4 <= got.size(); ++count)
        at += 4 + qFromLittleEndian<qint32>(got.constData() + at);
    return count;
}

// A model served on a socket of its own that closes a connection after 100 ms with nothing moving,
// or with a request begun 100 ms ago and still not whole.
struct ServedModel
{
    explicit ServedModel(const Scenario &scenario, int maxConnections = SensorServer::Limits().maxConnections)
        : model(scenario), server(model, shortLimits(maxConnections))
    {
    }

    static SensorServer::Limits shortLimits(int maxConnections)
    {
        SensorServer::Limits limits;
        limits.idleMs = 100;
        limits.frameMs = 100;
        limits.maxConnections = maxConnections;
        return limits;
    }

    bool listen(QString &error) { return server.listen(QFile::encodeName(path()), false, error); }
    QString path() const { return dir.filePath("socket"); }

    SensorModel model;
    SensorServer server;
    QTemporaryDir dir;
};

} // namespace

class SensorServerTest : public QObject
{
    Q_OBJECT

private slots:
    void idleConnectionIsClosed_data();
    void idleConnectionIsClosed();
    void clientLeavingDuringAHoldFreesItsPlace_data();
    void clientLeavingDuringAHoldFreesItsPlace();
    void tricklingRequestIsCut();
    void nextConnectionStartsClean();
    void stoppedSensorOnTheSocketIsNotReplaced();
};

// A connection where nothing moves is closed after the idle limit; a reply held back for
// the driver's latency is not nothing.
void SensorServerTest::idleConnectionIsClosed_data()
{
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<QList<vsp::Request>>("requests");
    QTest::newRow("a client that never speaks") << QByteArray() << QList<vsp::Request>();
    QTest::newRow("a client that stops after a request") << QByteArray() << QList<vsp::Request>{vsp::Request::clock()};
    QTest::newRow("a reply held longer than the limit") << QByteArray("latency 104 300\n") << calibration;
}

void SensorServerTest::idleConnectionIsClosed()
{
    QFETCH(QByteArray, scenario);
    QFETCH(QList<vsp::Request>, requests);
    ServedModel served(*parseScenario(scenario.toStdString()).scenario);
    QString error;
    QVERIFY2(served.listen(error), qPrintable(error));

    const int fd = connectTo(served.path());
    QVERIFY(fd >= 0);
    const std::vector<std::uint8_t> bytes = encoded(requests);
    QCOMPARE(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    QByteArray got;
    const bool closed = readUntilClosed(fd, got);
    ::close(fd);
    QVERIFY2(closed, "an idle connection is still open");
    QCOMPARE(frames(got), 1 + requests.size());
}

// A client that leaves while its reply is held back (a sleep, a slow driver) gives its place
// up at once, not when the hold would have ended: with one place, the next client is served.
void SensorServerTest::clientLeavingDuringAHoldFreesItsPlace_data()
{
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<QList<vsp::Request>>("requests"); // the last is held back
    QTest::newRow("a sleep of 2^31 - 1 ms") << QByteArray() << QList<vsp::Request>{vsp::Request::sleep(INT32_MAX)};
    QTest::newRow("a driver answer of 10 minutes") << QByteArray("latency 104 600000\n") << calibration;
}

void SensorServerTest::clientLeavingDuringAHoldFreesItsPlace()
{
    QFETCH(QByteArray, scenario);
    QFETCH(QList<vsp::Request>, requests);
    ServedModel served(*parseScenario(scenario.toStdString()).scenario, 1);
    QString error;
    QVERIFY2(served.listen(error), qPrintable(error));

    const std::vector<std::uint8_t> bytes = encoded(requests);
    const int leaving = connectTo(served.path());
    QVERIFY(leaving >= 0);
    QCOMPARE(::send(leaving, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    QByteArray got;
    QVERIFY(QTest::qWaitFor([&] { // the greeting: its connection has the place
        char buffer[256];
        const ssize_t n = ::recv(leaving, buffer, sizeof buffer, 0);
        return n > 0 && got.append(buffer, int(n)).size() >= 4;
    }, boundMs));
    ::close(leaving);

    const auto ask = vsp::encodeRequest(vsp::Request::clock());
    const bool served2 = QTest::qWaitFor([&] {
        const int next = connectTo(served.path());
        if (next < 0)
            return false;
        ::send(next, ask.data(), ask.size(), MSG_NOSIGNAL);
        ::shutdown(next, SHUT_WR);
        QByteArray answer;
        const bool closed = readUntilClosed(next, answer);
        ::close(next);
        return closed && frames(answer) == 2;
    }, boundMs);
    QVERIFY2(served2, "the place of a client that left is still held");
}

// A request that trickles in, each byte soon after the last, is cut at the frame limit.
void SensorServerTest::tricklingRequestIsCut()
{
    ServedModel served(defaultScenario());
    QString error;
    QVERIFY2(served.listen(error), qPrintable(error));
    const auto frame = vsp::encodeRequest(vsp::Request::openDevice(std::string(300, 'x')));
    const int fd = connectTo(served.path());
    QVERIFY(fd >= 0);
    QByteArray got;
    bool closed = false;
    for (std::size_t at = 0; at < frame.size() && !closed; ++at) {
        closed = ::send(fd, frame.data() + at, 1, MSG_NOSIGNAL) != 1;
        QTest::qWait(10);
        char buffer[256];
        for (ssize_t n; !closed && (n = ::recv(fd, buffer, sizeof buffer, 0)) != -1;) {
            closed = n == 0;
            got.append(buffer, int(n));
        }
    }
    ::close(fd);
    QVERIFY2(closed, "a request 3 s in the making was let through");
    QCOMPARE(frames(got), 1);
}

// The thread that served a connection serves the next: a client that left half a request
// behind leaves nothing for the one after it.
void SensorServerTest::nextConnectionStartsClean()
{
    ServedModel served(defaultScenario());
    QString error;
    QVERIFY2(served.listen(error), qPrintable(error));
    const auto frame = vsp::encodeRequest(vsp::Request::clock());

    const int first = connectTo(served.path());
    QVERIFY(first >= 0);
    QCOMPARE(::send(first, frame.data(), frame.size() / 2, MSG_NOSIGNAL), ssize_t(frame.size() / 2));
    ::shutdown(first, SHUT_WR);
    QByteArray got;
    QVERIFY(readUntilClosed(first, got));
    ::close(first);
    QCOMPARE(frames(got), 1);

    const int second = connectTo(served.path());
    QVERIFY(second >= 0);
    QCOMPARE(::send(second, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
    got.clear();
    QVERIFY(readUntilClosed(second, got));
    ::close(second);
    QCOMPARE(frames(got), 2);
    const int replyAt = 4 + qFromLittleEndian<qint32>(got.constData());
    const auto reply = vsp::decodeReply(reinterpret_cast<const std::uint8_t *>(got.constData()) + replyAt,
                                        std::size_t(got.size() - replyAt));
    QCOMPARE(int(reply.status), int(vsp::DecodeStatus::Complete));
    QCOMPARE(int(reply.value.type), int(vsp::MessageType::Clock));
}

// A virtual sensor already on the socket that is stopped, its backlog full: the check gives
// up after its bound, and the new one does not replace it.
void SensorServerTest::stoppedSensorOnTheSocketIsNotReplaced()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("socket");
    const int stopped = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    QCOMPARE(::bind(stopped, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    QCOMPARE(::listen(stopped, 0), 0);
    std::vector<int> waiting;
    for (int fd; (fd = connectTo(path)) >= 0;)
        waiting.push_back(fd); // never accepted, as by a stopped process

    SensorModel model(defaultScenario());
    SensorServer::Limits limits;
    limits.probeMs = 50;
    SensorServer server(model, limits);
    QString error;
    QVERIFY(!server.listen(QFile::encodeName(path), false, error));
    QVERIFY2(error.contains("does not answer"), qPrintable(error));
    QVERIFY(QFileInfo::exists(path));
    for (int fd : waiting)
        ::close(fd);
    ::close(stopped);
}

QTEST_GUILESS_MAIN(SensorServerTest)
#include "tst_sensorserver.moc"
