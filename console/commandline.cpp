#include "console/commandline.h"

#include "console/exitcodes.h"
#include "console/standardoutput.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdlib>

void usageError(const QString &message)
{
    QTextStream err(stderr);
    err << QCoreApplication::applicationName() << ": " << message << '\n'
        << "Try '" << QCoreApplication::applicationName() << " --help'.\n";
    err.flush();
    std::exit(exitcode::USAGE);
}

namespace {

// Windows programs take "/?" and "/help" for help; the parser knows only "-?" and "--help".
QStringList withWindowsHelpSwitches(QStringList arguments)
{
#ifdef Q_OS_WIN
    for (int i = 1; i < arguments.size(); ++i)
        if (arguments[i] == QLatin1String("/?") || arguments[i].compare(QLatin1String("/help"), Qt::CaseInsensitive) == 0)
            arguments[i] = QStringLiteral("--help");
#endif
    return arguments;
}

// Written here rather than by the parser, which on Windows shows a message box instead whenever
// it guesses that no console reads it: a line controller's pipe would get nothing.
[[noreturn]] void answer(const QString &text)
{
    StandardOutput standardOutput;
    QTextStream out(&standardOutput);
    out << text;
    out.flush();
    std::exit(exitcode::PASSED);
}

} // namespace

void parseOrExit(QCommandLineParser &parser, const QStringList &arguments)
{
    if (!parser.parse(withWindowsHelpSwitches(arguments)))
        usageError(parser.errorText());
    const QStringList given = parser.optionNames();
    if (given.contains(QStringLiteral("help")) || given.contains(QStringLiteral("h"))
        || given.contains(QStringLiteral("?")) || given.contains(QStringLiteral("help-all")))
        answer(parser.helpText());
    if (given.contains(QStringLiteral("version")) || given.contains(QStringLiteral("v")))
        answer(QCoreApplication::applicationName() + QLatin1Char(' ') + QCoreApplication::applicationVersion()
               + QLatin1Char('\n'));
    if (!parser.positionalArguments().isEmpty())
        usageError(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
}

QString optionOrEnvironment(const QCommandLineParser &parser, const QString &option, const char *variable)
{
    if (parser.isSet(option))
        return parser.value(option);
    return qEnvironmentVariable(variable);
}
