/*
 * Defines the options that say which records to read and which runs of them, and reads the records
 * those options name. The add functions run before the parser parses; filterOrExit and the readers
 * take the parsed result. eachRun, eachRunThenStep and readRuns reach their runs through
 * openSource, which opens either the line database or the station's SQLite file for that one call,
 * so no connection is shared between calls. readRefusals opens the station's file itself. A path
 * or URL may also come from the station settings, and messages then carry its origin so that the
 * operator knows what to correct.
 */
#include "console/recordoptions.h"

#include "console/commandline.h"
#include "console/standardoutput.h"
#include "console/stationsettings.h"
#include "records/line/linedatabase.h"
#include "records/station/sqlitestore.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTextStream>

#include <memory>

#ifdef Q_OS_WIN
#include <shlobj.h>
#else
#include <sys/stat.h>
#endif

namespace recordoptions {

QString perUserDatabasePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
        + QStringLiteral("/records.db");
}

#ifdef Q_OS_WIN
QString stationFolder()
{
    // The system's own answer, not %ProgramData%, which a user's environment may change.
    PWSTR folder = nullptr;
    // Stays empty when the system call fails, which is what selects the fallback below.
    QString path;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder)))
        path = QDir::fromNativeSeparators(QString::fromWCharArray(folder));
    // Must be called whether or not the lookup succeeded; a null pointer is allowed here.
    CoTaskMemFree(folder);
    // Reached only without an answer from the system. The literal path is used when the variable
    // is not set at all.
    if (path.isEmpty())
        path = QDir::fromNativeSeparators(qEnvironmentVariable("ProgramData", QStringLiteral("C:/ProgramData")));
    return path + QStringLiteral("/Veltrano/fingerprint-test");
}
#endif

// One file for the whole station on Windows, one per user elsewhere. makeDefaultFolder makes the
// folder this path lies in, so a change here has to be matched there.
QString defaultDatabasePath()
{
#ifdef Q_OS_WIN
    return stationFolder() + QStringLiteral("/records.db");
#else
    return perUserDatabasePath();
#endif
}

// Makes only the folder of the default path, never that of a file named by an option or a setting.
// It returns nothing: a folder that could not be made shows when the file is opened.
void makeDefaultFolder()
{
#ifdef Q_OS_WIN
    // Made by the installer with the operators' rights; a tool unpacked from the .zip makes it with
    // ProgramData's own, which are the creator's alone for what is inside.
    QDir().mkpath(stationFolder());
#else
    // The folders still to be made, outermost first. For /a/b/c/records.db with only /a there, the
    // walk goes up from /a/b/c and leaves /a/b, /a/b/c.
    QStringList missing;
    for (QString folder = QFileInfo(defaultDatabasePath()).absolutePath(); !QFileInfo::exists(folder);
         folder = QFileInfo(folder).path()) {
        // Put in front because the walk goes upwards while a folder can be made only once its
        // parent is there.
        missing.prepend(folder);
        // A root is its own parent; without this stop the loop would not end if even the root were
        // reported missing.
        if (QFileInfo(folder).path() == folder)
            break;
    }
    for (const QString &folder : missing) {
        // Made with no access for others from the start, then given exactly that mode, since
        // the umask may take more away.
#ifdef Q_OS_WIN
        const bool made = QDir().mkdir(folder);
#else
        const bool made = ::mkdir(QFile::encodeName(folder).constData(), 0700) == 0;
#endif
        // Another process may have made the folder since the walk looked, and mkdir then fails
        // although all is well. Only when no folder is there is it given up.
        if (!made && !QFileInfo(folder).isDir())
            return; // what opening the file says then
        // A folder that someone else made keeps the permissions it has.
        if (made)
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
#endif
}

// Appends to the description the parser already has, so the command must set its own before
// calling this; setting it afterwards would drop both paths from the help.
void addDatabaseOption(QCommandLineParser &parser)
{
    // The default path goes with the description, which the parser does not wrap: in an option's
    // column it would be broken mid-word, and a path copied from there would name no file.
    parser.setApplicationDescription(parser.applicationDescription()
                                     + QStringLiteral("\n\nThe records file unless --db, %1 or the settings file's "
                                                      "db names another: %2\nThe settings file: %3")
                                           .arg(variableInHelp("FINGERPRINT_TEST_DB"),
                                                QDir::toNativeSeparators(defaultDatabasePath()),
                                                stationsettings::filePath().isEmpty()
                                                    ? QStringLiteral("none (%1 is empty)").arg(variableInHelp("FINGERPRINT_TEST_SETTINGS"))
                                                    : QDir::toNativeSeparators(stationsettings::filePath())));
    parser.addOption({QStringLiteral("db"),
                      QStringLiteral("The records file (default: %1, else the settings file's db, else the one "
                                     "named above).")
                          .arg(variableInHelp("FINGERPRINT_TEST_DB")),
                      QStringLiteral("FILE")});
}

// An empty name counts as none, so the result falls back to the default path.
QString databasePath(const QCommandLineParser &parser)
{
    const QString named = stationsettings::valueOf(parser, "db");
    return named.isEmpty() ? defaultDatabasePath() : named;
}

// Returns an empty string when no URL is given, which callers take as no line database; only a URL
// that is there is checked. With fromStation the station settings are asked as well, under the key
// "upload".
QString lineUrlOrExit(const QCommandLineParser &parser, const QString &option, bool fromStation)
{
    // The hand-built setting names the option as its origin, so that the error below reads
    // "--from: ..." just as it would name a settings source.
    const stationsettings::Setting url = fromStation
        ? stationsettings::resolve(parser, option, QStringLiteral("upload"))
        : stationsettings::Setting{parser.value(option), stationsettings::Source::Option, QStringLiteral("--") + option};
    QString error;
    if (!url.value.isEmpty() && !records::checkLineUrl(url.value, &error))
        usageError(QStringLiteral("%1: %2").arg(url.origin, error));
    return url.value;
}

// Text to put straight after an error message, hence the leading space. Empty unless the settings
// file named the database: an operator who typed the path needs no telling where it came from.
QString databaseNamedBy(const QCommandLineParser &parser)
{
    const stationsettings::Setting db = stationsettings::resolve(parser, QStringLiteral("db"), QStringLiteral("db"));
    return db.source == stationsettings::Source::File ? QStringLiteral(" (%1)").arg(db.origin) : QString();
}

// Calls addDatabaseOption, so here too the command's description must be set first.
void addSourceOptions(QCommandLineParser &parser)
{
    addDatabaseOption(parser);
    parser.addOption({QStringLiteral("from"),
                      QStringLiteral("Read the line database instead, every station's runs: "
                                     "postgresql://USER@HOST:PORT/DATABASE (the password from %1).")
                          .arg(passwordSourcesInHelp()),
                      QStringLiteral("URL")});
}

// The filters are bits that may be combined, and each command offers just those it passes.
// filterOrExit looks the options up by the same names, so a new filter needs a change in both.
void addFilterOptions(QCommandLineParser &parser, int filters)
{
    if (filters & Serial)
        parser.addOption({QStringLiteral("serial"), QStringLiteral("Only the runs of this unit."), QStringLiteral("SN")});
    if (filters & Station)
        parser.addOption({QStringLiteral("station"), QStringLiteral("Only the runs of this station."), QStringLiteral("ID")});
    if (filters & Since)
        parser.addOption({QStringLiteral("since"),
                          QStringLiteral("Only runs started at or after T: 2026-03-01, 2026-03-01T08:00, "
                                         "2026-03-01T08:00Z, a time as history shows it, or back from "
                                         "now: 30m, 8h, 7d."),
                          QStringLiteral("T")});
    if (filters & Until)
        parser.addOption({QStringLiteral("until"), QStringLiteral("Only runs started before T (as --since)."),
                          QStringLiteral("T")});
    if (filters & Limit)
        parser.addOption({QStringLiteral("limit"), QStringLiteral("At most N runs, the newest."), QStringLiteral("N")});
}

// Tries the forms from the narrowest to the widest: a span back from now, a date alone, a time as
// history shows it, then ISO text. The result is invalid when none fits, which the caller has to
// check.
QDateTime parseTime(const QString &text, const QDateTime &now)
{
    // Six digits at most keep the product below far inside 64 bits: 999999d is about 86 thousand
    // million seconds.
    static const QRegularExpression span(QStringLiteral("^(\\d{1,6})([mhd])$"));
    const QRegularExpressionMatch match = span.match(text);
    if (match.hasMatch()) {
        const qint64 count = match.captured(1).toLongLong();
        const qint64 unit = match.captured(2) == QLatin1String("m") ? 60 : match.captured(2) == QLatin1String("h") ? 3600 : 86400;
        // For 8h this is 8 * 3600, so 28800 seconds before now.
        return now.addSecs(-count * unit);
    }
    // Only a date alone: Qt reads the date at the head of "2026-03-02T08:00Z" too, and ignores the rest.
    const QDate date = text.size() == 10 ? QDate::fromString(text, Qt::ISODate) : QDate();
    // A date alone means its first moment in local time, so --until with a date leaves out that
    // whole day.
    if (date.isValid())
        return QDateTime(date, QTime(0, 0));
    // A time as history shows it, "2026-03-02 09:14:03" or "2026-03-02 09:14:03 +01:00", pasted.
    static const QRegularExpression shown(
        QStringLiteral("^(\\d{4}-\\d\\d-\\d\\d) (\\d\\d:\\d\\d(?::\\d\\d)?)(?: ([+-]\\d\\d:\\d\\d))?$"));
    const QRegularExpressionMatch pasted = shown.match(text);
    // Joined again as ISO text: "2026-03-02 09:14:03 +01:00" becomes "2026-03-02T09:14:03+01:00".
    // Without an offset the third group is empty and the time is read as local.
    if (pasted.hasMatch())
        return QDateTime::fromString(pasted.captured(1) + QLatin1Char('T') + pasted.captured(2) + pasted.captured(3),
                                     Qt::ISODate);
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}

records::RunFilter filterOrExit(const QCommandLineParser &parser)
{
    records::RunFilter filter;
    // The names found on the command line, not all those the parser knows. Asking this list first
    // lets one function serve commands that offer different filters, since asking the parser for
    // the value of an undefined option makes it warn.
    const QStringList names = parser.optionNames();
    // As the runner keeps them: the same words given the same way find the runs.
    if (names.contains(QStringLiteral("serial")))
        filter.serial = nameAsKept(parser.value(QStringLiteral("serial")));
    if (names.contains(QStringLiteral("station")))
        filter.station = nameAsKept(parser.value(QStringLiteral("station")));
    // Taken once for both bounds, so that --since 8h --until 4h spans exactly four hours.
    const QDateTime now = QDateTime::currentDateTime();
    for (const QString &name : {QStringLiteral("since"), QStringLiteral("until")}) {
        if (!names.contains(name))
            continue;
        const QDateTime time = parseTime(parser.value(name), now);
        if (!time.isValid())
            usageError(QStringLiteral("--%1 needs a date, a date and time, or a span like 8h, not '%2'")
                           .arg(name, parser.value(name)));
        (name == QLatin1String("since") ? filter.since : filter.until) = time.toUTC();
    }
    if (names.contains(QStringLiteral("limit")))
        filter.limit = positiveNumberOrExit(parser, QStringLiteral("limit"));
    return filter;
}

namespace {

// Says why the records were not read, on stderr; a station file's with where its name came from.
bool said(const QCommandLineParser &parser, bool read, QString error)
{
    if (read)
        return true;
    // An empty --from counts as not given, as in openSource: the station's file was read then, and
    // its origin belongs in the message.
    if (!parser.optionNames().contains(QStringLiteral("from")) || parser.value(QStringLiteral("from")).isEmpty())
        error += databaseNamedBy(parser);
    ErrorStream() << QCoreApplication::applicationName() << ": " << error << '\n';
    return false;
}

// The source the options name, open; says why not on stderr.
std::unique_ptr<records::RunSource> openSource(const QCommandLineParser &parser)
{
    QString error;
    // Set only where the command offers it: elsewhere the parser has refused it already.
    const QString line = parser.optionNames().contains(QStringLiteral("from"))
        ? lineUrlOrExit(parser, QStringLiteral("from"), false)
        : QString();
    std::unique_ptr<records::RunSource> source;
    if (!line.isEmpty()) {
        // Looks only at the command line, so a database named by the settings file does not stand
        // in the way of --from.
        if (parser.isSet(QStringLiteral("db")))
            usageError(QStringLiteral("--db and --from exclude each other"));
        auto database = std::make_unique<records::LineDatabase>(line);
        if (database->open(&error))
            source = std::move(database);
    } else {
        auto store = std::make_unique<records::SqliteStore>();
        if (store->open(databasePath(parser), records::SqliteStore::Access::Read, &error))
            source = std::move(store);
    }
    // The source is handed over only after a successful open, so null here means that the open
    // failed and left its reason in error.
    if (!source)
        said(parser, false, error);
    return source;
}

} // namespace

// Visits the runs one at a time instead of collecting them. ready, when given, is called once the
// source is open and before the first visit, so a caller can hold back its own preparations until
// there is something to read; false from it ends the call without a message from here.
bool eachRun(const QCommandLineParser &parser, const records::RunFilter &filter, records::RunOrder order,
             bool withDetail, const std::function<void(const records::RunRecord &)> &visit,
             const std::function<bool()> &ready)
{
    const std::unique_ptr<records::RunSource> source = openSource(parser);
    if (!source || (ready && !ready()))
        return false;
    QString error;
    return said(parser, source->eachRun(filter, order, withDetail, visit, &error), error);
}

bool eachRunThenStep(const QCommandLineParser &parser, const records::RunFilter &filter, records::RunOrder order,
                     const std::function<void(const records::RunRecord &)> &visitRun,
                     const std::function<void(int place, const records::StepRecord &step, int runs)> &visitStep)
{
    const std::unique_ptr<records::RunSource> source = openSource(parser);
    QString error;
    return source && said(parser, source->eachRunThenStep(filter, order, visitRun, visitStep, &error), error);
}

// Collects what eachRun visits, newest first. The list is emptied at the start, but runs visited
// before a failure stay in it, so its content counts only when the result is true.
bool readRuns(const QCommandLineParser &parser, const records::RunFilter &filter, bool withDetail,
              QVector<records::RunRecord> *runs)
{
    runs->clear();
    return eachRun(parser, filter, records::RunOrder::NewestFirst, withDetail,
                   [runs](const records::RunRecord &run) { runs->append(run); });
}

// Asks the station's file alone. With --from the result is true and the list empty, so an empty
// list does not tell whether a file was looked at.
bool readRefusals(const QCommandLineParser &parser, const records::RunFilter &filter,
                  QVector<records::Refusal> *refusals)
{
    refusals->clear();
    if (parser.optionNames().contains(QStringLiteral("from")))
        return true;
    QString error;
    records::SqliteStore store;
    if (store.open(databasePath(parser), records::SqliteStore::Access::Read, &error)
        && store.refusals(filter, refusals, &error))
        return true;
    ErrorStream() << QCoreApplication::applicationName() << ": " << error << '\n';
    return false;
}

QString sourceInWords(const QCommandLineParser &parser)
{
    if (parser.optionNames().contains(QStringLiteral("from")))
        return QStringLiteral("the line database, %1").arg(records::shownLineUrl(parser.value(QStringLiteral("from"))));
    return QStringLiteral("the station's records, %1").arg(QDir::toNativeSeparators(databasePath(parser)));
}

} // namespace recordoptions
