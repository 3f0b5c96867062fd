// serve's command line: what it refuses before it serves, and an address another program holds.

#include "tests/support/programs.h"

#include <QTcpServer>
#include <QtTest>

class ServeCommandTest : public QObject
{
    Q_OBJECT

private slots:
    void refused_data();
    void refused();
    void aPortAnotherProgramHolds();
};

void ServeCommandTest::refused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("said");
    const QString url = QStringLiteral("postgresql://viewer@127.0.0.1:1/line");
    QTest::newRow("no line database") << QStringList{} << QStringLiteral("serve needs the line database: --from URL");
    QTest::newRow("a password in the URL") << QStringList{"--from", "postgresql://viewer:secret@127.0.0.1/line"}
                                           << QStringLiteral("carries a password");
    QTest::newRow("not an address") << QStringList{"--from", url, "--listen", "line-view:8080"}
                                    << QStringLiteral("--listen needs ADDR:PORT");
    QTest::newRow("a port out of range") << QStringList{"--from", url, "--listen", "127.0.0.1:65536"}
                                         << QStringLiteral("--listen needs ADDR:PORT");
    QTest::newRow("a yield above 100 %") << QStringList{"--from", url, "--yield-target", "101"}
                                         << QStringLiteral("--yield-target needs a percentage");
    QTest::newRow("no quiet time") << QStringList{"--from", url, "--quiet-after", "0"}
                                   << QStringLiteral("--quiet-after");
    QTest::newRow("a shift at 25:00") << QStringList{"--from", url, "--shifts", "06:00,25:00"}
                                      << QStringLiteral("--shifts needs start times");
    QTest::newRow("a shift given twice") << QStringList{"--from", url, "--shifts", "06:00,6:00"}
                                         << QStringLiteral("--shifts needs start times");
}

void ServeCommandTest::refused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, said);
    const ProgramResult result = runFingerprintTest(QStringList{"serve"} + arguments, 20000);
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.contains(said), qPrintable(result.err));
    QVERIFY2(!result.err.contains(QLatin1String("secret")), qPrintable(result.err));
}

void ServeCommandTest::aPortAnotherProgramHolds()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    const QString address = QStringLiteral("127.0.0.1:%1").arg(holder.serverPort());
    const ProgramResult result = runFingerprintTest(
        {"serve", "--from", "postgresql://viewer@127.0.0.1:1/line", "--listen", address}, 20000);
    QCOMPARE(result.exitCode, 3);
    QVERIFY2(result.err.contains(QStringLiteral("cannot listen on %1").arg(address)), qPrintable(result.err));
}

QTEST_GUILESS_MAIN(ServeCommandTest)
#include "tst_servecommand.moc"
