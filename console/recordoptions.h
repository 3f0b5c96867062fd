#pragma once

#include "records/runrecord.h"

#include <QString>

#include <functional>

class QCommandLineParser;

// Where the station's records are, and which of them a command means: the same options and
// defaults for the run and for every command that reads the records.
namespace recordoptions {

// The records file when nothing names another: on Windows the station's one for every account,
// %ProgramData%\Veltrano\fingerprint-test\records.db; elsewhere perUserDatabasePath().
QString defaultDatabasePath();
// The per-user data folder's records.db (~/.local/share/Veltrano/fingerprint-test/records.db,
// %LOCALAPPDATA%\Veltrano\fingerprint-test\records.db): on Windows the place before there was a
// station's file.
QString perUserDatabasePath();
#ifdef Q_OS_WIN
// %ProgramData%\Veltrano\fingerprint-test, which the installer makes and opens to the station's
// operators.
QString stationFolder();
#endif
// Makes the folders of the default path that are missing: the per-user ones each for its user
// alone (0700 whatever the umask), as the records they hold are.
void makeDefaultFolder();

// --db FILE, whose default is FINGERPRINT_TEST_DB, else the settings file's db, else
// defaultDatabasePath().
void addDatabaseOption(QCommandLineParser &parser);
QString databasePath(const QCommandLineParser &parser);
// " (db in /etc/veltrano/fingerprint-test.ini)" when the settings file named the records file,
// else empty: said after a failure to open it, so that the station engineer knows where to look.
QString databaseNamedBy(const QCommandLineParser &parser);

// The line database's URL of the option (or, when fromStation, of the station's upload setting:
// the environment's FINGERPRINT_TEST_UPLOAD, else the settings file's), checked: empty when none
// is set, a usage error naming where it came from for a URL that cannot be used (one carrying a
// password among them).
QString lineUrlOrExit(const QCommandLineParser &parser, const QString &option, bool fromStation);

// --db FILE or --from URL, the line database: where a command that reads runs reads them.
void addSourceOptions(QCommandLineParser &parser);

// The selection options; each command adds the ones it offers.
enum Filter { Serial = 1, Station = 2, Since = 4, Until = 8, Limit = 16 };
void addFilterOptions(QCommandLineParser &parser, int filters);
// Ends with a usage error on a value that is not understood.
records::RunFilter filterOrExit(const QCommandLineParser &parser);

// A time as --since and --until take it: an ISO 8601 date or date and time (local time unless
// it carries an offset or Z), a start as history shows it ("2026-03-02 09:14:03 +01:00"), or a
// span back from now: 30m, 8h, 7d. Invalid when not understood.
QDateTime parseTime(const QString &text, const QDateTime &now);

// The runs of the file the options name (or of the line database --from names, when the command
// offers it) that the filter selects, each handed to visit as it is read, in order, so that only
// the run at hand is held; says why not on stderr. ready, when given, is called once the records
// are open and before the first run is read: false reads none (and returns false, said by the
// command), so that what a command writes is opened only when there is something to read.
bool eachRun(const QCommandLineParser &parser, const records::RunFilter &filter, records::RunOrder order,
             bool withDetail, const std::function<void(const records::RunRecord &)> &visit,
             const std::function<bool()> &ready = {});

// The same source's runs without their detail, in order, then their steps apart, as
// RunSource::eachRunThenStep() gives them; says why not on stderr.
bool eachRunThenStep(const QCommandLineParser &parser, const records::RunFilter &filter, records::RunOrder order,
                     const std::function<void(const records::RunRecord &)> &visitRun,
                     const std::function<void(int place, const records::StepRecord &step, int runs)> &visitStep);

// The runs of the file the options name (or of the line database --from names, when the command
// offers it) that the filter selects, newest first; says why not on stderr.
bool readRuns(const QCommandLineParser &parser, const records::RunFilter &filter, bool withDetail,
              QVector<records::RunRecord> *runs);

// The units refused before their test that the filter selects, newest first, from the file the
// options name; the line database keeps none (a refusal stays at its station), so --from reads
// none. Says why not on stderr.
bool readRefusals(const QCommandLineParser &parser, const records::RunFilter &filter,
                  QVector<records::Refusal> *refusals);

// Where readRuns reads from, as a report names it.
QString sourceInWords(const QCommandLineParser &parser);

} // namespace recordoptions
