// The line database telling each run it takes, and the live view's listener that passes each one
// on once: at its commit, never for a duplicate, and after a lost connection the runs it missed,
// without those it had passed on already. Against the tests' private cluster.

#include "records/line/linelistener.h"
#include "tests/support/linecluster.h"

#include <QSignalSpy>
#include <QTest>

using namespace records;

namespace {

const QString database = QStringLiteral("linelistener");
const QDateTime t0 = QDateTime::currentDateTimeUtc().addSecs(-600);

RunRecord makeRun(const QString &station, qint64 sequence, const QString &serial)
{
    RunRecord run;
    run.id = QUuid::createUuid();
    run.station = station;
    run.stationSequence = sequence;
    run.serial = serial;
    run.startUtc = t0.addSecs(sequence);
    run.durationMs = 4000;
    run.verdict = Verdict::Fail;
    run.firstFailingStep = 3;
    run.exitCode = 1;
    run.failure = {Fault::Unit, QStringLiteral("reply-rejected"), 0, QStringLiteral("refused")};
    return run;
}

QStringList serials(const QList<QList<QVariant>> &signalled)
{
    QStringList all;
    for (const QList<QVariant> &arguments : signalled) {
        for (const RunRecord &run : arguments.at(0).value<QVector<RunRecord>>())
            all << run.serial;
    }
    all.sort();
    return all;
}

} // namespace

class LineListenerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void serverTellsEachNewRunOnce();
    void eachRunPassedOnOnceThroughALostConnection();

private:
    LineCluster m_cluster;
    QString m_reader;
    std::unique_ptr<LineDatabase> m_station;
    void put(const QVector<RunRecord> &runs, int expectAdded);
};

void LineListenerTest::initTestCase()
{
    QString error;
    QVERIFY2(m_cluster.load(&error), qPrintable(error));
}

void LineListenerTest::init()
{
    m_cluster.control(QStringLiteral("start"));  // whatever a failed test left stopped
    LineDatabase owner(m_cluster.createDatabase(database));
    QString error;
    QVERIFY2(owner.open(&error), qPrintable(error));
    QVERIFY2(m_cluster.addStations(database, {QStringLiteral("st-1")}, &error), qPrintable(error));
    QVERIFY2(m_cluster.addReader(database, QStringLiteral("viewer"), &error), qPrintable(error));
    m_reader = m_cluster.url(database, QStringLiteral("viewer"));
    m_station = std::make_unique<LineDatabase>(m_cluster.stationUrl(database, QStringLiteral("st-1")));
}

void LineListenerTest::put(const QVector<RunRecord> &runs, int expectAdded)
{
    int added = -1;
    QString error;
    QVERIFY2(m_station->put(runs, &added, &error), qPrintable(error));
    QCOMPARE(added, expectAdded);
}

// The trigger itself, as a reader's connection hears it: a run's id at its commit, nothing for a
// run the server already held.
void LineListenerTest::serverTellsEachNewRunOnce()
{
    LineDatabase reader(m_reader);
    QString error;
    QVERIFY2(reader.listen(LineDatabase::RUNS_CHANNEL, &error), qPrintable(error));
    const RunRecord first = makeRun(QStringLiteral("st-1"), 1, QStringLiteral("SN1"));
    const RunRecord second = makeRun(QStringLiteral("st-1"), 2, QStringLiteral("SN2"));
    put({first}, 1);
    put({first, second}, 1);
    QVector<QByteArray> told;
    QTRY_VERIFY_WITH_TIMEOUT((reader.notifications(&told, &error), told.size() >= 2), 10000);
    QTest::qWait(100);
    QVERIFY2(reader.notifications(&told, &error), qPrintable(error));
    QCOMPARE(told, (QVector<QByteArray>{first.id.toString(QUuid::WithoutBraces).toLatin1(),
                                        second.id.toString(QUuid::WithoutBraces).toLatin1()}));
}

void LineListenerTest::eachRunPassedOnOnceThroughALostConnection()
{
    put({makeRun(QStringLiteral("st-1"), 1, QStringLiteral("before"))}, 1);
    LineListener::Settings settings;
    settings.firstRetryMs = 1000;
    LineListener listener(m_reader, t0.addSecs(-3600), settings);
    QSignalSpy arrived(&listener, &LineListener::runsArrived);
    QSignalSpy state(&listener, &LineListener::stateChanged);
    listener.start();
    QCOMPARE(arrived.count(), 1);
    QCOMPARE(arrived.first().at(1).toBool(), true);  // the first load, runs from before it
    QCOMPARE(serials(arrived), QStringList{"before"});
    QCOMPARE(state.takeFirst().at(0).toBool(), true);

    // Told at the commit, read by id, the run whole.
    RunRecord told = makeRun(QStringLiteral("st-1"), 2, QStringLiteral("told"));
    put({told}, 1);
    QVERIFY(arrived.wait(10000));
    const QVector<RunRecord> runs = arrived.last().at(0).value<QVector<RunRecord>>();
    QCOMPARE(runs.size(), 1);
    QCOMPARE(arrived.last().at(1).toBool(), false);
    QCOMPARE(runs.first().id, told.id);
    QCOMPARE(runs.first().failure.reason, told.failure.reason);
    QCOMPARE(runs.first().startUtc, told.startUtc);

    // The server ends the listener's connection; a run goes in before it connects again.
    m_cluster.sql(database, QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                           "WHERE usename = 'viewer'"));
    QTRY_VERIFY_WITH_TIMEOUT(!state.isEmpty(), 10000);
    QCOMPARE(state.takeFirst().at(0).toBool(), false);
    put({makeRun(QStringLiteral("st-1"), 3, QStringLiteral("missed"))}, 1);
    QTRY_VERIFY_WITH_TIMEOUT(!state.isEmpty(), 10000);
    QCOMPARE(state.takeFirst().at(0).toBool(), true);
    put({makeRun(QStringLiteral("st-1"), 4, QStringLiteral("after"))}, 1);
    QTRY_COMPARE_WITH_TIMEOUT(serials(arrived).size(), 4, 10000);
    // The catch-up's window held "before" and "told" too: passed over, as the duplicate was.
    QTest::qWait(200);
    QCOMPARE(serials(arrived), (QStringList{"after", "before", "missed", "told"}));
}

QTEST_GUILESS_MAIN(LineListenerTest)
#include "tst_linelistener.moc"
