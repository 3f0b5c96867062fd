// fingerprint-test serve: the line's live view, a web page that shows every station's runs as they
// reach the line database.

#include "console/commandline.h"
#include "console/exitcodes.h"
#include "console/recordoptions.h"
#include "console/standardoutput.h"
#include "console/commands/subcommands.h"
#include "live/eventhub.h"
#include "live/liveserver.h"
#include "live/livesummary.h"
#include "records/line/linelistener.h"
#include "records/runcolumns.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimer>

namespace {

// Changes reach the viewers' figures at most this often, however many runs come.
constexpr int summaryCoalesceMs = 250;
// And at least this often, so an hour's roll and a station gone quiet show without a run.
constexpr int summaryRefreshMs = 30000;

// The summary is given this function and the run events below call it, so a run has the same JSON
// shape in both.
QJsonObject runJson(const records::RunRecord &run)
{
    QJsonObject object;
    for (const auto &field : records::runJsonFields(run))
        object.insert(field.first, field.second);
    return object;
}

// ADDR:PORT, [v6]:PORT or PORT alone (on the loopback address).
bool parseListen(const QString &text, QHostAddress *address, quint16 *port)
{
    // Stays when the text has no colon, so "8080" means port 8080 on the loopback address.
    QString host = QStringLiteral("127.0.0.1");
    QString portText = text;
    // The last colon is the one that parts the port, since an IPv6 address has colons of its own:
    // "[::1]:8080" splits into "[::1]" and "8080", and the brackets are then taken off.
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
        host = text.left(colon);
        portText = text.mid(colon + 1);
        if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
            host = host.mid(1, host.size() - 2);
    }
    bool ok = false;
    const uint number = portText.toUInt(&ok);
    // The number is checked against 65535 before it is narrowed to 16 bits, where 65536 would turn
    // into 0. The port is stored after every check has passed.
    if (!ok || number > 65535 || !address->setAddress(host))
        return false;
    *port = quint16(number);
    return true;
}

// The starts are returned in the order typed. A bad or repeated time clears ok but does not stop
// the loop, so the list may be used only when ok is true.
QVector<QTime> parseShifts(const QString &text, bool *ok)
{
    QVector<QTime> starts;
    *ok = true;
    // Empty parts are skipped: "06:00,,14:00" gives two starts, while "," gives none and fails at
    // the end.
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QTime start = QTime::fromString(part.trimmed(), QStringLiteral("H:mm"));
        if (!start.isValid() || starts.contains(start))
            *ok = false;
        starts.append(start);
    }
    *ok = *ok && !starts.isEmpty();
    return starts;
}

} // namespace

// Every option is checked before anything is opened. Then the listener, on a thread of its own,
// signals runs and changes of state to this thread, where they go into the summary and out through
// the hub to the server's viewers. The function stays in the event loop until the program is told
// to quit, so the lambdas may hold its locals by reference.
int serveCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Serves the line's live view: a web page that shows each station's runs as they reach the "
        "line database, with the first-pass and final yield of this hour and this shift. Routes: / "
        "the page, /events the runs as Server-Sent Events, /api/summary the page's figures as JSON. "
        "It reads the line database only (log in as a role in line_reader); the password comes from "
        "%1. It serves until stopped; see docs/live-view.md. ")
            .arg(passwordSourcesInHelp())
        + exitCodesInHelp({{exitcode::USAGE},
                           {exitcode::OUTPUT_FAILED, "when it cannot listen on the address (another program has the port)"},
                           {exitcode::INTERRUPTED}}));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("from"),
                      QStringLiteral("The line database, postgresql://USER@HOST:PORT/DATABASE."),
                      QStringLiteral("URL")});
    parser.addOption({QStringLiteral("listen"),
                      QStringLiteral("The address and port to serve on (default 127.0.0.1:8080; another "
                                     "address only when named, e.g. 0.0.0.0:8080 behind a firewall)."),
                      QStringLiteral("ADDR:PORT")});
    parser.addOption({QStringLiteral("quiet-after"),
                      QStringLiteral("Minutes without a run after which a station is marked quiet while "
                                     "others run (default 10)."),
                      QStringLiteral("MINUTES")});
    parser.addOption({QStringLiteral("yield-target"),
                      QStringLiteral("The yield, in percent, under which a figure is marked below target "
                                     "(default 95)."),
                      QStringLiteral("PERCENT")});
    parser.addOption({QStringLiteral("shifts"),
                      QStringLiteral("The shifts' start times on the line's clock (default 06:00,14:00,22:00)."),
                      QStringLiteral("HH:MM,...")});
    parseOrExit(parser, arguments);

    const QString url = recordoptions::lineUrlOrExit(parser, QStringLiteral("from"), false);
    if (url.isEmpty())
        usageError(QStringLiteral("serve needs the line database: --from URL"));
    QHostAddress address(QHostAddress::LocalHost);
    quint16 port = 8080;
    if (parser.isSet(QStringLiteral("listen"))
        && !parseListen(parser.value(QStringLiteral("listen")), &address, &port))
        usageError(QStringLiteral("--listen needs ADDR:PORT, e.g. 127.0.0.1:8080, not '%1'")
                       .arg(parser.value(QStringLiteral("listen"))));
    // An option that is not given leaves the default that the settings already hold.
    live::LiveSummary::Settings settings;
    // Widened to 64 bits before multiplying: 10 minutes are 600000 ms, but 40000 minutes are
    // 2400000000 ms, more than a 32-bit int holds.
    if (parser.isSet(QStringLiteral("quiet-after")))
        settings.quietAfterMs = qint64(positiveNumberOrExit(parser, QStringLiteral("quiet-after"))) * 60 * 1000;
    if (parser.isSet(QStringLiteral("yield-target"))) {
        bool ok = false;
        const double target = parser.value(QStringLiteral("yield-target")).toDouble(&ok);
        if (!ok || target < 0 || target > 100)
            usageError(QStringLiteral("--yield-target needs a percentage from 0 to 100, not '%1'")
                           .arg(parser.value(QStringLiteral("yield-target"))));
        // Typed as a percentage, kept as a fraction: 95 becomes 0.95.
        settings.yieldTarget = target / 100;
    }
    if (parser.isSet(QStringLiteral("shifts"))) {
        bool ok = false;
        settings.shiftStarts = parseShifts(parser.value(QStringLiteral("shifts")), &ok);
        if (!ok)
            usageError(QStringLiteral("--shifts needs start times such as 06:00,14:00,22:00, each once, not '%1'")
                           .arg(parser.value(QStringLiteral("shifts"))));
    }

    ErrorStream err;
    const QString program = QCoreApplication::applicationName();
    live::LiveSummary summary(settings, runJson);
    // Declared before the server, which is given its address, so the hub outlives it.
    live::EventHub hub;
    live::LiveServer server(&hub, live::embeddedPage());
    QString error;
    // Tried before the listener exists, so a port already taken ends the command with no
    // connection to the database begun.
    if (!server.listen(address, port, &error)) {
        err << program << ": " << error << '\n';
        return exitcode::OUTPUT_FAILED;
    }

    QTimer coalesce;
    coalesce.setSingleShot(true);
    coalesce.setInterval(summaryCoalesceMs);
    // Both timers end in this call. It passes the present time, so the figures can change even
    // when no run was added.
    const auto publish = [&] { hub.publishSummary(summary.json(QDateTime::currentDateTime())); };
    QObject::connect(&coalesce, &QTimer::timeout, publish);
    QTimer refresh;
    refresh.setInterval(summaryRefreshMs);
    QObject::connect(&refresh, &QTimer::timeout, publish);
    refresh.start();
    // Gives the hub its first summary without waiting for the database or for a timer.
    publish();

    QThread thread;
    // Given no parent, because Qt does not move an object that has one to another thread. The
    // summary says from when it needs runs, and that moment is passed to the listener.
    auto *listener = new records::LineListener(url, summary.neededSince(QDateTime::currentDateTime()), {});
    listener->moveToThread(&thread);
    // The listener belongs to the other thread, so it is deleted as that thread finishes and not
    // from here.
    QObject::connect(&thread, &QThread::finished, listener, &QObject::deleteLater);
    // The hub is the context object, and it lives in this thread: Qt queues the call across, so
    // the summary, the hub and the timers are touched by one thread and need no lock.
    QObject::connect(listener, &records::LineListener::runsArrived, &hub,
                     [&](const QVector<records::RunRecord> &runs, bool firstLoad) {
                         summary.add(runs);
                         // The first runs read are the figures' past, in the summary; every later
                         // one is news to a viewer.
                         if (!firstLoad) {
                             // Compact JSON has no line breaks, which would end a data line in
                             // Server-Sent Events.
                             for (const records::RunRecord &run : runs)
                                 hub.publishRun(run.id.toString(QUuid::WithoutBraces).toLatin1(),
                                                QJsonDocument(runJson(run)).toJson(QJsonDocument::Compact));
                         }
                         // A timer already running is left alone. Starting it again at each change
                         // would put the update off for as long as runs kept coming less than 250
                         // ms apart.
                         if (!coalesce.isActive())
                             coalesce.start();
                     });
    QObject::connect(listener, &records::LineListener::stateChanged, &hub,
                     [&](bool connected, const QString &message) {
                         // The state is part of the summary as well as a line on the error stream,
                         // so losing the database or getting it back also schedules an update
                         // below.
                         summary.setDatabaseState(connected, message);
                         if (!connected)
                             err << program << ": " << message << '\n';
                         else
                             err << program << ": listening to " << records::shownLineUrl(url) << '\n';
                         err.flush();
                         if (!coalesce.isActive())
                             coalesce.start();
                     });
    // Started after the connections are made, so no signal of the listener comes before there is
    // something to take it.
    thread.start();
    // Queued, so that start() runs in the listener's thread once its event loop turns. A plain
    // call would run it in this one.
    QMetaObject::invokeMethod(listener, &records::LineListener::start, Qt::QueuedConnection);

    const QString shownHost = address.protocol() == QAbstractSocket::IPv6Protocol
        ? QStringLiteral("[%1]").arg(address.toString())
        : address.toString();
    err << program << ": serving the live view at http://" << shownHost << ':' << server.port() << "/\n";
    err.flush();
    const int code = QCoreApplication::exec();
    // quit() ends the thread's event loop and wait() holds until it has finished. Both must come
    // before the return, as destroying a QThread that still runs aborts the program.
    thread.quit();
    thread.wait();
    return code;
}
