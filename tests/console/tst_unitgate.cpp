// What stands between a unit and its test: its retest limit counted in the station's records (the
// line database away, both ways of taking that), and the line's system asked through the
// before-run hook, here a probe that writes down what it was given.

#include "console/unitgate.h"
#include "records/station/sqlitestore.h"
#include "tests/support/programs.h"

#include <QElapsedTimer>
#include <QFile>
#ifndef Q_OS_WIN
#include <QTcpServer>
#endif
#include <QTemporaryDir>
#include <QtTest>

Q_DECLARE_METATYPE(QVector<records::RunRecord>)

namespace {

using records::Fault;
using records::RunRecord;
using records::Verdict;

// A run that has ended at ST-01, unless the station is named.
RunRecord ended(const QString &serial, Verdict verdict, Fault fault = Fault::None, const QString &station = "ST-01")
{
    static qint64 sequence = 0;
    RunRecord run;
    run.id = QUuid::createUuid();
    run.stationSequence = ++sequence;
    run.serial = serial;
    run.station = station;
    run.toolVersion = QStringLiteral("test");
    run.startUtc = QDateTime::currentDateTimeUtc();
    run.verdict = verdict;
    run.exitCode = verdict == Verdict::Pass ? 0 : 1;
    if (verdict == Verdict::Fail) {
        run.firstFailingStep = 104;
        run.failure = {fault, fault == Fault::Station ? QStringLiteral("sensor-not-found")
                                                      : QStringLiteral("reply-rejected"),
                       0, QStringLiteral("why")};
    }
    return run;
}

// Long enough for the probe to have started its child on a loaded machine (under Wine a program
// takes a while to start), and still a fraction of the default.
#ifdef Q_OS_WIN
constexpr int HANG_TIMEOUT_MS = 5000;
#else
constexpr int HANG_TIMEOUT_MS = 1500;
#endif

} // namespace

class TestUnitGate : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void retestLimitAtTheStation_data();
    void retestLimitAtTheStation();
    void lineAway_data();
    void lineAway();
    void beforeRun_data();
    void beforeRun();
    void beforeRunArgumentsAsGiven_data();
    void beforeRunArgumentsAsGiven();

private:
    UnitGate gate(UnitGate::Settings settings)
    {
        return UnitGate(std::move(settings), &m_store, {QStringLiteral("ST-01"), QStringLiteral("op 7")},
                        [this](const QString &message) { m_said << message; });
    }
    QString probeFile(const QString &name)
    {
        QFile file(m_dir->filePath(name));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    Hook probe(const QString &arguments = {})
    {
        Hook hook;
        QString error;
        if (!Hook::parse(QStringLiteral("\"%1\" %2").arg(QStringLiteral(HOOK_PROBE), arguments), &hook, &error))
            qWarning("%s", qPrintable(error));
        return hook;
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    records::SqliteStore m_store;
    QStringList m_said;
};

void TestUnitGate::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QString error;
    QVERIFY2(m_store.open(m_dir->filePath("records.db"), records::SqliteStore::Access::Write, &error),
             qPrintable(error));
    m_said.clear();
    qputenv("HOOK_PROBE_DIR", QFile::encodeName(m_dir->path()));
    for (const char *name : {"HOOK_PROBE_SAY", "HOOK_PROBE_EXIT", "HOOK_PROBE_HANG"})
        qunsetenv(name);
}

void TestUnitGate::cleanup()
{
    m_store.close();
}

void TestUnitGate::retestLimitAtTheStation_data()
{
    QTest::addColumn<QVector<RunRecord>>("runs");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("refusal"); // empty: tested

    const QVector<RunRecord> twoFailures{ended("SN-1", Verdict::Fail, Fault::Unit), ended("SN-1", Verdict::Fail)};
    QTest::newRow("below the limit") << twoFailures << 3 << QString();
    QTest::newRow("at the limit") << twoFailures << 2 << "SN-1 has failed 2 times at ST-01: send it to repair";
    // Neither tested the unit: the station could not, or the run was never judged.
    QTest::newRow("station faults and unjudged runs not counted")
        << (twoFailures + QVector<RunRecord>{ended("SN-1", Verdict::Fail, Fault::Station),
                                             ended("SN-1", Verdict::Interrupted), ended("SN-1", Verdict::Pass)})
        << 3 << QString();
    QTest::newRow("other units and stations not counted")
        << QVector<RunRecord>{ended("SN-1", Verdict::Fail), ended("SN-2", Verdict::Fail),
                              ended("SN-1", Verdict::Fail, Fault::Unit, "ST-02")}
        << 2 << QString();
}

void TestUnitGate::retestLimitAtTheStation()
{
    QFETCH(QVector<RunRecord>, runs);
    QFETCH(int, limit);
    QFETCH(QString, refusal);
    QString error;
    QVERIFY2(m_store.keepRuns(runs, &error), qPrintable(error));

    UnitGate::Settings settings;
    settings.retestLimit = limit;
    records::Refusal refused;
    QCOMPARE(gate(settings).admit(QStringLiteral("SN-1"), &refused), refusal.isEmpty());
    QVERIFY2(m_said.join('\n').contains("counted in this station's records"), qPrintable(m_said.join('\n')));
    if (refusal.isEmpty())
        return;
    QCOMPARE(refused.reason, refusal);
    QCOMPARE(refused.cause, records::RefusalCause::RetestLimit);
    QCOMPARE(refused.serial, QStringLiteral("SN-1"));
    QCOMPARE(refused.operatorId, QStringLiteral("op 7"));
}

void TestUnitGate::lineAway_data()
{
    QTest::addColumn<bool>("silent"); // a server that takes the connection and never answers
    QTest::addColumn<bool>("refuse"); // --retest-offline refuse

    QTest::newRow("closed, allow") << false << false;
    QTest::newRow("closed, refuse") << false << true;
    QTest::newRow("silent, allow") << true << false;
    QTest::newRow("silent, refuse") << true << true;
}

// The line cannot be asked: its own count or none, within the bound given, whatever the server does.
void TestUnitGate::lineAway()
{
    QFETCH(bool, silent);
    QFETCH(bool, refuse);
    QString error;
    QVERIFY(m_store.keepRuns({ended("SN-1", Verdict::Fail)}, &error));

#ifdef Q_OS_WIN
    // No Qt Network in the Windows build: nothing listens on the first port.
    if (silent)
        QSKIP("a listener needs Qt Network");
    const quint16 port = 1;
#else
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const quint16 port = server.serverPort();
    if (!silent)
        server.close();
#endif
    UnitGate::Settings settings;
    settings.retestLimit = 2;
    settings.whenLineAway = refuse ? UnitGate::WhenLineAway::Refuse : UnitGate::WhenLineAway::Allow;
    settings.lineUrl = QStringLiteral("postgresql://st-01@127.0.0.1:%1/line").arg(port);
    settings.lineAnswerMs = 200;
    records::Refusal refused;
    QElapsedTimer waited;
    waited.start();
    QCOMPARE(gate(settings).admit(QStringLiteral("SN-1"), &refused), !refuse);
    // Within the bound given, not the line database's own 10 s to connect.
    QVERIFY2(waited.elapsed() < 5000, qPrintable(QString::number(waited.elapsed())));
    if (refuse) {
        QVERIFY2(refused.reason.startsWith("SN-1 cannot be counted on the line"), qPrintable(refused.reason));
        QVERIFY2(refused.reason.contains("--retest-offline refuse"), qPrintable(refused.reason));
        if (silent)
            QVERIFY2(refused.reason.contains("within 200 ms") || refused.reason.contains("within 0.2 s"),
                     qPrintable(refused.reason));
    } else {
        QVERIFY2(m_said.join('\n').contains("SN-1 is counted in this station's records alone"),
                 qPrintable(m_said.join('\n')));
        QVERIFY2(m_said.join('\n').contains("SN-1 has 1 failed run of the 2 allowed, counted in this station's records"),
                 qPrintable(m_said.join('\n')));
    }
}

void TestUnitGate::beforeRun_data()
{
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("says");
    QTest::addColumn<bool>("hangs");
    QTest::addColumn<QString>("refusal"); // its start; empty: tested

    QTest::newRow("allows") << 0 << QByteArray("routed") << false << QString();
    QTest::newRow("refuses with its reason") << 3 << QByteArray("not routed to ST-01") << false
                                             << "not routed to ST-01";
    QTest::newRow("refuses without a word") << 1 << QByteArray() << false
                                            << "the before-run hook " HOOK_PROBE " ended with exit code 1";
    QTest::newRow("hangs") << 0 << QByteArray("asking the MES") << true
                           << QStringLiteral("the before-run hook " HOOK_PROBE " did not end within %1 s and was stopped")
                                  .arg(HANG_TIMEOUT_MS / 1000.0);
}

void TestUnitGate::beforeRun()
{
    QFETCH(int, exitCode);
    QFETCH(QByteArray, says);
    QFETCH(bool, hangs);
    QFETCH(QString, refusal);
    QString error;
    QVERIFY(m_store.keepRuns({ended("SN-1", Verdict::Fail), ended("SN-1", Verdict::Pass)}, &error));
    qputenv("HOOK_PROBE_EXIT", QByteArray::number(exitCode));
    qputenv("HOOK_PROBE_SAY", says);
    if (hangs)
        qputenv("HOOK_PROBE_HANG", "1");

    UnitGate::Settings settings;
    settings.hasBeforeRun = true;
    settings.beforeRun = probe();
    settings.hookTimeoutMs = hangs ? HANG_TIMEOUT_MS : UnitGate::HOOK_TIMEOUT_MS;
    records::Refusal refused;
    QCOMPARE(gate(settings).admit(QStringLiteral("SN-1"), &refused), refusal.isEmpty());
    if (!refusal.isEmpty()) {
        QCOMPARE(refused.reason, refusal);
        QCOMPARE(refused.cause, records::RefusalCause::BeforeRun);
    }
    // Its third run, were it tested.
    QCOMPARE(probeFile("environment"), QStringLiteral("FINGERPRINT_TEST_HOOK=before-run\nFINGERPRINT_TEST_SERIAL=SN-1\n"
                                                      "FINGERPRINT_TEST_STATION=ST-01\nFINGERPRINT_TEST_OPERATOR=op 7\n"
                                                      "FINGERPRINT_TEST_ATTEMPT=3\nFINGERPRINT_TEST_VERDICT=\n"));
    if (hangs) {
        // What the hook started went with it.
        const qint64 child = probeFile("child").toLongLong();
        QVERIFY2(child > 0, "the hook's child never started");
        QTRY_VERIFY_WITH_TIMEOUT(processGone(child), 5000);
    }
}

void TestUnitGate::beforeRunArgumentsAsGiven_data()
{
    QTest::addColumn<QString>("arguments"); // as the option gives them after the program
    QTest::addColumn<QString>("received");  // one per line

    QTest::newRow("words") << "--station ST-01 check" << "--station\nST-01\ncheck\n";
    QTest::newRow("blanks kept in quotes") << "\"C:\\Program Files\\MES\" \"two  words\"" << "C:\\Program Files\\MES\ntwo  words\n";
    QTest::newRow("a quote inside") << "\"say \"\"\"hi\"\"\" now\" x" << "say \"hi\" now\nx\n";
    // No shell reads it: its syntax reaches the hook as it was written.
    QTest::newRow("no shell") << "$HOME %PATH% ; | > out `id`" << "$HOME\n%PATH%\n;\n|\n>\nout\n`id`\n";
    QTest::newRow("a trailing backslash") << "\"C:\\out\\\\\" end" << "C:\\out\\\\\nend\n";
}

// The program gets each word as the option's text split it, on Linux and through Windows'
// command line, which the process is started with and its runtime splits again.
void TestUnitGate::beforeRunArgumentsAsGiven()
{
    QFETCH(QString, arguments);
    QFETCH(QString, received);
    UnitGate::Settings settings;
    settings.hasBeforeRun = true;
    settings.beforeRun = probe(arguments);
    records::Refusal refused;
    QVERIFY(gate(settings).admit(QStringLiteral("SN-1"), &refused));
    QCOMPARE(probeFile("arguments"), received);
}

QTEST_GUILESS_MAIN(TestUnitGate)
#include "tst_unitgate.moc"
