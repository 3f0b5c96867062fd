// fingerprint-test: the test run without a window, for stations driven by a script, a line
// controller or CI.

#include "console/consolerunner.h"
#include "console/exitcodes.h"
#include "console/humanoutput.h"
#include "console/jsonoutput.h"
#include "console/standardoutput.h"
#include "app/standardstreams.h"
#include "console/stopsignals.h"
#include "engine/testworker.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <algorithm>
#include <cstdlib>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

bool colourWanted()
{
    if (qEnvironmentVariableIsSet("NO_COLOR"))
        return false;
#ifdef Q_OS_WIN
    // Only a console takes colour codes, and only one that interprets them: consoles before
    // Windows 10 refuse the mode, so it is read back rather than assumed.
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(out, &mode))
        return false;
    SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    return GetConsoleMode(out, &mode) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#else
    return isatty(STDOUT_FILENO);
#endif
}

// The stop requests as the system's users know them (console/stopsignals.h).
#ifdef Q_OS_WIN
constexpr char stopExitCodes[] = "130 on Ctrl-C or Ctrl-Break, 129 when its console is closed or the user logs off";
#else
constexpr char stopExitCodes[] = "129 on SIGHUP, 130 on Ctrl-C, 143 on SIGTERM";
#endif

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

// A command line's words as they may be shown on a terminal: control characters as \xNN, so
// that no escape sequence in a mistyped option reaches it.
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

[[noreturn]] void usageError(const QString &message)
{
    QTextStream err(stderr);
    err << QCoreApplication::applicationName() << ": " << withControlsEscaped(message) << '\n'
        << "Try '" << QCoreApplication::applicationName() << " --help'.\n";
    err.flush();
    std::exit(exitcode::USAGE);
}

} // namespace

int main(int argc, char *argv[])
{
    ensureStandardStreams();
    endOnStopSignals();

#ifdef Q_OS_WIN
    // Device diagnostics go to stderr, as elsewhere; Qt would send them to the debugger whenever
    // no console is attached (a station's script reading the pipes).
    qputenv("QT_FORCE_STDERR_LOGGING", "1");
#endif
    // Nothing here needs GLib's main loop. With Qt's own dispatcher the worker thread wakes this
    // one with a single write however many reports it sends meanwhile, not with one per report.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("fingerprint-test"));
    QCoreApplication::setApplicationVersion(QStringLiteral(FINGERPRINT_TEST_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Runs the fingerprint sensor test without a window. Exit code 0 when every run passed, "
        "1 when a run failed, 2 for a usage error, 3 when the output could not be written, "
        "%1, 141 when the reader of the output closed it.\n"
        "Device diagnostics and why a step failed go to stderr; stdout carries only the run.").arg(QLatin1String(stopExitCodes)));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption jsonOption(
        QStringLiteral("json"),
        QStringLiteral("Print one JSON object per line (JSON Lines) instead of text."));
    const QCommandLineOption repeatOption(
        QStringLiteral("repeat"),
        QStringLiteral("Do <N> complete runs back to back and end with a summary."),
        QStringLiteral("N"));
    parser.addOption(jsonOption);
    parser.addOption(repeatOption);

    StandardOutput standardOutput;
    QTextStream out(&standardOutput);

    if (!parser.parse(withWindowsHelpSwitches(QCoreApplication::arguments())))
        usageError(parser.errorText());
    // Written here rather than by the parser, which on Windows shows a message box instead
    // whenever it guesses that no console reads it: a line controller's pipe would get nothing.
    if (parser.isSet(helpOption) || parser.isSet(QStringLiteral("help-all"))) {
        out << parser.helpText();
        return exitcode::PASSED;
    }
    if (parser.isSet(versionOption)) {
        out << QCoreApplication::applicationName() << ' ' << QCoreApplication::applicationVersion() << '\n';
        return exitcode::PASSED;
    }
    if (!parser.positionalArguments().isEmpty())
        usageError(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
    // The parser would take the last of two values without a word; which one was meant is unknown.
    const QStringList given = parser.optionNames();
    for (const QString &name : given)
        if (given.count(name) > 1)
            usageError(QStringLiteral("option '%1' given more than once").arg(name));

    const bool repeating = parser.isSet(repeatOption);
    int runs = 1;
    if (repeating) {
        // Digits only: toInt() would also take " 5" and "+2".
        const QString text = parser.value(repeatOption);
        bool ok = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= '0' && c <= '9'; });
        runs = ok ? text.toInt(&ok) : 0;
        if (!ok || runs < 1)
            usageError(QStringLiteral("--repeat needs a positive whole number, not '%1'")
                           .arg(parser.value(repeatOption)));
    }

    JsonOutput json(out);
    HumanOutput human(out, colourWanted());
    RunOutput &output = parser.isSet(jsonOption) ? static_cast<RunOutput &>(json) : human;

    // Never freed: the engine's thread lives until the process ends. Held in a static so that it
    // stays reachable to the very end, as a leak checker sees it.
    static TestWorker *const worker = new TestWorker;
    ConsoleRunner runner(*worker, output, runs, repeating);
    QObject::connect(&runner, &ConsoleRunner::finished, &app, &QCoreApplication::exit);
    runner.start();
    return app.exec();
}
