// fingerprint-test serve on Linux: the live view is a program of its own (console/servemain.cpp),
// installed beside the tool, which this process becomes. Linked into the runner, Qt Network and
// the Kerberos, crypto and resolver libraries it brings were loaded and relocated at every start
// of every station's runner, for a command only a supervisor's server runs. An exec, not a child:
// the process stays the one its caller started, so its signals and exit code are serve's own.

#include "console/commandline.h"
#include "console/exitcodes.h"
#include "console/standardoutput.h"
#include "console/commands/subcommands.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

QString serveProgramPath()
{
    // Where the build and the install put it, relative to this program's folder (the real one,
    // symbolic links resolved), so the build tree, the .deb and the unpacked archive all find it.
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/')
                           + QLatin1String(SERVE_PROGRAM_FROM_PROGRAM));
}

} // namespace

int execServeProgram(const QStringList &arguments)
{
    const QString path = serveProgramPath();
    const QByteArray file = QFile::encodeName(path);
    std::vector<QByteArray> bytes{QFile::encodeName(QCoreApplication::arguments().value(0))};
    for (const QString &argument : arguments)
        bytes.push_back(QFile::encodeName(argument));
    std::vector<char *> argv;
    for (QByteArray &argument : bytes)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(file.constData(), argv.data());
    const int error = errno;

    const QString reason = QString::fromLocal8Bit(std::strerror(error));
    ErrorStream() << QCoreApplication::applicationName() << ": cannot start the live view's program "
                  << withControlsEscaped(path) << ": " << reason
                  << ". It is installed with fingerprint-test; install the package again.\n";
    return exitcode::USAGE;
}
