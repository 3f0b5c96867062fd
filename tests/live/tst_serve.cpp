// fingerprint-test serve as a supervisor starts it, against the tests' private cluster: a run a
// station forwards reaches an open page's stream at once, and through a restart of the line's
// server every run reaches it, none twice.

#include "records/line/linedatabase.h"
#include "tests/support/linecluster.h"
#include "tests/support/programs.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

using namespace records;

namespace {

const QString database = QStringLiteral("serve");

// How long a committed run may take to reach the stream here, on a loaded machine: the server
// reads it by id as soon as it is told, so it is milliseconds when all is well.
constexpr int runBoundMs = 5000;

RunRecord makeRun(qint64 sequence)
{
    RunRecord run;
    run.id = QUuid::createUuid();
    run.station = QStringLiteral("st-1");
    run.stationSequence = sequence;
    run.serial = QStringLiteral("SN%1").arg(sequence);
    run.startUtc = QDateTime::currentDateTimeUtc();
    run.durationMs = 3000;
    run.verdict = Verdict::Pass;
    return run;
}

QByteArray eventId(const RunRecord &run)
{
    return "id: " + run.id.toString(QUuid::WithoutBraces).toLatin1() + '\n';
}

} // namespace

class ServeTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void runsReachThePageThroughAServerRestart();

private:
    LineCluster m_cluster;
    QProcess m_serve;
};

void ServeTest::initTestCase()
{
    QString error;
    QVERIFY2(m_cluster.load(&error), qPrintable(error));
}

void ServeTest::cleanup()
{
    m_cluster.control(QStringLiteral("start"));
    m_serve.kill();
    m_serve.waitForFinished(10000);
}

void ServeTest::runsReachThePageThroughAServerRestart()
{
    LineDatabase owner(m_cluster.createDatabase(database));
    QString error;
    QVERIFY2(owner.open(&error), qPrintable(error));
    QVERIFY2(m_cluster.addStations(database, {QStringLiteral("st-1")}, &error), qPrintable(error));
    QVERIFY2(m_cluster.addReader(database, QStringLiteral("viewer"), &error), qPrintable(error));
    LineDatabase station(m_cluster.stationUrl(database, QStringLiteral("st-1")));
    int added = 0;
    const RunRecord before = makeRun(1);
    QVERIFY2(station.put({before}, &added, &error), qPrintable(error));

    // The reader's role, as docs/live-view.md says; any free port.
    m_serve.start(fingerprintTestProgram(),
                  {QStringLiteral("serve"), QStringLiteral("--from"), m_cluster.url(database, QStringLiteral("viewer")),
                   QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")});
    QByteArray said;
    QRegularExpressionMatch serving;
    QTRY_VERIFY_WITH_TIMEOUT((said += m_serve.readAllStandardError(),
                              serving = QRegularExpression(QStringLiteral("at http://127.0.0.1:(\\d+)/"))
                                            .match(QString::fromUtf8(said)))
                                 .hasMatch(),
                             20000);
    const quint16 port = quint16(serving.captured(1).toUInt());

    QTcpSocket viewer;
    QByteArray stream;
    // When the stream first held the run being timed.
    QElapsedTimer sent;
    QByteArray timed;
    qint64 arrivedMs = -1;
    connect(&viewer, &QTcpSocket::readyRead, [&] {
        stream += viewer.readAll();
        if (arrivedMs < 0 && !timed.isEmpty() && stream.contains(timed))
            arrivedMs = sent.elapsed();
    });
    viewer.connectToHost(QHostAddress::LocalHost, port);
    viewer.write("GET /events HTTP/1.1\r\nHost: line\r\n\r\n");
    // The first summary holds the run from before, once the line database is read.
    QTRY_VERIFY_WITH_TIMEOUT(stream.contains("\"connected\":true") && stream.contains(before.serial.toUtf8()), 20000);

    const RunRecord told = makeRun(2);
    timed = eventId(told);
    sent.start();
    QVERIFY2(station.put({told}, &added, &error), qPrintable(error));
    const qint64 committedMs = sent.elapsed();
    // Waited for in an event loop that wakes at the socket (QTRY's would add its own slices).
    QSignalSpy readable(&viewer, &QTcpSocket::readyRead);
    while (arrivedMs < 0 && sent.elapsed() < runBoundMs)
        readable.wait(runBoundMs);
    QVERIFY(stream.contains(eventId(told)));
    qInfo("a run reached the stream %lld ms after its commit returned (the station's transaction took %lld ms)",
          arrivedMs - committedMs, committedMs);

    // The line's server restarts; runs go in as soon as it is back, before serve is connected.
    QVERIFY(m_cluster.control(QStringLiteral("stop")));
    QVERIFY(m_cluster.control(QStringLiteral("start")));
    const QVector<RunRecord> afterRestart{makeRun(3), makeRun(4)};
    LineDatabase again(m_cluster.stationUrl(database, QStringLiteral("st-1")));
    QVERIFY2(again.put(afterRestart, &added, &error), qPrintable(error));
    const RunRecord later = makeRun(5);
    QTRY_VERIFY_WITH_TIMEOUT(stream.contains(eventId(afterRestart[0])) && stream.contains(eventId(afterRestart[1])),
                             30000);
    QVERIFY2(again.put({later}, &added, &error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(stream.contains(eventId(later)), runBoundMs);
    QTest::qWait(300);
    // Each run once; the one from before was in the summary, never a run event.
    QCOMPARE(stream.count(eventId(before)), 0);
    for (const RunRecord &run : {told, afterRestart[0], afterRestart[1], later})
        QCOMPARE(stream.count(eventId(run)), 1);
    QVERIFY(m_serve.state() == QProcess::Running);
    said += m_serve.readAllStandardError();
    QVERIFY2(said.contains("trying again in"), said.constData());
}

QTEST_GUILESS_MAIN(ServeTest)
#include "tst_serve.moc"
