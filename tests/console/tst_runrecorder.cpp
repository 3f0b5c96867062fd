// A run kept by the recorder over the scripted platform: what the driver answered reaches the
// record as it answered it, whatever the step made of it and whatever the log said.

#include "console/consolerunner.h"
#include "console/jsonoutput.h"
#include "console/runrecorder.h"
#include "device/sensordevice.h"
#include "engine/testworker.h"
#include "records/station/sqlitestore.h"
#include "tests/support/fakeplatform.h"

#include <QTemporaryDir>
#include <QTextStream>
#include <QtTest>

#include <optional>

class RunRecorderTest : public QObject
{
    Q_OBJECT

private slots:
    void versionsAsAnswered_data();
    void versionsAsAnswered();
};

using Reply = std::optional<std::int32_t>; // nullopt: the driver call fails
Q_DECLARE_METATYPE(Reply)

void RunRecorderTest::versionsAsAnswered_data()
{
    QTest::addColumn<Reply>("driverReply");
    QTest::addColumn<Reply>("chipReply");
    QTest::addColumn<QString>("driverVersion");
    QTest::addColumn<QString>("chipVersion");

    QTest::newRow("passing run") << Reply(DRIVER_ACK_WORD) << Reply(88) << "0x5E1D5150" << "88";
    QTest::newRow("driver answers another version") << Reply(DRIVER_ACK_WORD + 1) << Reply(88) << "0x5E1D5151" << "";
    QTest::newRow("driver call fails") << Reply() << Reply(88) << "" << "";
    QTest::newRow("chip of no known version") << Reply(DRIVER_ACK_WORD) << Reply(99) << "0x5E1D5150" << "99";
    QTest::newRow("chip version answered negative") << Reply(DRIVER_ACK_WORD) << Reply(-7) << "0x5E1D5150" << "-7";
    QTest::newRow("chip version call fails") << Reply(DRIVER_ACK_WORD) << Reply() << "0x5E1D5150" << "";
}

void RunRecorderTest::versionsAsAnswered()
{
    QFETCH(Reply, driverReply);
    QFETCH(Reply, chipReply);
    QFETCH(QString, driverVersion);
    QFETCH(QString, chipVersion);

    FakePlatform platform;
    FakePlatform::makePassing(platform);
    platform.replies[CMD_DRIVER_VERSION] = driverReply;
    platform.replies[CMD_SENSOR_VERSION] = chipReply;
    SensorDevice device(platform);
    TestWorker worker(&device);

    QTemporaryDir dir;
    records::SqliteStore store;
    QString error;
    QVERIFY2(store.open(dir.filePath(QStringLiteral("records.db")), records::SqliteStore::Access::Write, &error),
             qPrintable(error));
    QString lost;
    RunRecorder recorder(store, {QStringLiteral("st-1"), QString(), QStringLiteral("1.0")},
                         [&lost](const QString &reason) { lost = reason; });
    QString text;
    QTextStream out(&text);
    JsonOutput output(out);
    ConsoleRunner runner(worker, output, 1, false);
    runner.addOutput(recorder);
    QSignalSpy finished(&runner, &ConsoleRunner::finished);
    runner.start();
    QVERIFY(finished.wait(30000));
    QVERIFY(recorder.finish());
    QVERIFY2(lost.isEmpty(), qPrintable(lost));

    QVector<records::RunRecord> runs;
    QVERIFY2(store.runs({}, false, &runs, &error), qPrintable(error));
    QCOMPARE(runs.size(), 1);
    QCOMPARE(runs[0].driverVersion, driverVersion);
    QCOMPARE(runs[0].chipVersion, chipVersion);
}

QTEST_GUILESS_MAIN(RunRecorderTest)
#include "tst_runrecorder.moc"
