// The forwarding thread against the tests' PostgreSQL cluster, through the server's faults: down
// and started, killed in the middle and restarted, silent, refusing an insert, and an
// acknowledgement lost after the server's commit. Every run arrives exactly once, counted there.

#include "records/forwarder.h"
#include "tests/support/linecluster.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <mutex>

using namespace records;

namespace {

// A station's outbox in memory; the test adds runs while the forwarder takes them.
class MemoryOutbox : public Outbox
{
public:
    void add(int count)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int i = 0; i < count; ++i) {
            RunRecord run;
            run.id = QUuid::createUuid();
            run.stationSequence = ++m_sequence;
            run.station = QStringLiteral("st-1");
            run.startUtc = QDateTime::fromMSecsSinceEpoch(1767000000000 + m_sequence * 1000, Qt::UTC);
            run.verdict = Verdict::Pass;
            run.steps = {{100, QStringLiteral("Stop biometric service"), 1, 0, 101}};
            run.lines = {{5, 1, QStringLiteral("Sensor version 88")}};
            m_pending.append(run);
        }
    }
    qint64 left()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pending.size();
    }
    std::atomic<int> marksToLose{0};  // acknowledgements lost after the server committed

    bool pending(int limit, QVector<RunRecord> *out, QString *) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        *out = m_pending.mid(0, limit);
        return true;
    }
    bool markForwarded(const QVector<QUuid> &runs, QString *error) override
    {
        if (marksToLose > 0) {
            --marksToLose;
            *error = QStringLiteral("the acknowledgement was lost");
            return false;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const QUuid &id : runs) {
            // Oldest first; out of order, nothing ever empties and the test times out.
            if (m_pending.isEmpty() || m_pending.first().id != id) {
                *error = QStringLiteral("marked out of order");
                return false;
            }
            m_pending.removeFirst();
        }
        return true;
    }
    bool pendingCount(qint64 *count, QString *) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        *count = m_pending.size();
        return true;
    }

private:
    std::mutex m_mutex;
    QVector<RunRecord> m_pending;
    qint64 m_sequence = 0;
};

struct Said
{
    std::mutex mutex;
    QStringList messages;
    QString all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.join(QLatin1Char('\n'));
    }
};

} // namespace

class ForwarderTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void downAtTheStartThenStarted();
    void killedMidForwardAndRestarted();
    void lostAcknowledgementSendsAgainKeptOnce();
    void refusedInsertIsSaidAndRetried();
    void silentServerHoldsNothingAndIsRetried();
    void finishLeavesWhatIsPendingAndSaysSo();

private:
    std::unique_ptr<Forwarder> forwarder(const std::shared_ptr<MemoryOutbox> &outbox, const QString &url,
                                         LineDatabaseLimits limits = {5000, 5000});
    QString count() { return m_cluster.sql(QStringLiteral("forwarder"), QStringLiteral(
                          "SELECT count(*), count(DISTINCT run_id), (SELECT count(*) FROM steps) FROM runs")); }

    LineCluster m_cluster;
    QString m_url;
    Said m_said;
};

void ForwarderTest::initTestCase()
{
    QString error;
    QVERIFY2(m_cluster.load(&error), qPrintable(error));
}

void ForwarderTest::init()
{
    // The station forwards as its own role, in a schema its owner made.
    const QString owner = m_cluster.createDatabase(QStringLiteral("forwarder"));
    QString error;
    QVERIFY2(LineDatabase(owner).open(&error), qPrintable(error));
    QVERIFY2(m_cluster.addStations(QStringLiteral("forwarder"), {QStringLiteral("st-1")}, &error), qPrintable(error));
    m_url = m_cluster.stationUrl(QStringLiteral("forwarder"), QStringLiteral("st-1"));
    std::lock_guard<std::mutex> lock(m_said.mutex);
    m_said.messages.clear();
}

void ForwarderTest::cleanup()
{
    m_cluster.control(QStringLiteral("start"));  // whatever a failed test left stopped
}

std::unique_ptr<Forwarder> ForwarderTest::forwarder(const std::shared_ptr<MemoryOutbox> &outbox, const QString &url,
                                                    LineDatabaseLimits limits)
{
    // Short retries: the test waits for the server's answers, not for a station's delays.
    Forwarder::Settings settings;
    settings.batch = 100;
    settings.firstRetryMs = 10;
    settings.lastRetryMs = 80;
    settings.limits = limits;
    auto made = std::make_unique<Forwarder>(
        url,
        [outbox](QString *) { return outbox; },
        settings,
        [this](const QString &message) {
            std::lock_guard<std::mutex> lock(m_said.mutex);
            m_said.messages.append(message);
        });
    made->start();
    return made;
}

void ForwarderTest::downAtTheStartThenStarted()
{
    QString error;
    {
        LineDatabase schema(m_url);
        QVERIFY2(schema.open(&error), qPrintable(error));
    }
    QVERIFY(m_cluster.control(QStringLiteral("stop")));
    auto outbox = std::make_shared<MemoryOutbox>();
    outbox->add(3);
    auto forwarding = forwarder(outbox, m_url);
    QTRY_VERIFY_WITH_TIMEOUT(m_said.all().contains(QLatin1String("the runs wait here")), 10000);
    outbox->add(2);
    forwarding->runKept();
    QCOMPARE(outbox->left(), 5);

    QVERIFY(m_cluster.control(QStringLiteral("start")));
    QTRY_COMPARE_WITH_TIMEOUT(outbox->left(), 0, 20000);
    QCOMPARE(count(), QStringLiteral("5|5|5"));
    QTRY_VERIFY(m_said.all().contains(QLatin1String("forwarding to the line database again")));
    QCOMPARE(forwarding->forwarded(), 5);
}

void ForwarderTest::killedMidForwardAndRestarted()
{
    auto outbox = std::make_shared<MemoryOutbox>();
    outbox->add(3000);
    auto forwarding = forwarder(outbox, m_url);
    QTRY_VERIFY_WITH_TIMEOUT(outbox->left() < 3000, 20000);
    QVERIFY(m_cluster.control(QStringLiteral("kill")));
    QVERIFY(outbox->left() > 0);
    QVERIFY(m_cluster.control(QStringLiteral("start")));
    QTRY_COMPARE_WITH_TIMEOUT(outbox->left(), 0, 30000);
    QCOMPARE(count(), QStringLiteral("3000|3000|3000"));
}

void ForwarderTest::lostAcknowledgementSendsAgainKeptOnce()
{
    auto outbox = std::make_shared<MemoryOutbox>();
    outbox->add(250);
    outbox->marksToLose = 2;
    auto forwarding = forwarder(outbox, m_url);
    QTRY_COMPARE_WITH_TIMEOUT(outbox->left(), 0, 20000);
    QCOMPARE(count(), QStringLiteral("250|250|250"));
    QVERIFY(m_said.all().contains(QLatin1String("the acknowledgement was lost")));
}

void ForwarderTest::refusedInsertIsSaidAndRetried()
{
    QString error;
    {
        LineDatabase schema(m_url);
        QVERIFY2(schema.open(&error), qPrintable(error));
    }
    m_cluster.sql(QStringLiteral("forwarder"), QStringLiteral(
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'could not extend file: No space left on device'; END $$; "
        "CREATE TRIGGER refuse BEFORE INSERT ON runs FOR EACH ROW EXECUTE FUNCTION refuse()"));
    auto outbox = std::make_shared<MemoryOutbox>();
    outbox->add(4);
    auto forwarding = forwarder(outbox, m_url);
    QTRY_VERIFY_WITH_TIMEOUT(m_said.all().contains(QLatin1String("No space left on device")), 10000);
    QCOMPARE(outbox->left(), 4);
    m_cluster.sql(QStringLiteral("forwarder"), QStringLiteral("DROP TRIGGER refuse ON runs"));
    QTRY_COMPARE_WITH_TIMEOUT(outbox->left(), 0, 10000);
    QCOMPARE(count(), QStringLiteral("4|4|4"));
}

// A peer that takes every connection and never says a word.
void ForwarderTest::silentServerHoldsNothingAndIsRetried()
{
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    QVector<QTcpSocket *> held;
    connect(&silent, &QTcpServer::newConnection, [&] { held.append(silent.nextPendingConnection()); });
    auto outbox = std::make_shared<MemoryOutbox>();
    outbox->add(2);
    auto forwarding = forwarder(outbox, QStringLiteral("postgresql://line_admin@127.0.0.1:%1/line")
                                             .arg(silent.serverPort()),
                                LineDatabaseLimits{200, 200});
    QElapsedTimer kept;
    kept.start();
    for (int i = 0; i < 100; ++i) {
        outbox->add(1);
        forwarding->runKept();
    }
    QVERIFY2(kept.elapsed() < 100, qPrintable(QString::number(kept.elapsed())));
    QTRY_VERIFY_WITH_TIMEOUT(held.size() >= 2, 10000);  // tried again after the first went silent
    QVERIFY2(m_said.all().contains(QLatin1String("no answer to the connection within 200 ms")),
             qPrintable(m_said.all()));
    QCOMPARE(outbox->left(), 102);
    forwarding->finish(5000);  // a failing server is not waited for
    QVERIFY(m_said.all().contains(QLatin1String("102 run(s) not yet in the line database")));
}

void ForwarderTest::finishLeavesWhatIsPendingAndSaysSo()
{
    QVERIFY(m_cluster.control(QStringLiteral("stop")));
    auto outbox = std::make_shared<MemoryOutbox>();
    outbox->add(7);
    auto forwarding = forwarder(outbox, m_url);
    QElapsedTimer finishing;
    finishing.start();
    forwarding->finish(30000);
    QVERIFY2(finishing.elapsed() < 10000, qPrintable(QString::number(finishing.elapsed())));
    QVERIFY2(m_said.all().contains(QLatin1String("7 run(s) not yet in the line database")),
             qPrintable(m_said.all()));
}

QTEST_GUILESS_MAIN(ForwarderTest)
#include "tst_forwarder.moc"
