#pragma once

#include <QStringList>

// The commands that follow the program's name (`fingerprint-test history --serial SN`); without
// one the program runs tests. A command is a row of the table in subcommands.cpp and a function in
// a file of its own, which gets its name and its arguments and returns the exit code.
struct Subcommand
{
    const char *name;
    const char *summary; // one line for the program's --help
    int (*run)(const QStringList &arguments); // arguments[0] is the command's name
};

const QVector<Subcommand> &subcommands();
// The table as the program's --help lists it: a line for each command, its name and summary.
QString subcommandsInHelp();

int historyCommand(const QStringList &arguments);
int exportCommand(const QStringList &arguments);
int reportCommand(const QStringList &arguments);
int uploadCommand(const QStringList &arguments);
int lineRolesCommand(const QStringList &arguments);
int settingsCommand(const QStringList &arguments);
// The live view itself (servecommand.cpp): in the program on Windows, and on Linux in the program of
// its own that execServeProgram (serveprogram.cpp) starts in this process's place.
int serveCommand(const QStringList &arguments);
int execServeProgram(const QStringList &arguments);
