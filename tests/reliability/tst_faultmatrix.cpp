// End to end: the console runner against the real virtual sensor, one fault per row. Whatever the
// fault, the run must end within a bound, fail at the step that owns the fault, and keep the
// report shape: each announced step ends once with 2 or 3, and a failure is followed only by
// (99, 3).

#include "tests/reliability/reportshape.h"
#include "tests/support/virtualsensorprocess.h"
#include "wire/virtualsensorprotocol.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

namespace {

const QByteArray fast = "clock virtual\nlatency all 1\n";
const QString sensorPath = QString::fromLatin1(vsp::DEFAULT_SENSOR_PATH);
constexpr int runBoundMs = 15000; // generous for a loaded machine; the virtual clock makes a run take milliseconds

// The console runner, its reports read as they come, against a virtual sensor of its own.
class Bench
{
public:
    VirtualSensorProcess sensor;
    QProcess tool;

    void startTool()
    {
        prepareRunner(tool, sensor, {"--json"});
        tool.start();
    }

    // Reports as they arrive; onReport may act on each (e.g. kill the sensor).
    QList<Report> reports(const std::function<void(const Report &)> &onReport = {})
    {
        QList<Report> out;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < runBoundMs) {
            while (tool.canReadLine()) {
                const QJsonObject e = QJsonDocument::fromJson(tool.readLine()).object();
                if (e.value("event").toString() != "report")
                    continue;
                out.append({e.value("cmd").toInt(), e.value("status").toInt()});
                if (onReport)
                    onReport(out.last());
            }
            if (tool.state() == QProcess::NotRunning && !tool.canReadLine())
                break;
            tool.waitForReadyRead(100);
        }
        return out;
    }

    bool toolEnded() { return tool.state() == QProcess::NotRunning || tool.waitForFinished(runBoundMs); }

    ~Bench()
    {
        tool.kill();
        tool.waitForFinished();
    }
};

} // namespace

class FaultMatrixTest : public QObject
{
    Q_OBJECT

private slots:
    void fault_data();
    void fault();
    void sensorAbsent();
    void sensorKilledMidRun();
};

void FaultMatrixTest::fault_data()
{
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<int>("failingStep");

    // Transactions of a passing run, in order, and the step that owns each.
    const int owner[] = {101, 102, 104, 103, 112, 98, 98, 98, 98};
    const int unplugAt[] = {0, 1, 2, 3, 4, 5, 6, 7, 20};
    for (int i = 0; i < 9; ++i)
        QTest::addRow("unplugged after %d transactions", unplugAt[i])
            << fast + "unplug-after " + QByteArray::number(unplugAt[i]) + "\n" << owner[i];

    for (int cmd : {101, 102, 104, 103, 112, 105})
        QTest::addRow("driver call %d fails", cmd)
            << fast + "reply " + QByteArray::number(cmd) + " fail\n" << (cmd == 105 ? 98 : cmd);
    // The virtual sensor answers 109 from its finger script only, so an error reply stands in.
    QTest::newRow("finger query answers an error") << fast + "finger 0 1 -1\n" << 98;

    const char *passingStates[] = {"running", "stopped", "stop-pending", "start-pending", "paused"};
    for (const char *state : passingStates)
        QTest::addRow("service %s", state) << fast + "service " + state + "\n" << 0;
    QTest::newRow("service absent") << fast + "service absent\n" << 100;
    QTest::newRow("service manager refused") << fast + "service manager-refused\n" << 100;
    QTest::newRow("service stop stuck") << fast + "service running\nservice-stop-polls never\n" << 100;
    QTest::newRow("service stops after polls") << fast + "service running\nservice-stop-polls 25\n" << 0;

    QByteArray decoys = fast;
    for (int i = 0; i < 200; ++i)
        decoys += QString("interface \\\\?\\usb#vid_045e&pid_%1#7&aa&0&1#{e2b5183a-99ea-4cc3-ad6b-80ca8d715b80}\n")
                      .arg(i, 4, 16, QChar('0')).toUtf8();
    QTest::newRow("200 decoys before the sensor") << decoys + "interface " + sensorPath.toUtf8() + "\n" << 0;
    const QByteArray longDecoy = "interface \\\\?\\usb#vid_045e#" + QByteArray(580, 'x') + "\n";
    QTest::newRow("decoy path of 600 characters first") << fast + longDecoy + "interface " + sensorPath.toUtf8() + "\n" << 101;
    QTest::newRow("sensor path of 600 characters")
        << fast + "interface \\\\?\\usb#vid_5e1d#" + QByteArray(580, 'y') + "\n" << 101;
    QTest::newRow("unknown chip, INT_MIN") << fast + "reply 102 -2147483648\n" << 102;
    QTest::newRow("driver answers INT_MAX to 101") << fast + "reply 101 2147483647\n" << 101;
    QTest::newRow("finger never leaves") << fast + "finger 1\n" << 98;
    QTest::newRow("finger never comes") << fast + "finger 0\n" << 98;
}

void FaultMatrixTest::fault()
{
    QFETCH(QByteArray, scenario);
    QFETCH(int, failingStep);
    Bench bench;
    QVERIFY(bench.sensor.start(scenario));
    bench.startTool();
    const QList<Report> reports = bench.reports();
    QVERIFY2(bench.toolEnded(), "the run did not end within its bound");
    const QString fault = shapeFault(reports, failingStep);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QCOMPARE(bench.tool.exitCode(), failingStep == 0 ? 0 : 1);
}

void FaultMatrixTest::sensorAbsent()
{
    Bench bench;
    bench.startTool(); // nothing serves the socket
    const QList<Report> reports = bench.reports();
    QVERIFY(bench.toolEnded());
    const QString fault = shapeFault(reports, 100);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

// Real clock, so the run is still going when the sensor dies: it fails where it was, promptly.
void FaultMatrixTest::sensorKilledMidRun()
{
    Bench bench;
    QVERIFY(bench.sensor.start("latency all 20\n"));
    bench.startTool();
    const QList<Report> reports = bench.reports([&bench](const Report &r) {
        if (r == Report(104, 1))
            bench.sensor.process().kill();
    });
    QVERIFY(bench.toolEnded());
    QVERIFY(reports.size() >= 2);
    const int failed = reports[reports.size() - 2].first;
    QVERIFY2(QList<int>({104, 103, 112, 98}).contains(failed), qPrintable(QString::number(failed)));
    const QString fault = shapeFault(reports, failed);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

QTEST_GUILESS_MAIN(FaultMatrixTest)
#include "tst_faultmatrix.moc"
