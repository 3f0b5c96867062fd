#include "console/commandline.h"

#include "console/exitcodes.h"
#include "console/standardoutput.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <algorithm>
#include <cstdlib>

QString withControlsEscaped(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

QString nameAsKept(const QString &text)
{
    QString kept;
    for (const QChar c : text) {
        if (c.category() != QChar::Other_Control && c.category() != QChar::Other_Format)
            kept += c;
    }
    return kept.trimmed();
}

QString exitCodesInHelp(const QVector<ExitCodeInHelp> &codes)
{
    QStringList said;
    for (const ExitCodeInHelp &code : codes) {
        const char *words = code.words;
        for (const exitcode::Meaning &meaning : exitcode::meanings) {
            if (!words && meaning.code == code.code)
                words = meaning.words;
        }
        Q_ASSERT_X(words, "exitCodesInHelp", "a code not in exitcode::meanings needs its own words");
        said << (*words ? QStringLiteral("%1 %2").arg(code.code).arg(QLatin1String(words)) : QString::number(code.code));
    }
    return QStringLiteral("Exit code %1.").arg(said.join(QStringLiteral(", ")));
}

void usageError(const QString &message)
{
    ErrorStream err;
    err << QCoreApplication::applicationName() << ": " << withControlsEscaped(message) << '\n'
        << "Try '" << QCoreApplication::applicationName() << " --help'.\n";
    err.flush();
    std::exit(exitcode::USAGE);
}

namespace {

// Windows programs take "/?" and "/help" for help and "/version" for the version; the parser knows
// only "-?", "--help" and "--version".
QStringList withWindowsHelpSwitches(QStringList arguments)
{
#ifdef Q_OS_WIN
    for (int i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("/?") || arguments[i].compare(QLatin1String("/help"), Qt::CaseInsensitive) == 0)
            arguments[i] = QStringLiteral("--help");
        else if (arguments[i].compare(QLatin1String("/version"), Qt::CaseInsensitive) == 0)
            arguments[i] = QStringLiteral("--version");
    }
#endif
    return arguments;
}

// The parser's help begins with the program as it was started ("./fingerprint-test", or
// "fingerprint-test" for a command of its own); a user types the command's name after it.
QString helpOf(const QCommandLineParser &parser, const QStringList &arguments)
{
    QString help = parser.helpText();
    const int options = help.indexOf(QLatin1String(" [options]"));
    const int lineEnd = help.indexOf(QLatin1Char('\n'));
    if (!help.startsWith(QLatin1String("Usage: ")) || options < 0 || (lineEnd >= 0 && options > lineEnd))
        return help;
    QString command = QCoreApplication::applicationName();
    if (arguments.first() != QCoreApplication::arguments().first())
        command += QLatin1Char(' ') + arguments.first();
    return help.replace(7, options - 7, command);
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

void parseOrExit(QCommandLineParser &parser, const QStringList &arguments, bool takesPositional)
{
    if (!parser.parse(withWindowsHelpSwitches(arguments)))
        usageError(parser.errorText());
    const QStringList given = parser.optionNames();
    if (given.contains(QStringLiteral("help")) || given.contains(QStringLiteral("h"))
        || given.contains(QStringLiteral("?")) || given.contains(QStringLiteral("help-all")))
        answer(helpOf(parser, arguments));
    if (given.contains(QStringLiteral("version")) || given.contains(QStringLiteral("v")))
        answer(QCoreApplication::applicationName() + QLatin1Char(' ') + QCoreApplication::applicationVersion()
               + QLatin1Char('\n'));
    if (!takesPositional && !parser.positionalArguments().isEmpty())
        usageError(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
    // The parser would take the last of two values without a word; which one was meant is unknown.
    for (const QString &name : given)
        if (given.count(name) > 1)
            usageError(QStringLiteral("option '%1' given more than once").arg(name));
}

QString variableInHelp(const char *variable)
{
#ifdef Q_OS_WIN
    return QLatin1Char('%') + QLatin1String(variable) + QLatin1Char('%');
#else
    return QLatin1Char('$') + QLatin1String(variable);
#endif
}

QString passwordSourcesInHelp()
{
    // libpq's own default places of the password file.
#ifdef Q_OS_WIN
    return QStringLiteral("PGPASSFILE / %APPDATA%\\postgresql\\pgpass.conf or PGPASSWORD");
#else
    return QStringLiteral("PGPASSFILE / ~/.pgpass or PGPASSWORD");
#endif
}

int positiveNumberOrExit(const QCommandLineParser &parser, const QString &option)
{
    return positiveNumberOrExit(QStringLiteral("--") + option, parser.value(option));
}

int positiveNumberOrExit(const QString &named, const QString &text)
{
    // Digits only: toInt() would also take " 5" and "+2".
    bool ok = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= '0' && c <= '9'; });
    const int number = ok ? text.toInt(&ok) : 0;
    if (!ok || number < 1)
        usageError(QStringLiteral("%1 needs a positive whole number, not '%2'").arg(named, text));
    return number;
}

int cannotWrite(const QString &name, const QString &reason, const QString &leftUndone)
{
    ErrorStream() << QCoreApplication::applicationName() << ": cannot write " << withControlsEscaped(name)
                        << ": " << reason << "; " << leftUndone << '\n';
    return exitcode::OUTPUT_FAILED;
}
