// serve's command line: what it refuses before it serves, and an address another program holds;
// on Linux, the live view's program that serve becomes, where the runner's tree lacks it, and the
// stop requests that end it as the process its caller started.

#include "tests/support/programs.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#ifndef Q_OS_WIN
#include <csignal>
#endif

class ServeCommandTest : public QObject
{
    Q_OBJECT

private slots:
    void refused_data();
    void refused();
    void aPortAnotherProgramHolds();
    void theLiveViewsProgram_data();
    void theLiveViewsProgram();
    void aStopRequestEndsTheServer_data();
    void aStopRequestEndsTheServer();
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

void ServeCommandTest::theLiveViewsProgram_data()
{
    QTest::addColumn<QString>("placed"); // what lies where the live view's program belongs
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");
    QTest::newRow("the program") << "program" << 0 << "Usage: fingerprint-test serve [options]";
    QTest::newRow("nothing") << "" << 2 << "No such file or directory";
    QTest::newRow("a file that is not a program") << "file" << 2 << "Permission denied";
    QTest::newRow("a folder") << "folder" << 2 << "Permission denied";
}

// A copy of the built tree, the runner and, at the same place relative to it, whatever the row
// puts where the live view's program belongs: a tree unpacked elsewhere finds its own program,
// and one that lacks it says so and what to do, as a usage error.
void ServeCommandTest::theLiveViewsProgram()
{
#ifdef Q_OS_WIN
    QSKIP("the Windows program serves in its own process");
#else
    QFETCH(QString, placed);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    const QString builtServe = QStringLiteral(SERVE_PROGRAM);
    const QString relative = QDir(QFileInfo(fingerprintTestProgram()).absolutePath()).relativeFilePath(builtServe);
    QTemporaryDir tree;
    QVERIFY(tree.isValid());
    const QString runner = tree.filePath(QStringLiteral("bin/fingerprint-test"));
    const QString serve = QDir::cleanPath(tree.filePath(QStringLiteral("bin/") + relative));
    QVERIFY(QDir().mkpath(QFileInfo(runner).absolutePath()));
    QVERIFY(QDir().mkpath(QFileInfo(serve).absolutePath()));
    QVERIFY(QFile::copy(fingerprintTestProgram(), runner));
    if (placed == QLatin1String("program")) {
        QVERIFY(QFile::copy(builtServe, serve));
    } else if (placed == QLatin1String("file")) {
        QFile file(serve);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n");
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                    | QFileDevice::ReadOther));
    } else if (placed == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(serve));
    }

    QProcess program;
    program.start(runner, {"serve", "--help"});
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    const QString out = QString::fromUtf8(program.readAllStandardOutput());
    const QString err = QString::fromUtf8(program.readAllStandardError());
    QCOMPARE(program.exitCode(), exitCode);
    if (exitCode == 0) {
        QVERIFY2(out.startsWith(said), qPrintable(out));
    } else {
        QVERIFY2(out.isEmpty(), qPrintable(out));
        QVERIFY2(err.contains(QStringLiteral("fingerprint-test: cannot start the live view's program %1: %2")
                                  .arg(serve, said)), qPrintable(err));
        QVERIFY2(err.contains(QLatin1String("install the package again")), qPrintable(err));
    }
#endif
}

void ServeCommandTest::aStopRequestEndsTheServer_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("exitCode");
#ifndef Q_OS_WIN
    QTest::newRow("SIGTERM") << int(SIGTERM) << 143;
    QTest::newRow("SIGINT") << int(SIGINT) << 130;
    QTest::newRow("SIGHUP") << int(SIGHUP) << 129;
#endif
}

// The process the caller started is the server: the request to stop it reaches the server, which
// ends with the request's code, and nothing is left behind holding the port.
void ServeCommandTest::aStopRequestEndsTheServer()
{
#ifdef Q_OS_WIN
    QSKIP("a console's stop requests are the Windows checks' (tests/windows)");
#else
    QFETCH(int, signal);
    QFETCH(int, exitCode);
    QProcess serve;
    // A line database that is not there is not fatal: the server serves and tries again.
    serve.start(fingerprintTestProgram(), {"serve", "--from", "postgresql://viewer@127.0.0.1:1/line", "--listen", "127.0.0.1:0"});
    QVERIFY(serve.waitForStarted());
    QByteArray said;
    quint16 port = 0;
    const QRegularExpression serving(QStringLiteral("serving the live view at http://127.0.0.1:(\\d+)/"));
    for (QDeadlineTimer bound(20000); port == 0 && !bound.hasExpired() && serve.state() == QProcess::Running;) {
        serve.waitForReadyRead(100);
        said += serve.readAllStandardError();
        const QRegularExpressionMatch match = serving.match(QString::fromUtf8(said));
        if (match.hasMatch())
            port = quint16(match.captured(1).toUInt());
    }
    QVERIFY2(port != 0, said.constData());

    QCOMPARE(::kill(pid_t(serve.processId()), signal), 0);
    QVERIFY(serve.waitForFinished(10000));
    QCOMPARE(serve.exitStatus(), QProcess::NormalExit);
    QCOMPARE(serve.exitCode(), exitCode);
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY2(!probe.waitForConnected(2000), "something still serves on the port");
#endif
}

QTEST_GUILESS_MAIN(ServeCommandTest)
#include "tst_servecommand.moc"
