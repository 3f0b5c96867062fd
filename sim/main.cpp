/*
 * Runs the virtual sensor, with a window or headless. The command line is read first under a
 * short-lived application object, because its answer decides which kind of application is built.
 * Then the scenario feeds the model, the server answers on the socket from that model, and the
 * optional window and log follow the same model. A quit signal reaches the event loop through a
 * socket pair, so shutdown goes through the normal destructors.
 */
#include "sim/logwriter.h"
#include "sim/scenario.h"
#include "sim/scenariofile.h"
#include "sim/sensormodel.h"
#include "sim/sensorserver.h"
#include "sim/sensorwindow.h"
#include "process/arguments.h"
#include "process/standardstreams.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <cstdlib>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int exitBadInput = 2;

// Global because a signal handler gets no context argument: the handler writes to the first end
// and the event loop watches the second.
int signalPipe[2] = {-1, -1};

// A handler may call only async-signal-safe functions; write() is one, QCoreApplication::quit() is
// not.
void onQuitSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[0], &byte, 1);
}

// SIGTERM, SIGINT and SIGHUP end the event loop, so the socket file is removed on the way out.
void quitOnSignals(QCoreApplication &app)
{
    // The pair has to exist before the handlers are installed. If it cannot be made, the signals
    // keep the action they had.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    struct sigaction action = {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    // System calls that a signal interrupts are restarted where the system allows it, instead of
    // failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

// Returns the exit code so that a caller can report and leave in one statement.
int refuse(const QString &message)
{
    QTextStream(stderr) << "virtual-sensor: " << message << '\n';
    return exitBadInput;
}

// What the command line asks for, read before any window system is touched.
struct Settings
{
    bool headless = false;
    bool log = false;
    bool defaultLocation = true;
    QByteArray socketPath; // the system's bytes
    Scenario scenario = defaultScenario();
};

// 0 to go on, else the exit code.
int readSettings(int argc, char **argv, Settings &settings)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Stands in for the biometric service, the sensor's device interfaces and its driver."));
    parser.addHelpOption();
    const QCommandLineOption headlessOption(QStringLiteral("headless"), QStringLiteral("Run without a window."));
    const QCommandLineOption socketOption(QStringLiteral("socket"),
        QStringLiteral("The socket to serve (default: $%1, else $XDG_RUNTIME_DIR/virtual-sensor/socket, else %2).")
            .arg(QLatin1String(vsp::SOCKET_ENV_VAR), QFile::decodeName(vsp::defaultSocketPath(nullptr, nullptr, ::getuid()).c_str())),
        QStringLiteral("path"));
    const QCommandLineOption scenarioOption(QStringLiteral("scenario"),
        QStringLiteral("The scenario file to play."), QStringLiteral("file"));
    const QCommandLineOption logOption(QStringLiteral("log"),
        QStringLiteral("Print every transaction and event on standard output."));
    parser.addOptions({headlessOption, socketOption, scenarioOption, logOption});
    // parse() reports errors back, where process() would exit by itself, so a bad option ends with
    // the same code as other bad input.
    if (!parser.parse(argumentsOf(argc, argv)))
        return refuse(parser.errorText());
    // showHelp() exits the process and does not return; coming before the next check, it also
    // answers --help given with stray arguments.
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (!parser.positionalArguments().isEmpty())
        return refuse(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));
    if (parser.isSet(scenarioOption)) {
        const ScenarioFile read = readScenarioFile(systemBytes(parser.value(scenarioOption)));
        if (!read.scenario)
            return refuse(read.error);
        settings.scenario = *read.scenario;
    }

    settings.headless = parser.isSet(headlessOption);
    settings.log = parser.isSet(logOption);
    // An empty variable names no socket, so the default folder's check applies as without it.
    settings.defaultLocation = !parser.isSet(socketOption) && qEnvironmentVariableIsEmpty(vsp::SOCKET_ENV_VAR);
    // The option wins over the environment variable, which is left to defaultSocketPath().
    settings.socketPath = parser.isSet(socketOption) ? systemBytes(parser.value(socketOption))
                                                     : QByteArray::fromStdString(vsp::defaultSocketPath());
    // QApplication would abort the process without a display, so this is refused with a message
    // first. A set QT_QPA_PLATFORM skips the check, since it may name a platform that needs no
    // display, such as offscreen.
    if (!settings.headless && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM")
        && qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return refuse(QStringLiteral("no display for the window (DISPLAY and WAYLAND_DISPLAY are not set); "
                                     "use --headless to run without one"));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    ensureStandardStreams();
    // Before any thread starts, so that none of them gets the signal instead.
    std::signal(SIGPIPE, SIG_IGN);
    Settings settings;
    {
        // Qt allows one application object at a time, so this one lives in its own block and is
        // gone before the real one is built.
        QCoreApplication reading(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("virtual-sensor"));
        if (const int refused = readSettings(argc, argv, settings))
            return refused;
    }
    // Headless, nothing here needs GLib's main loop, and Qt's own dispatcher wakes up for a
    // request at about two thirds of the cost. The window keeps GLib for the desktop's plugins.
    if (settings.headless)
        qputenv("QT_NO_GLIB", "1");
    // QT_NO_GLIB must be set by now, since Qt chooses its event dispatcher while the application
    // is constructed.
    std::unique_ptr<QCoreApplication> app = settings.headless ? std::make_unique<QCoreApplication>(argc, argv)
                                                              : std::make_unique<QApplication>(argc, argv);
    // Declared before the model because the log connections below hold a reference to it: locals
    // are destroyed in reverse, so the model stops emitting before the writer goes.
    LogWriter out(STDOUT_FILENO);

    const Scenario &scenario = settings.scenario;
    SensorModel model(scenario);
    if (!settings.headless) {
        // The default answer time applies only when the scenario sets no latency of its own.
        model.useFingerPad(true);
        // Like a USB round trip, so an idle finger step does not burn a core.
        if (scenario.latency.empty() && scenario.latencyAll == 0)
            model.setAnswerTime(1);
    }

    SensorServer server(model);
    QString error;
    if (!server.listen(settings.socketPath, settings.defaultLocation, error))
        return refuse(error);
    quitOnSignals(*app);

    std::unique_ptr<SensorWindow> window;
    if (!settings.headless) {
        window = std::make_unique<SensorWindow>(model, QFile::decodeName(settings.socketPath));
        window->show();
    }
    if (settings.log) {
        QObject::connect(&model, &SensorModel::transaction, [&out](int command, bool succeeded, int reply) {
            out.post(describeTransaction(command, succeeded, reply).toStdString());
        });
        QObject::connect(&model, &SensorModel::event, [&out](const QString &text) { out.post(text.toStdString()); });
        QObject::connect(&model, &SensorModel::serviceChanged,
                         [&out](const QString &state) { out.post("service " + state.toStdString()); });
    }
    // Posted without --log too, and only after listen() has succeeded, so whoever starts the
    // program can wait for this line before connecting.
    out.post("virtual-sensor: listening on " + settings.socketPath.toStdString());
    return app->exec();
}
