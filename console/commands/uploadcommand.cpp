// fingerprint-test upload: what the station's records hold and the line database lacks, sent now,
// for a station that was offline or a line controller's timer; and the runs the line database
// refused for good, listed or tried again.

#include "console/commandline.h"
#include "console/exitcodes.h"
#include "console/recordoptions.h"
#include "console/standardoutput.h"
#include "console/commands/subcommands.h"
#include "records/line/forwarder.h"
#include "records/line/linedatabase.h"
#include "records/station/sqlitestore.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QTextStream>

#include <iterator>

namespace {

// The result carries no zone mark, so the column headings have to say UTC. A time of 14:05:09 at
// UTC+1 prints as 13:05:09; an invalid time gives an empty cell.
QString utcText(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// One run a line: what names it on the station and on the server, and why it is held.
void listHeld(QTextStream &out, const QVector<records::HeldRun> &held)
{
    // Six widths serve seven cells: the last one, the reason, is written unpadded because nothing
    // follows it. The widths include the gap, as 38 is the 36 characters of a UUID without braces
    // plus two, and 21 is a 19-character time plus two. A longer cell is not cut; it pushes the
    // rest of its row to the right.
    const auto row = [&out](const QStringList &cells) {
        static const int widths[] = {38, 10, 16, 21, 21, 10};
        for (int i = 0; i < cells.size(); ++i)
            out << (i < int(std::size(widths)) ? cells[i].leftJustified(widths[i]) : cells[i]);
        out << '\n';
    };
    row({QStringLiteral("Run id"), QStringLiteral("Sequence"), QStringLiteral("Serial"), QStringLiteral("Start (UTC)"),
         QStringLiteral("Held (UTC)"), QStringLiteral("SQLSTATE"), QStringLiteral("Reason")});
    // The cells must follow the order of the headings above, since only their position ties them
    // together.
    for (const records::HeldRun &run : held)
        row({run.run.toString(QUuid::WithoutBraces), QString::number(run.stationSequence),
             run.serial.isEmpty() ? QStringLiteral("-") : run.serial, utcText(run.startUtc), utcText(run.heldUtc),
             run.sqlState, run.reason});
}

} // namespace

// Works in a fixed order: settle the options, open the store, then either list the held runs and
// return, or release them if asked, send, count what is left and report. The exit code comes from
// that final count as well as from the sending.
int uploadCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Sends the runs of the station's records that the line database does not hold yet, oldest "
        "first, and says how many went. A run the line database refuses for good on its own (a value "
        "its constraints refuse) is held: kept aside, unchanged, with the server's words, so that the "
        "others go. The password comes from %1, never from the URL. ")
            .arg(passwordSourcesInHelp())
        + exitCodesInHelp({{exitcode::PASSED, "when none is left waiting or held"},
                           {exitcode::USAGE},
                           {exitcode::RECORDS_FAILED, exitcode::RECORDS_UNREADABLE},
                           {exitcode::LINE_DATABASE_FAILED}}));
    parser.addHelpOption();
    recordoptions::addDatabaseOption(parser);
    parser.addOption({QStringLiteral("to"),
                      QStringLiteral("The line database, postgresql://USER@HOST:PORT/DATABASE "
                                     "(default: %1).")
                          .arg(variableInHelp("FINGERPRINT_TEST_UPLOAD")),
                      QStringLiteral("URL")});
    parser.addOption({QStringLiteral("held"),
                      QStringLiteral("List the held runs with the line database's reason, and send nothing.")});
    parser.addOption({QStringLiteral("retry-held"),
                      QStringLiteral("Try the held runs again, in their place among the others (once the "
                                     "line database is mended); those it refuses again are held again.")});
    parseOrExit(parser, arguments);
    const bool listing = parser.isSet(QStringLiteral("held"));
    // Releasing held runs changes the store, which a listing opens for reading only, so the two
    // options cannot be combined. The code below relies on usageError not returning.
    if (listing && parser.isSet(QStringLiteral("retry-held")))
        usageError(QStringLiteral("--held and --retry-held exclude each other"));
    // A listing never contacts the server, so it works on a station where no line database is set;
    // the empty URL is an error only when sending.
    const QString url = listing ? QString() : recordoptions::lineUrlOrExit(parser, QStringLiteral("to"), true);
    if (!listing && url.isEmpty())
        usageError(QStringLiteral("upload needs the line database: --to URL"));

    ErrorStream err;
    const QString program = QCoreApplication::applicationName();
    // A station that has kept no run yet has nothing waiting: a line controller's timer may run
    // this before the first.
    const QString path = recordoptions::databasePath(parser);
    // When this is false the store stays unopened, and every later use of it is guarded by this
    // flag. Held and waiting runs then count as none.
    const bool kept = QFileInfo::exists(path);
    records::SqliteStore store;
    QString error;
    QVector<records::HeldRun> held;
    // A listing only reads. Sending closes the runs of a runner that was killed first, and they go
    // with the rest.
    int sealed = 0;
    // The conditions run left to right: the store is opened first, and abandoned runs are sealed
    // only if that worked and this is not a listing. Either failure leaves its text in the same
    // error string.
    if (kept
        && (!store.open(path, listing ? records::SqliteStore::Access::Read : records::SqliteStore::Access::Write,
                        &error)
            || (!listing && !store.sealAbandoned(records::ProcessTable(), &sealed, &error)))) {
        err << program << ": " << error << '\n';
        return exitcode::RECORDS_FAILED;
    }
    StandardOutput standardOutput;
    QTextStream out(&standardOutput);
    // Returns before the line database object is made. With no records file the held list is empty
    // and only the heading row is printed, which still counts as success.
    if (listing) {
        if (kept && !store.held(&held, &error)) {
            err << program << ": " << error << '\n';
            return exitcode::RECORDS_FAILED;
        }
        listHeld(out, held);
        return exitcode::PASSED;
    }
    qint64 retried = 0;
    // Has to come before the forwarding below, so that the released runs can go out in this same
    // pass.
    if (kept && parser.isSet(QStringLiteral("retry-held")) && !store.retryHeld(&retried, &error)) {
        err << program << ": " << error << '\n';
        return exitcode::RECORDS_FAILED;
    }

    // Opened first, so that an empty outbox still makes the server's schema.
    records::LineDatabase line(url);
    records::Forwarded sent;
    // If the server cannot be opened, nothing is forwarded and the reason is already in
    // sent.error. Otherwise the result of forwardPending replaces sent as a whole, count and error
    // together. Without a records file, opening the server is all that is needed for success.
    const bool done = line.open(&sent.error)
        && (!kept || (sent = records::forwardPending(store, line, records::Forwarder::Settings{}.batch)).done);
    qint64 left = 0;
    QString countError;
    // Counted after the sending, even a failed one, so the figures show what remains rather than
    // what there was. The held list is read only if the pending count succeeded.
    const bool counted = !kept || (store.pendingCount(&left, &countError) && store.held(&held, &countError));

    // The summary line is printed whether or not the sending worked, for example "12 runs
    // forwarded to ..., 3 waiting, 1 held"; the held part is left out when there are none.
    out << sent.forwarded << " runs forwarded to " << records::shownLineUrl(url) << ", "
        << (counted ? QString::number(left) : QStringLiteral("an unknown number of")) << " waiting";
    if (!held.isEmpty())
        out << ", " << held.size() << " held";
    out << '\n';
    // Pushes the summary out before any error text is written, so the two appear in that order on
    // a terminal.
    out.flush();
    // A failed sending is reported ahead of a failed count, so it decides the exit code when both
    // happen.
    if (!done) {
        err << program << ": " << sent.error << "; " << left << " runs wait in the station's records\n";
        return exitcode::LINE_DATABASE_FAILED;
    }
    if (!counted) {
        err << program << ": " << countError << '\n';
        return exitcode::RECORDS_FAILED;
    }
    // Names every run held now, including those held by earlier uploads, so a timer's log repeats
    // them until they are dealt with. qAsConst keeps the loop from detaching the shared vector.
    for (const records::HeldRun &run : qAsConst(held))
        err << program << ": held: run " << run.run.toString(QUuid::WithoutBraces) << " (station sequence "
            << run.stationSequence << (run.serial.isEmpty() ? QString() : QStringLiteral(", serial ") + run.serial)
            << "): the line database refuses it for good: " << run.reason << " (SQLSTATE " << run.sqlState
            << ")\n";
    if (!held.isEmpty())
        err << program << ": " << held.size() << " run(s) held; 'upload --retry-held' tries them again "
            << "once the line database is mended\n";
    // A sending that ended without error is not enough: 0 waiting and 1 held still gives
    // LINE_DATABASE_FAILED, so a script notices the run that did not arrive.
    return left == 0 && held.isEmpty() ? exitcode::PASSED : exitcode::LINE_DATABASE_FAILED;
}
