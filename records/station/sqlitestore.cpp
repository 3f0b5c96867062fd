#include "records/station/sqlitestore.h"

#include "records/runcolumns.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QtEndian>

#include <sqlite3.h>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iterator>

namespace records {

namespace {

// "VFTR" in PRAGMA application_id tells our files from any other SQLite database.
constexpr int APPLICATION_ID = 0x56465452;
// The schema version that added run_failures.
constexpr int FAILURES_SINCE_VERSION = 3;
// The schema version that added the held runs; a file older than that has never held one.
constexpr int HELD_SINCE_VERSION = 4;
// The schema version that added the refusals; a file older than that has refused no unit.
constexpr int REFUSALS_SINCE_VERSION = 7;

// Each entry takes a file from the schema version of its index to the next one; index 0 is a new,
// empty file. A later version appends its entry and never edits an earlier one, since files
// made with that one are out on the stations.
const char *const migrations[] = {
    // 1: runs, their steps and lines, and their ends, each a row added once and never changed.
    R"sql(
    CREATE TABLE runs (
        id INTEGER PRIMARY KEY,
        uuid BLOB NOT NULL UNIQUE,
        station TEXT NOT NULL,
        station_sequence INTEGER NOT NULL,
        serial TEXT NOT NULL,
        operator TEXT NOT NULL,
        tool_version TEXT NOT NULL,
        start_utc_ms INTEGER NOT NULL,
        utc_offset_s INTEGER NOT NULL,
        attempt INTEGER NOT NULL,
        UNIQUE (station, station_sequence)
    );
    CREATE INDEX runs_by_start ON runs (start_utc_ms);
    CREATE INDEX runs_by_serial ON runs (serial, station);
    CREATE TABLE steps (
        run INTEGER NOT NULL REFERENCES runs (id),
        position INTEGER NOT NULL,
        code INTEGER NOT NULL,
        name TEXT NOT NULL,
        status INTEGER NOT NULL,
        start_offset_ms INTEGER NOT NULL,
        duration_ms INTEGER NOT NULL,
        PRIMARY KEY (run, position)
    ) WITHOUT ROWID;
    CREATE TABLE lines (
        run INTEGER NOT NULL REFERENCES runs (id),
        position INTEGER NOT NULL,
        offset_ms INTEGER NOT NULL,
        type INTEGER NOT NULL,
        text TEXT NOT NULL,
        PRIMARY KEY (run, position)
    ) WITHOUT ROWID;
    CREATE TABLE run_ends (
        run INTEGER PRIMARY KEY REFERENCES runs (id),
        duration_ms INTEGER NOT NULL,
        verdict TEXT NOT NULL CHECK (verdict IN ('pass', 'fail', 'interrupted')),
        first_failing_step INTEGER NOT NULL,
        exit_code INTEGER NOT NULL,
        driver_version TEXT NOT NULL,
        chip_version TEXT NOT NULL
    );
    CREATE TRIGGER runs_kept_on_update BEFORE UPDATE ON runs
        BEGIN SELECT RAISE(ABORT, 'records are append-only: a run is never changed; a correction is a new run'); END;
    CREATE TRIGGER runs_kept_on_delete BEFORE DELETE ON runs
        BEGIN SELECT RAISE(ABORT, 'records are append-only: a run is never deleted'); END;
    CREATE TRIGGER steps_kept_on_update BEFORE UPDATE ON steps
        BEGIN SELECT RAISE(ABORT, 'records are append-only: a step is never changed'); END;
    CREATE TRIGGER steps_kept_on_delete BEFORE DELETE ON steps
        BEGIN SELECT RAISE(ABORT, 'records are append-only: a step is never deleted'); END;
    CREATE TRIGGER lines_kept_on_update BEFORE UPDATE ON lines
        BEGIN SELECT RAISE(ABORT, 'records are append-only: a line is never changed'); END;
    CREATE TRIGGER lines_kept_on_delete BEFORE DELETE ON lines
        BEGIN SELECT RAISE(ABORT, 'records are append-only: a line is never deleted'); END;
    CREATE TRIGGER run_ends_kept_on_update BEFORE UPDATE ON run_ends
        BEGIN SELECT RAISE(ABORT, 'records are append-only: a run''s end is never changed'); END;
    CREATE TRIGGER run_ends_kept_on_delete BEFORE DELETE ON run_ends
        BEGIN SELECT RAISE(ABORT, 'records are append-only: a run''s end is never deleted'); END;
    CREATE TRIGGER steps_only_while_running BEFORE INSERT ON steps
        WHEN EXISTS (SELECT 1 FROM run_ends WHERE run = NEW.run)
        BEGIN SELECT RAISE(ABORT, 'records are append-only: the run has ended'); END;
    CREATE TRIGGER lines_only_while_running BEFORE INSERT ON lines
        WHEN EXISTS (SELECT 1 FROM run_ends WHERE run = NEW.run)
        BEGIN SELECT RAISE(ABORT, 'records are append-only: the run has ended'); END;
    )sql",
    // 2: the outbox. Each ended run waits here until the line database holds it; a queue, not a
    // record, so its rows go once forwarded. The runs kept before it are pending too.
    R"sql(
    CREATE TABLE outbox (run INTEGER PRIMARY KEY REFERENCES runs (id));
    INSERT INTO outbox (run) SELECT run FROM run_ends;
    CREATE TRIGGER outbox_on_end AFTER INSERT ON run_ends
        BEGIN INSERT INTO outbox (run) VALUES (NEW.run); END;
    )sql",
    // 3: why a failed run failed, and whether the station or the unit was at fault, kept beside
    // its end in the same commit. A run that failed before this version has none.
    R"sql(
    CREATE TABLE run_failures (
        run INTEGER PRIMARY KEY REFERENCES run_ends (run),
        fault TEXT NOT NULL CHECK (fault IN ('station', 'unit')),
        reason TEXT NOT NULL,
        system_error INTEGER NOT NULL,
        text TEXT NOT NULL
    );
    CREATE TRIGGER run_failures_only_when_failed BEFORE INSERT ON run_failures
        WHEN (SELECT verdict FROM run_ends WHERE run = NEW.run) IS NOT 'fail'
        BEGIN SELECT RAISE(ABORT, 'records are append-only: only a failed run has a failure'); END;
    CREATE TRIGGER run_failures_kept_on_update BEFORE UPDATE ON run_failures
        BEGIN SELECT RAISE(ABORT, 'records are append-only: a run''s failure is never changed'); END;
    CREATE TRIGGER run_failures_kept_on_delete BEFORE DELETE ON run_failures
        BEGIN SELECT RAISE(ABORT, 'records are append-only: a run''s failure is never deleted'); END;
    )sql",
    // 4: runs the line database refused for good, held out of the outbox's way with the server's
    // words, and when each was tried again. The line's evidence of what it refused, so rows are
    // only added: a run is held while a hold of it has not been retried.
    R"sql(
    CREATE TABLE held (
        id INTEGER PRIMARY KEY,
        run INTEGER NOT NULL REFERENCES runs (id),
        held_utc_ms INTEGER NOT NULL,
        sqlstate TEXT NOT NULL,
        reason TEXT NOT NULL
    );
    CREATE INDEX held_by_run ON held (run);
    CREATE TABLE held_retried (
        held INTEGER PRIMARY KEY REFERENCES held (id),
        retried_utc_ms INTEGER NOT NULL
    );
    CREATE VIEW held_now AS
        SELECT * FROM held h WHERE NOT EXISTS (SELECT 1 FROM held_retried t WHERE t.held = h.id);
    CREATE TRIGGER held_kept_on_update BEFORE UPDATE ON held
        BEGIN SELECT RAISE(ABORT, 'records are append-only: a held run is retried, never changed'); END;
    CREATE TRIGGER held_kept_on_delete BEFORE DELETE ON held
        BEGIN SELECT RAISE(ABORT, 'records are append-only: a held run is retried, never deleted'); END;
    CREATE TRIGGER held_retried_kept_on_update BEFORE UPDATE ON held_retried
        BEGIN SELECT RAISE(ABORT, 'records are append-only: a retry is never changed'); END;
    CREATE TRIGGER held_retried_kept_on_delete BEFORE DELETE ON held_retried
        BEGIN SELECT RAISE(ABORT, 'records are append-only: a retry is never deleted'); END;
    )sql",
    // 5: the process that began each run, so that a run whose runner was killed can be told
    // from one under way, and an end that says so: verdict incomplete, with no duration and no
    // exit code, added by the next runner on the file. The ends are copied into a table that
    // takes it (SQLite changes no constraint in place), under the same names and triggers, and
    // the failures, which refer to the ends, with them.
    // open_runs lists the runs without an end, a queue as the outbox is, so that finding them
    // reads no more than they are.
    R"sql(
    ALTER TABLE runs ADD COLUMN owner_host TEXT;
    ALTER TABLE runs ADD COLUMN owner_boot TEXT;
    ALTER TABLE runs ADD COLUMN owner_pid INTEGER;
    ALTER TABLE runs ADD COLUMN owner_started INTEGER;
    DROP TRIGGER steps_only_while_running;
    DROP TRIGGER lines_only_while_running;
    CREATE TABLE run_failures_3 AS SELECT run, fault, reason, system_error, text FROM run_failures;
    DROP TABLE run_failures;
    CREATE TABLE run_ends_5 (
        run INTEGER PRIMARY KEY REFERENCES runs (id),
        duration_ms INTEGER,
        verdict TEXT NOT NULL CHECK (verdict IN ('pass', 'fail', 'interrupted', 'incomplete')),
        first_failing_step INTEGER NOT NULL,
        exit_code INTEGER,
        driver_version TEXT NOT NULL,
        chip_version TEXT NOT NULL,
        CHECK ((verdict = 'incomplete') = (duration_ms IS NULL)),
        CHECK ((verdict = 'incomplete') = (exit_code IS NULL))
    );
    INSERT INTO run_ends_5 SELECT run, duration_ms, verdict, first_failing_step, exit_code, driver_version,
        chip_version FROM run_ends;
    DROP TABLE run_ends;
    ALTER TABLE run_ends_5 RENAME TO run_ends;
    CREATE TRIGGER run_ends_kept_on_update BEFORE UPDATE ON run_ends
        BEGIN SELECT RAISE(ABORT, 'records are append-only: a run''s end is never changed'); END;
    CREATE TRIGGER run_ends_kept_on_delete BEFORE DELETE ON run_ends
        BEGIN SELECT RAISE(ABORT, 'records are append-only: a run''s end is never deleted'); END;
    CREATE TRIGGER steps_only_while_running BEFORE INSERT ON steps
        WHEN EXISTS (SELECT 1 FROM run_ends WHERE run = NEW.run)
        BEGIN SELECT RAISE(ABORT, 'records are append-only: the run has ended'); END;
    CREATE TRIGGER lines_only_while_running BEFORE INSERT ON lines
        WHEN EXISTS (SELECT 1 FROM run_ends WHERE run = NEW.run)
        BEGIN SELECT RAISE(ABORT, 'records are append-only: the run has ended'); END;
    CREATE TRIGGER outbox_on_end AFTER INSERT ON run_ends
        BEGIN INSERT INTO outbox (run) VALUES (NEW.run); END;
    CREATE TABLE run_failures (
        run INTEGER PRIMARY KEY REFERENCES run_ends (run),
        fault TEXT NOT NULL CHECK (fault IN ('station', 'unit')),
        reason TEXT NOT NULL,
        system_error INTEGER NOT NULL,
        text TEXT NOT NULL
    );
    INSERT INTO run_failures SELECT run, fault, reason, system_error, text FROM run_failures_3;
    DROP TABLE run_failures_3;
    CREATE TRIGGER run_failures_only_when_failed BEFORE INSERT ON run_failures
        WHEN (SELECT verdict FROM run_ends WHERE run = NEW.run) IS NOT 'fail'
        BEGIN SELECT RAISE(ABORT, 'records are append-only: only a failed run has a failure'); END;
    CREATE TRIGGER run_failures_kept_on_update BEFORE UPDATE ON run_failures
        BEGIN SELECT RAISE(ABORT, 'records are append-only: a run''s failure is never changed'); END;
    CREATE TRIGGER run_failures_kept_on_delete BEFORE DELETE ON run_failures
        BEGIN SELECT RAISE(ABORT, 'records are append-only: a run''s failure is never deleted'); END;
    CREATE TABLE open_runs (run INTEGER PRIMARY KEY REFERENCES runs (id));
    CREATE TRIGGER open_run_ended AFTER INSERT ON run_ends
        BEGIN DELETE FROM open_runs WHERE run = NEW.run; END;
    )sql",
    // 6: a station's runs by their start, so that history --station reads its newest runs from
    // an index instead of sorting every run the station made; and each serial's runs in the
    // order they were made, which the report reads them in (each unit's runs together) with
    // their steps, without a sort.
    R"sql(
    CREATE INDEX runs_by_station ON runs (station, start_utc_ms);
    CREATE INDEX runs_by_unit ON runs (serial, start_utc_ms, station, station_sequence);
    )sql",
    // 7: the units refused before any test (past the retest limit, or by the line's before-run
    // hook), which are no runs and so have no attempt, and the after-run hooks that failed on a
    // run already ended. Both are evidence of what the station did, so rows are only added.
    R"sql(
    CREATE TABLE refusals (
        id INTEGER PRIMARY KEY,
        uuid BLOB NOT NULL UNIQUE,
        station TEXT NOT NULL,
        serial TEXT NOT NULL,
        operator TEXT NOT NULL,
        tool_version TEXT NOT NULL,
        refused_utc_ms INTEGER NOT NULL,
        utc_offset_s INTEGER NOT NULL,
        cause TEXT NOT NULL CHECK (cause IN ('retest-limit', 'before-run')),
        reason TEXT NOT NULL
    );
    CREATE INDEX refusals_by_time ON refusals (refused_utc_ms);
    CREATE TABLE after_run_failures (
        id INTEGER PRIMARY KEY,
        run INTEGER NOT NULL REFERENCES run_ends (run),
        failed_utc_ms INTEGER NOT NULL,
        reason TEXT NOT NULL
    );
    CREATE TRIGGER refusals_kept_on_update BEFORE UPDATE ON refusals
        BEGIN SELECT RAISE(ABORT, 'records are append-only: a refusal is never changed'); END;
    CREATE TRIGGER refusals_kept_on_delete BEFORE DELETE ON refusals
        BEGIN SELECT RAISE(ABORT, 'records are append-only: a refusal is never deleted'); END;
    CREATE TRIGGER after_run_failures_kept_on_update BEFORE UPDATE ON after_run_failures
        BEGIN SELECT RAISE(ABORT, 'records are append-only: a hook''s failure is never changed'); END;
    CREATE TRIGGER after_run_failures_kept_on_delete BEFORE DELETE ON after_run_failures
        BEGIN SELECT RAISE(ABORT, 'records are append-only: a hook''s failure is never deleted'); END;
    )sql",
};

// RunOrder's, each ending in the row's id so that it is total. Each is read from an index: by the
// start (runs_by_start, or runs_by_station for one station's), or each serial's runs in the order
// they were made (runs_by_unit).
const char *const runOrders[] = {
    "r.start_utc_ms DESC, r.id DESC",
    "r.start_utc_ms, r.id",
    "r.serial, r.start_utc_ms, r.station, r.station_sequence, r.id",
};

// The statements of a run's commits, each prepared once per connection: preparing one again for
// every call compiled it and the schema's triggers anew, several times the work of the insert.
enum KeptStatement {
    KeptBegin,
    KeptCommit,
    KeptRollback,
    KeptSequence,
    KeptAttempts,
    KeptRun,
    KeptOpenRun,
    KeptStep,
    KeptLine,
    KeptEnd,
    KeptFailure,
    KeptCount
};
const char *const keptSql[] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT coalesce(max(station_sequence), 0) + 1 FROM runs WHERE station = ?",
    "SELECT count(*) + 1 FROM runs WHERE serial = ? AND station = ?",
    "INSERT INTO runs (uuid, station, station_sequence, serial, operator, tool_version, start_utc_ms, "
    "utc_offset_s, attempt, owner_host, owner_boot, owner_pid, owner_started) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "INSERT INTO open_runs (run) VALUES (?)",
    "INSERT INTO steps (run, position, code, name, status, start_offset_ms, duration_ms) VALUES (?, ?, ?, ?, ?, ?, ?)",
    "INSERT INTO lines (run, position, offset_ms, type, text) VALUES (?, ?, ?, ?, ?)",
    "INSERT INTO run_ends (run, duration_ms, verdict, first_failing_step, exit_code, driver_version, chip_version) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)",
    "INSERT INTO run_failures (run, fault, reason, system_error, text) VALUES (?, ?, ?, ?, ?)",
};
static_assert(std::size(keptSql) == KeptCount, "one statement's text for each kept statement");

// One prepared statement, finalised when it goes out of scope; or one kept by the store, reset
// for its next use instead. Values only ever enter through its bindings.
class Statement
{
public:
    Statement(sqlite3 *db, const char *sql) { m_rc = sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr); }
    Statement(sqlite3 *db, const QByteArray &sql) : Statement(db, sql.constData()) {}
    explicit Statement(sqlite3_stmt *kept) : m_statement(kept), m_rc(kept ? SQLITE_OK : SQLITE_ERROR), m_kept(true) {}
    ~Statement()
    {
        if (!m_kept) {
            sqlite3_finalize(m_statement);
        } else if (m_statement) {
            sqlite3_reset(m_statement);
            sqlite3_clear_bindings(m_statement);
        }
    }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool prepared() const { return m_rc == SQLITE_OK; }

    Statement &bind(qint64 value)
    {
        keep(sqlite3_bind_int64(m_statement, ++m_bound, value));
        return *this;
    }
    Statement &bind(const QString &value)
    {
        const QByteArray utf8 = value.toUtf8();
        keep(sqlite3_bind_text(m_statement, ++m_bound, utf8.constData(), utf8.size(), SQLITE_TRANSIENT));
        return *this;
    }
    Statement &bindNull()
    {
        keep(sqlite3_bind_null(m_statement, ++m_bound));
        return *this;
    }
    Statement &bind(const QByteArray &blob)
    {
        keep(sqlite3_bind_blob(m_statement, ++m_bound, blob.constData(), blob.size(), SQLITE_TRANSIENT));
        return *this;
    }

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return m_rc == SQLITE_OK ? sqlite3_step(m_statement) : m_rc; }
    bool run() { return step() == SQLITE_DONE; }

    qint64 integer(int column) const { return sqlite3_column_int64(m_statement, column); }
    QString text(int column) const
    {
        return QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column)),
                                 sqlite3_column_bytes(m_statement, column));
    }
    // The column's text as one of the texts kept in *known when it is one of them, so that a text
    // read on many rows (a step's name, a station) is held once. Only plain ASCII is matched byte
    // for byte, and only the first few texts are kept, so a column of many values costs no search.
    QString sharedText(int column, QVector<QString> *known) const
    {
        constexpr int mostKept = 16;
        const char *data = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
        const int size = sqlite3_column_bytes(m_statement, column);
        const QLatin1String bytes(data, size);
        const bool ascii = std::all_of(data, data + size, [](char c) { return uchar(c) < 0x80; });
        if (ascii) {
            for (const QString &text : *known) {
                if (text == bytes)
                    return text;
            }
        }
        const QString text = QString::fromUtf8(data, size);
        if (ascii && known->size() < mostKept)
            known->append(text);
        return text;
    }
    QByteArray blob(int column) const
    {
        return QByteArray(static_cast<const char *>(sqlite3_column_blob(m_statement, column)),
                          sqlite3_column_bytes(m_statement, column));
    }
    bool isNull(int column) const { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }

    // For the next row of an insert: the bindings are all given again.
    void reset()
    {
        sqlite3_reset(m_statement);
        m_bound = 0;
    }

private:
    void keep(int rc)
    {
        if (m_rc == SQLITE_OK)
            m_rc = rc;
    }

    sqlite3_stmt *m_statement = nullptr;
    int m_rc = SQLITE_OK;
    int m_bound = 0;
    bool m_kept = false;
};

// A transaction that rolls back unless committed. A write takes the lock at once (IMMEDIATE), so
// a second writer waits in the busy handler (within its bound) instead of failing midway. A read
// (Read) sees its rows from one moment of the file while other runners go on writing, and ends
// when it goes out of scope, after the caller has read any error of the connection.
class Transaction
{
public:
    enum Kind { Write, Read };
    explicit Transaction(sqlite3 *db, Kind kind = Write) : m_db(db)
    {
        m_begun = sqlite3_exec(db, kind == Write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr)
            == SQLITE_OK;
    }
    // A write through the store's kept BEGIN IMMEDIATE, COMMIT and ROLLBACK (any of them null when
    // it could not be prepared: the transaction then is not begun).
    Transaction(sqlite3 *db, sqlite3_stmt *begin, sqlite3_stmt *commit, sqlite3_stmt *rollback)
        : m_db(db), m_commit(commit), m_rollback(rollback)
    {
        m_begun = begin && commit && rollback && Statement(begin).run();
    }
    ~Transaction()
    {
        if (!m_begun)
            return;
        if (m_rollback)
            Statement(m_rollback).run();
        else
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    bool begun() const { return m_begun; }
    bool commit()
    {
        const bool committed = m_commit ? Statement(m_commit).run()
                                        : sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!committed)
            return false;
        m_begun = false;
        return true;
    }

private:
    sqlite3 *m_db;
    sqlite3_stmt *m_commit = nullptr;
    sqlite3_stmt *m_rollback = nullptr;
    bool m_begun;
};

// The reason in words a station engineer acts on, with SQLite's own message after it.
// code and detail: what SQLite said when that was before later calls on the connection.
QString reason(sqlite3 *db, int busyBoundMs, int code = -1, QString detail = {})
{
    if (code < 0)
        code = db ? sqlite3_errcode(db) : SQLITE_NOMEM;
    if (detail.isEmpty())
        detail = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("out of memory");
    // An I/O error says more through the system's own error: a full disk shows as ENOSPC on the
    // log's shared-memory file as often as SQLITE_FULL on a write.
    if (code == SQLITE_IOERR && db) {
        const int system = sqlite3_system_errno(db);
        if (system == ENOSPC || system == EFBIG)
            code = SQLITE_FULL;
        else if (system == EROFS || system == EACCES || system == EPERM)
            code = SQLITE_READONLY;
    }
    QString plain;
    switch (code) {
    case SQLITE_FULL:
        plain = QStringLiteral("the disk is full");
        break;
    case SQLITE_READONLY:
    case SQLITE_PERM:
        plain = QStringLiteral("the file cannot be written");
        break;
    case SQLITE_CANTOPEN:
        plain = QStringLiteral("the file cannot be opened (does its folder exist, and may it be written?)");
        break;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
        plain = QStringLiteral("the file is not a records database or is damaged; it is left as it is");
        break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        plain = QStringLiteral("another program has held the database locked for over %1 ms")
                    .arg(busyBoundMs);
        break;
    default:
        return detail;
    }
    return plain + QStringLiteral(" (") + detail + QLatin1Char(')');
}

qint64 pragma(sqlite3 *db, const char *sql, bool *ok)
{
    Statement statement(db, sql);
    const int rc = statement.step();
    *ok = rc == SQLITE_ROW;
    return *ok ? statement.integer(0) : 0;
}

// Read in a statement of its own, which ends its read before the mode can be changed.
QString journalMode(sqlite3 *db, bool *ok)
{
    Statement statement(db, "PRAGMA journal_mode");
    *ok = statement.step() == SQLITE_ROW;
    return *ok ? statement.text(0) : QString();
}

// The WHERE clause of a filter, from fixed pieces; its values are bound in the same order by
// bindFilter.
QByteArray whereClause(const RunFilter &filter)
{
    QByteArrayList terms;
    if (!filter.serial.isEmpty())
        terms << "r.serial = ?";
    if (!filter.station.isEmpty())
        terms << "r.station = ?";
    if (filter.since.isValid())
        terms << "r.start_utc_ms >= ?";
    if (filter.until.isValid())
        terms << "r.start_utc_ms < ?";
    return terms.isEmpty() ? QByteArray() : " WHERE " + terms.join(" AND ");
}

void bindFilter(Statement &statement, const RunFilter &filter)
{
    if (!filter.serial.isEmpty())
        statement.bind(filter.serial);
    if (!filter.station.isEmpty())
        statement.bind(filter.station);
    if (filter.since.isValid())
        statement.bind(filter.since.toMSecsSinceEpoch());
    if (filter.until.isValid())
        statement.bind(filter.until.toMSecsSinceEpoch());
}

// The runs that `from` (joins and a WHERE clause after "FROM runs r") selects, in `order` (which
// ends in r.id, so that it is total), limit of them (-1: all), each handed to visit as it is read;
// bind gives the filter's values. The steps and the lines come from statements of their own in the
// same order, the runs' loop outside (CROSS JOIN keeps it there), so the three are merged as they
// go with no sort of their rows. Within a read transaction. Returns SQLITE_DONE, else the code that
// stopped it, with SQLite's words for it in *message.
// visitStep, when given, has the selected runs' steps after them, in the order the file keeps them.
int readRuns(sqlite3 *db, const QByteArray &from, const QByteArray &order, qint64 limit,
             const std::function<void(Statement &)> &bind, bool withDetail, bool withLines,
             const std::function<void(const RunRecord &)> &visit, QString *message,
             int schemaVersion = SqliteStore::SCHEMA_VERSION,
             const std::function<void(int place, const StepRecord &step, int runs)> &visitStep = {})
{
    // A file a reader leaves at an older schema has no failures yet.
    const QByteArray failures = schemaVersion >= FAILURES_SINCE_VERSION
        ? QByteArray("run_failures")
        : QByteArray("(SELECT NULL AS run, NULL AS fault, NULL AS reason, NULL AS system_error, NULL AS text LIMIT 0)");
    // Said while the statement that failed is there: finalising the others resets the message.
    const auto done = [db, message](int rc) {
        if (rc != SQLITE_DONE)
            *message = QString::fromUtf8(sqlite3_errmsg(db));
        return rc;
    };
    Statement select(db, "SELECT r.id, " + sqliteRunColumns() + " FROM runs r LEFT JOIN run_ends e ON e.run = r.id "
                         "LEFT JOIN " + failures + " f ON f.run = r.id" + from + " ORDER BY " + order + " LIMIT ?");
    bind(select);
    select.bind(limit);
    const auto detail = [&](const char *columns, const char *table) {
        return "SELECT r.id, " + QByteArray(columns) + " FROM runs r CROSS JOIN " + table + " d ON d.run = r.id"
            + from + " ORDER BY " + order + ", d.position";
    };
    Statement steps(db, withDetail ? detail("d.code, d.name, d.status, d.start_offset_ms, d.duration_ms", "steps")
                                   : QByteArray("SELECT NULL"));
    Statement lines(db, withDetail && withLines ? detail("d.offset_ms, d.type, d.text", "lines")
                                                : QByteArray("SELECT NULL"));
    int stepsRc = SQLITE_DONE, linesRc = SQLITE_DONE;
    if (withDetail) {
        bind(steps);
        stepsRc = steps.step();
    }
    if (withDetail && withLines) {
        bind(lines);
        linesRc = lines.step();
    }
    // The row's own id first, then the run's columns in their table's order.
    const auto at = [](RunField field) { return 1 + int(field); };
    // The same few texts come again on many rows: each is held once.
    QVector<QString> stations, operators, toolVersions, driverVersions, chipVersions, failureReasons,
        failureTexts, stepNames, lineTexts;
    RunRecord run;
    int rc;
    while ((rc = select.step()) == SQLITE_ROW) {
        run = RunRecord();
        const qint64 row = select.integer(0);
        run.id = QUuid::fromRfc4122(select.blob(at(RunField::Id)));
        run.stationSequence = select.integer(at(RunField::StationSequence));
        run.serial = select.text(at(RunField::Serial));
        run.station = select.sharedText(at(RunField::Station), &stations);
        run.operatorId = select.sharedText(at(RunField::Operator), &operators);
        run.toolVersion = select.sharedText(at(RunField::ToolVersion), &toolVersions);
        run.startUtc = QDateTime::fromMSecsSinceEpoch(select.integer(at(RunField::StartUtc)), Qt::UTC);
        run.utcOffsetSeconds = int(select.integer(at(RunField::UtcOffset)));
        run.attempt = int(select.integer(at(RunField::Attempt)));
        if (select.isNull(at(RunField::Duration)) || !verdictFromName(select.text(at(RunField::Verdict)), &run.verdict)) {
            run.verdict = Verdict::Incomplete;
        } else {
            run.durationMs = select.integer(at(RunField::Duration));
            run.firstFailingStep = int(select.integer(at(RunField::FirstFailingStep)));
            run.exitCode = int(select.integer(at(RunField::ExitCode)));
            run.driverVersion = select.sharedText(at(RunField::DriverVersion), &driverVersions);
            run.chipVersion = select.sharedText(at(RunField::ChipVersion), &chipVersions);
            if (!select.isNull(at(RunField::Fault)) && faultFromName(select.text(at(RunField::Fault)), &run.failure.fault)) {
                run.failure.reason = select.sharedText(at(RunField::FailureReason), &failureReasons);
                run.failure.systemError = select.integer(at(RunField::FailureError));
                run.failure.text = select.sharedText(at(RunField::FailureText), &failureTexts);
            }
        }
        // A run without steps has no rows there: the next row is a later run's.
        for (; stepsRc == SQLITE_ROW && steps.integer(0) == row; stepsRc = steps.step()) {
            StepRecord step;
            step.code = int(steps.integer(1));
            step.name = steps.sharedText(2, &stepNames);
            step.status = int(steps.integer(3));
            step.startOffsetMs = steps.integer(4);
            step.durationMs = steps.integer(5);
            run.steps.append(step);
        }
        for (; linesRc == SQLITE_ROW && lines.integer(0) == row; linesRc = lines.step()) {
            LineRecord line;
            line.offsetMs = lines.integer(1);
            line.type = int(lines.integer(2));
            line.text = lines.sharedText(3, &lineTexts);
            run.lines.append(line);
        }
        if (stepsRc != SQLITE_ROW && stepsRc != SQLITE_DONE)
            return done(stepsRc);
        if (linesRc != SQLITE_ROW && linesRc != SQLITE_DONE)
            return done(linesRc);
        visit(run);
    }
    if (rc != SQLITE_DONE || !visitStep)
        return done(rc);
    // Every step there is needs no look at its run.
    Statement apart(db, "SELECT d.position, d.code, d.status, d.duration_ms FROM "
                            + (from.isEmpty() ? QByteArray("steps d") : "runs r CROSS JOIN steps d ON d.run = r.id" + from));
    bind(apart);
    StepRecord step;
    while ((rc = apart.step()) == SQLITE_ROW) {
        step.code = int(apart.integer(1));
        step.status = int(apart.integer(2));
        step.durationMs = apart.integer(3);
        visitStep(int(apart.integer(0)), step, 1);
    }
    return done(rc);
}

// Where a write-ahead log (SQLite's format: a 32-byte header, then frames of a 24-byte header and
// a page, each frame's checksum running on from the one before) stops being readable, when
// frames committed after that point show it was once whole: empty when it is whole, or when what
// follows the point can only be a commit the power cut short (a torn last transaction, or frames
// an earlier generation of the log left behind, whose salts differ). SQLite itself reads a log up
// to its first bad frame and takes the rest for such leftovers, so a writer would write over
// them, and a checkpoint would drop them, for good.
QString logDamage(const QByteArray &log)
{
    constexpr int headerSize = 32, frameHeaderSize = 24;
    if (log.size() < headerSize)
        return {};
    const auto word = [&log](qint64 at) { return qFromBigEndian<quint32>(log.constData() + at); };
    const quint32 magic = word(0);
    const quint32 pageSize = word(8) == 1 ? 65536 : word(8);
    if ((magic & ~1u) != 0x377f0682 || pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)))
        return QStringLiteral("its header is not a write-ahead log's");
    const bool bigEndian = magic & 1;
    quint32 s0 = 0, s1 = 0;
    const auto sum = [&](qint64 at, qint64 size) {
        for (qint64 i = at; i < at + size; i += 8) {
            const quint32 x0 = bigEndian ? word(i) : qFromLittleEndian<quint32>(log.constData() + i);
            const quint32 x1 = bigEndian ? word(i + 4) : qFromLittleEndian<quint32>(log.constData() + i + 4);
            s0 += x0 + s1;
            s1 += x1 + s0;
        }
    };
    sum(0, 24);
    const qint64 frameSize = frameHeaderSize + pageSize;
    const qint64 frames = (log.size() - headerSize) / frameSize;
    if (s0 != word(24) || s1 != word(28))
        return frames > 0 ? QStringLiteral("its header does not match its checksum") : QString();
    qint64 broken = -1;
    bool committedSince = false;
    for (qint64 frame = 0; frame < frames; ++frame) {
        const qint64 at = headerSize + frame * frameSize;
        const bool current = word(at + 8) == word(16) && word(at + 12) == word(20);
        if (broken < 0) {
            sum(at, 8);
            sum(at + frameHeaderSize, pageSize);
            if (current && word(at) != 0 && s0 == word(at + 16) && s1 == word(at + 20))
                continue;
            broken = frame;
        } else if (current && committedSince) {
            return QStringLiteral("frame %1 of %2 is damaged, and commits were made after it").arg(broken + 1).arg(frames);
        }
        committedSince = committedSince || (current && word(at + 4) != 0);
    }
    return {};
}

// A folder whose set-group-ID bit is set: Qt's permissions do not show it.
bool sharedFolder(const QString &folder)
{
#ifdef Q_OS_WIN
    Q_UNUSED(folder)
    return false; // the folder's access list says who may write there
#else
    struct stat status;
    return ::stat(QFile::encodeName(folder).constData(), &status) == 0 && (status.st_mode & S_ISGID);
#endif
}

} // namespace

const int SqliteStore::SCHEMA_VERSION = int(std::size(migrations));

SqliteStore::~SqliteStore()
{
    close();
}

void SqliteStore::close()
{
    finalizeKept();
    sqlite3_close_v2(m_db);
    m_db = nullptr;
    m_open.clear();
}

bool SqliteStore::fail(QString *error, const QString &what)
{
    return failWith(error, what, -1, {});
}

bool SqliteStore::failWith(QString *error, const QString &what, int code, const QString &detail)
{
    if (error)
        *error = QStringLiteral("%1: %2: %3").arg(m_path, what, reason(m_db, m_boundInForce, code, detail));
    return false;
}

bool SqliteStore::exec(const char *sql)
{
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

sqlite3_stmt *SqliteStore::kept(int which)
{
    static_assert(int(KeptCount) == KEPT_STATEMENTS, "room for each kept statement");
    // Persistent: SQLite keeps these apart from its lookaside memory, for the connection's life.
    if (!m_kept[which])
        sqlite3_prepare_v3(m_db, keptSql[which], -1, SQLITE_PREPARE_PERSISTENT, &m_kept[which], nullptr);
    return m_kept[which];
}

void SqliteStore::finalizeKept()
{
    for (sqlite3_stmt *&statement : m_kept) {
        sqlite3_finalize(statement);
        statement = nullptr;
    }
}

void SqliteStore::useBound(int ms)
{
    m_boundInForce = ms;
}

// SQLite's own handler sleeps up to 100 ms between tries, and on a file whose lock many runners
// pass from one to the next without a pause, a waiter that sleeps that long wakes to find it
// taken again, time after time: 64 runners' starts gave up after 2 s while the others went on.
// Trying every millisecond, each waiter has its turn as often as any other.
int SqliteStore::busy(void *store, int tries)
{
    auto *self = static_cast<SqliteStore *>(store);
    if (tries == 0)
        self->m_busyClock.start();
    if (self->m_busyClock.elapsed() >= self->m_boundInForce)
        return 0;
    sqlite3_sleep(1);
    return 1;
}

bool SqliteStore::open(const QString &path, Access access, QString *error, int busyBoundMs)
{
    close();
    m_path = path;
    m_busyBoundMs = busyBoundMs;
    m_boundInForce = busyBoundMs;
    const bool exists = QFileInfo::exists(path);
    if (access == Access::Read && !exists) {
        *error = QStringLiteral("%1 does not exist: no run has been recorded there yet (a runner makes the "
                                "file with its first run)")
                     .arg(QDir::toNativeSeparators(path));
        return false;
    }
    if (access == Access::Write && !exists && !createPrivate(path, error))
        return false;
    if (!connect(access, error))
        return false;

    // Reading the header is the first touch of the file: one that is not a database fails here,
    // before anything is written to it. One statement reads it all from one snapshot; read apart,
    // another runner creating the schema meanwhile would show tables without our stamp.
    qint64 version = 0, application = 0, tables = 0;
    {
        Statement header(m_db, "SELECT user_version, application_id, (SELECT count(*) FROM sqlite_master) "
                               "FROM pragma_user_version, pragma_application_id");
        if (header.step() != SQLITE_ROW) {
            fail(error, QStringLiteral("cannot read"));
            close();
            return false;
        }
        version = header.integer(0);
        application = header.integer(1);
        tables = header.integer(2);
    }
    if (application != APPLICATION_ID && (tables > 0 || version > 0)) {
        *error = QStringLiteral("%1: not a records database of fingerprint-test; it is left as it is").arg(path);
        close();
        return false;
    }
    if (version > SCHEMA_VERSION) {
        *error = QStringLiteral("%1: written by a newer fingerprint-test (records schema %2; this one knows "
                                "up to %3); use that version or a newer one")
                     .arg(path)
                     .arg(version)
                     .arg(SCHEMA_VERSION);
        close();
        return false;
    }
    m_schemaVersion = int(version);
    // A reader takes the file as it is: every schema so far reads the same way, but for the
    // failures an older one has none of.
    if (access == Access::Read) {
        if (logIsWhole(access, error))
            return true;
        close();
        return false;
    }

    // WAL is kept in the file; synchronous FULL is each connection's own: a commit is on the disk
    // before it returns, as a record must be when the power goes right after a step.
    if (!useWriteAheadLog()) {
        fail(error, QStringLiteral("cannot use a write-ahead log"));
        close();
        return false;
    }
#ifdef Q_OS_WIN
    // In the station's folder no account may delete what another made (the installer's rights),
    // the log and its index among them, which SQLite deletes when the last connection closes:
    // Windows' refusal would cost each runner's end SQLite's second of retries. They stay, the log
    // emptied at that close as it would have gone.
    int persist = 1;
    sqlite3_file_control(m_db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    exec("PRAGMA journal_size_limit = 0");
#endif
    if (!exec("PRAGMA synchronous = FULL") || !exec("PRAGMA foreign_keys = ON")) {
        fail(error, QStringLiteral("cannot set up"));
        close();
        return false;
    }
    if (!logIsWhole(access, error) || (version < SCHEMA_VERSION && !migrate(error))) {
        close();
        return false;
    }
    m_schemaVersion = SCHEMA_VERSION;
    return true;
}

// SQLite makes a new file as the umask leaves its mode, and gives its log and shared-memory files
// the file's mode: made here first, empty (which SQLite takes for a new database), for its user
// alone, since the records name serials, operators and what each unit did. In a folder a station
// shares among its operators' accounts (set-group-ID, so that what is made there belongs to the
// folder's group) it is for that group too: each account writes the one file. Deleting stays the
// folder's to allow; a shared folder is also sticky, so that no account deletes another's file.
bool SqliteStore::createPrivate(const QString &path, QString *error)
{
    const bool shared = sharedFolder(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::NewOnly | QIODevice::WriteOnly)) {
        if (file.error() == QFileDevice::OpenError && QFileInfo::exists(path))
            return true; // another runner made it meanwhile
        *error = QStringLiteral("%1: cannot open: the file cannot be opened (does its folder exist, and may it be "
                                "written?) (%2)")
                     .arg(path, file.errorString());
        return false;
    }
    const QFileDevice::Permissions group = shared ? QFileDevice::ReadGroup | QFileDevice::WriteGroup
                                                  : QFileDevice::Permissions();
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | group)) {
        *error = QStringLiteral("%1: cannot keep the file to its %2: %3")
                     .arg(path, shared ? QStringLiteral("user and its folder's group") : QStringLiteral("user"),
                          file.errorString());
        file.remove();
        return false;
    }
    return true;
}

// A reader opens the file read-only and never checkpoints it on closing: what SQLite could not
// read of a damaged log stays in the log for a person to look at, and a file the reader may not
// write is read as it is. In a folder the reader may not write, SQLite cannot make the log's
// shared-memory file; where there is no log either, nothing can be writing the file, and it is
// read as a file that does not change.
bool SqliteStore::connect(Access access, QString *error)
{
    // One thread at a time uses a store (the runner's writer thread once it is open), so the
    // connection goes without SQLite's own lock around every call, a tenth of a whole read.
    const QByteArray name = QFile::encodeName(m_path);
    const int flags = SQLITE_OPEN_NOMUTEX
        | (access == Access::Write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY);
    const auto connectTo = [&](const QByteArray &target, int extra) {
        finalizeKept();
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        if (sqlite3_open_v2(target.constData(), &m_db, flags | extra, nullptr) != SQLITE_OK)
            return false;
        sqlite3_extended_result_codes(m_db, 0);
        sqlite3_busy_handler(m_db, &SqliteStore::busy, this);
        if (access == Access::Read)
            sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        return true;
    };
    if (!connectTo(name, 0)) {
        fail(error, QStringLiteral("cannot open"));
        close();
        return false;
    }
    if (access == Access::Write || QFileInfo(m_path + QStringLiteral("-wal")).size() > 0)
        return true;
    bool ok = false;
    pragma(m_db, "SELECT count(*) FROM sqlite_master", &ok);
    if (ok || (sqlite3_errcode(m_db) != SQLITE_CANTOPEN && sqlite3_errcode(m_db) != SQLITE_READONLY))
        return true; // any other failure is told by the header's read
    QByteArray absolute = QFile::encodeName(QDir::fromNativeSeparators(QFileInfo(m_path).absoluteFilePath()));
    if (!absolute.startsWith('/'))
        absolute.prepend('/'); // a drive letter
    if (!connectTo("file://" + absolute.toPercentEncoding("/:") + "?immutable=1", SQLITE_OPEN_URI)) {
        fail(error, QStringLiteral("cannot open"));
        close();
        return false;
    }
    return true;
}

// Switching a file to WAL takes it whole, and SQLite answers busy at once rather than through the
// busy handler, so a file two runners open for the first time at once is retried here within the
// bound of a file's setting up (as migrate()'s). A file already in WAL mode needs no lock for it.
bool SqliteStore::useWriteAheadLog()
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        bool ok = false;
        if (journalMode(m_db, &ok) == QLatin1String("wal"))
            return true;
        Statement wal(m_db, "PRAGMA journal_mode = WAL");
        const int rc = wal.step();
        if (rc == SQLITE_ROW && wal.text(0) == QLatin1String("wal"))
            return true;
        if ((rc != SQLITE_BUSY && rc != SQLITE_ROW) || waited.elapsed() >= m_commitBoundMs)
            return false;
        sqlite3_sleep(5);
    }
}

// A writer checks before this connection's first write, under the write lock, so that no other
// runner adds to the log or starts it over meanwhile. A reader takes no lock: it reads the log
// again when its header changed while it read (another runner started the log over), within a
// few tries. A damaged log is left exactly as it is, and so is the file, with checkpoints off on
// closing too: SQLite would show the runs before the damage as if they were all.
bool SqliteStore::logIsWhole(Access access, QString *error)
{
    QFile log(m_path + QStringLiteral("-wal"));
    if (log.size() == 0)
        return true;
    // The first run waits for this, as for its start.
    useBound(m_busyBoundMs);
    Transaction transaction(m_db, access == Access::Write ? Transaction::Write : Transaction::Read);
    if (access == Access::Write && !transaction.begun())
        return fail(error, QStringLiteral("cannot check the write-ahead log"));
    if (!log.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: cannot check the write-ahead log: %2").arg(m_path, log.errorString());
        return false;
    }
    QString damage;
    for (int tries = 0; tries < 3; ++tries) {
        const QByteArray read = log.readAll();
        damage = logDamage(read);
        if (damage.isEmpty() || access == Access::Write || (log.seek(0) && log.read(32) == read.left(32)))
            break;
        log.seek(0);
    }
    if (damage.isEmpty())
        return true;
    sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    *error = QStringLiteral("%1: the write-ahead log %2 is damaged (%3): the runs after that point cannot be "
                            "read; the file and its log are left as they are for a person to look at")
                 .arg(m_path, log.fileName(), damage);
    return false;
}

// A file is set up once per schema version, before any run: many runners a line controller
// starts at once on a new file take turns at it, each as long as a commit may wait, rather than
// give up their records for a wait no run feels.
bool SqliteStore::migrate(QString *error)
{
    useBound(m_commitBoundMs);
    Transaction transaction(m_db);
    if (!transaction.begun())
        return fail(error, QStringLiteral("cannot update the records schema"));
    // Another process may have done it while this one waited for the lock.
    bool ok = false;
    const qint64 version = pragma(m_db, "PRAGMA user_version", &ok);
    if (!ok)
        return fail(error, QStringLiteral("cannot update the records schema"));
    for (qint64 v = version; v < SCHEMA_VERSION; ++v) {
        if (!exec(migrations[v]))
            return fail(error, QStringLiteral("cannot update the records schema to version %1").arg(v + 1));
    }
    // PRAGMA takes no bound values; both numbers are our own constants.
    const QByteArray stamp = "PRAGMA user_version = " + QByteArray::number(SCHEMA_VERSION)
        + "; PRAGMA application_id = " + QByteArray::number(APPLICATION_ID);
    if (!exec(stamp.constData()) || !transaction.commit())
        return fail(error, QStringLiteral("cannot update the records schema"));
    return true;
}

bool SqliteStore::beginRun(RunRecord *run, QString *error)
{
    const QString what = QStringLiteral("cannot record the run's start");
    useBound(m_busyBoundMs);
    Transaction transaction(m_db, kept(KeptBegin), kept(KeptCommit), kept(KeptRollback));
    if (!transaction.begun())
        return fail(error, what);

    Statement sequence(kept(KeptSequence));
    if (sequence.bind(run->station).step() != SQLITE_ROW)
        return fail(error, what);
    run->stationSequence = sequence.integer(0);
    if (!nextAttempt(run->serial, run->station, &run->attempt, error))
        return false;

    if (!m_owner.known())
        m_owner = ProcessTable().self();
    qint64 row = 0;
    if (!insertRun(*run, &row, m_owner.known() ? &m_owner : nullptr))
        return fail(error, what);
    if (!transaction.commit())
        return fail(error, what);
    m_open.insert(run->id, OpenRun{row, 0, 0});
    return true;
}

bool SqliteStore::insertRun(const RunRecord &run, qint64 *row, const RunOwner *owner)
{
    Statement insert(kept(KeptRun));
    insert.bind(run.id.toRfc4122())
        .bind(run.station)
        .bind(run.stationSequence)
        .bind(run.serial)
        .bind(run.operatorId)
        .bind(run.toolVersion)
        .bind(run.startUtc.toMSecsSinceEpoch())
        .bind(qint64(run.utcOffsetSeconds))
        .bind(qint64(run.attempt));
    if (owner)
        insert.bind(owner->host).bind(owner->boot).bind(owner->pid).bind(owner->started);
    else
        insert.bindNull().bindNull().bindNull().bindNull();
    if (!insert.run())
        return false;
    *row = sqlite3_last_insert_rowid(m_db);
    if (!owner)
        return true;
    Statement open(kept(KeptOpenRun));
    return open.bind(*row).run();
}

bool SqliteStore::insertEnd(qint64 row, const RunRecord &run)
{
    Statement insert(kept(KeptEnd));
    insert.bind(row)
        .bind(run.durationMs)
        .bind(verdictName(run.verdict))
        .bind(qint64(run.firstFailingStep))
        .bind(qint64(run.exitCode))
        .bind(run.driverVersion)
        .bind(run.chipVersion);
    if (!insert.run())
        return false;
    // Only a failed run's failure is kept: one that was interrupted afterwards was not judged.
    if (run.verdict != Verdict::Fail || run.failure.fault == Fault::None)
        return true;
    Statement failure(kept(KeptFailure));
    failure.bind(row)
        .bind(faultName(run.failure.fault))
        .bind(run.failure.reason)
        .bind(run.failure.systemError)
        .bind(run.failure.text);
    return failure.run();
}

bool SqliteStore::keepRuns(const QVector<RunRecord> &runs, QString *error)
{
    const QString what = QStringLiteral("cannot keep the runs");
    useBound(m_busyBoundMs);
    Transaction transaction(m_db, kept(KeptBegin), kept(KeptCommit), kept(KeptRollback));
    if (!transaction.begun())
        return fail(error, what);
    for (const RunRecord &run : runs) {
        OpenRun written;
        if (!insertRun(run, &written.row, nullptr) || !insertDetail(&written, run.steps, run.lines)
            || (run.verdict != Verdict::Incomplete && !insertEnd(written.row, run)))
            return fail(error, what);
    }
    if (!transaction.commit())
        return fail(error, what);
    return true;
}

bool SqliteStore::runIds(QSet<QByteArray> *ids, QString *error)
{
    Statement all(m_db, "SELECT uuid FROM runs");
    int rc = SQLITE_ROW;
    while ((rc = all.step()) == SQLITE_ROW)
        ids->insert(all.blob(0));
    return rc == SQLITE_DONE || fail(error, QStringLiteral("cannot read the runs"));
}

bool SqliteStore::addRunsOf(const QString &otherPath, int *added, QString *error)
{
    *added = 0;
    // Every runner's start asks, long after the runs were added: the ids alone answer it.
    SqliteStore other;
    QSet<QByteArray> theirIds, known;
    if (!other.open(otherPath, Access::Read, error) || !other.runIds(&theirIds, error) || !runIds(&known, error))
        return false;
    if (std::all_of(theirIds.cbegin(), theirIds.cend(), [&](const QByteArray &id) { return known.contains(id); }))
        return true;
    QVector<RunRecord> theirs, ours;
    if (!other.runs(RunFilter{}, true, &theirs, error) || !runs(RunFilter{}, false, &ours, error))
        return false;
    QHash<QString, qint64> lastSequence;
    for (const RunRecord &run : ours)
        lastSequence[run.station] = std::max(lastSequence.value(run.station), run.stationSequence);
    QVector<RunRecord> missing;
    // Oldest first, so that their numbers go up as their starts do.
    for (auto run = theirs.rbegin(); run != theirs.rend(); ++run) {
        if (known.contains(run->id.toRfc4122()))
            continue;
        missing.append(*run);
        missing.last().stationSequence = ++lastSequence[run->station];
    }
    if (!keepRuns(missing, error))
        return false;
    *added = missing.size();
    return true;
}

bool SqliteStore::insertDetail(OpenRun *run, const QVector<StepRecord> &steps,
                               const QVector<LineRecord> &lines)
{
    if (!steps.isEmpty()) {
        Statement insert(kept(KeptStep));
        for (const StepRecord &step : steps) {
            insert.bind(run->row)
                .bind(qint64(run->nextStep))
                .bind(qint64(step.code))
                .bind(step.name)
                .bind(qint64(step.status))
                .bind(step.startOffsetMs)
                .bind(step.durationMs);
            if (!insert.run())
                return false;
            insert.reset();
            ++run->nextStep;
        }
    }
    if (!lines.isEmpty()) {
        Statement insert(kept(KeptLine));
        for (const LineRecord &line : lines) {
            insert.bind(run->row).bind(qint64(run->nextLine)).bind(line.offsetMs).bind(qint64(line.type)).bind(line.text);
            if (!insert.run())
                return false;
            insert.reset();
            ++run->nextLine;
        }
    }
    return true;
}

bool SqliteStore::addStep(const QUuid &run, const StepRecord &step, const QVector<LineRecord> &lines,
                          QString *error)
{
    const QString what = QStringLiteral("cannot record the step %1").arg(step.name);
    auto open = m_open.find(run);
    if (open == m_open.end()) {
        *error = QStringLiteral("%1: %2: the run was not begun here").arg(m_path, what);
        return false;
    }
    OpenRun next = *open;
    useBound(m_commitBoundMs);
    Transaction transaction(m_db, kept(KeptBegin), kept(KeptCommit), kept(KeptRollback));
    if (!transaction.begun() || !insertDetail(&next, {step}, lines) || !transaction.commit())
        return fail(error, what);
    *open = next;
    return true;
}

bool SqliteStore::endRun(const RunRecord &run, const QVector<StepRecord> &steps,
                         const QVector<LineRecord> &lines, QString *error)
{
    const QString what = QStringLiteral("cannot record the run's end");
    auto open = m_open.find(run.id);
    if (open == m_open.end() || run.verdict == Verdict::Incomplete) {
        *error = QStringLiteral("%1: %2: the run was not begun here").arg(m_path, what);
        return false;
    }
    OpenRun next = *open;
    useBound(m_commitBoundMs);
    Transaction transaction(m_db, kept(KeptBegin), kept(KeptCommit), kept(KeptRollback));
    if (!transaction.begun() || !insertDetail(&next, steps, lines))
        return fail(error, what);
    if (!insertEnd(next.row, run) || !transaction.commit())
        return fail(error, what);
    m_open.erase(open);
    return true;
}

bool SqliteStore::sealAbandoned(const ProcessTable &processes, int *sealed, QString *error)
{
    *sealed = 0;
    const QString what = QStringLiteral("cannot close the runs whose runner has gone");
    // Read first without the lock: on a file whose runners all live, nothing waits for anyone.
    QVector<qint64> gone;
    {
        Statement open(m_db, "SELECT r.id, r.owner_host, r.owner_boot, r.owner_pid, r.owner_started "
                             "FROM open_runs o JOIN runs r ON r.id = o.run");
        int rc;
        while ((rc = open.step()) == SQLITE_ROW) {
            const RunOwner owner{open.text(1), open.text(2), open.integer(3), open.integer(4)};
            if (ownerState(owner, processes) == OwnerState::Gone)
                gone.append(open.integer(0));
        }
        if (rc != SQLITE_DONE)
            return fail(error, what);
    }
    if (gone.isEmpty())
        return true;
    // A runner gone stays gone, so only another sealing of the same run can come between the
    // read and the write: the end is added where there is none yet, under the lock.
    useBound(m_busyBoundMs);
    Transaction transaction(m_db);
    if (!transaction.begun())
        return fail(error, what);
    Statement seal(m_db, "INSERT INTO run_ends (run, duration_ms, verdict, first_failing_step, exit_code, "
                         "driver_version, chip_version) SELECT ?, NULL, 'incomplete', 0, NULL, '', '' "
                         "WHERE NOT EXISTS (SELECT 1 FROM run_ends WHERE run = ?1)");
    int count = 0;
    for (qint64 row : gone) {
        if (!seal.bind(row).run())
            return fail(error, what);
        count += sqlite3_changes(m_db);
        seal.reset();
    }
    if (!transaction.commit())
        return fail(error, what);
    *sealed = count;
    return true;
}

bool SqliteStore::eachRun(const RunFilter &filter, RunOrder order, bool withDetail,
                          const std::function<void(const RunRecord &)> &visit, QString *error)
{
    Transaction transaction(m_db, Transaction::Read);
    if (!transaction.begun())
        return fail(error, QStringLiteral("cannot read the runs"));
    QString message;
    const int rc = readRuns(m_db, whereClause(filter), runOrders[int(order)], filter.limit > 0 ? filter.limit : -1,
                            [&filter](Statement &statement) { bindFilter(statement, filter); }, withDetail,
                            filter.withLines, visit, &message, m_schemaVersion);
    return rc == SQLITE_DONE || failWith(error, QStringLiteral("cannot read the runs"), rc, message);
}

bool SqliteStore::eachRunThenStep(const RunFilter &filter, RunOrder order,
                                  const std::function<void(const RunRecord &)> &visitRun,
                                  const std::function<void(int place, const StepRecord &step, int runs)> &visitStep,
                                  QString *error)
{
    Transaction transaction(m_db, Transaction::Read);
    if (!transaction.begun())
        return fail(error, QStringLiteral("cannot read the runs"));
    QString message;
    const int rc = readRuns(m_db, whereClause(filter), runOrders[int(order)], -1,
                            [&filter](Statement &statement) { bindFilter(statement, filter); }, false, false,
                            visitRun, &message, m_schemaVersion, visitStep);
    return rc == SQLITE_DONE || failWith(error, QStringLiteral("cannot read the runs"), rc, message);
}

bool SqliteStore::unitFailures(const QString &serial, const QString &station, QVector<QUuid> *out,
                               QString *error)
{
    out->clear();
    Transaction transaction(m_db, Transaction::Read);
    Statement select(m_db, "SELECT r.uuid FROM runs r JOIN run_ends e ON e.run = r.id "
                           "LEFT JOIN run_failures f ON f.run = r.id "
                           "WHERE r.serial = ? AND r.station = ? AND e.verdict = 'fail' AND f.fault IS NOT 'station'");
    select.bind(serial).bind(station);
    int rc = transaction.begun() ? SQLITE_ROW : SQLITE_ERROR;
    while (rc == SQLITE_ROW && (rc = select.step()) == SQLITE_ROW)
        out->append(QUuid::fromRfc4122(select.blob(0)));
    return rc == SQLITE_DONE || fail(error, QStringLiteral("cannot count the unit's failed runs"));
}

bool SqliteStore::nextAttempt(const QString &serial, const QString &station, int *attempt, QString *error)
{
    *attempt = 1;
    if (serial.isEmpty())
        return true;
    Statement attempts(kept(KeptAttempts));
    if (attempts.bind(serial).bind(station).step() != SQLITE_ROW)
        return fail(error, QStringLiteral("cannot count the unit's runs"));
    *attempt = int(attempts.integer(0));
    return true;
}

bool SqliteStore::keepRefusal(const Refusal &refusal, QString *error)
{
    const QString what = QStringLiteral("cannot record the refusal of %1").arg(refusal.serial);
    useBound(m_busyBoundMs);
    Transaction transaction(m_db);
    if (!transaction.begun())
        return fail(error, what);
    Statement insert(m_db, "INSERT INTO refusals (uuid, station, serial, operator, tool_version, refused_utc_ms, "
                           "utc_offset_s, cause, reason) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(refusal.id.toRfc4122())
        .bind(refusal.station)
        .bind(refusal.serial)
        .bind(refusal.operatorId)
        .bind(refusal.toolVersion)
        .bind(refusal.refusedUtc.toMSecsSinceEpoch())
        .bind(qint64(refusal.utcOffsetSeconds))
        .bind(refusalCauseName(refusal.cause))
        .bind(refusal.reason);
    if (!insert.run() || !transaction.commit())
        return fail(error, what);
    return true;
}

bool SqliteStore::refusals(const RunFilter &filter, QVector<Refusal> *out, QString *error)
{
    out->clear();
    if (m_schemaVersion < REFUSALS_SINCE_VERSION)
        return true;
    // The runs' filter, on the refusal's own columns.
    QByteArray where = whereClause(filter);
    where.replace("r.start_utc_ms", "r.refused_utc_ms");
    Transaction transaction(m_db, Transaction::Read);
    Statement select(m_db, "SELECT r.uuid, r.serial, r.station, r.operator, r.tool_version, r.refused_utc_ms, "
                           "r.utc_offset_s, r.cause, r.reason FROM refusals r" + where
                               + " ORDER BY r.refused_utc_ms DESC, r.id DESC LIMIT ?");
    bindFilter(select, filter);
    select.bind(qint64(filter.limit > 0 ? filter.limit : -1));
    int rc = transaction.begun() ? SQLITE_ROW : SQLITE_ERROR;
    while (rc == SQLITE_ROW && (rc = select.step()) == SQLITE_ROW) {
        Refusal refusal;
        refusal.id = QUuid::fromRfc4122(select.blob(0));
        refusal.serial = select.text(1);
        refusal.station = select.text(2);
        refusal.operatorId = select.text(3);
        refusal.toolVersion = select.text(4);
        refusal.refusedUtc = QDateTime::fromMSecsSinceEpoch(select.integer(5), Qt::UTC);
        refusal.utcOffsetSeconds = int(select.integer(6));
        refusalCauseFromName(select.text(7), &refusal.cause);
        refusal.reason = select.text(8);
        out->append(refusal);
    }
    return rc == SQLITE_DONE || fail(error, QStringLiteral("cannot read the refusals"));
}

bool SqliteStore::keepAfterRunFailure(const QUuid &run, const QString &reason, QString *error)
{
    const QString what = QStringLiteral("cannot record the after-run hook's failure");
    useBound(m_busyBoundMs);
    Transaction transaction(m_db);
    if (!transaction.begun())
        return fail(error, what);
    Statement insert(m_db, "INSERT INTO after_run_failures (run, failed_utc_ms, reason) "
                           "SELECT id, ?, ? FROM runs WHERE uuid = ?");
    insert.bind(QDateTime::currentMSecsSinceEpoch()).bind(reason).bind(run.toRfc4122());
    if (!insert.run() || !transaction.commit())
        return fail(error, what);
    return true;
}

bool SqliteStore::pending(int limit, QVector<RunRecord> *out, QString *error)
{
    const QString what = QStringLiteral("cannot read the runs waiting for the line database");
    Transaction transaction(m_db, Transaction::Read);
    if (!transaction.begun())
        return fail(error, what);
    QString message;
    out->clear();
    const int rc = readRuns(m_db, " JOIN outbox o ON o.run = r.id WHERE o.run NOT IN (SELECT run FROM held_now)", "r.id",
                            limit, [](Statement &) {}, true, true,
                            [out](const RunRecord &run) { out->append(run); }, &message);
    return rc == SQLITE_DONE || failWith(error, what, rc, message);
}

bool SqliteStore::markForwarded(const QVector<QUuid> &runs, QString *error)
{
    const QString what = QStringLiteral("cannot note the runs the line database holds");
    useBound(m_busyBoundMs);
    Transaction transaction(m_db, kept(KeptBegin), kept(KeptCommit), kept(KeptRollback));
    if (!transaction.begun())
        return fail(error, what);
    Statement forwarded(m_db, "DELETE FROM outbox WHERE run = (SELECT id FROM runs WHERE uuid = ?)");
    for (const QUuid &run : runs) {
        if (!forwarded.bind(run.toRfc4122()).run())
            return fail(error, what);
        forwarded.reset();
    }
    if (!transaction.commit())
        return fail(error, what);
    return true;
}

bool SqliteStore::pendingCount(qint64 *count, QString *error)
{
    bool ok = false;
    *count = pragma(m_db, "SELECT count(*) FROM outbox WHERE run NOT IN (SELECT run FROM held_now)", &ok);
    return ok || fail(error, QStringLiteral("cannot count the runs waiting for the line database"));
}

bool SqliteStore::hold(const QVector<HeldRun> &runs, QString *error)
{
    const QString what = QStringLiteral("cannot hold the runs the line database refused");
    Transaction transaction(m_db);
    if (!transaction.begun())
        return fail(error, what);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    Statement insert(m_db, "INSERT INTO held (run, held_utc_ms, sqlstate, reason) "
                           "SELECT id, ?, ?, ? FROM runs WHERE uuid = ?");
    for (const HeldRun &run : runs) {
        if (!insert.bind(now).bind(run.sqlState).bind(run.reason).bind(run.run.toRfc4122()).run())
            return fail(error, what);
        insert.reset();
    }
    if (!transaction.commit())
        return fail(error, what);
    return true;
}

bool SqliteStore::held(QVector<HeldRun> *out, QString *error)
{
    out->clear();
    if (m_schemaVersion < HELD_SINCE_VERSION)
        return true;
    Transaction transaction(m_db, Transaction::Read);
    Statement select(m_db, "SELECT r.uuid, r.station_sequence, r.serial, r.start_utc_ms, h.held_utc_ms, "
                           "h.sqlstate, h.reason FROM held_now h JOIN runs r ON r.id = h.run ORDER BY r.id");
    int rc = transaction.begun() ? SQLITE_ROW : SQLITE_ERROR;
    while (rc == SQLITE_ROW && (rc = select.step()) == SQLITE_ROW) {
        HeldRun run;
        run.run = QUuid::fromRfc4122(select.blob(0));
        run.stationSequence = select.integer(1);
        run.serial = select.text(2);
        run.startUtc = QDateTime::fromMSecsSinceEpoch(select.integer(3), Qt::UTC);
        run.heldUtc = QDateTime::fromMSecsSinceEpoch(select.integer(4), Qt::UTC);
        run.sqlState = select.text(5);
        run.reason = select.text(6);
        out->append(run);
    }
    return rc == SQLITE_DONE || fail(error, QStringLiteral("cannot read the runs the line database refused"));
}

bool SqliteStore::retryHeld(qint64 *count, QString *error)
{
    const QString what = QStringLiteral("cannot try the held runs again");
    *count = 0;
    Transaction transaction(m_db);
    if (!transaction.begun())
        return fail(error, what);
    Statement retried(m_db, "INSERT INTO held_retried (held, retried_utc_ms) SELECT id, ? FROM held_now");
    if (!retried.bind(QDateTime::currentMSecsSinceEpoch()).run())
        return fail(error, what);
    const qint64 changed = sqlite3_changes(m_db);
    if (!transaction.commit())
        return fail(error, what);
    *count = changed;
    return true;
}

} // namespace records
