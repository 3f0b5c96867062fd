// End to end: the real virtual-sensor program on a private socket, the Linux backend behind a
// real SensorDevice, and the real test engine.

#include "posix/posixio.h"
#include "tests/support/bytenamedpaths.h"
#include "tests/support/logcapture.h"
#include "device/platform_virtual.h"
#include "tests/support/processondescriptor.h"
#include "tests/support/receiver.h"
#include "device/sensordevice.h"
#include "engine/steps.h"
#include "engine/testworker.h"
#include "tests/support/workerteardown.h"
#include "tests/support/virtualsensorprocess.h"
#include "wire/virtualsensorprotocol.h"

#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A run against a real program ends in milliseconds; this only bounds a hang.
constexpr int runBoundMs = 20000;

// The engine as the window drives it, on the default backend.
struct Engine
{
    std::unique_ptr<Platform> platform;
    SensorDevice device;
    TestWorker worker{&device};
    Receiver receiver{worker.testThread};

    explicit Engine(std::int64_t replyBoundMs = VIRTUAL_SENSOR_REPLY_BOUND_MS)
        : platform(createVirtualSensorPlatform(replyBoundMs)), device(*platform)
    {
        // A request sent before the worker thread has run once can be delivered on the sending
        // thread; wait until it has.
        std::atomic<bool> started{false};
        QMetaObject::invokeMethod(worker.testThread, [&started] { started = true; }, Qt::QueuedConnection);
        if (!QTest::qWaitFor([&started] { return started.load(); }, runBoundMs))
            qFatal("the worker thread did not start");
    }
    ~Engine() { tearDownWorker(worker); }

    bool run()
    {
        receiver.clear();
        worker.startTest();
        return QTest::qWaitFor([this] { return receiver.ended(); }, runBoundMs);
    }
};

// A scenario of exactly `size` bytes that ends in the given line, padded with comment lines.
QByteArray padded(const QByteArray &last, int size)
{
    QByteArray text;
    while (text.size() + 82 < size - last.size())
        text += "#" + QByteArray(78, '-') + "\n";
    text += "#" + QByteArray(size - last.size() - text.size() - 2, '-') + "\n";
    return text + last;
}

// A client of the wire protocol on a raw socket, for what the backend never does.
class RawClient
{
public:
    explicit RawClient(const QString &socketPath)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address;
        posixio::localSocketAddress(QFile::encodeName(socketPath).toStdString(), address);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawClient()
    {
        if (fd >= 0)
            ::close(fd);
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    static void append(std::vector<std::uint8_t> &to, const vsp::Request &request)
    {
        const auto bytes = vsp::encodeRequest(request);
        to.insert(to.end(), bytes.begin(), bytes.end());
    }

    // Writes the requests, `piece` bytes at a time (0: as many as the socket takes), while
    // reading what comes back: the greeting, then each reply, handed to `check`, until the
    // greeting and `expected` replies have come. False, with the reason in `why`, when the virtual sensor stops
    // answering or closes the connection.
    bool exchange(const std::vector<std::uint8_t> &requests, int expected,
                  const std::function<void(const vsp::Reply &, int)> &check, int piece = 0)
    {
        std::size_t written = 0;
        auto writeSome = [&] {
            while (written < requests.size()) {
                const std::size_t rest = requests.size() - written;
                const ssize_t n = ::send(fd, requests.data() + written,
                                         piece > 0 && std::size_t(piece) < rest ? std::size_t(piece) : rest, MSG_NOSIGNAL);
                if (n < 0 && errno == EAGAIN) {
                    heldBack = true;
                    return true;
                }
                if (n <= 0)
                    return false;
                written += std::size_t(n);
            }
            return true;
        };
        if (fd < 0 || !writeSome())
            return fail("could not connect or send");
        int answered = 0;
        while (!greeted || answered < expected) {
            pollfd ready{fd, short(POLLIN | (written < requests.size() ? POLLOUT : 0)), 0};
            if (::poll(&ready, 1, PROGRAM_START_BOUND_MS) <= 0)
                return fail("the virtual sensor stopped answering");
            if ((ready.revents & POLLOUT) && !writeSome())
                return fail("the virtual sensor stopped reading");
            if (!(ready.revents & (POLLIN | POLLHUP)))
                continue;
            std::uint8_t buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return fail("the virtual sensor closed the connection");
            m_inbox.insert(m_inbox.end(), buffer, buffer + n);
            std::size_t used = 0;
            if (!greeted) {
                const auto greeting = vsp::decodeGreeting(m_inbox.data(), m_inbox.size());
                if (greeting.status == vsp::DecodeStatus::Incomplete)
                    continue;
                if (greeting.status != vsp::DecodeStatus::Complete)
                    return fail("no greeting");
                used = greeting.consumed;
                greeted = true;
            }
            for (;;) {
                const auto reply = vsp::decodeReply(m_inbox.data() + used, m_inbox.size() - used);
                if (reply.status == vsp::DecodeStatus::Incomplete)
                    break;
                if (reply.status != vsp::DecodeStatus::Complete || answered == expected)
                    return fail("a bad reply, or more replies than requests");
                used += reply.consumed;
                check(reply.value, answered++);
            }
            m_inbox.erase(m_inbox.begin(), m_inbox.begin() + std::ptrdiff_t(used));
        }
        return m_inbox.empty() || fail("bytes after the last reply");
    }

    int fd = -1;
    bool greeted = false;
    bool heldBack = false; // the socket was full at some point
    QString why;

private:
    bool fail(const char *reason)
    {
        why = QString::fromLatin1(reason);
        return false;
    }

    std::vector<std::uint8_t> m_inbox;
};

constexpr const char *sensorPath = vsp::DEFAULT_SENSOR_PATH;

// Opening the sensor, which a fresh connection gets as handle 1, and a driver command to it.
vsp::Request openSensor()
{
    return vsp::Request::openDevice(sensorPath);
}

vsp::Request command(std::int32_t word)
{
    return vsp::Request::control(1, IOCTL_SENSOR_COMMAND, word);
}

} // namespace

class VirtualSensorTest : public QObject
{
    Q_OBJECT

private slots:
    void run_data();
    void run();
    void secondRunStartsTheFingerScriptOver();
    void noVirtualSensor_data();
    void noVirtualSensor();
    void sensorOfAnotherUserIsRefused();
    void killedDuringARun();
    void unansweredRequestFailsAfterTheBound_data();
    void unansweredRequestFailsAfterTheBound();
    void restartedVirtualSensorServesTheNextRun();
    void everyRequestIsAnsweredInOrder_data();
    void everyRequestIsAnsweredInOrder();
    void connectionFloodLeavesTheSocketServed_data();
    void connectionFloodLeavesTheSocketServed();
    void logIntoAPipeNobodyReads_data();
    void logIntoAPipeNobodyReads();
    void malformedRequestIsAnsweredAndTheConnectionClosed();
    void slowAnswerHoldsBackOnlyItsConnection();
    void commandLine_data();
    void commandLine();
    void emptySocketVariableIsTheDefault();
    void pathsThatAreNotUtf8_data();
    void pathsThatAreNotUtf8();
    void badScenarioIsRefusedWithItsLine();
    void socketIsPrivateAndGoneAfterSigterm();
    void liveSocketIsRefusedAndAStaleOneReplaced();
};

// Each run uses the virtual clock, so pauses, the stop bound and the finger budget pass at once.
void VirtualSensorTest::run_data()
{
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<int>("failedStep");
    QTest::addColumn<QString>("logLine"); // a debug line the run must write, if any
    const QByteArray v = "clock virtual\n";
    const QByteArray sensor = QByteArray("interface ") + sensorPath + "\n";
    QTest::newRow("passing defaults") << v << 0 << QString("find %1").arg(sensorPath);
    QTest::newRow("decoy interface before the sensor")
        << v + "interface \\\\?\\usb#vid_0bda&pid_5411#6&2f#{e2b5183a-99ea-4cc3-ad6b-80ca8d715b80}\n" + sensor
        << 0 << QString("find %1").arg(sensorPath);
    QTest::newRow("only the decoy") << v + "interface \\\\?\\hid#vid_046d#1\n" << int(CMD_DRIVER_VERSION) << "\\\\?\\hid#vid_046d#1";
    QTest::newRow("service stops after polls") << v + "service-stop-polls 4\n" << 0 << QString();
    QTest::newRow("service stuck in stop-pending") << v + "service-stop-polls never\n" << int(STEP_STOP_SERVICE) << "service stop timeout";
    QTest::newRow("service already stopped") << v + "service stopped\n" << 0 << QString();
    QTest::newRow("manager refused") << v + "service manager-refused\n" << int(STEP_STOP_SERVICE) << "OpenSCManager fail(5)";
    QTest::newRow("service absent") << v + "service absent\n" << int(STEP_STOP_SERVICE) << QString();
    QTest::newRow("unplugged before 101") << v + "unplug-after 0\n" << int(CMD_DRIVER_VERSION) << QString();
    QTest::newRow("unplugged before 102") << v + "unplug-after 1\n" << int(CMD_SENSOR_VERSION) << QString();
    QTest::newRow("unplugged before 104") << v + "unplug-after 2\n" << int(CMD_CALIBRATE) << QString();
    QTest::newRow("unplugged before 103") << v + "unplug-after 3\n" << int(CMD_INTERRUPT_TEST) << QString();
    QTest::newRow("unplugged before 112") << v + "unplug-after 4\n" << int(CMD_DEADPIXEL_TEST) << QString();
    QTest::newRow("unplugged before the first 105") << v + "unplug-after 5\n" << int(STEP_DETECT) << QString();
    QTest::newRow("unplugged before the first 109") << v + "unplug-after 6\n" << int(STEP_DETECT) << QString();
    QTest::newRow("unplugged in the finger step") << v + "unplug-after 20\n" << int(STEP_DETECT) << QString();
    QTest::newRow("chip 36") << v + "reply 102 36\n" << 0 << QString();
    QTest::newRow("unknown chip") << v + "reply 102 50\n" << int(CMD_SENSOR_VERSION) << QString();
    QTest::newRow("interrupt line stuck high") << v + "reply 103 -2\n" << int(CMD_INTERRUPT_TEST) << QString();
    QTest::newRow("finger never comes") << v + "finger 0\nlatency 109 100\n" << int(STEP_DETECT) << "timeout";
    QTest::newRow("finger never leaves") << v + "finger 1\nlatency 109 100\n" << int(STEP_DETECT) << "timeout";
    QTest::newRow("finger query error") << v + "finger 0 -1\n" << int(STEP_DETECT) << QString();
}

void VirtualSensorTest::run()
{
    QFETCH(QByteArray, scenario);
    QFETCH(int, failedStep);
    QFETCH(QString, logLine);
    Engine engine; // declared first: a run stuck on the sensor is freed when the sensor goes
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(scenario));
    LogCapture log;
    QVERIFY(engine.run());
    QCOMPARE(engine.receiver.failedStep(), failedStep);
    QCOMPARE(engine.receiver.verdict(), failedStep ? 3 : 2);
    if (!logLine.isEmpty())
        QVERIFY2(log.texts().contains(logLine), qPrintable(log.texts().join(" | ")));
}

// Each run gets a connection of its own, so the finger script starts over; the service
// stays stopped after the first.
void VirtualSensorTest::secondRunStartsTheFingerScriptOver()
{
    Engine engine;
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start("clock virtual\nfinger 0 1\n"));
    QVERIFY(engine.run());
    QCOMPARE(engine.receiver.verdict(), 2);
    QVERIFY(engine.run());
    QCOMPARE(engine.receiver.verdict(), 2);
}

void VirtualSensorTest::noVirtualSensor_data()
{
    QTest::addColumn<bool>("staleSocket");
    QTest::addColumn<int>("error");
    QTest::newRow("nothing at the path") << false << ENOENT;
    QTest::newRow("a socket nobody serves") << true << ECONNREFUSED;
}

void VirtualSensorTest::noVirtualSensor()
{
    QFETCH(bool, staleSocket);
    QFETCH(int, error);
    VirtualSensorProcess sensor;
    if (staleSocket) {
        QVERIFY(sensor.start(""));
        sensor.process().kill(); // leaves its socket file behind
        QVERIFY(sensor.process().waitForFinished(PROGRAM_START_BOUND_MS));
        QVERIFY(QFileInfo::exists(sensor.socket()));
    } else {
        sensor.pointBackendHere();
    }
    LogCapture log;
    Engine engine;
    QVERIFY(engine.run());
    QCOMPARE(engine.receiver.reports,
             (QList<QPair<int, int>>{{STEP_STOP_SERVICE, 1}, {STEP_STOP_SERVICE, 3}, {STEP_END, 3}}));
    QCOMPARE(log.texts(), QStringList{QString("OpenSCManager fail(%1)").arg(error)});
}

// Only a virtual sensor of the tool's own user (or root) may stand in for the driver.
void VirtualSensorTest::sensorOfAnotherUserIsRefused()
{
    if (::geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("needs root and setpriv to run the virtual sensor as another user");
    VirtualSensorProcess sensor;
    const uid_t nobody = 65534;
    QVERIFY(sensor.runAs(nobody, nobody));
    QVERIFY(sensor.start("clock virtual\n"));
    LogCapture log;
    Engine engine;
    QVERIFY(engine.run());
    QCOMPARE(engine.receiver.reports,
             (QList<QPair<int, int>>{{STEP_STOP_SERVICE, 1}, {STEP_STOP_SERVICE, 3}, {STEP_END, 3}}));
    QCOMPARE(log.texts(), QStringList{QString("OpenSCManager fail(%1)").arg(EACCES)});
}

// The run is stuck in a driver call when the virtual sensor dies: the call fails, the run
// ends, the engine is free for the next run.
void VirtualSensorTest::killedDuringARun()
{
    Engine engine;
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start("service stopped\nlatency 101 600000\n", {"--log"}));
    engine.worker.startTest();
    QVERIFY(sensor.waitForLine("open "));
    sensor.process().kill();
    QVERIFY(QTest::qWaitFor([&] { return engine.receiver.ended(); }, runBoundMs));
    QCOMPARE(engine.receiver.failedStep(), int(CMD_DRIVER_VERSION));
    QVERIFY(engine.run());
    QCOMPARE(engine.receiver.failedStep(), int(STEP_STOP_SERVICE));
}

// A virtual sensor that is stopped, or a driver call that does not come back: the request
// fails after the bound, the run ends at the step it was in, and the engine is free.
void VirtualSensorTest::unansweredRequestFailsAfterTheBound_data()
{
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<bool>("stopped"); // SIGSTOP before the run
    QTest::addColumn<int>("failedStep");
    QTest::newRow("virtual sensor stopped") << QByteArray("clock virtual\n") << true << int(STEP_STOP_SERVICE);
    QTest::newRow("driver never answers") << QByteArray("service stopped\nlatency 101 600000\n") << false << int(CMD_DRIVER_VERSION);
}

void VirtualSensorTest::unansweredRequestFailsAfterTheBound()
{
    QFETCH(QByteArray, scenario);
    QFETCH(bool, stopped);
    QFETCH(int, failedStep);
    const int boundMs = 200;
    Engine engine(boundMs);
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(scenario));
    const pid_t pid = pid_t(sensor.process().processId());
    if (stopped)
        QCOMPARE(::kill(pid, SIGSTOP), 0);
    LogCapture log;
    const bool ended = engine.run();
    if (stopped)
        ::kill(pid, SIGCONT);
    QVERIFY(ended);
    QCOMPARE(engine.receiver.failedStep(), failedStep);
    QVERIFY2(log.texts().contains(QString("virtual sensor did not answer within %1 ms").arg(boundMs)),
             qPrintable(log.texts().join(" | ")));
    if (stopped) {
        QCOMPARE(log.texts().last(), QString("OpenSCManager fail(%1)").arg(PLATFORM_ERROR_TIMEOUT));
        QVERIFY(engine.run()); // going again, it serves the next run
        QCOMPARE(engine.receiver.failedStep(), 0);
    }
}

// A new virtual sensor on the same path is picked up by the next run.
void VirtualSensorTest::restartedVirtualSensorServesTheNextRun()
{
    Engine engine;
    {
        VirtualSensorProcess first;
        QVERIFY(first.start("clock virtual\nreply 102 50\n"));
        QVERIFY(engine.run());
        QCOMPARE(engine.receiver.failedStep(), int(CMD_SENSOR_VERSION));
    }
    VirtualSensorProcess second;
    QVERIFY(second.start("clock virtual\nfinger 0 1\n"));
    QVERIFY(engine.run());
    QCOMPARE(engine.receiver.verdict(), 2);
}

// Requests in pieces, many at once, or far more than the replies left unread can hold: each
// gets its reply, in order, and a client that does not read is held back by its socket.
void VirtualSensorTest::everyRequestIsAnsweredInOrder_data()
{
    QTest::addColumn<int>("pairs");     // of Sleep(1) and Clock requests
    QTest::addColumn<int>("piece");     // bytes per write; 0: as many as the socket takes
    QTest::addColumn<bool>("heldBack"); // the client must find its socket full before the end
    QTest::newRow("one byte per write") << 20 << 1 << false;
    QTest::newRow("all in one write") << 200 << 0 << false;
    QTest::newRow("replies left unread") << 100000 << 0 << true;
}

void VirtualSensorTest::everyRequestIsAnsweredInOrder()
{
    QFETCH(int, pairs);
    QFETCH(int, piece);
    QFETCH(bool, heldBack);
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start("clock virtual\n"));

    std::vector<std::uint8_t> requests;
    for (int i = 0; i < pairs; ++i) {
        RawClient::append(requests, vsp::Request::sleep(1));
        RawClient::append(requests, vsp::Request::clock());
    }

    RawClient client(sensor.socket());
    std::int64_t lastClock = -1;
    const bool answered = client.exchange(requests, 2 * pairs, [&lastClock](const vsp::Reply &reply, int index) {
        const bool isClock = index % 2 == 1;
        QCOMPARE(reply.type, isClock ? vsp::MessageType::Clock : vsp::MessageType::Sleep);
        QCOMPARE(reply.error, vsp::ERR_NONE);
        if (isClock) {
            if (lastClock >= 0)
                QCOMPARE(reply.ms, lastClock + 1);
            lastClock = reply.ms;
        }
    }, piece);
    QVERIFY2(answered, qPrintable(client.why));
    if (heldBack)
        QVERIFY2(client.heldBack, "the virtual sensor took every request without its replies being read");
}

// A local user opens far more connections than the virtual sensor will serve, or than it has
// descriptors for: each one beyond is closed at once, and once the flood is gone a run passes.
void VirtualSensorTest::connectionFloodLeavesTheSocketServed_data()
{
    QTest::addColumn<int>("descriptors"); // the program's limit; 0: the system's
    QTest::addColumn<int>("flood");
    QTest::newRow("more clients than it serves") << 0 << 200;
    QTest::newRow("fewer descriptors than it serves") << 40 << 200;
}

void VirtualSensorTest::connectionFloodLeavesTheSocketServed()
{
    QFETCH(int, descriptors);
    QFETCH(int, flood);
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer runtime opens descriptors of its own as it checks (a pipe to probe
    // memory), and at the limit it takes their failure for a fault of the program's.
    if (descriptors)
        QSKIP("the sanitizer runtime needs descriptors beyond the program's limit");
#endif
    VirtualSensorProcess sensor;
    if (descriptors)
        sensor.limitDescriptors(descriptors);
    QVERIFY(sensor.start("clock virtual\n"));

    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < flood; ++i) {
        clients.push_back(std::make_unique<RawClient>(sensor.socket()));
        QVERIFY(clients.back()->fd >= 0);
    }
    // Each client is greeted or closed; none is left waiting.
    int greeted = 0;
    for (const auto &client : clients) {
        QByteArray got;
        for (;;) {
            pollfd ready{client->fd, POLLIN, 0};
            QVERIFY2(::poll(&ready, 1, PROGRAM_START_BOUND_MS) > 0, "a client left waiting");
            char buffer[64];
            const ssize_t n = ::recv(client->fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            got.append(buffer, int(n));
            const auto greeting = vsp::decodeGreeting(reinterpret_cast<const std::uint8_t *>(got.constData()),
                                                      std::size_t(got.size()));
            if (greeting.status == vsp::DecodeStatus::Complete) {
                ++greeted;
                break;
            }
        }
    }
    QVERIFY2(greeted > 0 && greeted <= 64, qPrintable(QString::number(greeted)));
    QVERIFY(QFileInfo::exists(sensor.socket()));

    clients.clear();
    // The virtual sensor sees the flood go as it gets to it; then it greets again.
    QVERIFY(QTest::qWaitFor([&] { return RawClient(sensor.socket()).exchange({}, 0, {}); }, PROGRAM_START_BOUND_MS));
    Engine engine;
    QVERIFY(engine.run());
    QCOMPARE(engine.receiver.verdict(), 2);
}

// --log into a pipe nobody reads: serving goes on, the lines that do not fit are dropped and
// counted, and SIGTERM still ends the program.
void VirtualSensorTest::logIntoAPipeNobodyReads_data()
{
    QTest::addColumn<bool>("readerComesBack");
    QTest::newRow("the reader catches up") << true;
    QTest::newRow("the reader never comes") << false;
}

void VirtualSensorTest::logIntoAPipeNobodyReads()
{
    QFETCH(bool, readerComesBack);
    int pipe[2];
    QVERIFY(::pipe2(pipe, O_CLOEXEC) == 0);
    ProcessOnDescriptor program;
    program.out = pipe[1];
    VirtualSensorProcess sensor;
    program.start(virtualSensorProgram(), {"--headless", "--log", "--socket", sensor.socket()});
    ::close(pipe[1]);
    // The socket's file is there once it is bound, a moment before it listens: wait for a
    // connection to be taken, not for the file.
    QVERIFY(QTest::qWaitFor([&] { return RawClient(sensor.socket()).fd >= 0; }, PROGRAM_START_BOUND_MS));

    // Far more log than the pipe and the program's own queue hold.
    const int transactions = 40000;
    const vsp::Request finger = command(CMD_FINGER_QUERY);
    std::vector<std::uint8_t> requests;
    RawClient::append(requests, openSensor());
    for (int i = 0; i < transactions; ++i)
        RawClient::append(requests, finger);
    RawClient client(sensor.socket());
    QVERIFY2(client.exchange(requests, transactions + 1, [](const vsp::Reply &reply, int) {
        QCOMPARE(reply.error, vsp::ERR_NONE);
    }), qPrintable(client.why));

    if (readerComesBack) {
        QByteArray log;
        QVERIFY(QTest::qWaitFor([&] {
            char buffer[65536];
            pollfd ready{pipe[0], POLLIN, 0};
            while (::poll(&ready, 1, 0) > 0) {
                const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
                if (n <= 0)
                    break;
                log.append(buffer, int(n));
            }
            return log.contains(" log lines dropped, the reader was too slow\n");
        }, PROGRAM_START_BOUND_MS));
        QVERIFY(log.startsWith("virtual-sensor: listening on "));
    }
    program.terminate();
    QVERIFY(program.waitForFinished(PROGRAM_START_BOUND_MS));
    QCOMPARE(program.exitCode(), 0);
    QVERIFY(!QFileInfo::exists(sensor.socket()));
    ::close(pipe[0]);
}

void VirtualSensorTest::malformedRequestIsAnsweredAndTheConnectionClosed()
{
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(""));
    QLocalSocket raw;
    raw.connectToServer(sensor.socket());
    QVERIFY(raw.waitForConnected(PROGRAM_START_BOUND_MS));
    QByteArray inbox;
    auto readFrame = [&]() -> QByteArray {
        while (inbox.size() < 4 || inbox.size() < 4 + qFromLittleEndian<qint32>(inbox.constData())) {
            if (!raw.waitForReadyRead(PROGRAM_START_BOUND_MS))
                return {};
            inbox += raw.readAll();
        }
        const int size = 4 + qFromLittleEndian<qint32>(inbox.constData());
        const QByteArray frame = inbox.left(size);
        inbox.remove(0, size);
        return frame;
    };
    const QByteArray greeting = readFrame();
    QCOMPARE(vsp::decodeGreeting(reinterpret_cast<const std::uint8_t *>(greeting.constData()),
                                 std::size_t(greeting.size())).status, vsp::DecodeStatus::Complete);

    raw.write(QByteArray("\x02\x00\x00\x00\x42\x00", 6));
    const QByteArray refusal = readFrame();
    const auto decoded = vsp::decodeReply(reinterpret_cast<const std::uint8_t *>(refusal.constData()),
                                          std::size_t(refusal.size()));
    QCOMPARE(decoded.value.type, vsp::MessageType::Error);
    QCOMPARE(decoded.value.error, vsp::ERR_BAD_REQUEST);
    QVERIFY(raw.state() == QLocalSocket::UnconnectedState || raw.waitForDisconnected(PROGRAM_START_BOUND_MS));

    SensorDevice device; // others are still served
    QCOMPARE(device.stopBiometricService(), 0);
}

// A driver that takes a minute to answer one connection does not hold back another.
void VirtualSensorTest::slowAnswerHoldsBackOnlyItsConnection()
{
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start("latency 104 600000\n", {"--log"}));
    QLocalSocket slow;
    slow.connectToServer(sensor.socket());
    QVERIFY(slow.waitForConnected(PROGRAM_START_BOUND_MS));
    for (const vsp::Request &request : {openSensor(), command(CMD_CALIBRATE)}) {
        const auto bytes = vsp::encodeRequest(request);
        slow.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size()));
    }
    QVERIFY(slow.waitForBytesWritten(PROGRAM_START_BOUND_MS));
    QVERIFY(sensor.waitForLine("cmd 104"));

    SensorDevice device;
    QCOMPARE(device.stopBiometricService(), 0);
    QCOMPARE(device.openDevice(), 0);
    QCOMPARE(device.sendCommand(CMD_SENSOR_VERSION), 88);
}

// Without a display: options, help and the scenario are dealt with before any window system
// is asked for, and the window itself is refused with a word. Any input, a pipe too, past
// 1 MiB is refused rather than cut.
void VirtualSensorTest::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("scenario"); // written to a file, or to a pipe read as /dev/stdin
    QTest::addColumn<bool>("viaPipe");
    QTest::addColumn<int>("exitCode");        // -1: serves, until SIGTERM
    QTest::addColumn<QString>("said");        // on stdout or stderr

    const int limit = 1 << 20;
    const QByteArray cutChanges = padded("reply 102 360\n", limit + 1); // "reply 102 36" when cut at the limit
    QTest::newRow("help") << QStringList{"--help"} << QByteArray() << false << 0
                          << QString("else /tmp/virtual-sensor-%1/socket").arg(::getuid());
    QTest::newRow("unknown option") << QStringList{"--bogus"} << QByteArray() << false << 2 << "Unknown option 'bogus'";
    QTest::newRow("bad scenario") << QStringList() << QByteArray("reply 102 x\n") << true << 2 << "/dev/stdin:1: 'x' is not";
    QTest::newRow("a window") << QStringList() << QByteArray() << false << 2 << "use --headless";
    QTest::newRow("file at the limit") << QStringList{"--headless"} << padded("reply 102 36\n", limit) << false << -1 << "virtual-sensor: listening on";
    QTest::newRow("pipe at the limit") << QStringList{"--headless"} << padded("reply 102 36\n", limit) << true << -1 << "virtual-sensor: listening on";
    QTest::newRow("file past the limit") << QStringList{"--headless"} << cutChanges << false << 2 << "larger than 1048576 bytes";
    QTest::newRow("pipe past the limit") << QStringList{"--headless"} << cutChanges << true << 2 << "larger than 1048576 bytes";
    QTest::newRow("/dev/zero") << QStringList{"--headless", "--scenario", "/dev/zero"} << QByteArray() << false << 2
                               << "/dev/zero: larger than 1048576 bytes";
}

void VirtualSensorTest::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, scenario);
    QFETCH(bool, viaPipe);
    QFETCH(int, exitCode);
    QFETCH(QString, said);

    VirtualSensorProcess sensor;
    QProcess &program = sensor.process();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(name);
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    arguments << "--socket" << sensor.socket();
    if (viaPipe) {
        arguments << "--scenario" << "/dev/stdin";
    } else if (!scenario.isEmpty()) {
        QFile file(sensor.scenarioFile());
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(scenario) == scenario.size());
        arguments << "--scenario" << file.fileName();
    }
    program.start(virtualSensorProgram(), arguments);
    QVERIFY(program.waitForStarted(PROGRAM_START_BOUND_MS));
    if (viaPipe) {
        program.write(scenario);
        program.closeWriteChannel();
    }
    if (exitCode < 0) {
        QVERIFY(sensor.waitForLine(said));
        program.terminate();
        exitCode = 0;
    }
    QVERIFY(program.waitForFinished(PROGRAM_START_BOUND_MS));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), exitCode);
    const QString output = QString::fromUtf8(program.readAll());
    QVERIFY2(exitCode == 0 || output.contains(said), qPrintable(output.left(2000)));
}

// An empty socket variable names no socket: the default folder is used and checked, so one
// that others may enter is refused as without the variable.
void VirtualSensorTest::emptySocketVariableIsTheDefault()
{
    QTemporaryDir runtime;
    const QString folder = runtime.filePath("virtual-sensor");
    QVERIFY(QDir().mkdir(folder));
    QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                              | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(vsp::SOCKET_ENV_VAR, QString(""));
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(virtualSensorProgram(), {"--headless"});
    QVERIFY(program.waitForFinished(PROGRAM_START_BOUND_MS));
    QCOMPARE(program.exitCode(), 2);
    const QString output = QString::fromUtf8(program.readAll());
    QVERIFY2(output.contains("must be a folder of yours that only you can enter"), qPrintable(output));
}

// A socket and a scenario file whose names are not UTF-8 are the files the bytes name, for
// the virtual sensor as for the backend: the run reaches the scenario's fault at 102.
void VirtualSensorTest::pathsThatAreNotUtf8_data()
{
    QTest::addColumn<bool>("socketOption"); // else from the variable
    QTest::newRow("socket from the variable") << false;
    QTest::newRow("socket from --socket") << true;
}

void VirtualSensorTest::pathsThatAreNotUtf8()
{
    QFETCH(bool, socketOption);
    QTemporaryDir dir;
    const QByteArray folder = QFile::encodeName(dir.path());
    const QByteArray socketFolder = folder + "/run\xff\xc3";
    const QByteArray socket = socketFolder + "/socket";
    const QByteArray scenario = folder + "/scen\xe9rio";
    const ByteNamedPaths made({socket, socketFolder, scenario});
    const QByteArray text = "clock virtual\nreply 102 -2147483648\n";
    const int fd = ::open(scenario.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, text.constData(), std::size_t(text.size())), ssize_t(text.size()));
    ::close(fd);

    // Arguments and the environment reach the program as bytes only through a shell and
    // this process's own environment, which both the program and the backend here read.
    qputenv(vsp::SOCKET_ENV_VAR, socket);
    qputenv("SCENARIO_PATH", scenario);
    qputenv("SOCKET_PATH", socketOption ? socket : QByteArray());
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start("sh", {"-c", "exec \"$0\" --headless --scenario \"$SCENARIO_PATH\" ${SOCKET_PATH:+--socket \"$SOCKET_PATH\"}",
                         virtualSensorProgram()});
    const bool listening = QTest::qWaitFor([&] { return program.canReadLine() || program.state() == QProcess::NotRunning; },
                                           PROGRAM_START_BOUND_MS)
        && program.readLine().startsWith("virtual-sensor: listening on " + socket);
    bool ended = false;
    int failedStep = -1;
    if (listening) {
        Engine engine;
        ended = engine.run();
        failedStep = engine.receiver.failedStep();
    }
    qunsetenv("SCENARIO_PATH");
    qunsetenv("SOCKET_PATH");
    qunsetenv(vsp::SOCKET_ENV_VAR);
    program.terminate();
    QVERIFY(program.waitForFinished(PROGRAM_START_BOUND_MS));
    QVERIFY(listening);
    QVERIFY(ended);
    QCOMPARE(failedStep, 102);
}

void VirtualSensorTest::badScenarioIsRefusedWithItsLine()
{
    VirtualSensorProcess sensor;
    sensor.process().setProcessChannelMode(QProcess::SeparateChannels);
    QVERIFY(!sensor.start("service running\nreply 102 eighty-eight\n"));
    QVERIFY(sensor.process().state() == QProcess::NotRunning || sensor.process().waitForFinished(PROGRAM_START_BOUND_MS));
    QCOMPARE(sensor.process().exitCode(), 2);
    const QString error = QString::fromUtf8(sensor.process().readAllStandardError());
    QVERIFY2(error.contains(sensor.scenarioFile() + ":2: 'eighty-eight' is not a signed 32-bit reply"), qPrintable(error));
}

void VirtualSensorTest::socketIsPrivateAndGoneAfterSigterm()
{
    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(""));
    auto modeOf = [](const QString &path) {
        struct stat info = {};
        ::lstat(QFile::encodeName(path).constData(), &info);
        return info.st_mode;
    };
    QCOMPARE(modeOf(QFileInfo(sensor.socket()).path()) & 0777, mode_t(0700));
    QCOMPARE(modeOf(sensor.socket()), mode_t(S_IFSOCK | 0600));
    ::kill(pid_t(sensor.process().processId()), SIGTERM);
    QVERIFY(sensor.process().waitForFinished(PROGRAM_START_BOUND_MS));
    QCOMPARE(sensor.process().exitCode(), 0);
    QVERIFY(!QFileInfo::exists(sensor.socket()));
}

void VirtualSensorTest::liveSocketIsRefusedAndAStaleOneReplaced()
{
    VirtualSensorProcess first;
    QVERIFY(first.start(""));
    QProcess second;
    second.start(virtualSensorProgram(), {"--headless", "--socket", first.socket()});
    QVERIFY(second.waitForFinished(PROGRAM_START_BOUND_MS));
    QCOMPARE(second.exitCode(), 2);
    QVERIFY(second.readAllStandardError().contains("another virtual sensor is already serving"));

    first.process().kill();
    QVERIFY(first.process().waitForFinished(PROGRAM_START_BOUND_MS));
    VirtualSensorProcess third;
    QProcess &replacement = third.process();
    replacement.start(virtualSensorProgram(), {"--headless", "--socket", first.socket()});
    QVERIFY(third.waitForLine("virtual-sensor: listening on"));
    first.pointBackendHere();
    SensorDevice device;
    QCOMPARE(device.stopBiometricService(), 0);
}

QTEST_GUILESS_MAIN(VirtualSensorTest)
#include "tst_virtualsensor.moc"
