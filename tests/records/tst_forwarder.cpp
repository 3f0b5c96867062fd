// The forwarding thread against the tests' PostgreSQL cluster, through the server's faults: down
// and started, killed in the middle and restarted, silent, refusing an insert, and an
// acknowledgement lost after the server's commit. Every run arrives exactly once, counted there.

#include "records/line/forwarder.h"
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
    // Runs with these serials, oldest first.
    void add(const QStringList &serials)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const QString &serial : serials) {
            RunRecord run;
            run.id = QUuid::createUuid();
            run.stationSequence = ++m_sequence;
            run.station = QStringLiteral("st-1");
            run.serial = serial;
            run.startUtc = QDateTime::fromMSecsSinceEpoch(1767000000000 + m_sequence * 1000, Qt::UTC);
            run.verdict = Verdict::Pass;
            run.steps = {{100, QStringLiteral("Stop biometric service"), 1, 0, 101}};
            run.lines = {{5, 1, QStringLiteral("Sensor version 88")}};
            m_pending.append(run);
        }
    }
    void add(int count)
    {
        QStringList serials;
        for (int i = 0; i < count; ++i)
            serials << QString();
        add(serials);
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
        out->clear();
        for (const RunRecord &run : qAsConst(m_pending)) {
            if (out->size() < limit && !isHeld(run.id))
                out->append(run);
        }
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
            // Oldest first, the runs being held skipped (and those tried again after them); out
            // of order, nothing ever empties and the test times out.
            const auto next = std::find_if(m_pending.begin(), m_pending.end(),
                                           [&id](const RunRecord &run) { return run.id == id; });
            if (next == m_pending.end() || next->stationSequence <= m_lastMarked || isHeld(id)) {
                *error = QStringLiteral("marked out of order");
                return false;
            }
            m_lastMarked = next->stationSequence;
            m_pending.erase(next);
        }
        return true;
    }
    bool pendingCount(qint64 *count, QString *) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        *count = std::count_if(m_pending.cbegin(), m_pending.cend(), [this](const RunRecord &run) { return !isHeld(run.id); });
        return true;
    }
    bool hold(const QVector<HeldRun> &runs, QString *) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held += runs;
        return true;
    }
    bool held(QVector<HeldRun> *out, QString *) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        *out = m_held;
        return true;
    }
    bool retryHeld(qint64 *count, QString *) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        *count = m_held.size();
        m_held.clear();
        m_lastMarked = 0;
        return true;
    }
    QStringList heldSerials()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QStringList serials;
        for (const HeldRun &held : qAsConst(m_held)) {
            for (const RunRecord &run : qAsConst(m_pending)) {
                if (run.id == held.run)
                    serials << run.serial;
            }
        }
        return serials;
    }

private:
    bool isHeld(const QUuid &id) const
    {
        return std::any_of(m_held.cbegin(), m_held.cend(), [&id](const HeldRun &run) { return run.run == id; });
    }

    std::mutex m_mutex;
    QVector<RunRecord> m_pending;
    QVector<HeldRun> m_held;
    qint64 m_sequence = 0;
    qint64 m_lastMarked = 0;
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
    void silentServerGetsNoGrace();
    void finishLeavesWhatIsPendingAndSaysSo();
    void refusedRuns_data();
    void refusedRuns();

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

// The end of a process gives a server that takes runs time to take them; a listener that has never
// said a word within a connection limit far beyond the grace gets none of it.
void ForwarderTest::silentServerGetsNoGrace()
{
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    QVector<QTcpSocket *> held;
    connect(&silent, &QTcpServer::newConnection, [&] { held.append(silent.nextPendingConnection()); });
    auto outbox = std::make_shared<MemoryOutbox>();
    outbox->add(1);
    auto forwarding = forwarder(outbox, QStringLiteral("postgresql://line_admin@127.0.0.1:%1/line")
                                             .arg(silent.serverPort()),
                                LineDatabaseLimits{600000, 600000});
    QTRY_VERIFY_WITH_TIMEOUT(!held.isEmpty(), 10000);
    QElapsedTimer finishing;
    finishing.start();
    forwarding->finish(60000);
    QVERIFY2(finishing.elapsed() < 30000, qPrintable(QString::number(finishing.elapsed())));
    QVERIFY2(m_said.all().contains(QLatin1String("1 run(s) not yet in the line database")), qPrintable(m_said.all()));
}

void ForwarderTest::refusedRuns_data()
{
    QTest::addColumn<QString>("refuse");
    QTest::addColumn<QString>("mend");
    QTest::addColumn<int>("runs");
    QTest::addColumn<QList<int>>("poisoned");   // the runs whose serial is POISON
    QTest::addColumn<bool>("stationRefused");  // every run refused alike

    const QString check = QStringLiteral("ALTER TABLE runs ADD CONSTRAINT no_poison CHECK (serial <> 'POISON')");
    const QString unCheck = QStringLiteral("ALTER TABLE runs DROP CONSTRAINT no_poison");
    // A policy of the server's as a trigger: the station's role may add some runs and not others.
    const QString policy = QStringLiteral(
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN %1 "
        "RAISE EXCEPTION 'new row violates row-level security policy for table \"runs\"' "
        "USING ERRCODE = 'insufficient_privilege'; END $$; "
        "CREATE TRIGGER refuse BEFORE INSERT ON runs FOR EACH ROW EXECUTE FUNCTION refuse()");
    const QString noPolicy = QStringLiteral("DROP TRIGGER refuse ON runs; DROP FUNCTION refuse()");
    const QString poisonOnly = QStringLiteral("IF NEW.serial <> 'POISON' THEN RETURN NEW; END IF;");

    QTest::newRow("check, the only run") << check << unCheck << 1 << QList<int>{0} << false;
    QTest::newRow("check, runs across batches")
        << check << unCheck << 250 << QList<int>{0, 57, 58, 199, 249} << false;
    // Each run's own values: held, however many, not the station's refusal.
    QTest::newRow("check, every run") << check << unCheck << 3 << QList<int>{0, 1, 2} << false;
    QTest::newRow("policy, some runs") << policy.arg(poisonOnly) << noPolicy << 120 << QList<int>{3, 100} << false;
    QTest::newRow("policy, every run") << policy.arg(QString()) << noPolicy << 120 << QList<int>{} << true;
    QTest::newRow("a table gone") << QStringLiteral("ALTER TABLE run_lines RENAME TO run_lines_gone")
                                  << QStringLiteral("ALTER TABLE run_lines_gone RENAME TO run_lines") << 120
                                  << QList<int>{} << true;
}

// A run the server refuses for good is found in its batch and held, and every other run goes, in
// order; when it refuses every run alike it is the station that is refused, and the runs wait.
// Mended, the held runs go when tried again, and the waiting ones on their own.
void ForwarderTest::refusedRuns()
{
    QFETCH(QString, refuse);
    QFETCH(QString, mend);
    QFETCH(int, runs);
    QFETCH(QList<int>, poisoned);
    QFETCH(bool, stationRefused);
    QString error;
    {
        LineDatabase schema(m_url);
        QVERIFY2(schema.open(&error), qPrintable(error));
    }
    m_cluster.sql(QStringLiteral("forwarder"), refuse);
    QStringList serials;
    for (int i = 0; i < runs; ++i)
        serials << (poisoned.contains(i) ? QStringLiteral("POISON") : QStringLiteral("SN-%1").arg(i));
    auto outbox = std::make_shared<MemoryOutbox>();
    outbox->add(serials);
    auto forwarding = forwarder(outbox, m_url);

    if (stationRefused) {
        QTRY_VERIFY_WITH_TIMEOUT(m_said.all().contains(QLatin1String("it is the station that is refused")), 20000);
        QVERIFY2(m_said.all().contains(QLatin1String("the runs wait here")), qPrintable(m_said.all()));
        QCOMPARE(outbox->heldSerials(), QStringList());
        QCOMPARE(outbox->left(), runs);
        QCOMPARE(count(), QStringLiteral("0|0|0"));
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(outbox->heldSerials().size(), poisoned.size(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(outbox->left(), qint64(poisoned.size()), 20000);
        QCOMPARE(outbox->heldSerials(), QStringList(serials).filter(QStringLiteral("POISON")));
        const int taken = runs - poisoned.size();
        QCOMPARE(count(), QStringLiteral("%1|%1|%1").arg(taken));
        QVector<HeldRun> held;
        QVERIFY(outbox->held(&held, &error));
        QVERIFY2(held.first().reason.contains(QLatin1String("violates")), qPrintable(held.first().reason));
        QVERIFY(refusedForGood(held.first().sqlState));
    }

    // Mended between two processes of the station: one mended in the middle of a pass of the
    // forwarder may leave the runs it refused before held, for the next retry.
    forwarding->finish(0);
    m_cluster.sql(QStringLiteral("forwarder"), mend);
    qint64 retried = 0;
    QVERIFY(outbox->retryHeld(&retried, &error));
    QCOMPARE(retried, qint64(stationRefused ? 0 : poisoned.size()));
    forwarding = forwarder(outbox, m_url);
    QTRY_COMPARE_WITH_TIMEOUT(outbox->left(), 0, 20000);
    QCOMPARE(count(), QStringLiteral("%1|%1|%1").arg(runs));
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
