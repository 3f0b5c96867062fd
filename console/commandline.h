#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

class QCommandLineParser;

// Says what was wrong on stderr, with the hint to --help, and ends with the usage error's code.
[[noreturn]] void usageError(const QString &message);

// Parses the arguments (the first is the command's name; on Windows /? and /help are --help, and
// /version is --version),
// answers --help and --version on stdout with exit code 0, and ends with a usage error on anything
// not understood, an option given twice and, unless the command takes them, stray arguments.
void parseOrExit(QCommandLineParser &parser, const QStringList &arguments, bool takesPositional = false);

// An environment variable as the help names it, the way the system's users write one:
// $FINGERPRINT_TEST_DB, on Windows %FINGERPRINT_TEST_DB%.
QString variableInHelp(const char *variable);

// Where libpq takes the line database's password from, as the help says it: the password file
// has another place on Windows.
QString passwordSourcesInHelp();

// The option's value as a whole number from 1, else a usage error.
int positiveNumberOrExit(const QCommandLineParser &parser, const QString &option);
// The same for a value that came from elsewhere, named as its message says where it came from
// ("--repeat", "FINGERPRINT_TEST_RETEST_LIMIT", "retest-limit in station.ini").
int positiveNumberOrExit(const QString &named, const QString &text);

// A code a command ends with, as its --help names it: in the words of exitcode::meanings
// (console/exitcodes.h) unless the command has its own ("when the page cannot be written"); ""
// names the number alone.
struct ExitCodeInHelp
{
    int code;
    const char *words = nullptr;
};
// "Exit code 0 when every run passed, 1 when a run failed, 2 for a usage error." of the codes given.
QString exitCodesInHelp(const QVector<ExitCodeInHelp> &codes);

// Says on stderr that the file could not be written, why, and what that left undone ("nothing was
// exported"), and returns the exit code of an output that failed.
int cannotWrite(const QString &name, const QString &reason, const QString &leftUndone);

// A name as a record keeps it (a serial, a station, an operator, however it came: an option, the
// environment, a scanner): control and format characters dropped, and blanks around it, so that
// none reaches a terminal or a cell. The same words given the same way find the runs again.
QString nameAsKept(const QString &text);

// Text as it may be shown on a terminal: control characters as \xNN, so that no escape sequence,
// carriage return or line feed in it moves the cursor, clears the screen or makes a row of its own.
QString withControlsEscaped(const QString &text);
