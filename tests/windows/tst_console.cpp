// The console runner as a Windows program, in a Wine session that plays the default scenario of
// the virtual sensor (the test driver and the stand-in biometric service): its outputs, its
// diagnostics, how Ctrl-C and Ctrl-Break end it, and where it keeps its records.

#include "tests/support/programs.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QSysInfo>
#include <QUuid>
#include <QtTest>

#include <windows.h>

namespace {

constexpr int RUN_BOUND_MS = 60000;

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Started on this program's own console, so that its events reach the runner too; in a process
// group of its own if asked, which is what Ctrl-Break can be sent to.
void startOnOurConsole(QProcess &tool, const QStringList &arguments, bool ownGroup = false)
{
    tool.setCreateProcessArgumentsModifier([ownGroup](QProcess::CreateProcessArguments *args) {
        args->flags &= ~DWORD(CREATE_NO_WINDOW);
        if (ownGroup)
            args->flags |= CREATE_NEW_PROCESS_GROUP;
    });
    tool.start(fingerprintTestProgram(), arguments);
}

Run runTool(const QStringList &arguments, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess tool;
    tool.setProcessEnvironment(env);
    startOnOurConsole(tool, arguments);
    Run run;
    if (!tool.waitForFinished(RUN_BOUND_MS))
        return run;
    run.exitCode = tool.exitCode();
    run.out = tool.readAllStandardOutput();
    run.err = tool.readAllStandardError();
    return run;
}

// Every line of the output complete, ended the platform's way, and one JSON object as a reader
// that splits at "\n" gets it (with its "\r") and as one that splits at "\r\n" gets it.
bool wholeJsonLines(const QByteArray &out, QString &why)
{
    if (!out.endsWith("\r\n")) {
        why = "output does not end with a whole line";
        return false;
    }
    const QList<QByteArray> lines = out.left(out.size() - 1).split('\n');
    for (const QByteArray &line : lines) {
        if (!line.endsWith('\r')) {
            why = "line without \\r\\n: " + QString::fromUtf8(line);
            return false;
        }
        for (const QByteArray &form : {line, line.chopped(1)}) {
            QJsonParseError error;
            if (!QJsonDocument::fromJson(form, &error).isObject()) {
                why = error.errorString() + ": " + QString::fromUtf8(form);
                return false;
            }
        }
    }
    return true;
}

BOOL WINAPI ignoreEvent(DWORD)
{
    return TRUE;
}

} // namespace

class ConsoleTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void jsonLines_data();
    void jsonLines();
    void diagnosticsOnStderr();
    void noColourWithoutConsole_data();
    void noColourWithoutConsole();
    void interrupt_data();
    void interrupt();
    void closedPipe();
    void helpWithoutConsole_data();
    void helpWithoutConsole();
    void recordInProgramData();
    void hooksToTheLine();
    void utf8ToPipes_data();
    void utf8ToPipes();

private:
    QString nonAsciiSerial();
    QString m_nonAsciiSerial;
};

void ConsoleTest::initTestCase()
{
    // A console of this program's own, whose events go to the runners it starts and nowhere else.
    FreeConsole();
    QVERIFY(AllocConsole());
    QVERIFY(SetConsoleCtrlHandler(ignoreEvent, TRUE));
}

void ConsoleTest::jsonLines_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("one run") << QStringList{"--json"};
    QTest::newRow("two runs and the summary") << QStringList{"--json", "--repeat", "2"};
}

void ConsoleTest::jsonLines()
{
    QFETCH(QStringList, arguments);
    const Run run = runTool(arguments);
    QCOMPARE(run.exitCode, 0);
    QString why;
    QVERIFY2(wholeJsonLines(run.out, why), qPrintable(why));
}

void ConsoleTest::diagnosticsOnStderr()
{
    const Run run = runTool({"--json"});
    QCOMPARE(run.exitCode, 0);
    const QByteArray path = "\\\\?\\usb#vid_5e1d&pid_0001#";
    QVERIFY2(run.err.contains("\r\n" "find " + path) && run.err.startsWith(path), run.err.constData());
    QVERIFY(!run.out.contains(path));
}

void ConsoleTest::noColourWithoutConsole_data()
{
    QTest::addColumn<bool>("noColor");
    QTest::newRow("NO_COLOR unset") << false;
    QTest::newRow("NO_COLOR set") << true;
}

// Its output is a pipe here, which takes no colour codes, whatever the environment says.
void ConsoleTest::noColourWithoutConsole()
{
    QFETCH(bool, noColor);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("NO_COLOR");
    if (noColor)
        env.insert("NO_COLOR", "1");
    const Run run = runTool({}, env);
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.out.contains("Pass"));
    QVERIFY(!run.out.contains('\x1b'));
}

void ConsoleTest::interrupt_data()
{
    QTest::addColumn<int>("event");
    QTest::newRow("Ctrl-C") << int(CTRL_C_EVENT);
    QTest::newRow("Ctrl-Break") << int(CTRL_BREAK_EVENT);
}

void ConsoleTest::interrupt()
{
    QFETCH(int, event);
    // Ctrl-C goes to every process on the console (a new group would ignore it), Ctrl-Break to
    // one process group.
    const bool ownGroup = event == CTRL_BREAK_EVENT;
    QProcess tool;
    startOnOurConsole(tool, {"--json", "--repeat", "1000"}, ownGroup);
    QVERIFY(tool.waitForStarted(RUN_BOUND_MS));
    QByteArray out;
    while (!out.contains('\n') && tool.waitForReadyRead(RUN_BOUND_MS))
        out += tool.readAllStandardOutput();
    QVERIFY2(out.contains('\n'), "the run never wrote a line");

    if (!GenerateConsoleCtrlEvent(DWORD(event), ownGroup ? DWORD(tool.processId()) : 0)) {
        tool.kill();
        tool.waitForFinished(RUN_BOUND_MS);
        // Wine 8 refuses to send Ctrl-Break to a process group; Windows does send it.
        QSKIP("the system does not deliver this event to a process group");
    }
    QVERIFY(tool.waitForFinished(RUN_BOUND_MS));
    QCOMPARE(tool.exitCode(), 130);
    out += tool.readAllStandardOutput();
    QString why;
    QVERIFY2(wholeJsonLines(out, why), qPrintable(why));
    QVERIFY(!out.contains("\"summary\""));
}

// As `fingerprint-test | head -n 1` does: the reader takes a line and goes; the runner ends quietly
// with its code for a closed pipe.
void ConsoleTest::closedPipe()
{
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    QVERIFY(CreatePipe(&outRead, &outWrite, &inherited, 0) && CreatePipe(&errRead, &errWrite, &inherited, 1 << 16));
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    std::wstring command =
        L"\"" + QDir::toNativeSeparators(fingerprintTestProgram()).toStdWString() + L"\" --json --repeat 1000";
    PROCESS_INFORMATION process{};
    QVERIFY(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process));
    CloseHandle(outWrite);
    CloseHandle(errWrite);

    QByteArray line;
    char byte;
    DWORD got = 0;
    while (!line.endsWith('\n') && ReadFile(outRead, &byte, 1, &got, nullptr) && got == 1)
        line += byte;
    CloseHandle(outRead);
    const bool ended = WaitForSingleObject(process.hProcess, RUN_BOUND_MS) == WAIT_OBJECT_0;
    if (!ended)
        TerminateProcess(process.hProcess, 1);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    QByteArray err(1 << 16, '\0');
    DWORD errSize = 0;
    ReadFile(errRead, err.data(), DWORD(err.size()), &errSize, nullptr);
    err.truncate(int(errSize));
    CloseHandle(errRead);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    QVERIFY2(line.startsWith("{\"event\""), line.constData());
    QVERIFY(ended);
    QCOMPARE(code, DWORD(141));
    QVERIFY2(!err.contains("fingerprint-test:"), err.constData());
}

void ConsoleTest::helpWithoutConsole_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("wanted");
    QTest::addColumn<QStringList>("absent");

    // Windows' words: its variables, libpq's password file on Windows, the records file whole
    // with backslashes.
    const QString records = QDir::toNativeSeparators(qEnvironmentVariable("ProgramData"))
        + "\\Veltrano\\fingerprint-test\\records.db";
    const QStringList windowsWords{"%FINGERPRINT_TEST_DB%", "%APPDATA%\\postgresql\\pgpass.conf", records + "\r\n"};
    const QStringList posixWords{"$FINGERPRINT_TEST", "~/.pgpass", "/records.db"};
    const QStringList help = QStringList{"Usage: fingerprint-test [options]", "--repeat <N>", "Ctrl-Break",
                                         "console is closed", "%FINGERPRINT_TEST_SERIAL%"}
        + windowsWords;
    QTest::newRow("--help") << QStringList{"--help"} << help << QStringList{"SIGTERM", "SIGHUP"} + posixWords;
    QTest::newRow("/?") << QStringList{"/?"} << help << posixWords;
    QTest::newRow("/HELP") << QStringList{"/HELP"} << help << posixWords;
    QTest::newRow("history /?") << QStringList{"history", "/?"}
                                << QStringList{"Usage: fingerprint-test history [options]"} + windowsWords << posixWords;
    QTest::newRow("upload --help") << QStringList{"upload", "--help"}
                                   << QStringList{"Usage: fingerprint-test upload [options]",
                                                  "%APPDATA%\\postgresql\\pgpass.conf", "%FINGERPRINT_TEST_UPLOAD%"}
                                   << posixWords;
    const QStringList version{"fingerprint-test " PROJECT_VERSION_TEXT "\r\n"};
    QTest::newRow("--version") << QStringList{"--version"} << version << QStringList{"Usage:"};
    QTest::newRow("/version") << QStringList{"/version"} << version << QStringList{"Usage:"};
    QTest::newRow("/VERSION") << QStringList{"/VERSION"} << version << QStringList{"Usage:"};
}

// As a line controller starts it: no console, the standard streams redirected to pipes. The
// answer reaches them, never a message box.
void ConsoleTest::helpWithoutConsole()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, wanted);
    QFETCH(QStringList, absent);

    QProcess tool;
    tool.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments *args) {
        args->flags = (args->flags & ~DWORD(CREATE_NO_WINDOW)) | DETACHED_PROCESS;
    });
    tool.start(fingerprintTestProgram(), arguments);
    QVERIFY(tool.waitForFinished(RUN_BOUND_MS));
    QCOMPARE(tool.exitCode(), 0);
    const QString out = QString::fromUtf8(tool.readAllStandardOutput());
    for (const QString &piece : wanted)
        QVERIFY2(out.contains(piece), qPrintable(out));
    for (const QString &piece : absent)
        QVERIFY2(!out.contains(piece), qPrintable(out));
}

// The line's system as a Windows station starts it: a program in a folder with a blank in its
// name, its arguments through the command line CreateProcess is given, told of the kept run on its
// standard input, and refusing the next unit before its test.
void ConsoleTest::hooksToTheLine()
{
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("line system")));
    const QString probe = QDir::toNativeSeparators(dir.filePath(QStringLiteral("line system/hookprobe.exe")));
    QVERIFY(QFile::copy(QStringLiteral(HOOK_PROBE), probe));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOOK_PROBE_DIR"), QDir::toNativeSeparators(dir.path()));
    const QString db = QDir::toNativeSeparators(dir.filePath(QStringLiteral("records.db")));
    const QStringList unit{"--serial", "SN-W", "--station", "ST-W", "--db", db};
    const auto probeFile = [&dir](const char *name) {
        QFile file(dir.filePath(QLatin1String(name)));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };

    const Run told = runTool(unit + QStringList{"--after-run", "\"" + probe + "\" \"tell the MES\" \"\"\"quoted\"\"\""}, env);
    QCOMPARE(told.exitCode, 0);
    QVERIFY2(!told.err.contains("after-run"), told.err.constData());
    QCOMPARE(probeFile("arguments"), QByteArray("tell the MES\n\"quoted\"\n"));
    const Run history = runTool({"history", "--db", db, "--json"});
    QCOMPARE(history.exitCode, 0);
    QCOMPARE(probeFile("input").trimmed(), history.out.trimmed());

    env.insert(QStringLiteral("HOOK_PROBE_REFUSE"), QStringLiteral("SN-W"));
    const Run refused = runTool(unit + QStringList{"--before-run", "\"" + probe + "\""}, env);
    QCOMPARE(refused.exitCode, 6);
    QVERIFY2(refused.err.contains("SN-W is refused by the line's system: not routed here"), refused.err.constData());
    QVERIFY(refused.out.isEmpty());
}

// A run leaves its record in the station's folder in ProgramData, one file for every account, and
// history reads it back from there: the runner's default records file on a station.
void ConsoleTest::recordInProgramData()
{
    const QString serial = QStringLiteral("WINE-") + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
    const QString file = qEnvironmentVariable("ProgramData") + QStringLiteral("\\Veltrano\\fingerprint-test\\records.db");
    QVERIFY2(!qEnvironmentVariableIsEmpty("ProgramData"), "no ProgramData");

    const Run run = runTool({"--serial", serial});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(QFileInfo(file).isFile(), qPrintable(file + " was not made"));

    const Run history = runTool({"history", "--serial", serial, "--json"});
    QCOMPARE(history.exitCode, 0);
    const QList<QByteArray> lines = history.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 1);
    const QJsonObject record = QJsonDocument::fromJson(lines.first().trimmed()).object();
    QCOMPARE(record.value("serial").toString(), serial);
    QCOMPARE(record.value("station").toString(), QSysInfo::machineHostName());
    QCOMPARE(record.value("verdict").toString(), QStringLiteral("pass"));
    QCOMPARE(record.value("exit_code").toInt(-1), 0);
    QCOMPARE(record.value("attempt").toInt(), 1);
}

// A run kept with a serial and an operator of letters the station's ANSI code page has and of
// letters it lacks; the serial, unique to this test, is what the cases look for.
QString ConsoleTest::nonAsciiSerial()
{
    if (m_nonAsciiSerial.isEmpty()) {
        const QString serial =
            QStringLiteral("SN-\u00c4rger-\u5e8f\u5217-") + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
        const Run run = runTool({"--serial", serial, "--operator", QStringLiteral("Zo\u00eb")});
        if (run.exitCode == 0)
            m_nonAsciiSerial = serial;
    }
    return m_nonAsciiSerial;
}

namespace {

// The cases' arguments, with the non-ASCII serial for "SERIAL".
QStringList withSerial(QStringList arguments, const QString &serial)
{
    arguments.replaceInStrings(QStringLiteral("SERIAL"), serial);
    return arguments;
}

} // namespace

void ConsoleTest::utf8ToPipes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("onStderr");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("history as JSON") << QStringList{"history", "--serial", "SERIAL", "--json"} << false << 0;
    QTest::newRow("history as text") << QStringList{"history", "--serial", "SERIAL"} << false << 0;
    QTest::newRow("a usage error") << QStringList{"--serial", "SERIAL", "--serial-pattern", "[A-Z]+"} << true << 2;
}

// To a line controller's pipe the text is UTF-8 whatever the system's code page, JSON included,
// and with every letter of the serial, also those that page lacks.
void ConsoleTest::utf8ToPipes()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, onStderr);
    QFETCH(int, exitCode);
    QVERIFY2(GetACP() != CP_UTF8, "the system's code page is UTF-8 already; nothing would tell");
    const QString serial = nonAsciiSerial();
    QVERIFY2(!serial.isEmpty(), "the run with the non-ASCII serial failed");

    const Run run = runTool(withSerial(arguments, serial));
    QCOMPARE(run.exitCode, exitCode);
    const QByteArray &text = onStderr ? run.err : run.out;
    QVERIFY2(text.contains(serial.toUtf8()), text.toPercentEncoding(" -:,\"{}").constData());
    if (arguments.contains("--json")) {
        const QJsonObject record = QJsonDocument::fromJson(run.out.trimmed()).object();
        QCOMPARE(record.value("serial").toString(), serial);
        QCOMPARE(record.value("operator").toString(), QStringLiteral("Zo\u00eb"));
    }
}

QTEST_GUILESS_MAIN(ConsoleTest)
#include "tst_console.moc"
