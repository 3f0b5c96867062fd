// fingerprint-test upload: what the station's records hold and the line database lacks, sent now,
// for a station that was offline or a line controller's timer.

#include "console/commandline.h"
#include "console/exitcodes.h"
#include "console/lineupload.h"
#include "console/recordoptions.h"
#include "console/standardoutput.h"
#include "console/subcommands.h"
#include "records/linedatabase.h"
#include "records/sqlitestore.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QTextStream>

int uploadCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Sends the runs of the station's records that the line database does not hold yet, oldest "
        "first, and says how many went. The password comes from PGPASSFILE / ~/.pgpass or PGPASSWORD, "
        "never from the URL. Exit code 0 when none is left waiting, 2 for a usage error, 4 when the "
        "records cannot be read, 5 when the line database did not take them all (the rest wait)."));
    parser.addHelpOption();
    recordoptions::addDatabaseOption(parser);
    parser.addOption({QStringLiteral("to"),
                      QStringLiteral("The line database, postgresql://USER@HOST:PORT/DATABASE "
                                     "(default: $FINGERPRINT_TEST_UPLOAD)."),
                      QStringLiteral("URL")});
    parseOrExit(parser, arguments);
    const QString url = lineupload::urlOrExit(parser, QStringLiteral("to"), true);
    if (url.isEmpty())
        usageError(QStringLiteral("upload needs the line database: --to URL"));

    QTextStream err(stderr);
    const QString program = QCoreApplication::applicationName();
    // A station that has kept no run yet has nothing waiting: a line controller's timer may run
    // this before the first.
    const QString path = recordoptions::databasePath(parser);
    const bool kept = QFileInfo::exists(path);
    records::SqliteStore store;
    QString error;
    if (kept && !store.open(path, records::SqliteStore::Access::Read, &error)) {
        err << program << ": " << error << '\n';
        return exitcode::RECORDS_FAILED;
    }
    // Opened first, so that an empty outbox still makes the server's schema.
    records::LineDatabase line(url);
    qint64 sent = 0;
    const bool done = line.open(&error)
        && (!kept || records::forwardPending(store, line, records::Forwarder::Settings{}.batch, &sent, &error));
    qint64 left = 0;
    QString countError;
    const bool counted = !kept || store.pendingCount(&left, &countError);

    StandardOutput standardOutput;
    QTextStream out(&standardOutput);
    out << sent << " runs forwarded to " << records::shownLineUrl(url) << ", "
        << (counted ? QString::number(left) : QStringLiteral("an unknown number of")) << " waiting\n";
    out.flush();
    if (!done) {
        err << program << ": " << error << "; " << left << " runs wait in the station's records\n";
        return exitcode::LINE_DATABASE_FAILED;
    }
    if (!counted) {
        err << program << ": " << countError << '\n';
        return exitcode::RECORDS_FAILED;
    }
    return left == 0 ? exitcode::PASSED : exitcode::LINE_DATABASE_FAILED;
}
