#include "console/commandline.h"

#include "console/exitcodes.h"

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

void parseOrExit(QCommandLineParser &parser, const QStringList &arguments)
{
    if (!parser.parse(arguments))
        usageError(parser.errorText());
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all")))
        parser.showHelp(0);
    if (parser.optionNames().contains(QStringLiteral("version")) || parser.optionNames().contains(QStringLiteral("v")))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty())
        usageError(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
}

QString optionOrEnvironment(const QCommandLineParser &parser, const QString &option, const char *variable)
{
    if (parser.isSet(option))
        return parser.value(option);
    return qEnvironmentVariable(variable);
}
