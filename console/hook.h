#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// A command of the line's own systems (an MES, a label printer, a traceability service) that the
// runner starts around a unit's test: before it, to ask whether the unit may be tested; after
// its end is committed, to tell the result. It is started without a shell, as a program and its
// arguments, so that nothing in a serial or an operator's id is ever read as shell syntax. Its
// standard error goes to the runner's; its standard output is read, never shown on the runner's.
class Hook
{
public:
    // The command as --before-run and --after-run take it, split into words as QProcess does
    // (QProcess::splitCommand): blanks part the words, double quotes keep blanks inside one, and
    // three double quotes in a row stand for one. The first word is the program. False and why
    // in *error when no program is named.
    static bool parse(const QString &command, Hook *hook, QString *error);

    struct Outcome
    {
        enum Kind {
            Succeeded, // ended with exit code 0
            Failed,    // ended with another code, or crashed
            TimedOut,  // had not ended within its time, and was ended (with its children)
            NotStarted // the program could not be started
        };
        Kind kind = NotStarted;
        int exitCode = -1;
        QString firstLine; // the first line it wrote on its standard output, cleaned; may be empty
        QString detail;    // what the system said when it could not be started

        // How it ended, in words after the program's name: "ended with exit code 3".
        QString said(int timeoutMs) const;
    };

    // Runs it to its end with these variables added to the runner's environment and input on its
    // standard input (then closed). One that has not ended within timeoutMs is ended, and with
    // it what it started where the system allows (its process group on Linux, its job object on
    // Windows).
    Outcome run(const QProcessEnvironment &additions, const QByteArray &input, int timeoutMs) const;

    QString program() const { return m_program; }
    QStringList arguments() const { return m_arguments; }

private:
    QString m_program;
    QStringList m_arguments;
};

// A timeout as the options take it: seconds, a fraction allowed (10, 0.5), above 0 and at most a
// day. -1 when the text is not one.
int hookTimeoutMs(const QString &seconds);
