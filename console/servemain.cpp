// fingerprint-test-serve: the line's live view as a program of its own on Linux, which
// `fingerprint-test serve` becomes by exec (console/commands/serveprogram.cpp) with its own
// arguments. Only this program links Qt Network, so a station's runner neither loads nor
// relocates it and the Kerberos and resolver libraries it brings at every start.

#include "console/commands/subcommands.h"
#include "console/consoleprogram.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    prepareConsoleProcess();
    QCoreApplication app(argc, argv);
    nameConsoleProgram();
    // The runner's arguments as they were: its name, then "serve" and serve's own.
    return serveCommand(QCoreApplication::arguments().mid(1));
}
