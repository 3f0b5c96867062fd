// The operator closes the window while a run is going: in a pause, in a driver call that takes a
// while, in the finger polling, or anywhere after the click. Each time the process must end with
// code 0 within a second of the close, and a sanitizer build must have nothing to say. The real
// window and engine on the default backend, against a real-clock virtual sensor; the moments are
// seeded (CLOSE_SEED=n reruns one set, CLOSE_ROUNDS=n changes the count).

#include "tests/support/virtualsensorprocess.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

// The driver answers 104 and 112 slowly, the finger comes 400 ms into the polling; a whole run
// takes about 2.5 s. The service is already stopped: two first runs at once would race to stop
// it, and the one that asks second is refused ("cannot accept control") and never reaches a
// moment to close at.
const QByteArray scenario = "service stopped\nlatency all 5\nlatency 104 250\nlatency 112 250\nfinger-at 0 0\nfinger-at 400 1\n";

struct Moment
{
    const char *where;
    int afterReport; // 0: from the click
    int spanMs;      // the delay is drawn from [0, spanMs)
};

const Moment moments[] = {
    {"the pause before 101", 101, 500},
    {"the 104 call", 104, 250},
    {"the pause and the call of 112", 112, 750},
    {"the finger polling", 98, 450},
    {"anywhere after the click", 0, 2500},
};

constexpr qint64 exitBoundMs = 1000;
constexpr int parallel = 2; // two windows at a time against the one sensor: about half the time

struct Round
{
    int index = 0;
    const Moment *moment = nullptr;
    int delayMs = 0;
    std::unique_ptr<QProcess> process;
    QByteArray out;
    qint64 closedAt = -1;
    qint64 endedAt = -1;

    QString name() const
    {
        return QString("round %1, %2 ms into %3").arg(index).arg(delayMs).arg(moment->where);
    }
};

} // namespace

class CloseDuringRunTest : public QObject
{
    Q_OBJECT

private slots:
    void closingEndsTheProcessPromptly();
};

void CloseDuringRunTest::closingEndsTheProcessPromptly()
{
    const unsigned seed = qEnvironmentVariableIsSet("CLOSE_SEED") ? unsigned(qEnvironmentVariableIntValue("CLOSE_SEED")) : 9u;
    const int count = qEnvironmentVariableIsSet("CLOSE_ROUNDS") ? qEnvironmentVariableIntValue("CLOSE_ROUNDS") : 50;
    std::mt19937 random(seed);

    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(scenario));
    QProcessEnvironment env = sensor.environment();
    env.insert("QT_QPA_PLATFORM", "offscreen");

    std::vector<Round> rounds(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        Round &r = rounds[std::size_t(i)];
        r.index = i;
        r.moment = &moments[std::size_t(i) % std::size(moments)];
        r.delayMs = std::uniform_int_distribution<int>(0, r.moment->spanMs - 1)(random);
    }

    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    std::size_t next = 0;
    int running = 0;
    std::function<void()> startNext = [&] {
        while (running < parallel && next < rounds.size()) {
            Round &r = rounds[next++];
            r.process = std::make_unique<QProcess>();
            QProcess *p = r.process.get();
            p->setProcessEnvironment(env);
            QObject::connect(p, &QProcess::readyReadStandardOutput, &loop, [&r, p, &clock] {
                r.out += p->readAllStandardOutput();
                if (r.closedAt < 0 && r.out.contains("closing"))
                    r.closedAt = clock.elapsed();
            });
            QObject::connect(p, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &loop,
                             [&r, p, &clock, &running, &startNext, &loop] {
                                 r.endedAt = clock.elapsed();
                                 r.out += p->readAllStandardOutput();
                                 --running;
                                 startNext();
                                 if (running == 0)
                                     loop.quit();
                             });
            QStringList args = {"--start", "--close-after", QString::number(r.delayMs)};
            if (r.moment->afterReport)
                args << "--close-at" << QString::number(r.moment->afterReport);
            ++running;
            p->start(windowDemoProgram(), args);
        }
    };
    startNext();
    QTimer::singleShot(count * 10000 / parallel, &loop, &QEventLoop::quit); // against a hang only
    loop.exec();

    QMap<QString, int> closedAfter;
    qint64 slowestExitMs = 0;
    for (Round &r : rounds) {
        const QString what = QString("seed %1, %2").arg(seed).arg(r.name());
        const QByteArray errors = r.process->readAllStandardError();
        QVERIFY2(r.endedAt >= 0, qPrintable(what + ": the process did not end; output: " + r.out + "\n" + errors));
        QVERIFY2(!errors.contains("Sanitizer") && !errors.contains("runtime error"), qPrintable(what + ":\n" + errors));
        QVERIFY2(r.closedAt >= 0, qPrintable(what + ": never closed; output: " + r.out));
        QVERIFY2(r.process->exitStatus() == QProcess::NormalExit && r.process->exitCode() == 0,
                 qPrintable(what + QString(": exit code %1").arg(r.process->exitCode())));
        QVERIFY2(r.endedAt - r.closedAt <= exitBoundMs,
                 qPrintable(what + QString(": ended %1 ms after the close").arg(r.endedAt - r.closedAt)));
        // "closing after (cmd, status)": a close counted from a report lands inside the run.
        const QByteArray at = r.out.mid(r.out.indexOf("after ") + 6).trimmed();
        if (r.moment->afterReport)
            QVERIFY2(!at.startsWith("(99,"), qPrintable(what + ": closed after the run:\n" + errors));
        ++closedAfter[QString::fromLatin1(at)];
        slowestExitMs = std::max(slowestExitMs, r.endedAt - r.closedAt);
    }
    QString figures = QString("%1 closes in %2 ms, slowest exit %3 ms after its close; closed after:")
                          .arg(count).arg(clock.elapsed()).arg(slowestExitMs);
    for (auto it = closedAfter.cbegin(); it != closedAfter.cend(); ++it)
        figures += QString(" %1 x%2").arg(it.key()).arg(it.value());
    qInfo().noquote() << figures;
}

QTEST_GUILESS_MAIN(CloseDuringRunTest)
#include "tst_closeduringrun.moc"
