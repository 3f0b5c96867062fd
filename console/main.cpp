// fingerprint-test: the test run without a window, for stations driven by a script, a line
// controller or CI.

#include "console/commands/subcommands.h"
#include "console/consoleprogram.h"
#include "console/runcommand.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    prepareConsoleProcess();
    QCoreApplication app(argc, argv);
    nameConsoleProgram();

    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() > 1) {
        for (const Subcommand &command : subcommands()) {
            if (arguments[1] == QLatin1String(command.name))
                return command.run(arguments.mid(1));
        }
    }
    return runCommand(arguments, subcommandsInHelp());
}
