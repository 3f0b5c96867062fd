/*
 * These tests run the engine's whole sensor test sequence synchronously against a fake platform
 * and compare what comes out with exact expected lists. A Run joins fake, device and engine and
 * gathers platform calls, reports and log lines into one transcript. A test adjusts the fake
 * first, then calls doTest(), then inspects the transcript, since the fake's replies and hooks
 * steer the sequence while it runs. The data-driven tests take their cases from the matching _data
 * functions. Time comes from the fake's clock, so timeouts of 20 seconds are checked without
 * waiting.
 */
#include "tests/support/fakeplatform.h"
#include "tests/support/logcapture.h"
#include "engine/steps.h"
#include "engine/testthread.h"

#include <QtTest>

#include <climits>
#include <functional>

using Setup = std::function<void(FakePlatform &)>;
// Qt Test passes row values through the meta-type system, so a column holding a function needs
// this declaration before addColumn and QFETCH can use Setup.
Q_DECLARE_METATYPE(Setup)

namespace {

// One run of the sequence on the test's own thread, against a passing sensor unless a test
// changes the fake first.
struct Run
{
    // Members are built in declaration order: the fake has to exist before the device that is
    // constructed from it, and the engine, which gets a plain pointer to the device, goes away
    // before the device does.
    FakePlatform fake;
    SensorDevice device{fake};
    TestThread engine;
    // The platform calls that matter to a run, in one transcript with the engine's reports and log
    // lines, so one list shows their order.
    QStringList trace;

    Run()
    {
        FakePlatform::makePassing(fake);
        // The hook records a call after it was made, and also when it failed: the refused open and
        // the failed driver call in failingStep_data still leave "open" and "send 101" in the
        // transcript.
        fake.afterCall = [this](const FakeCall &call) {
            switch (call.kind) {
            case FakeCall::Open: trace << "open"; break;
            case FakeCall::Control: trace << QString("send %1").arg(call.argument); break;
            case FakeCall::Close: trace << "close"; break;
            case FakeCall::Sleep: trace << QString("sleep %1").arg(call.argument); break;
            // Other kinds of platform call are dropped, so the exact comparisons in the tests
            // don't depend on them.
            default: break;
            }
        };
        engine.device = &device;
        // Without a receiver object the lambda runs directly inside the emit, so a report lands in
        // the trace between the platform calls made before and after it. A queued delivery would
        // lose that order.
        QObject::connect(&engine, &TestThread::onTestReturn, [this](int cmd, int status) {
            trace << QString("report %1 %2").arg(cmd).arg(status);
        });
        QObject::connect(&engine, &TestThread::onDebugLog, [this](const QString &log, int type) {
            trace << QString("log %1 %2").arg(type).arg(log);
        });
    }

    // The anchor and the trailing space keep a kind from matching inside log text or a longer
    // word. Entries without an argument, "open" and "close", can't be picked this way; tests look
    // for them in the trace itself.
    QStringList only(const QString &kind) const { return trace.filter(QRegularExpression("^" + kind + " ")); }
};

// Transcript entries as the log lambda builds them: the type number, then the text, with its
// newline where the engine sends one.
const QString version88 = "log 2 Sensor version 88\n";
const QString doNotTouch = "log 1 Do not touch sensor...";
const QString placeFinger = "log 1 Place your finger on the sensor...";

// Status 1 opens a step, 2 passes it and 3 fails it; 99 carries only the final result. The order
// is the engine's, with 104 ahead of 103. The last three entries belong to finger detection and
// the end of the run, which fingerStep and runsStartAfresh rely on when they cut the list at size
// - 3.
const QStringList passingReports = {
    "report 100 1", "report 100 2", "report 101 1", "report 101 2", "report 102 1",
    "report 102 2", "report 104 1", "report 104 2", "report 103 1", "report 103 2",
    "report 112 1", "report 112 2", "report 98 1",  "report 98 2",  "report 99 2"};

// Counts the "timeout" lines, but returns -1 as soon as one has another level, category or context
// than expected. No caller expects -1, so a wrong form fails the same comparison as a wrong count.
int timeoutLines(const LogCapture &capture)
{
    int count = 0;
    for (const LogCapture::Line &line : capture.lines()) {
        if (line.text == "timeout") {
            ++count;
            if (line.type != QtDebugMsg || line.category != "default" || line.hasContext)
                return -1;
        }
    }
    return count;
}

} // namespace

class TestThreadTest : public QObject
{
    Q_OBJECT

private slots:
    void passingRun();
    void acceptedChipVersions_data();
    void acceptedChipVersions();
    void failingStep_data();
    void failingStep();
    void fingerStep_data();
    void fingerStep();
    void runsStartAfresh();
};

// The whole transcript of a passing run: reports, log lines, pauses and driver traffic in order.
void TestThreadTest::passingRun()
{
    Run run;
    run.engine.doTest();

    QStringList expected = {
        "report 100 1", "report 100 2",
        "report 101 1", "sleep 500", "open", "send 101", "report 101 2",
        "report 102 1", "sleep 500", "send 102", version88, "report 102 2",
        "report 104 1", doNotTouch, "send 104", "report 104 2",
        "report 103 1", doNotTouch, "send 103", "report 103 2",
        "report 112 1", doNotTouch, "sleep 500", "send 112", "report 112 2",
        "report 98 1", "send 105", "send 109", placeFinger};
    // The query above ended phase 1 and brought the prompt. Phase 2 then needs six replies, and
    // each query has its own prepare command in front of it.
    for (int present = 0; present < 6; ++present)
        expected << "send 105" << "send 109";
    expected << "report 98 2" << "close" << "report 99 2";

    QCOMPARE(run.trace, expected);
    QCOMPARE(run.only("report"), passingReports);
}

void TestThreadTest::acceptedChipVersions_data()
{
    // 36 and 88 are the ends of the accepted range; failingStep_data covers the rejected
    // neighbours 35 and 89.
    QTest::addColumn<int>("version");
    QTest::newRow("36") << 36;
    QTest::newRow("64") << 64;
    QTest::newRow("88") << 88;
}

void TestThreadTest::acceptedChipVersions()
{
    QFETCH(int, version);
    Run run;
    run.fake.replies[CMD_SENSOR_VERSION] = version;
    run.engine.doTest();

    // value(0) gives an empty string when nothing was logged, so the comparison fails cleanly
    // instead of reading past the end of the list.
    QCOMPARE(run.only("log").value(0), QString("log 2 Sensor version %1\n").arg(version));
    // The search word has to match the spelling of the rejection line listed in failingStep_data,
    // or this check would pass whatever the engine logs.
    QVERIFY(run.only("log").filter("Unkonw").isEmpty());
    QCOMPARE(run.only("report"), passingReports);
}

// Each row breaks one step. The run must end right there: (step, 3), the device closed, (99, 3),
// with nothing sent, paused or announced after the failing command.
void TestThreadTest::failingStep_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<int>("failedStep");
    QTest::addColumn<int>("lastCommand"); // 0: nothing reaches the driver
    QTest::addColumn<QStringList>("logs");

    const QStringList upToDeadPixels = {version88, doNotTouch, doNotTouch, doNotTouch};
    // Both helpers capture by value because the rows run after this function has returned.
    auto chipVersion = [](int version) { return [version](FakePlatform &p) { p.replies[CMD_SENSOR_VERSION] = version; }; };
    // An empty optional makes the driver call itself fail; a number is a call that succeeds with
    // that reply.
    auto reply = [](int command, std::optional<std::int32_t> value) {
        return [command, value](FakePlatform &p) { p.replies[command] = value; };
    };

    QTest::newRow("service stop fails") << Setup([](FakePlatform &p) { p.managerRefused = true; })
                                        << STEP_STOP_SERVICE << 0 << QStringList();
    QTest::newRow("open refused") << Setup([](FakePlatform &p) { p.refuseOpen = true; })
                                  << CMD_DRIVER_VERSION << 0 << QStringList();
    QTest::newRow("wrong acknowledge word") << Setup(reply(CMD_DRIVER_VERSION, DRIVER_ACK_WORD + 1))
                                            << CMD_DRIVER_VERSION << CMD_DRIVER_VERSION << QStringList();
    QTest::newRow("driver call fails") << Setup(reply(CMD_DRIVER_VERSION, std::nullopt))
                                       << CMD_DRIVER_VERSION << CMD_DRIVER_VERSION << QStringList();

    const QList<QPair<int, QString>> rejected = {{0, "0"}, {-1, "-1"}, {35, "35"}, {89, "89"},
                                                 {INT_MIN, "-2147483648"}, {INT_MAX, "2147483647"}};
    // The version is logged before it is judged, so a rejected chip leaves two lines: the plain
    // one and the rejection.
    for (const auto &[version, shown] : rejected)
        QTest::newRow(qPrintable("chip version " + shown))
            << Setup(chipVersion(version)) << CMD_SENSOR_VERSION << CMD_SENSOR_VERSION
            << QStringList{"log 2 Sensor version " + shown + "\n", "log 2 Unkonw sensor version " + shown + "\n"};

    QTest::newRow("calibration fails") << Setup(reply(CMD_CALIBRATE, 1)) << CMD_CALIBRATE << CMD_CALIBRATE
                                       << QStringList{version88, doNotTouch};
    QTest::newRow("interrupt pin stuck high") << Setup(reply(CMD_INTERRUPT_TEST, -1)) << CMD_INTERRUPT_TEST
                                              << CMD_INTERRUPT_TEST
                                              << QStringList{version88, doNotTouch, doNotTouch,
                                                             "log 2 Can't pull down fp interrupt pin\n"};
    QTest::newRow("interrupt pin stuck low") << Setup(reply(CMD_INTERRUPT_TEST, -2)) << CMD_INTERRUPT_TEST
                                             << CMD_INTERRUPT_TEST
                                             << QStringList{version88, doNotTouch, doNotTouch,
                                                            "log 2 Can't pull up fp interrupt pin\n"};
    // Only -1 and -2 have a message of their own. Other nonzero replies, tried here with -3 and 1,
    // fail the step without an extra line.
    QTest::newRow("interrupt reply -3") << Setup(reply(CMD_INTERRUPT_TEST, -3)) << CMD_INTERRUPT_TEST
                                        << CMD_INTERRUPT_TEST << QStringList{version88, doNotTouch, doNotTouch};
    QTest::newRow("interrupt reply 1") << Setup(reply(CMD_INTERRUPT_TEST, 1)) << CMD_INTERRUPT_TEST
                                       << CMD_INTERRUPT_TEST << QStringList{version88, doNotTouch, doNotTouch};
    QTest::newRow("dead pixels") << Setup(reply(CMD_DEADPIXEL_TEST, 1)) << CMD_DEADPIXEL_TEST
                                 << CMD_DEADPIXEL_TEST << upToDeadPixels;

    QTest::newRow("prepare refused, phase 1") << Setup(reply(CMD_DETECT_PREPARE, 1)) << STEP_DETECT
                                              << CMD_DETECT_PREPARE << upToDeadPixels;
    QTest::newRow("finger error, phase 1") << Setup([](FakePlatform &p) { p.fingerReplies = {-1}; })
                                           << STEP_DETECT << CMD_FINGER_QUERY << upToDeadPixels;
    QTest::newRow("prepare refused, phase 2")
        << Setup([](FakePlatform &p) {
               // The reply 0 ends phase 1. The hook lives in the fake it refers to, so capturing p
               // by reference holds for as long as the hook can be called.
               p.fingerReplies = {0, 1};
               // The first query ends phase 1; every prepare after it is refused.
               p.beforeTransaction = [&p](int command) {
                   if (command == CMD_FINGER_QUERY)
                       p.replies[CMD_DETECT_PREPARE] = 1;
               };
           })
        << STEP_DETECT << CMD_DETECT_PREPARE << (upToDeadPixels + QStringList{placeFinger});
    QTest::newRow("finger error, phase 2") << Setup([](FakePlatform &p) { p.fingerReplies = {0, 1, -1}; })
                                           << STEP_DETECT << CMD_FINGER_QUERY
                                           << (upToDeadPixels + QStringList{placeFinger});
}

void TestThreadTest::failingStep()
{
    QFETCH(Setup, setup);
    QFETCH(int, failedStep);
    QFETCH(int, lastCommand);
    QFETCH(QStringList, logs);

    Run run;
    // Run's constructor has already installed the passing replies, so the row's change comes on
    // top of them and must be made before doTest().
    setup(run.fake);
    LogCapture capture;
    run.engine.doTest();
    const QStringList &trace = run.trace;

    const QString running = QString("report %1 1").arg(failedStep);
    const QString failed = QString("report %1 3").arg(failedStep);
    // Keeps the passing reports up to the start of the failed step, then adds the failure. For
    // step 104, "report 104 1" is at index 6, so seven entries stay and "report 104 3" and "report
    // 99 3" follow.
    const QStringList reports = passingReports.mid(0, passingReports.indexOf(running) + 1)
                                + QStringList{failed, "report 99 3"};
    QCOMPARE(run.only("report"), reports);
    QCOMPARE(run.only("log"), logs);
    const QStringList sends = run.only("send");
    // mid(5) cuts off "send ", leaving the command number; 0 stands for a run that sent nothing.
    QCOMPARE(sends.isEmpty() ? 0 : sends.constLast().mid(5).toInt(), lastCommand);

    // Between the last platform call and the failure report only log lines; then the close, if the
    // sensor was ever opened, and the final report.
    const int failedAt = trace.indexOf(failed);
    // Starting at the step's own opening report covers a step that fails without any traced
    // platform call, as the refused service stop does.
    int lastAction = trace.indexOf(running);
    for (int at = lastAction; at < trace.size(); ++at)
        if (trace[at].startsWith("send ") || trace[at].startsWith("sleep ") || trace[at] == "open")
            lastAction = at;
    for (const QString &entry : trace.mid(lastAction + 1, failedAt - lastAction - 1))
        QVERIFY2(entry.startsWith("log "), qPrintable(entry));
    // The trace can't tell this, because a refused open is recorded there too. Only a handle that
    // was really held must be followed by a close.
    const bool opened = run.fake.mostHandlesHeld > 0;
    const QStringList end = opened ? QStringList{"close", "report 99 3"} : QStringList{"report 99 3"};
    QCOMPARE(trace.mid(failedAt + 1), end);
    QVERIFY(run.fake.openHandles.empty());
    QCOMPARE(trace.contains("open"), failedStep != STEP_STOP_SERVICE);
    QCOMPARE(timeoutLines(capture), 0);
}

// Finger counting and the shared budget. The fake clock moves by msPerTransaction per driver
// call and by jumps[i] during the i-th finger query; it starts far from zero, since only the
// time since the step began may count.
void TestThreadTest::fingerStep_data()
{
    QTest::addColumn<QList<int>>("fingers"); // successive finger replies; the last repeats
    QTest::addColumn<QList<qint64>>("jumps");
    QTest::addColumn<int>("msPerTransaction");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<int>("queries");
    QTest::addColumn<bool>("prompted");

    using F = QList<int>;
    using J = QList<qint64>;
    // A finger present on phase 2's first query counts from that reply, so six are enough: 1 + 6 =
    // 7 queries. The closing -1 would fail the run if the engine asked once more.
    QTest::newRow("finger down from the start of phase 2: sixth reply passes")
        << F{0, 1, 1, 1, 1, 1, 1, -1} << J{} << 0 << "pass" << 7 << true;
    QTest::newRow("no finger yet in phase 2: seven in a row pass")
        << F{0, 0, 0, 1} << J{} << 0 << "pass" << 10 << true;
    // After a no-finger reply the next present reply only starts the count at 0, so six present
    // replies reach 5 and the tenth query, answered -1, still happens. The next row has a seventh
    // present reply there and passes.
    QTest::newRow("present, none, six present: count 5")
        << F{0, 1, 0, 1, 1, 1, 1, 1, 1, -1} << J{} << 0 << "fail" << 10 << true;
    QTest::newRow("present, none, seven present: pass")
        << F{0, 1, 0, 1, 1, 1, 1, 1, 1, 1} << J{} << 0 << "pass" << 10 << true;
    QTest::newRow("one no-finger reply starts the count over")
        << F{0, 1, 1, 1, 1, 1, 0, 1} << J{} << 0 << "pass" << 14 << true;
    QTest::newRow("finger lifted after a while")
        << F{1, 1, 1, 0, 1} << J{} << 0 << "pass" << 10 << true;
    // A prepare and a query cost 1 ms each, so 10000 rounds make exactly 20000 ms. The limit
    // itself already counts as a timeout; after 9999 rounds the clock stands at 19998.
    QTest::newRow("finger never leaves: times out at exactly 20000 ms")
        << F{1} << J{} << 1 << "leave timeout" << 10000 << false;
    QTest::newRow("finger never steady: times out at exactly 20000 ms")
        << F{0} << J{} << 1 << "touch timeout" << 10000 << true;
    // The second query brings the total to 20000 ms, yet its reply of 0 still ends phase 1 and the
    // prompt appears. Phase 2 then gives up before sending a query, which shows that both phases
    // share one budget.
    QTest::newRow("budget used up in phase 1: phase 2 times out at its first test")
        << F{1, 0} << J{19999, 1} << 0 << "touch timeout" << 2 << true;
    QTest::newRow("clock 19999 ms forward: still inside the budget")
        << F{1, 0, 1} << J{19999} << 0 << "pass" << 8 << true;
    QTest::newRow("clock 20 s forward in phase 1: timeout at the next test")
        << F{1} << J{20000} << 0 << "leave timeout" << 1 << false;
    QTest::newRow("clock 20 s forward in phase 2: timeout at the next test")
        << F{0, 1} << J{0, 20000} << 0 << "touch timeout" << 2 << true;
}

void TestThreadTest::fingerStep()
{
    QFETCH(QList<int>, fingers);
    QFETCH(QList<qint64>, jumps);
    QFETCH(int, msPerTransaction);
    QFETCH(QString, outcome);
    QFETCH(int, queries);
    QFETCH(bool, prompted);

    Run run;
    FakePlatform &fake = run.fake;
    fake.now = 1'700'000'000'000;
    fake.fingerReplies.assign(fingers.begin(), fingers.end());
    fake.msPerTransaction = msPerTransaction;
    int queried = 0;
    // The clock jumps before the query is answered, so the engine sees the new time as soon as it
    // has the reply. The counter rises afterwards, which makes jumps[0] belong to the first query;
    // queries beyond the list add nothing.
    fake.beforeTransaction = [&](int command) {
        if (command == CMD_FINGER_QUERY && queried < jumps.size())
            fake.now += jumps[queried];
        queried += command == CMD_FINGER_QUERY;
    };
    LogCapture capture;
    run.engine.doTest();

    const bool passed = outcome == "pass";
    const bool timedOut = outcome.endsWith("timeout");
    QCOMPARE(run.only("send").count("send 109"), queries);
    const QStringList end = passed ? QStringList{"report 98 1", "report 98 2", "report 99 2"}
                                   : QStringList{"report 98 1", "report 98 3", "report 99 3"};
    QCOMPARE(run.only("report").mid(passingReports.size() - 3), end);

    // The first four log lines come from the earlier steps: the version and three warnings not to
    // touch the sensor. What remains belongs to finger detection.
    QStringList stepLogs = run.only("log").mid(4);
    QCOMPARE(stepLogs.contains(placeFinger), prompted);
    stepLogs.removeAll(placeFinger);
    if (outcome == "leave timeout")
        QCOMPARE(stepLogs, QStringList{"log 2 Wait finger leave timeout\n"});
    else if (outcome == "touch timeout")
        QCOMPARE(stepLogs, QStringList{"log 2 Wait finger touch timeout\n"});
    else
        QCOMPARE(stepLogs, QStringList());
    QCOMPARE(timeoutLines(capture), timedOut ? 1 : 0);
}

// Nothing of one run carries into the next: a count, a flag or a start time left over would
// change the second run's result.
void TestThreadTest::runsStartAfresh()
{
    Run run;
    // The last reply repeats, so after 1 and 0 the five listed present replies stretch to the six
    // that phase 2 needs.
    run.fake.fingerReplies = {1, 0, 1, 1, 1, 1, 1};
    run.fake.msPerTransaction = 1;
    run.engine.doTest();
    QCOMPARE(run.only("report").constLast(), QString("report 99 2"));

    // The second run's replies continue where the first left off: a finger that never lifts.
    run.trace.clear();
    // The same engine runs again on the same fake and device; only the transcript was emptied, so
    // the checks below see this run alone.
    run.engine.doTest();
    QCOMPARE(run.only("report").mid(passingReports.size() - 3),
             (QStringList{"report 98 1", "report 98 3", "report 99 3"}));
    QCOMPARE(run.only("log").mid(4), QStringList{"log 2 Wait finger leave timeout\n"});
    // The full 10000 rounds of 2 ms show that the budget began anew. A start time kept from the
    // first run would end the polling earlier.
    QCOMPARE(run.only("send").count("send 109"), 10000);
}

// Runs the test slots with a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(TestThreadTest)
#include "tst_testthread.moc"
