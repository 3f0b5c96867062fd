#include "scenario.h"
#include "sensormodel.h"
#include "sensorserver.h"
#include "sensorwindow.h"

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
constexpr qint64 maxScenarioSize = 1 << 20;

int signalPipe[2] = {-1, -1};

void onQuitSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[0], &byte, 1);
}

// SIGTERM, SIGINT and SIGHUP end the event loop, so the socket file is removed on the way out.
void quitOnSignals(QCoreApplication &app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    struct sigaction action = {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

int refuse(const QString &message)
{
    QTextStream(stderr) << "virtual-sensor: " << message << '\n';
    return exitBadInput;
}

bool wantsHeadless(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (qstrcmp(argv[i], "--headless") == 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    const bool headless = wantsHeadless(argc, argv);
    // Headless, nothing here needs GLib's main loop, and Qt's own dispatcher wakes up for a
    // request at about two thirds of the cost. The window keeps GLib for the desktop's plugins.
    if (headless)
        qputenv("QT_NO_GLIB", "1");
    std::unique_ptr<QCoreApplication> app = headless ? std::make_unique<QCoreApplication>(argc, argv)
                                                     : std::make_unique<QApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("virtual-sensor"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Stands in for the biometric service, the sensor's device interfaces and its driver."));
    parser.addHelpOption();
    const QCommandLineOption headlessOption(QStringLiteral("headless"), QStringLiteral("Run without a window."));
    const QCommandLineOption socketOption(QStringLiteral("socket"),
        QStringLiteral("The socket to serve (default: $%1, else $XDG_RUNTIME_DIR/virtual-sensor/socket).")
            .arg(QLatin1String(vsp::SOCKET_ENV_VAR)), QStringLiteral("path"));
    const QCommandLineOption scenarioOption(QStringLiteral("scenario"),
        QStringLiteral("The scenario file to play."), QStringLiteral("file"));
    const QCommandLineOption logOption(QStringLiteral("log"),
        QStringLiteral("Print every transaction and event on standard output."));
    parser.addOptions({headlessOption, socketOption, scenarioOption, logOption});
    if (!parser.parse(app->arguments()))
        return refuse(parser.errorText());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (!parser.positionalArguments().isEmpty())
        return refuse(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));

    Scenario scenario = defaultScenario();
    if (parser.isSet(scenarioOption)) {
        const QString fileName = parser.value(scenarioOption);
        QFile file(fileName);
        if (!file.open(QIODevice::ReadOnly))
            return refuse(QStringLiteral("%1: %2").arg(fileName, file.errorString()));
        if (file.size() > maxScenarioSize)
            return refuse(QStringLiteral("%1: larger than %2 bytes").arg(fileName).arg(maxScenarioSize));
        const QByteArray text = file.read(maxScenarioSize);
        const ScenarioResult parsed = parseScenario(std::string_view(text.constData(), std::size_t(text.size())));
        if (!parsed.scenario)
            return refuse(QStringLiteral("%1:%2: %3").arg(fileName).arg(parsed.line)
                              .arg(QString::fromStdString(parsed.error)));
        scenario = *parsed.scenario;
    }

    SensorModel model(scenario);
    if (!headless) {
        model.useFingerPad(true);
        // Like a USB round trip, so an idle finger step does not burn a core.
        if (scenario.latency.empty() && scenario.latencyAll == 0)
            model.setAnswerTime(1);
    }

    const bool defaultLocation = !parser.isSet(socketOption) && !qEnvironmentVariableIsSet(vsp::SOCKET_ENV_VAR);
    const QString socketPath = parser.isSet(socketOption) ? parser.value(socketOption)
                                                          : QFile::decodeName(vsp::defaultSocketPath().c_str());
    SensorServer server(model);
    QString error;
    if (!server.listen(socketPath, defaultLocation, error))
        return refuse(error);
    quitOnSignals(*app);

    std::unique_ptr<SensorWindow> window;
    if (!headless) {
        window = std::make_unique<SensorWindow>(model, socketPath);
        window->show();
    }
    QTextStream out(stdout);
    if (parser.isSet(logOption)) {
        QObject::connect(&model, &SensorModel::transaction, [&out](int command, bool succeeded, int reply) {
            out << describeTransaction(command, succeeded, reply) << Qt::endl;
        });
        QObject::connect(&model, &SensorModel::event, [&out](const QString &text) { out << text << Qt::endl; });
        QObject::connect(&model, &SensorModel::serviceChanged,
                         [&out](const QString &state) { out << "service " << state << Qt::endl; });
    }
    out << "virtual-sensor: listening on " << socketPath << Qt::endl;
    return app->exec();
}
