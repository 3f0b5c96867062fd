// Seeded random runs of the real sequence over the in-process fake: random service states, random
// interface lists, random replies to every command (the edge words included), random finger
// sequences and unplugs at random transactions. Whatever the sensor does, each run must have the
// same shape, fail exactly where the driver contract says, and leave no handle behind.
//
// PROPERTY_SEED=n runs that one seed alone; PROPERTY_RUNS=n changes how many seeds are tried.

#include "tests/support/fakeplatform.h"
#include "tests/support/logcapture.h"
#include "engine/steps.h"
#include "engine/testthread.h"
#include "wire/virtualsensorprotocol.h"

#include <QtTest>

#include <climits>
#include <optional>

namespace {

struct Event
{
    enum Kind { Report, Control, Open, Close, Other } kind;
    int a = 0;          // Report: step code; Control: command word; Open/Close: handle
    int b = 0;          // Report: status; Control: reply word
    bool ok = true;     // Control: the driver call succeeded; Open: a handle was given
    std::int64_t clock = 0;
};

const int stepOrder[] = {STEP_STOP_SERVICE, CMD_DRIVER_VERSION, CMD_SENSOR_VERSION, CMD_CALIBRATE,
                         CMD_INTERRUPT_TEST, CMD_DEADPIXEL_TEST, STEP_DETECT};

bool commandBelongsTo(int command, int step)
{
    if (step == STEP_DETECT)
        return command == CMD_DETECT_PREPARE || command == CMD_FINGER_QUERY;
    return command == step && step != STEP_STOP_SERVICE;
}

// What a command's reply means for its step, by the driver contract; a failed call counts as -1.
bool accepted(const Event &control)
{
    const std::int32_t r = control.ok ? control.b : -1;
    switch (control.a) {
    case CMD_DRIVER_VERSION: return r == DRIVER_ACK_WORD;
    case CMD_SENSOR_VERSION: return r == 36 || r == 64 || r == 88;
    case CMD_FINGER_QUERY: return r >= 0;
    default: return r == 0;
    }
}

// Did the finger step have to pass, given the replies it saw? Phase 1 ends on the first no-finger
// reply; from there a steady finger passes on the seventh present reply in a row, where the
// start of phase 2 counts as one present reply already.
bool fingerMustPass(const std::vector<Event> &polls, std::size_t &passAt)
{
    bool phase2 = false;
    int run = 1;
    for (std::size_t i = 0; i < polls.size(); ++i) {
        const Event &e = polls[i];
        if (e.a != CMD_FINGER_QUERY || !e.ok || e.b < 0)
            continue;
        if (!phase2) {
            phase2 = e.b == 0;
            continue;
        }
        run = e.b > 0 ? run + 1 : 0;
        if (run >= 7) {
            passAt = i;
            return true;
        }
    }
    return false;
}

QString describe(const Event &e)
{
    switch (e.kind) {
    case Event::Report: return QString("report (%1, %2)").arg(e.a).arg(e.b);
    case Event::Control: return QString("send %1 -> %2%3").arg(e.a).arg(e.b).arg(e.ok ? "" : " (call failed)");
    case Event::Open: return QString("open -> %1").arg(e.a);
    case Event::Close: return QString("close %1").arg(e.a);
    case Event::Other: break;
    }
    return "platform call";
}

// Checks one run's timeline; returns what is wrong, or an empty string.
QString checkRun(const std::vector<Event> &t)
{
    std::vector<std::size_t> reports;
    for (std::size_t i = 0; i < t.size(); ++i)
        if (t[i].kind == Event::Report)
            reports.push_back(i);
    if (reports.empty() || t[reports.back()].a != STEP_END)
        return "the run did not end with a report of step 99";
    if (reports.back() != t.size() - 1)
        return "platform calls after the final report";

    // Reports: (c, 1) (c, 2|3) per announced step, in the fixed order, then (99, result).
    const std::size_t steps = (reports.size() - 1) / 2;
    if (reports.size() % 2 != 1 || steps == 0 || steps > std::size(stepOrder))
        return QString("%1 reports do not pair up into steps").arg(reports.size());
    bool allPassed = steps == std::size(stepOrder);
    for (std::size_t s = 0; s < steps; ++s) {
        const Event &begin = t[reports[2 * s]];
        const Event &end = t[reports[2 * s + 1]];
        if (begin.a != stepOrder[s] || begin.b != STATUS_RUNNING)
            return QString("step %1 announced as %2").arg(stepOrder[s]).arg(describe(begin));
        if (end.a != begin.a || (end.b != STATUS_PASSED && end.b != STATUS_FAILED))
            return QString("step %1 ended with %2").arg(begin.a).arg(describe(end));
        if (end.b == STATUS_FAILED && s + 1 != steps)
            return QString("step %1 failed and the run went on").arg(begin.a);
        allPassed = allPassed && end.b == STATUS_PASSED;
    }
    const int result = t[reports.back()].b;
    if (result != (allPassed ? STATUS_PASSED : STATUS_FAILED))
        return QString("overall result %1 after %2 steps, all passed: %3").arg(result).arg(steps).arg(allPassed);

    // Driver traffic: only inside the step that owns it, and the step's verdict matches the reply.
    std::vector<PlatformHandle> held;
    std::size_t opens = 0;
    std::size_t controlsInSteps = 0;
    for (std::size_t s = 0; s < steps; ++s) {
        const int step = stepOrder[s];
        const bool passed = t[reports[2 * s + 1]].b == STATUS_PASSED;
        std::vector<Event> controls;
        bool opened = false;
        for (std::size_t i = reports[2 * s] + 1; i < reports[2 * s + 1]; ++i) {
            if (t[i].kind == Event::Control) {
                if (!commandBelongsTo(t[i].a, step))
                    return QString("%1 sent inside step %2").arg(describe(t[i])).arg(step);
                controls.push_back(t[i]);
                ++controlsInSteps;
            } else if (t[i].kind == Event::Open) {
                ++opens;
                opened = t[i].ok;
                if (step != CMD_DRIVER_VERSION)
                    return QString("device opened inside step %1").arg(step);
            }
        }
        if (step == STEP_STOP_SERVICE)
            continue;
        if (step == STEP_DETECT) {
            const Event *last = controls.empty() ? nullptr : &controls.back();
            for (const Event &c : controls)
                if (!accepted(c) && &c != last)
                    return QString("the finger step went on after %1").arg(describe(c));
            std::size_t passAt = 0;
            const bool mustPass = fingerMustPass(controls, passAt);
            if (passed != mustPass || (passed && passAt + 1 != controls.size()))
                return QString("finger step %1 after %2 transactions; the replies say %3")
                    .arg(passed ? "passed" : "failed").arg(controls.size()).arg(mustPass ? "pass" : "fail");
            const bool gaveUp = !last || accepted(*last);
            const std::int64_t spent = t[reports[2 * s + 1]].clock - t[reports[2 * s]].clock;
            if (!passed && gaveUp && spent < TestThread::FINGER_BUDGET_MS)
                return QString("finger step failed after %1 ms with nothing refused").arg(spent);
            continue;
        }
        // One command per step; step 101 sends nothing when the open failed.
        if (controls.size() > 1 || (controls.empty() && !(step == CMD_DRIVER_VERSION && !opened)))
            return QString("step %1 sent %2 commands").arg(step).arg(controls.size());
        const bool replyAccepted = !controls.empty() && accepted(controls.front());
        if (passed != replyAccepted)
            return QString("step %1 %2 on %3").arg(step).arg(passed ? "passed" : "failed")
                .arg(controls.empty() ? QString("no command") : describe(controls.front()));
    }

    if (std::size_t(std::count_if(t.begin(), t.end(), [](const Event &e) { return e.kind == Event::Control; }))
        != controlsInSteps)
        return "a command sent outside the step that owns it";

    // Handles: one open per run at most, every handle closed once, after the last command.
    std::size_t lastControl = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const Event &e = t[i];
        if (e.kind == Event::Control)
            lastControl = i;
        if (e.kind == Event::Open && e.ok)
            held.push_back(e.a);
        if (e.kind == Event::Close) {
            auto at = std::find(held.begin(), held.end(), e.a);
            if (at == held.end())
                return QString("%1 of a handle not held").arg(describe(e));
            held.erase(at);
            if (i < lastControl)
                return QString("%1 before the last command").arg(describe(e));
        }
        if (held.size() > 1)
            return "two handles held at once";
    }
    if (opens > 1)
        return QString("%1 opens in one run").arg(opens);
    if (!held.empty())
        return QString("handle %1 still held at the end of the run").arg(held.front());
    return QString();
}

class Dice
{
public:
    explicit Dice(quint32 seed) : m_random(seed) {}
    int below(int n) { return int(m_random.bounded(quint32(n))); }
    bool chance(int percent) { return below(100) < percent; }

    // Mostly the word the contract accepts, else an edge word, a plain bad word or a failed call.
    std::optional<std::int32_t> reply(std::int32_t good)
    {
        if (chance(92))
            return good;
        static const std::int32_t edges[] = {0, -1, -2, 1, 36, 64, 88, DRIVER_ACK_WORD, INT_MIN, INT_MAX};
        switch (below(3)) {
        case 0: return std::nullopt;
        case 1: return edges[below(int(std::size(edges)))];
        default: return std::int32_t(m_random.generate());
        }
    }

    std::int32_t finger()
    {
        static const std::int32_t values[] = {0, 0, 0, 1, 1, 1, 1, 2, INT_MAX, -1, INT_MIN};
        return values[below(int(std::size(values)))];
    }

private:
    QRandomGenerator m_random;
};

void randomize(FakePlatform &fake, Dice &dice)
{
    static const ServiceState states[] = {ServiceState::Stopped, ServiceState::StartPending,
                                          ServiceState::StopPending, ServiceState::Running,
                                          ServiceState::ContinuePending, ServiceState::PausePending,
                                          ServiceState::Paused};
    fake.serviceState = dice.chance(60) ? ServiceState::Stopped : states[dice.below(int(std::size(states)))];
    fake.managerRefused = dice.chance(3);
    fake.serviceAbsent = dice.chance(3);
    fake.stopRefused = dice.chance(5);
    fake.pollsUntilStopped = dice.chance(5) ? -1 : dice.below(5);
    fake.queryFailsAt.reset();
    if (dice.chance(5))
        fake.queryFailsAt = fake.serviceQueries + dice.below(3);

    const std::u16string sensor = vsp::fromUtf8(vsp::DEFAULT_SENSOR_PATH);
    const std::u16string model = u"\\\\?\\hid#tovk5150#1&2#{e2b5183a-99ea-4cc3-ad6b-80ca8d715b80}";
    const std::u16string decoy = u"\\\\?\\usb#vid_045e&pid_00cb#7&aa&0&1#{e2b5183a-99ea-4cc3-ad6b-80ca8d715b80}";
    fake.interfaces.clear();
    for (int i = dice.below(3); i > 0; --i)
        fake.interfaces.push_back(dice.chance(10) ? std::u16string(510, u'x') : decoy);
    if (dice.chance(92))
        fake.interfaces.push_back(dice.chance(80) ? sensor : model);
    fake.interfaceSetFails = dice.chance(2);
    fake.enumerateFailsAt.reset();
    if (dice.chance(3))
        fake.enumerateFailsAt = dice.below(3);
    fake.refuseOpen = dice.chance(3);

    fake.replies = {{CMD_DRIVER_VERSION, dice.reply(DRIVER_ACK_WORD)},
                    {CMD_SENSOR_VERSION, dice.reply(88 - 24 * dice.below(2))},
                    {CMD_CALIBRATE, dice.reply(0)},
                    {CMD_INTERRUPT_TEST, dice.reply(0)},
                    {CMD_DEADPIXEL_TEST, dice.reply(0)},
                    {CMD_DETECT_PREPARE, dice.chance(70) ? std::optional<std::int32_t>(0) : dice.reply(0)}};

    // Finger: some runs of one value, so steady fingers and steady gaps both happen.
    fake.fingerReplies.clear();
    for (int i = 1 + dice.below(12); i > 0; --i) {
        const std::int32_t value = dice.finger();
        for (int n = 1 + dice.below(8); n > 0; --n)
            fake.fingerReplies.push_back(value);
    }
    if (dice.chance(50))
        fake.fingerReplies.push_back(1); // the finger comes and stays
    if (dice.chance(5))
        fake.fingerReplies.clear(); // every finger query fails

    static const std::int64_t transactionMs[] = {3, 17, 61, 250, 4000};
    fake.msPerTransaction = transactionMs[dice.below(int(std::size(transactionMs)))];

    // Pull the cable at a random transaction of some runs.
    fake.beforeTransaction = nullptr;
    if (dice.chance(15)) {
        auto countdown = std::make_shared<int>(dice.below(12));
        fake.beforeTransaction = [&fake, countdown](int) {
            if ((*countdown)-- == 0)
                fake.unplug();
        };
    }
}

// How the runs ended, by step code (0: passed), for the summary line.
using Tally = std::map<int, int>;

// Runs one seed: a few runs in a row over one device, re-rolling the sensor between them.
QString runSeed(quint32 seed, Tally &tally)
{
    const LogCapture quiet; // the device's diagnostics, thousands of them
    Dice dice(seed);
    FakePlatform fake;
    // Every call in one timeline beside the engine's reports.
    std::vector<Event> timeline;
    auto note = [&timeline, &fake](Event::Kind kind, std::int64_t a = 0, std::int64_t b = 0, bool ok = true) {
        timeline.push_back({kind, int(a), int(b), ok, fake.now});
    };
    fake.afterCall = [&note](const FakeCall &call) {
        switch (call.kind) {
        case FakeCall::Open: note(Event::Open, call.result, 0, call.ok); break;
        case FakeCall::Control: note(Event::Control, call.argument, call.result, call.ok); break;
        case FakeCall::Close: note(Event::Close, call.argument); break;
        case FakeCall::InterfaceSet:
        case FakeCall::ServiceManager:
        case FakeCall::Sleep: note(Event::Other); break;
        default: break;
        }
    };
    SensorDevice device(fake);
    TestThread engine;
    engine.device = &device;
    QObject::connect(&engine, &TestThread::onTestReturn, [&note](int cmd, int status) {
        note(Event::Report, cmd, status);
    });

    for (int runs = 1 + dice.below(3), run = 1; run <= runs; ++run) {
        randomize(fake, dice);
        timeline.clear();
        engine.doTest();
        QString fault = checkRun(timeline);
        if (fault.isEmpty() && fake.mostHandlesHeld > 1)
            fault = "more than one handle held";
        const auto failed = std::find_if(timeline.rbegin(), timeline.rend(), [](const Event &e) {
            return e.kind == Event::Report && e.a != STEP_END && e.b == STATUS_FAILED;
        });
        ++tally[failed == timeline.rend() ? 0 : failed->a];
        if (!fault.isEmpty()) {
            QStringList lines;
            for (const Event &e : timeline)
                if (e.kind != Event::Other)
                    lines << describe(e);
            if (lines.size() > 60)
                lines = lines.mid(0, 30) + QStringList{"..."} + lines.mid(lines.size() - 30);
            return QString("seed %1, run %2: %3\n  %4").arg(seed).arg(run).arg(fault, lines.join("\n  "));
        }
    }
    return QString();
}

} // namespace

Q_DECLARE_METATYPE(std::vector<Event>)

class PropertyTest : public QObject
{
    Q_OBJECT

private slots:
    void randomSensorsKeepTheRules();
    void checkerCatchesBrokenRuns_data();
    void checkerCatchesBrokenRuns();
};

void PropertyTest::randomSensorsKeepTheRules()
{
    const QByteArray only = qgetenv("PROPERTY_SEED");
    const quint32 first = only.isEmpty() ? 1 : only.toUInt();
    const quint32 count = only.isEmpty() ? quint32(qEnvironmentVariableIntValue("PROPERTY_RUNS")) : 1;
    const quint32 last = first + (count ? count : 10000) - 1;
    Tally tally;
    for (quint32 seed = first; seed <= last; ++seed) {
        const QString fault = runSeed(seed, tally);
        QVERIFY2(fault.isEmpty(), qPrintable(fault + "\n  (rerun with PROPERTY_SEED=" + QString::number(seed) + ")"));
    }
    QStringList ends;
    int runs = 0;
    for (const auto &[step, count] : tally) {
        ends << QString("%1 %2").arg(step ? QString("failed at %1:").arg(step) : QString("passed:")).arg(count);
        runs += count;
    }
    qInfo("%d runs from %u seeds; %s", runs, last - first + 1, qPrintable(ends.join(", ")));
}

// The checker itself must see the faults it is there for, or a quiet property run proves nothing.
void PropertyTest::checkerCatchesBrokenRuns_data()
{
    using T = std::vector<Event>;
    QTest::addColumn<T>("timeline");
    const Event open{Event::Open, 100, 0, true, 0};
    const Event close{Event::Close, 100, 0, true, 0};
    auto report = [](int c, int s) { return Event{Event::Report, c, s, true, 0}; };
    auto send = [](int w, int r) { return Event{Event::Control, w, r, true, 0}; };
    const T head = {report(100, 1), report(100, 2), report(101, 1), open, send(101, DRIVER_ACK_WORD), report(101, 2)};

    T t = head;
    t.insert(t.end(), {report(102, 1), send(102, 88), report(102, 3), close, report(99, 3)});
    QTest::newRow("accepted version failed") << t;
    t = head;
    t.insert(t.end(), {report(102, 1), send(102, 7), report(102, 3), send(104, 0), close, report(99, 3)});
    QTest::newRow("command after a failure") << t;
    t = head;
    t.insert(t.end(), {report(102, 1), send(102, 7), report(102, 3), report(99, 3)});
    QTest::newRow("handle left open") << t;
    t = head;
    t.insert(t.end(), {report(102, 1), send(102, 7), report(102, 3), close, report(99, 2)});
    QTest::newRow("failure reported as a pass") << t;
    t = head;
    t.insert(t.end(), {report(102, 1), send(102, 7), report(102, 3), report(104, 1), close, report(99, 3)});
    QTest::newRow("step announced after a failure") << t;
    t = head;
    t.insert(t.end(), {report(102, 1), send(102, 7), report(102, 3), report(102, 3), close, report(99, 3)});
    QTest::newRow("step ended twice") << t;
    t = head;
    t.insert(t.end(), {report(102, 1), send(102, 88), report(102, 2), report(104, 1), send(104, 0), report(104, 2),
                       report(103, 1), send(103, 0), report(103, 2), report(112, 1), send(112, 0), report(112, 2),
                       report(98, 1), send(105, 0), send(109, 0), send(105, 0), send(109, 1), send(105, 0), send(109, 0)});
    for (int i = 0; i < 6; ++i)
        t.insert(t.end(), {send(105, 0), send(109, 1)});
    t.insert(t.end(), {report(98, 2), close, report(99, 2)});
    QTest::newRow("finger passed on six after a gap") << t;
}

void PropertyTest::checkerCatchesBrokenRuns()
{
    QFETCH(std::vector<Event>, timeline);
    QVERIFY(!checkRun(timeline).isEmpty());
}

QTEST_GUILESS_MAIN(PropertyTest)
#include "tst_property.moc"
