/*
 * Plays requests straight into a SensorModel, with no process or socket between, and checks the
 * replies. Scenario text becomes a model in Bench; each request then goes to handle() together
 * with a Session, which stands for one connection, and comes back as a reply plus a delay. What
 * belongs to a connection, such as its handles, virtual clock and place in the finger sequence,
 * lives with the Session, while the cable is shared by all of them. Tests that need to tell the
 * two apart add a second Session to the same model. Requests change state, so their number and
 * order are part of what a test checks.
 */
#include "device/sensorcommands.h"
#include "sim/sensormodel.h"

#include <QtTest>

namespace {

// A model on one scenario, spoken to the way a connection speaks to it.
struct Bench
{
    // One model serves every Session a test creates, so a change such as setPlugged() is seen by
    // all of them.
    SensorModel model;
    // The connection used when a test names none. Handles belong to the Session they were opened
    // on and must be used with that one.
    SensorModel::Session session;

    // The text must be one the parser accepts. Empty text is, and gives the default scenario.
    explicit Bench(const char *scenario) : model(*parseScenario(scenario).scenario) {}

    // Keeps the reply and drops the delay; a test that checks delayMs uses control() instead.
    vsp::Reply ask(const vsp::Request &request, SensorModel::Session &on) { return model.handle(on, request).reply; }
    vsp::Reply ask(const vsp::Request &request) { return ask(request, session); }

    // An empty path stands for the scenario's first interface. Any error becomes 0, which no
    // successful open returns, so a test that needs the error code itself must ask for openDevice
    // directly.
    std::uint32_t open(SensorModel::Session &on, std::string path = {})
    {
        const vsp::Reply reply = ask(vsp::Request::openDevice(path.empty() ? model.scenario().interfaces.front() : path), on);
        return reply.error ? 0 : reply.handle;
    }
    std::uint32_t open() { return open(session); }

    // Returns the whole Answer, delay included. The control code defaults to the one the sensor
    // answers, and only the test for foreign codes passes another.
    SensorModel::Answer control(std::uint32_t handle, std::int32_t word, SensorModel::Session &on,
                                std::uint32_t code = IOCTL_SENSOR_COMMAND)
    {
        return model.handle(on, vsp::Request::control(handle, code, word));
    }
    // The reply word, or the error as a string, so that a table can say either.
    QString command(std::uint32_t handle, std::int32_t word)
    {
        const vsp::Reply reply = control(handle, word, session).reply;
        return reply.error ? QStringLiteral("error %1").arg(reply.error) : QString::number(reply.word);
    }

    void sleep(std::uint32_t ms)
    {
        // The reply is not needed; the request is sent for its effect on this connection's virtual
        // clock.
        model.handle(session, vsp::Request::sleep(ms));
    }
};

} // namespace

// Each test and each table row builds its own Bench, so no state is carried from one to the next
// and the order of the slots does not matter.
class SensorModelTest : public QObject
{
    Q_OBJECT

private slots:
    void serviceStop_data();
    void serviceStop();
    void managerAndServiceOpen_data();
    void managerAndServiceOpen();
    void unplugAfter_data();
    void unplugAfter();
    void unplugBreaksEveryHandleAndPlugBringsTheInterfacesBack();
    void handlesPerConnectionAreCapped();
    void clientTextInTheLogIsShortAndInert();
    void scheduledFaultsHitOnlyTheirConnections();
    void driverAnswers_data();
    void driverAnswers();
    void onlyTheSensorControlCodeIsAnswered();
    void fingerSequenceRepeatsItsLastReplyPerConnection();
    void fingerTimelineFollowsTheVirtualClock();
    void virtualTimeNeverStandsStillOnDriverCalls();
    void eachConnectionKeepsItsOwnVirtualClock();
    void realClockDelaysTheReplyInstead();
    void fingerPadOverridesTheScenario();
};

void SensorModelTest::serviceStop_data()
{
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<quint32>("stopError");
    // Service states as Windows numbers them: 1 stopped, 2 start pending, 3 stop pending. The
    // length of the list also sets how many queries the test sends.
    QTest::addColumn<QList<quint32>>("states"); // of the queries after the stop
    QTest::newRow("running, stops at the first poll") << QByteArray("") << 0u << QList<quint32>{1, 1};
    // The count is the number of queries still answered with 3 after the stop, so the third query
    // is the first to see 1.
    QTest::newRow("two polls still pending") << QByteArray("service-stop-polls 2") << 0u << QList<quint32>{3, 3, 1, 1};
    QTest::newRow("never stops") << QByteArray("service-stop-polls never") << 0u << QList<quint32>{3, 3, 3, 3};
    QTest::newRow("paused accepts the stop") << QByteArray("service paused") << 0u << QList<quint32>{1};
    QTest::newRow("stopped: not active") << QByteArray("service stopped") << vsp::ERR_SERVICE_NOT_ACTIVE << QList<quint32>{1};
    // Zero polls makes no difference here: the stop is refused, so no countdown starts and the
    // service remains pending.
    QTest::newRow("stop-pending cannot accept")
        << QByteArray("service stop-pending\nservice-stop-polls 0") << vsp::ERR_SERVICE_CANNOT_ACCEPT_CTRL << QList<quint32>{3, 3};
    QTest::newRow("start-pending cannot accept") << QByteArray("service start-pending") << vsp::ERR_SERVICE_CANNOT_ACCEPT_CTRL << QList<quint32>{2};
}

void SensorModelTest::serviceStop()
{
    QFETCH(QByteArray, scenario);
    QFETCH(quint32, stopError);
    QFETCH(QList<quint32>, states);
    Bench bench(scenario.constData());
    const vsp::Reply stop = bench.ask(vsp::Request::stopService());
    QCOMPARE(stop.error, stopError);
    // An accepted stop reports StopPending in its own reply even when the very next query already
    // says stopped. After a refusal only the error is compared.
    if (!stopError)
        QCOMPARE(stop.state, quint32(ServiceState::StopPending));
    QList<quint32> seen;
    // Every query counts as a poll and moves a pending stop forward. An extra query added before
    // or inside this loop would shift the expected states.
    for (int i = 0; i < states.size(); ++i)
        seen << bench.ask(vsp::Request::queryService()).state;
    QCOMPARE(seen, states);
}

void SensorModelTest::managerAndServiceOpen_data()
{
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<QString>("name");
    QTest::addColumn<quint32>("managerError");
    QTest::addColumn<quint32>("serviceError");
    QTest::newRow("present") << QByteArray("") << "WbioSrvc" << 0u << 0u;
    // The name is compared with case, and a name in the wrong case gets the same error as an
    // absent service.
    QTest::newRow("names are exact") << QByteArray("") << "wbiosrvc" << 0u << vsp::ERR_SERVICE_DOES_NOT_EXIST;
    QTest::newRow("absent") << QByteArray("service absent") << "WbioSrvc" << 0u << vsp::ERR_SERVICE_DOES_NOT_EXIST;
    QTest::newRow("manager refused") << QByteArray("service manager-refused") << "WbioSrvc" << vsp::ERR_ACCESS_DENIED << 0u;
}

void SensorModelTest::managerAndServiceOpen()
{
    QFETCH(QByteArray, scenario);
    QFETCH(QString, name);
    QFETCH(quint32, managerError);
    QFETCH(quint32, serviceError);
    Bench bench(scenario.constData());
    QCOMPARE(bench.ask(vsp::Request::openManager()).error, managerError);
    // Without a manager there is no service to open, so the serviceError of that row is only a
    // filler.
    if (managerError)
        return;
    QCOMPARE(bench.ask(vsp::Request::openService(name.toStdString())).error, serviceError);
}

void SensorModelTest::unplugAfter_data()
{
    QTest::addColumn<int>("n");
    QTest::newRow("none answered") << 0;
    QTest::newRow("one answered") << 1;
    QTest::newRow("five answered") << 5;
}

void SensorModelTest::unplugAfter()
{
    QFETCH(int, n);
    // The temporary QByteArray lives until the end of this statement, long enough for the
    // constructor to parse its text.
    Bench bench(QByteArray("unplug-after " + QByteArray::number(n)).constData());
    const std::uint32_t handle = bench.open();
    // Opening the device does not use up the count, only control calls do. With n = 0 the open
    // still succeeds and the first command fails.
    for (int i = 0; i < n; ++i)
        QCOMPARE(bench.command(handle, CMD_CALIBRATE), QStringLiteral("0"));
    const QString broken = QStringLiteral("error %1").arg(vsp::ERR_GEN_FAILURE);
    QCOMPARE(bench.command(handle, CMD_CALIBRATE), broken);
    // Asked twice to show that the break lasts and is not a single failed call.
    QCOMPARE(bench.command(handle, CMD_CALIBRATE), broken);
    // A plain unplug-after pulls the cable for good: the interface list is empty, and even a path
    // known to the scenario can't be opened.
    QVERIFY(bench.ask(vsp::Request::listInterfaces()).paths.empty());
    QCOMPARE(bench.open(bench.session, defaultScenario().interfaces.front()), 0u);
}

// The cable: every handle opened before it was pulled stays broken, on every connection.
void SensorModelTest::unplugBreaksEveryHandleAndPlugBringsTheInterfacesBack()
{
    Bench bench("interface a\ninterface b\n");
    SensorModel::Session other;
    const std::uint32_t mine = bench.open(bench.session, "a");
    const std::uint32_t theirs = bench.open(other, "b");
    bench.model.setPlugged(false);
    QVERIFY(bench.ask(vsp::Request::listInterfaces()).paths.empty());
    bench.model.setPlugged(true);
    QCOMPARE(bench.ask(vsp::Request::listInterfaces()).paths, (std::vector<std::string>{"a", "b"}));
    // Plugging in again does not repair old handles. They fail with ERR_GEN_FAILURE and not
    // ERR_INVALID_HANDLE, so the model still knows them but treats them as cut off.
    QCOMPARE(bench.control(mine, CMD_CALIBRATE, bench.session).reply.error, vsp::ERR_GEN_FAILURE);
    QCOMPARE(bench.control(theirs, CMD_CALIBRATE, other).reply.error, vsp::ERR_GEN_FAILURE);
    // A handle opened after the cable is back works, on the same connection that holds a broken
    // one.
    QCOMPARE(bench.command(bench.open(), CMD_CALIBRATE), QStringLiteral("0"));
}

// One connection holds a bounded number of handles; another connection has its own, and a
// handle closed makes room again.
void SensorModelTest::handlesPerConnectionAreCapped()
{
    Bench bench("");
    const std::size_t cap = SensorModel::MAX_HANDLES_PER_CONNECTION;
    std::vector<std::uint32_t> held;
    for (std::size_t i = 0; i < cap; ++i)
        held.push_back(bench.open());
    // open() returns 0 for a failure, so no zero in the list means that every open up to the cap
    // succeeded.
    QVERIFY(std::find(held.begin(), held.end(), 0u) == held.end());
    // Sent as a raw request because open() would hide which error came back.
    QCOMPARE(bench.ask(vsp::Request::openDevice(bench.model.scenario().interfaces.front())).error,
             vsp::ERR_TOO_MANY_OPEN_FILES);
    // The refused open must not leave an entry behind, or closing one handle would not make room
    // again.
    QCOMPARE(bench.session.devices.size(), cap);

    SensorModel::Session other;
    QVERIFY(bench.open(other) != 0);
    QCOMPARE(bench.ask(vsp::Request::closeDevice(held.back())).error, vsp::ERR_NONE);
    QVERIFY(bench.open() != 0);
}

// A client's path in the log: a 64 KiB one would cost the window and a --log reader dearly,
// and its control characters would reach the terminal.
void SensorModelTest::clientTextInTheLogIsShortAndInert()
{
    Bench bench("");
    // The spy has to be connected before the request, since the signal is emitted while handle()
    // runs.
    QSignalSpy events(&bench.model, &SensorModel::event);
    // The escape sequence is 4 bytes long, so with the padding the path is exactly MAX_TEXT_SIZE.
    QCOMPARE(bench.open(bench.session, "\x1b[2J" + std::string(vsp::MAX_TEXT_SIZE - 4, 'p')), 0u);
    QCOMPARE(events.size(), 1);
    const QString text = events.at(0).at(0).toString();
    QVERIFY2(text.size() <= 300, qPrintable(text.left(300)));
    // The escape byte must appear as the four characters \x1b, and the cut must leave the reason
    // at the end readable.
    QVERIFY2(text.startsWith("open \\x1b[2Jppp") && text.endsWith("...: not present"), qPrintable(text));
}

// Connections are counted by their first request. A scheduled fault hits only its own
// connections, and a scheduled unplug leaves the interface in place for the next one.
void SensorModelTest::scheduledFaultsHitOnlyTheirConnections()
{
    Bench bench("every 3 reply 103 fail\nevery 2 unplug-after 1\n");
    // One entry per connection: version reply, interrupt reply, interfaces it still sees.
    // Connection 2 gets its version answered, then the unplug breaks the second call and empties
    // its list. Connection 3 has only the failed call, so its list still has 1. Connection 6 is
    // hit by both lines.
    const QStringList expected = {"ack 0 1", "ack fail 0", "ack fail 1", "ack fail 0", "ack 0 1", "ack fail 0"};
    QStringList seen;
    for (int connection = 1; connection <= 6; ++connection) {
        // A new Session makes each pass a new connection, numbered when open() sends its first
        // request. The Bench's own session stays unused here, because a request on it would take a
        // number and shift the rest.
        SensorModel::Session session;
        const std::uint32_t handle = bench.open(session);
        const vsp::Reply version = bench.control(handle, CMD_DRIVER_VERSION, session).reply;
        const vsp::Reply interrupt = bench.control(handle, CMD_INTERRUPT_TEST, session).reply;
        seen << QStringLiteral("%1 %2 %3")
                    .arg(version.word == DRIVER_ACK_WORD ? "ack" : "?")
                    .arg(interrupt.error ? QStringLiteral("fail") : QString::number(interrupt.word))
                    .arg(bench.ask(vsp::Request::listInterfaces(), session).paths.size());
    }
    QCOMPARE(seen, expected);
}

void SensorModelTest::driverAnswers_data()
{
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("answer");
    const QString fails = QStringLiteral("error %1").arg(vsp::ERR_GEN_FAILURE);
    QTest::newRow("ack word") << QByteArray("") << CMD_DRIVER_VERSION << QString::number(DRIVER_ACK_WORD);
    QTest::newRow("default chip") << QByteArray("") << CMD_SENSOR_VERSION << "88";
    QTest::newRow("negative reply") << QByteArray("reply 103 -1") << CMD_INTERRUPT_TEST << "-1";
    QTest::newRow("failed call") << QByteArray("reply 112 fail") << CMD_DEADPIXEL_TEST << fails;
    // A short reply is told apart from a failed call: ERR_INVALID_DATA here, ERR_GEN_FAILURE in
    // the row before.
    QTest::newRow("short reply") << QByteArray("reply 104 short") << CMD_CALIBRATE
                                 << QStringLiteral("error %1").arg(vsp::ERR_INVALID_DATA);
    // The later line must clear the short mark as well as set the word, or the command would keep
    // failing.
    QTest::newRow("short reply replaced") << QByteArray("reply 104 short\nreply 104 0") << CMD_CALIBRATE << "0";
    // A word without any reply in the scenario is refused as an unknown function.
    QTest::newRow("unknown word") << QByteArray("") << 4242 << QStringLiteral("error %1").arg(vsp::ERR_INVALID_FUNCTION);
}

void SensorModelTest::driverAnswers()
{
    QFETCH(QByteArray, scenario);
    QFETCH(int, command);
    QFETCH(QString, answer);
    Bench bench(scenario.constData());
    QCOMPARE(bench.command(bench.open(), command), answer);
}

void SensorModelTest::onlyTheSensorControlCodeIsAnswered()
{
    Bench bench("");
    SensorModel::Session &session = bench.session;
    // The handle is open and the command is known, so only the control code can cause this error.
    QCOMPARE(bench.control(bench.open(), CMD_CALIBRATE, session, 0x00222000).reply.error, vsp::ERR_INVALID_FUNCTION);
    QCOMPARE(bench.control(999, CMD_CALIBRATE, session).reply.error, vsp::ERR_INVALID_HANDLE);
}

void SensorModelTest::fingerSequenceRepeatsItsLastReplyPerConnection()
{
    Bench bench("finger 0 1 -3");
    SensorModel::Session other;
    const std::uint32_t handle = bench.open();
    QStringList seen;
    for (int i = 0; i < 5; ++i)
        seen << bench.command(handle, CMD_FINGER_QUERY);
    // The sequence has three replies; the fourth and fifth queries get the last one again and do
    // not start over.
    QCOMPARE(seen, QStringList({"0", "1", "-3", "-3", "-3"}));
    // The first connection has used up its sequence by now, yet the other still begins at the
    // first reply.
    QCOMPARE(bench.control(bench.open(other), CMD_FINGER_QUERY, other).reply.word, 0);
}

// Under the virtual clock a query costs its latency, sleeps cost their length, and the
// timeline starts at the connection's first finger query.
void SensorModelTest::fingerTimelineFollowsTheVirtualClock()
{
    Bench bench("clock virtual\nlatency 109 4\nfinger-at 0 0\nfinger-at 10 1\n");
    const std::uint32_t handle = bench.open();
    bench.sleep(1000); // before the first query: does not count
    // The reply is chosen before the query's latency is charged. The second query therefore sees 4
    // ms, and 4 + 4 + 2 puts the third at exactly 10, where the new step already applies.
    QCOMPARE(bench.command(handle, CMD_FINGER_QUERY), QStringLiteral("0")); // elapsed 0
    QCOMPARE(bench.command(handle, CMD_FINGER_QUERY), QStringLiteral("0")); // 4
    bench.sleep(2);
    QCOMPARE(bench.command(handle, CMD_FINGER_QUERY), QStringLiteral("1")); // 10
}

void SensorModelTest::virtualTimeNeverStandsStillOnDriverCalls()
{
    Bench bench("clock virtual");
    const std::uint32_t handle = bench.open();
    // Reading the clock costs no time, so the difference of the two readings is the cost of the
    // driver call alone.
    const std::int64_t before = bench.ask(vsp::Request::clock()).ms;
    const SensorModel::Answer answer = bench.control(handle, CMD_DETECT_PREPARE, bench.session);
    // Under the virtual clock the caller has nothing to wait for; the cost is booked on the clock.
    // A call without latency still costs 1 ms, since a loop that polls until its time budget is
    // spent would otherwise never end.
    QCOMPARE(answer.delayMs, 0u);
    QCOMPARE(bench.ask(vsp::Request::clock()).ms - before, std::int64_t(1));
}

// Two runs served at once, as two runners on one virtual sensor make them: one in its finger
// step (the finger placed 1 s after its first query, a budget of 20 s), the other pausing
// 500 ms between its steps 50 times. The pauses are the other run's time, not this one's.
void SensorModelTest::eachConnectionKeepsItsOwnVirtualClock()
{
    Bench bench("clock virtual\nfinger-at 0 0\nfinger-at 1000 1\n");
    SensorModel::Session pausing;
    const std::uint32_t handle = bench.open();
    const std::int64_t started = bench.ask(vsp::Request::clock()).ms;
    QCOMPARE(bench.command(handle, CMD_FINGER_QUERY), QStringLiteral("0"));
    const vsp::Request pause = vsp::Request::sleep(500);
    for (int i = 0; i < 50; ++i)
        bench.model.handle(pausing, pause);
    // 50 pauses of 500 ms, on a clock that starts at 0 for each connection.
    QCOMPARE(bench.ask(vsp::Request::clock(), pausing).ms, std::int64_t(25000));
    QCOMPARE(bench.ask(vsp::Request::clock()).ms - started, std::int64_t(1));
    // This query comes at 1 ms and costs 1 more, so the sleep of 998 brings the last one to
    // exactly 1000, when the finger is down. Had the pauses counted here, the finger would already
    // be down in this query.
    QCOMPARE(bench.command(handle, CMD_FINGER_QUERY), QStringLiteral("0"));
    bench.sleep(998);
    QCOMPARE(bench.command(handle, CMD_FINGER_QUERY), QStringLiteral("1"));
}

void SensorModelTest::realClockDelaysTheReplyInstead()
{
    Bench bench("latency all 7\nlatency 105 30");
    const std::uint32_t handle = bench.open();
    // Without "clock virtual" the latency is handed back as delayMs for the caller to wait out.
    // 105 has its own 30 ms; the finger query takes the 7 ms of "latency all".
    QCOMPARE(bench.control(handle, CMD_DETECT_PREPARE, bench.session).delayMs, 30u);
    QCOMPARE(bench.control(handle, CMD_FINGER_QUERY, bench.session).delayMs, 7u);
}

void SensorModelTest::fingerPadOverridesTheScenario()
{
    Bench bench("finger 1");
    // With the pad in use its state decides the finger reply. The scenario would answer 1, but the
    // pad starts out empty, so the first query gets 0.
    bench.model.useFingerPad(true);
    const std::uint32_t handle = bench.open();
    QCOMPARE(bench.command(handle, CMD_FINGER_QUERY), QStringLiteral("0"));
    // The change reaches a handle that is already open, without a new connection.
    bench.model.setFingerOnPad(true);
    QCOMPARE(bench.command(handle, CMD_FINGER_QUERY), QStringLiteral("1"));
}

QTEST_APPLESS_MAIN(SensorModelTest)
#include "tst_sensormodel.moc"
