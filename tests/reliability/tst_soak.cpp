// Many consecutive runs of the console runner in one process against one virtual sensor, with a
// fault in every tenth run. Every run must have the result its scenario gives it, and the process
// must not grow: the same open file descriptors, and no resident memory beyond a small allowance,
// between the tenth of the way and the end. SOAK_RUNS=n sets the count (default 1000).

#include "tests/reliability/reportshape.h"
#include "tests/support/virtualsensorprocess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QtTest>

#include <csignal>

#include <sys/types.h>

namespace {

struct Fault
{
    int every;
    const char *directive;
    int failsAt;
};

// Scheduled on top of a quick passing run. A run that several lines hit fails at the earliest
// step among them. The finger step's budget runs out after about twenty slow queries.
const Fault faults[] = {
    {10, "finger 0", 98},
    {10, "latency 109 1000", 98},
    {20, "reply 112 fail", 112},
    {30, "reply 103 -1", 103},
    {40, "unplug-after 2", 104},
    {70, "reply 102 -2147483648", 102},
    {110, "reply 101 fail", 101},
};

const int stepOrder[] = {100, 101, 102, 104, 103, 112, 98};

int expectedFailure(int run)
{
    int best = 0;
    int bestIndex = int(std::size(stepOrder));
    for (const Fault &fault : faults) {
        if (run % fault.every != 0)
            continue;
        const int index = int(std::find(std::begin(stepOrder), std::end(stepOrder), fault.failsAt) - std::begin(stepOrder));
        if (index < bestIndex) {
            bestIndex = index;
            best = fault.failsAt;
        }
    }
    return best;
}

QByteArray scenario()
{
    QByteArray text = "clock virtual\nlatency all 1\nfinger 0 1\n";
    for (const Fault &fault : faults)
        text += "every " + QByteArray::number(fault.every) + ' ' + fault.directive + '\n';
    return text;
}

struct Sample
{
    int run = 0; // the run the tool was held in
    int fds = 0;
    qint64 rssKb = 0;
};

Sample sampleOf(qint64 pid, int run)
{
    Sample sample;
    sample.run = run;
    sample.fds = int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                sample.rssKb = line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return sample;
}

} // namespace

class SoakTest : public QObject
{
    Q_OBJECT

private slots:
    void runsKeepTheirResultsAndTheProcessDoesNotGrow();
};

void SoakTest::runsKeepTheirResultsAndTheProcessDoesNotGrow()
{
    const int runs = qEnvironmentVariableIsSet("SOAK_RUNS") ? qEnvironmentVariableIntValue("SOAK_RUNS") : 1000;
    QVERIFY2(runs >= 10, "SOAK_RUNS must be at least 10");
    constexpr int quietBoundMs = 15000; // no output for this long: the tool hangs
    [[maybe_unused]] constexpr qint64 rssAllowanceKb = 1024;

    VirtualSensorProcess sensor;
    QVERIFY(sensor.start(scenario()));
    const auto sensorPid = pid_t(sensor.process().processId());

    QProcess tool;
    prepareRunner(tool, sensor, {"--json", "--repeat", QString::number(runs)});
    tool.setStandardErrorFile(QProcess::nullDevice()); // the device log, thousands of lines
    QElapsedTimer wall;
    wall.start();
    tool.start();
    QVERIFY(tool.waitForStarted());

    // Held at: the first report of run 1, then the end of the run before each later sample run.
    const QList<int> sampleRuns = {1, runs / 10, runs};
    QList<Sample> samples;
    QMap<int, QList<Report>> reports;
    QJsonObject summary;
    int lastRun = 0;

    // True when the tool is to be held for the next sample.
    auto handle = [&](const QJsonObject &e) {
        const QString event = e.value("event").toString();
        if (event == "summary") {
            summary = e;
            return false;
        }
        if (event != "report")
            return false;
        lastRun = e.value("run").toInt();
        const Report report(e.value("cmd").toInt(), e.value("status").toInt());
        reports[lastRun].append(report);
        const int next = samples.size() < sampleRuns.size() ? sampleRuns[samples.size()] : 0;
        return (next == 1 && lastRun == 1 && reports[1].size() == 1)
            || (next > 1 && lastRun == next - 1 && report.first == 99);
    };

    QElapsedTimer quiet;
    auto consume = [&] {
        bool hold = false;
        while (tool.canReadLine()) {
            quiet.restart();
            hold = handle(QJsonDocument::fromJson(tool.readLine()).object()) || hold;
        }
        return hold;
    };
    // With the sensor stopped, the tool blocks at its next request: take what it wrote until then.
    auto holdAndSample = [&] {
        ::kill(sensorPid, SIGSTOP);
        while (tool.waitForReadyRead(200))
            consume();
        consume();
        samples.append(sampleOf(tool.processId(), lastRun));
        ::kill(sensorPid, SIGCONT);
    };

    quiet.start();
    while (quiet.elapsed() < quietBoundMs) {
        if (consume()) {
            holdAndSample();
            continue;
        }
        if (tool.state() == QProcess::NotRunning && !tool.canReadLine())
            break;
        tool.waitForReadyRead(100);
    }
    const qint64 elapsedMs = wall.elapsed();
    QVERIFY2(tool.state() == QProcess::NotRunning || tool.waitForFinished(quietBoundMs), "the tool hangs");

    QCOMPARE(reports.size(), runs);
    QMap<int, int> failedAt;
    for (int run = 1; run <= runs; ++run) {
        const int expected = expectedFailure(run);
        const QString fault = shapeFault(reports.value(run), expected);
        QVERIFY2(fault.isEmpty(), qPrintable(QString("run %1: %2").arg(run).arg(fault)));
        ++failedAt[expected];
    }
    QCOMPARE(summary.value("runs").toInt(), runs);
    QCOMPARE(summary.value("passed").toInt(), failedAt.value(0));
    QCOMPARE(tool.exitCode(), 1);

    QString figures = QString("%1 runs in %2 ms; faults:").arg(runs).arg(elapsedMs);
    for (auto it = failedAt.cbegin(); it != failedAt.cend(); ++it)
        if (it.key())
            figures += QString(" %1 at %2").arg(it.value()).arg(it.key());
    qInfo().noquote() << figures;
    QCOMPARE(samples.size(), sampleRuns.size());
    for (const Sample &s : samples) {
        qInfo().noquote() << QString("held in run %1: %2 open file descriptors, VmRSS %3 kB").arg(s.run).arg(s.fds).arg(s.rssKb);
        QVERIFY2(s.rssKb > 0, "the tool had ended before it could be held");
    }
    // Run 1 sets things up (the connection, Qt's lazily built parts); growth is judged after it.
    QCOMPARE(samples[2].fds, samples[1].fds);
    // AddressSanitizer holds freed memory back on purpose; there its leak check at the tool's exit
    // judges instead (and shows in the exit code).
#ifndef __SANITIZE_ADDRESS__
    QVERIFY2(samples[2].rssKb - samples[1].rssKb <= rssAllowanceKb,
             qPrintable(QString("VmRSS grew by %1 kB").arg(samples[2].rssKb - samples[1].rssKb)));
#endif
}

QTEST_GUILESS_MAIN(SoakTest)
#include "tst_soak.moc"
