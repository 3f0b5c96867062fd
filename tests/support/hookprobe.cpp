// A stand-in for a line system's hook: writes what it was given (its arguments, one per line; the
// runner's variables; its standard input) into the folder HOOK_PROBE_DIR names, says
// HOOK_PROBE_SAY on its standard output and ends with HOOK_PROBE_EXIT; the serial HOOK_PROBE_REFUSE
// names it refuses (exit 1, "not routed here"), whatever else it is told. With HOOK_PROBE_HANG set it
// starts a child of its own that writes its process id to HOOK_PROBE_DIR/child and waits, and
// then never ends either, as a hook stuck on a peer that does not answer.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <cstdio>

namespace {

void writeFile(const QString &name, const QByteArray &data)
{
    QFile file(QDir(qEnvironmentVariable("HOOK_PROBE_DIR")).filePath(name));
    if (file.open(QIODevice::WriteOnly))
        file.write(data);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("HOOK_PROBE_CHILD")) {
        writeFile(QStringLiteral("child"), QByteArray::number(QCoreApplication::applicationPid()));
        QThread::sleep(600);
        return 0;
    }
    QByteArray arguments;
    for (const QString &argument : QCoreApplication::arguments().mid(1))
        arguments += argument.toUtf8() + '\n';
    writeFile(QStringLiteral("arguments"), arguments);
    QByteArray variables;
    for (const char *name : {"FINGERPRINT_TEST_HOOK", "FINGERPRINT_TEST_SERIAL", "FINGERPRINT_TEST_STATION",
                             "FINGERPRINT_TEST_OPERATOR", "FINGERPRINT_TEST_ATTEMPT", "FINGERPRINT_TEST_VERDICT"})
        variables += QByteArray(name) + '=' + qgetenv(name) + '\n';
    writeFile(QStringLiteral("environment"), variables);
    QFile in;
    in.open(stdin, QIODevice::ReadOnly);
    writeFile(QStringLiteral("input"), in.readAll());

    if (qEnvironmentVariableIsSet("HOOK_PROBE_REFUSE")
        && qgetenv("HOOK_PROBE_REFUSE") == qgetenv("FINGERPRINT_TEST_SERIAL")) {
        std::fputs("not routed here\n", stdout);
        return 1;
    }
    std::fputs(qgetenv("HOOK_PROBE_SAY").constData(), stdout);
    std::fputs("\nsecond line\n", stdout);
    std::fflush(stdout);
    if (qEnvironmentVariableIsSet("HOOK_PROBE_HANG")) {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOOK_PROBE_CHILD"), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        child.waitForStarted();
        QThread::sleep(600);
    }
    return qEnvironmentVariableIntValue("HOOK_PROBE_EXIT");
}
