#include "console/commands/subcommands.h"

#include <QVector>

const QVector<Subcommand> &subcommands()
{
    static const QVector<Subcommand> table{
        {"history", "the latest runs in the station's records, newest first", historyCommand},
        {"export", "the records as CSV (runs.csv, steps.csv, refusals.csv) or JSON Lines", exportCommand},
        {"report", "the yield report of the records as one HTML page", reportCommand},
        {"upload", "send the runs the line database lacks to it now", uploadCommand},
        {"settings", "each station setting in force and where it comes from", settingsCommand},
        {"serve", "the line's live view: a web page of every station's runs as they arrive",
#ifdef Q_OS_WIN
         serveCommand},
#else
         execServeProgram},
#endif
        {"line-roles", "the SQL that gives each station its own role in the line database", lineRolesCommand},
    };
    return table;
}

QString subcommandsInHelp()
{
    QStringList lines;
    for (const Subcommand &command : subcommands())
        lines << QStringLiteral("  %1  %2").arg(QString::fromLatin1(command.name).leftJustified(8), QLatin1String(command.summary));
    return lines.join('\n');
}
