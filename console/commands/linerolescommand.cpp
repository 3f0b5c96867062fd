// fingerprint-test line-roles: the SQL a line's administrator runs with psql to give each station
// a login role of its own, so that the line database keeps from a station only its own runs.

#include "console/commandline.h"
#include "console/exitcodes.h"
#include "console/standardoutput.h"
#include "console/commands/subcommands.h"
#include "records/line/linedatabase.h"

#include <QCommandLineParser>

int lineRolesCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Writes the SQL that gives each STATION a login role of its own in the line database, named "
        "as the station (as its --station names it), which may add that station's runs and read "
        "every run; and line_reader, which reads them. Run it with psql in the line's database as the "
        "cluster's superuser, after the schema is made: fingerprint-test line-roles st-1 st-2 | sudo -u "
        "postgres psql -X -d line -f -. No password is in it. ")
        + exitCodesInHelp({{exitcode::PASSED, ""}, {exitcode::USAGE}}));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("STATION"), QStringLiteral("A station's name."),
                                 QStringLiteral("STATION..."));
    parseOrExit(parser, arguments, true);
    const QStringList stations = parser.positionalArguments();
    if (stations.isEmpty())
        usageError(QStringLiteral("line-roles needs the stations' names"));
    QByteArray script;
    QString error;
    if (!records::lineRolesScript(stations, &script, &error))
        usageError(error);
    StandardOutput out;
    out.write(script);
    return exitcode::PASSED;
}
