// The station's database on its own: a run written in pieces reads back exactly, committed rows
// cannot be changed, files that are not ours (or are newer, damaged, locked) are refused and left
// as they are, and the filters select what history, export and the report are asked for.

#include "records/station/sqlitestore.h"
#include "tests/support/sampleruns.h"

#include <QFile>
#include <QTemporaryDir>
#include <QVector>
#include <QtTest>

#include <sqlite3.h>

#include <sys/stat.h>

#include <numeric>
#include <thread>

using records::LineRecord;
using records::RunFilter;
using records::RunRecord;
using records::SqliteStore;
using records::StepRecord;
using records::Verdict;

Q_DECLARE_METATYPE(records::RunOwner)
Q_DECLARE_METATYPE(records::OwnerState)

namespace {

// A whole run: start, two steps, end.
bool writeRun(SqliteStore &store, RunRecord *run, Verdict verdict)
{
    QString error;
    const StepRecord first{100, QStringLiteral("Stop biometric service"), 2, 0, 101};
    const StepRecord second{101, QStringLiteral("Driver Version Test"), verdict == Verdict::Pass ? 2 : 3, 101, 500};
    const QVector<LineRecord> lines{{300, 2, QStringLiteral("Sensor version 88\n")}};
    if (!store.beginRun(run, &error) || !store.addStep(run->id, first, {}, &error)
        || !store.addStep(run->id, second, lines, &error))
        return false;
    run->steps = {first, second};
    run->lines = lines;
    run->verdict = verdict;
    run->durationMs = 601;
    run->firstFailingStep = verdict == Verdict::Fail ? 101 : 0;
    run->exitCode = verdict == Verdict::Fail ? 1 : 0;
    if (verdict == Verdict::Fail)
        run->failure = {records::Fault::Unit, QStringLiteral("driver-call-failed"), 31,
                        QStringLiteral("the sensor's driver failed the request (system error 31)")};
    run->driverVersion = QStringLiteral("0x5E1D5150");
    run->chipVersion = QStringLiteral("88");
    return store.endRun(*run, {}, {}, &error);
}

QDateTime at(int hour)
{
    return QDateTime(QDate(2026, 3, 2), QTime(hour, 0), Qt::UTC);
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The schemas of versions 1 to 4 as the tools of those versions made them, frozen here as the
// files on the stations are.
const char *const schemaVersion1 = R"sql(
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
    )sql";
const char *const schemaVersion4 = R"sql(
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
    )sql";
const char *const schemaVersion3 = R"sql(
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
    )sql";
const char *const schemaVersion2 = R"sql(
    CREATE TABLE outbox (run INTEGER PRIMARY KEY REFERENCES runs (id));
    INSERT INTO outbox (run) SELECT run FROM run_ends;
    CREATE TRIGGER outbox_on_end AFTER INSERT ON run_ends
        BEGIN INSERT INTO outbox (run) VALUES (NEW.run); END;
    )sql";

// A file of the given version as its tool left it: an ended run (with the verdict given) and one
// whose runner was killed.
bool makeOlderFile(const QString &path, int version, const RunRecord &ended, const RunRecord &open,
                   const QByteArray &verdict = "pass")
{
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK
        && sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr) == SQLITE_OK
        && sqlite3_exec(db, schemaVersion1, nullptr, nullptr, nullptr) == SQLITE_OK
        && (version < 2 || sqlite3_exec(db, schemaVersion2, nullptr, nullptr, nullptr) == SQLITE_OK)
        && (version < 3 || sqlite3_exec(db, schemaVersion3, nullptr, nullptr, nullptr) == SQLITE_OK)
        && (version < 4 || sqlite3_exec(db, schemaVersion4, nullptr, nullptr, nullptr) == SQLITE_OK);
    int row = 0;
    for (const RunRecord *run : {&ended, &open}) {
        ++row;
        sqlite3_stmt *insert = nullptr;
        ok = ok
            && sqlite3_prepare_v2(db, "INSERT INTO runs VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", -1, &insert, nullptr)
                == SQLITE_OK;
        const QByteArray uuid = run->id.toRfc4122(), station = run->station.toUtf8(), serial = run->serial.toUtf8();
        if (ok) {
            sqlite3_bind_int(insert, 1, row);
            sqlite3_bind_blob(insert, 2, uuid.constData(), uuid.size(), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, station.constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(insert, 4, row);
            sqlite3_bind_text(insert, 5, serial.constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 6, "op-7", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 7, "9.8.7", -1, SQLITE_STATIC);
            sqlite3_bind_int64(insert, 8, run->startUtc.toMSecsSinceEpoch());
            sqlite3_bind_int(insert, 9, run->utcOffsetSeconds);
            sqlite3_bind_int(insert, 10, row);
            ok = sqlite3_step(insert) == SQLITE_DONE;
        }
        sqlite3_finalize(insert);
    }
    const QByteArray stamp = "INSERT INTO steps VALUES (1, 0, 100, 'Stop biometric service', 2, 0, 101);"
                             "INSERT INTO run_ends VALUES (1, 601, '" + verdict + "', 0, 0, '0x5E1D5150', '88');"
                             "PRAGMA application_id = 1447449682; PRAGMA user_version = "
        + QByteArray::number(version);
    const QByteArray failure = version >= 3 && verdict == "fail"
        ? "INSERT INTO run_failures VALUES (1, 'unit', 'driver-call-failed', 31, 'the driver failed');"
        : "";
    ok = ok && sqlite3_exec(db, (stamp + ";" + failure).constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// The processes of a made-up machine: this process is pid 10 of host h, boot b.
class FakeProcesses : public records::ProcessTable
{
public:
    records::RunOwner self() const override { return {QStringLiteral("h"), QStringLiteral("b"), 10, 500}; }
    Lookup lookup(qint64 pid, qint64 *started) const override
    {
        const auto it = processes.find(pid);
        if (it == processes.end())
            return Lookup::None;
        *started = it->second;
        return it->first;
    }
    QHash<qint64, QPair<Lookup, qint64>> processes;
};

// A file as a power cut leaves it, at `to`: `runs` runs in its write-ahead log, none of them
// checkpointed into the file yet (a reader holding its snapshot from before them keeps them there).
bool crashImage(const QString &from, const QString &to, int runs)
{
    SqliteStore store;
    QString error;
    if (!store.open(from, SqliteStore::Access::Write, &error))
        return false;
    sqlite3 *holder = nullptr;
    bool ok = sqlite3_open(QFile::encodeName(from).constData(), &holder) == SQLITE_OK
        && sqlite3_exec(holder, "BEGIN; SELECT count(*) FROM runs", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (int i = 0; ok && i < runs; ++i) {
        RunRecord run = startedRun(QStringLiteral("SN-%1").arg(i), QStringLiteral("st"), at(8).addSecs(i));
        ok = writeRun(store, &run, Verdict::Pass);
    }
    ok = ok && QFile::copy(from, to) && QFile::copy(from + "-wal", to + "-wal");
    sqlite3_close(holder);
    return ok;
}

// Flips a byte of the page of the given frame of a log, -1 the last.
bool damageFrame(const QString &log, int frame)
{
    QFile file(log);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    const qint64 frameSize = 24 + 4096;
    const qint64 frames = (file.size() - 32) / frameSize;
    const qint64 at = 32 + (frame < 0 ? frames - 1 : frame) * frameSize + 24 + 100;
    char byte = 0;
    return file.seek(at) && file.getChar(&byte) && file.seek(at) && file.putChar(char(~byte));
}

} // namespace

class SqliteStoreTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void runReadsBackAsWritten();
    void unfinishedRunReadsIncomplete();
    void sequenceAndAttempts();
    void sequenceUnderRunnersAtOnce();
    void writesFollowTheFileOpenAfterAFailure();
    void appendOnly_data();
    void appendOnly();
    void refusedFiles_data();
    void refusedFiles();
    void lockedPastTheBound();
    void commitsOutwaitTheStartsBound();
    void firstOpensAtOnce();
    void filters_data();
    void filters();
    void orders_data();
    void orders();
    void outboxHoldsEndedRunsOldestFirst();
    void ownerState_data();
    void ownerState();
    void runsOfGoneRunnersAreSealed();
    void runnersAtOnceSealARunOnce();
    void crashedLog_data();
    void crashedLog();
    void readersLeaveAnOlderFileAsItIs();
    void readFailureSaysSQLitesWords();
    void newFileIsItsUsersAlone();
    void olderFileIsBroughtUpToDate_data();
    void olderFileIsBroughtUpToDate();
    void failuresKeptFromTheirVersionOn();
    void heldRunsStepAsideUntilRetried();

private:
    QTemporaryDir m_dir;
    QString m_path;
};

void SqliteStoreTest::init()
{
    m_path = m_dir.filePath(QStringLiteral("%1.db").arg(QTest::currentTestFunction()));
    QFile::remove(m_path);
}

void SqliteStoreTest::runReadsBackAsWritten()
{
    SqliteStore store;
    QString error;
    QVERIFY2(store.open(m_path, SqliteStore::Access::Write, &error), qPrintable(error));
    RunRecord pass = startedRun(QStringLiteral("SN-1"), QStringLiteral("st-a"), at(8));
    RunRecord fail = startedRun(QStringLiteral("SN-1"), QStringLiteral("st-a"), at(9));
    QVERIFY(writeRun(store, &pass, Verdict::Pass));
    QVERIFY(writeRun(store, &fail, Verdict::Fail));

    // Read back by another connection, as history would.
    SqliteStore reader;
    QVERIFY2(reader.open(m_path, SqliteStore::Access::Read, &error), qPrintable(error));
    QVector<RunRecord> runs;
    QVERIFY2(reader.runs({}, true, &runs, &error), qPrintable(error));
    QCOMPARE(runs.size(), 2);
    QCOMPARE(runs[0], fail); // newest first
    QCOMPARE(runs[1], pass);
    QCOMPARE(runs[0].attempt, 2);
    QCOMPARE(runs[0].stationSequence, 2);

    QVERIFY(reader.runs({}, false, &runs, &error));
    QVERIFY(runs[0].steps.isEmpty() && runs[0].lines.isEmpty());
    QCOMPARE(runs[0].verdict, Verdict::Fail);
}

// The runner was killed after its first step: the start and that step are there, no end.
void SqliteStoreTest::unfinishedRunReadsIncomplete()
{
    QString error;
    RunRecord run = startedRun(QStringLiteral("SN-2"), QStringLiteral("st-a"), at(8));
    const StepRecord step{100, QStringLiteral("Stop biometric service"), 2, 0, 101};
    {
        SqliteStore store;
        QVERIFY(store.open(m_path, SqliteStore::Access::Write, &error));
        QVERIFY(store.beginRun(&run, &error));
        QVERIFY(store.addStep(run.id, step, {{5, 1, QStringLiteral("Do not touch sensor...")}}, &error));
    }
    SqliteStore reader;
    QVERIFY(reader.open(m_path, SqliteStore::Access::Read, &error));
    QVector<RunRecord> runs;
    QVERIFY(reader.runs({}, true, &runs, &error));
    QCOMPARE(runs.size(), 1);
    QCOMPARE(runs[0].verdict, Verdict::Incomplete);
    QCOMPARE(runs[0].steps, QVector<StepRecord>{step});
    QCOMPARE(runs[0].lines.size(), 1);
    QCOMPARE(runs[0].durationMs, 0);
}

// The station's running number counts every run of the station; the attempt, a serial's runs
// there; a run without a serial is always a first attempt.
void SqliteStoreTest::sequenceAndAttempts()
{
    SqliteStore store;
    QString error;
    QVERIFY(store.open(m_path, SqliteStore::Access::Write, &error));
    const QVector<QPair<QString, QString>> order{
        {"A", "st-1"}, {"B", "st-1"}, {"A", "st-1"}, {"A", "st-2"}, {"", "st-1"}, {"", "st-1"}, {"A", "st-1"}};
    const QVector<int> sequences{1, 2, 3, 1, 4, 5, 6};
    const QVector<int> attempts{1, 1, 2, 1, 1, 1, 3};
    for (int i = 0; i < order.size(); ++i) {
        RunRecord run = startedRun(order[i].first, order[i].second, at(8).addSecs(i));
        QVERIFY(writeRun(store, &run, Verdict::Fail));
        QCOMPARE(run.stationSequence, qint64(sequences[i]));
        QCOMPARE(run.attempt, attempts[i]);
    }
}

// The store keeps its statements between runs: each write goes to the file open now, a refused
// write leaves the next one whole, and the runs another runner adds meanwhile count.
void SqliteStoreTest::writesFollowTheFileOpenAfterAFailure()
{
    const QString other = m_dir.filePath(QStringLiteral("other.db"));
    QFile::remove(other);
    SqliteStore store;
    QString error;
    QVERIFY2(store.open(m_path, SqliteStore::Access::Write, &error), qPrintable(error));
    RunRecord first = startedRun(QStringLiteral("A"), QStringLiteral("st-1"), at(8));
    QVERIFY(writeRun(store, &first, Verdict::Fail));
    RunRecord again = first;
    QVERIFY(!store.beginRun(&again, &error));  // the same run twice
    QVERIFY2(error.contains(QLatin1String("UNIQUE")), qPrintable(error));
    {
        SqliteStore another;
        QVERIFY2(another.open(m_path, SqliteStore::Access::Write, &error), qPrintable(error));
        RunRecord between = startedRun(QStringLiteral("A"), QStringLiteral("st-1"), at(8).addSecs(1));
        QVERIFY(writeRun(another, &between, Verdict::Pass));
    }
    RunRecord third = startedRun(QStringLiteral("A"), QStringLiteral("st-1"), at(8).addSecs(2));
    QVERIFY(writeRun(store, &third, Verdict::Pass));
    QCOMPARE(third.stationSequence, qint64(3));
    QCOMPARE(third.attempt, 3);

    QVERIFY2(store.open(other, SqliteStore::Access::Write, &error), qPrintable(error));
    RunRecord elsewhere = startedRun(QStringLiteral("A"), QStringLiteral("st-1"), at(9));
    QVERIFY(writeRun(store, &elsewhere, Verdict::Pass));
    QCOMPARE(elsewhere.stationSequence, qint64(1));
    store.close();
    const auto stored = [&error](const QString &path) {
        SqliteStore reader;
        QVector<RunRecord> runs;
        if (!reader.open(path, SqliteStore::Access::Read, &error) || !reader.runs({}, true, &runs, &error))
            return QStringList{error};
        QStringList seen;
        for (const RunRecord &run : runs)
            seen << QStringLiteral("%1:%2:%3").arg(run.stationSequence).arg(run.steps.size()).arg(verdictName(run.verdict));
        return seen;
    };
    QCOMPARE(stored(m_path), (QStringList{"3:2:pass", "2:2:pass", "1:2:fail"}));
    QCOMPARE(stored(other), QStringList{"1:2:pass"});
}

// Runners of one station starting runs at once on one file: each run gets a number of its own,
// and together they count from 1 without a gap (the number is read and taken in one transaction).
void SqliteStoreTest::sequenceUnderRunnersAtOnce()
{
    constexpr int runners = 8;
    constexpr int runsEach = 40;
    {
        SqliteStore store;
        QString error;
        QVERIFY(store.open(m_path, SqliteStore::Access::Write, &error));
    }
    QVector<QVector<qint64>> sequences(runners);
    QVector<QString> errors(runners);
    std::vector<std::thread> threads;
    for (int i = 0; i < runners; ++i) {
        threads.emplace_back([this, &sequences, &errors, i] {
            SqliteStore store;
            if (!store.open(m_path, SqliteStore::Access::Write, &errors[i]))
                return;
            for (int r = 0; r < runsEach; ++r) {
                RunRecord run = startedRun(QStringLiteral("SN-%1").arg(i), QStringLiteral("st"), at(8));
                if (!store.beginRun(&run, &errors[i]))
                    return;
                sequences[i].append(run.stationSequence);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    QVector<qint64> all;
    for (int i = 0; i < runners; ++i) {
        QVERIFY2(errors[i].isEmpty(), qPrintable(errors[i]));
        all += sequences[i];
    }
    std::sort(all.begin(), all.end());
    QVector<qint64> expected(runners * runsEach);
    std::iota(expected.begin(), expected.end(), 1);
    QCOMPARE(all, expected);
}

void SqliteStoreTest::appendOnly_data()
{
    QTest::addColumn<QByteArray>("sql");
    // Every column of every table as a new file has them, so a refusal narrowed to some columns,
    // or a table or column added without one, is found. The outbox and open_runs are queues, not
    // records: a run leaves the one once the line database holds it, the other once it has ended.
    const QStringList queues{QStringLiteral("outbox"), QStringLiteral("open_runs")};
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("schema.db"));
    {
        SqliteStore store;
        QString error;
        QVERIFY2(store.open(path, SqliteStore::Access::Write, &error), qPrintable(error));
    }
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *columns = nullptr;
    QCOMPARE(sqlite3_prepare_v2(db,
                                "SELECT m.name, c.name FROM sqlite_master m, pragma_table_info(m.name) c "
                                "WHERE m.type = 'table' ORDER BY m.name, c.cid",
                                -1, &columns, nullptr),
             SQLITE_OK);
    QStringList tables;
    while (sqlite3_step(columns) == SQLITE_ROW) {
        const QString table = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(columns, 0)));
        const QString column = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(columns, 1)));
        if (queues.contains(table))
            continue;
        if (!tables.contains(table)) {
            tables << table;
            QTest::addRow("delete from %s", qPrintable(table)) << QStringLiteral("DELETE FROM \"%1\"").arg(table).toUtf8();
        }
        // A value other than the one there, of its own type.
        QTest::addRow("change %s.%s", qPrintable(table), qPrintable(column))
            << QStringLiteral("UPDATE \"%1\" SET \"%2\" = CASE typeof(\"%2\") WHEN 'integer' THEN \"%2\" + 1 "
                              "WHEN 'text' THEN \"%2\" || 'x' ELSE x'00' END")
                   .arg(table, column)
                   .toUtf8();
    }
    sqlite3_finalize(columns);
    sqlite3_close(db);
    for (const char *table : {"runs", "steps", "lines", "run_ends", "run_failures"})
        QVERIFY2(tables.contains(QLatin1String(table)), table);

    QTest::newRow("a step after the end")
        << QByteArray("INSERT INTO steps SELECT run, 99, 102, 'x', 2, 0, 0 FROM run_ends");
    QTest::newRow("a line after the end")
        << QByteArray("INSERT INTO lines SELECT run, 99, 0, 2, 'x' FROM run_ends");
}

// Whoever opens the file with any SQLite tool meets the same refusals as the program.
void SqliteStoreTest::appendOnly()
{
    QFETCH(QByteArray, sql);
    {
        SqliteStore store;
        QString error;
        QVERIFY(store.open(m_path, SqliteStore::Access::Write, &error));
        RunRecord run = startedRun(QStringLiteral("SN"), QStringLiteral("st"), at(8));
        QVERIFY(writeRun(store, &run, Verdict::Fail));
        // A row in every table: the run held by the line database once, and tried again.
        records::HeldRun refused;
        refused.run = run.id;
        refused.sqlState = QStringLiteral("23514");
        refused.reason = QStringLiteral("refused");
        qint64 retried = 0;
        QVERIFY(store.hold({refused}, &error) && store.retryHeld(&retried, &error));
        // A unit refused before its test, and the run's after-run hook that failed.
        records::Refusal unit;
        unit.id = QUuid::createUuid();
        unit.serial = QStringLiteral("SN-2");
        unit.station = QStringLiteral("st");
        unit.refusedUtc = at(9);
        unit.reason = QStringLiteral("SN-2 has failed 3 times at st: send it to repair");
        QVERIFY2(store.keepRefusal(unit, &error), qPrintable(error));
        QVERIFY2(store.keepAfterRunFailure(run.id, QStringLiteral("the after-run hook failed"), &error),
                 qPrintable(error));
    }
    const QByteArray before = contents(m_path);
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(m_path).constData(), &db), SQLITE_OK);
    char *message = nullptr;
    QCOMPARE(sqlite3_exec(db, sql.constData(), nullptr, nullptr, &message), SQLITE_CONSTRAINT);
    QVERIFY2(QByteArray(message).startsWith("records are append-only"), message);
    sqlite3_free(message);
    sqlite3_close(db);
    QCOMPARE(contents(m_path), before);
}

void SqliteStoreTest::refusedFiles_data()
{
    QTest::addColumn<QByteArray>("setup"); // SQL run on the file first; empty: the file is garbage
    QTest::addColumn<QString>("message");
    QTest::newRow("not a database") << QByteArray() << "not a records database or is damaged";
    QTest::newRow("another program's database") << QByteArray("CREATE TABLE accounts (name TEXT)")
                                                 << "not a records database of fingerprint-test";
    QTest::newRow("newer schema") << QByteArray("PRAGMA application_id = 1447449682; PRAGMA user_version = 99")
                                  << "written by a newer fingerprint-test (records schema 99";
}

// Refused for writing and for reading, and never touched.
void SqliteStoreTest::refusedFiles()
{
    QFETCH(QByteArray, setup);
    QFETCH(QString, message);
    if (setup.isEmpty()) {
        QFile file(m_path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(8192, 'x'));
    } else {
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(m_path).constData(), &db), SQLITE_OK);
        QCOMPARE(sqlite3_exec(db, setup.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    const QByteArray before = contents(m_path);
    for (SqliteStore::Access access : {SqliteStore::Access::Write, SqliteStore::Access::Read}) {
        SqliteStore store;
        QString error;
        QVERIFY(!store.open(m_path, access, &error));
        QVERIFY2(error.contains(message) && error.contains(m_path), qPrintable(error));
    }
    QCOMPARE(contents(m_path), before);
    QVERIFY(!QFile::exists(m_path + "-wal"));
}

// Another program holds the write lock and does not let go: the store gives up after its bound
// and says so, instead of waiting on.
void SqliteStoreTest::lockedPastTheBound()
{
    QString error;
    {
        SqliteStore store;
        QVERIFY(store.open(m_path, SqliteStore::Access::Write, &error));
    }
    sqlite3 *holder = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(m_path).constData(), &holder), SQLITE_OK);
    QCOMPARE(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    SqliteStore store;
    QVERIFY(store.open(m_path, SqliteStore::Access::Write, &error, 20));
    RunRecord run = startedRun(QStringLiteral("SN"), QStringLiteral("st"), at(8));
    QVERIFY(!store.beginRun(&run, &error));
    QVERIFY2(error.contains("locked for over 20 ms"), qPrintable(error));

    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    QVERIFY2(store.beginRun(&run, &error), qPrintable(error));
}

// Another runner holds the file longer than a run's start may wait: the start gives up, while
// a step's and an end's commit, which the run does not wait for, wait on and are kept.
void SqliteStoreTest::commitsOutwaitTheStartsBound()
{
    QString error;
    SqliteStore store;
    QVERIFY(store.open(m_path, SqliteStore::Access::Write, &error, 20));
    store.setCommitBusyBound(30000);
    RunRecord run = startedRun(QStringLiteral("SN"), QStringLiteral("st"), at(8));
    QVERIFY2(store.beginRun(&run, &error), qPrintable(error));

    sqlite3 *holder = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(m_path).constData(), &holder), SQLITE_OK);
    QCOMPARE(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    RunRecord next = startedRun(QStringLiteral("SN"), QStringLiteral("st"), at(9));
    QVERIFY(!store.beginRun(&next, &error));
    // Let go ten times past the start's bound, while the step's commit waits.
    std::thread letGo([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    });
    const StepRecord step{100, QStringLiteral("Stop biometric service"), 2, 0, 101};
    const bool kept = store.addStep(run.id, step, {}, &error);
    letGo.join();
    QVERIFY2(kept, qPrintable(error));
    QCOMPARE(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    letGo = std::thread([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    });
    run.verdict = Verdict::Pass;
    const bool ended = store.endRun(run, {}, {}, &error);
    letGo.join();
    sqlite3_close(holder);
    QVERIFY2(ended, qPrintable(error));
    QVector<RunRecord> runs;
    QVERIFY(store.runs({}, true, &runs, &error));
    QCOMPARE(runs.size(), 1);
    QCOMPARE(runs[0].verdict, Verdict::Pass);
    QCOMPARE(runs[0].steps, QVector<StepRecord>{step});
}

// Runners started together on a station with no records yet all create the same file: each must
// find either nothing or the whole schema, never a file it takes for another program's.
void SqliteStoreTest::firstOpensAtOnce()
{
    constexpr int rounds = 20;
    constexpr int openers = 8;
    for (int round = 0; round < rounds; ++round) {
        const QString path = m_dir.filePath(QStringLiteral("fresh-%1.db").arg(round));
        QVector<QString> errors(openers);
        std::vector<std::thread> threads;
        for (int i = 0; i < openers; ++i) {
            threads.emplace_back([&path, &errors, i] {
                SqliteStore store;
                QString error;
                if (!store.open(path, SqliteStore::Access::Write, &error))
                    errors[i] = error.isEmpty() ? QStringLiteral("failed") : error;
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        for (const QString &error : errors)
            QVERIFY2(error.isEmpty(), qPrintable(QStringLiteral("round %1: %2").arg(round).arg(error)));
    }
}

void SqliteStoreTest::filters_data()
{
    addFilterCases();
}

void SqliteStoreTest::filters()
{
    QFETCH(RunFilter, filter);
    QFETCH(QStringList, selected);
    SqliteStore store;
    QString error;
    QVERIFY(store.open(m_path, SqliteStore::Access::Write, &error));
    for (const RunRecord &written : filterCaseRuns()) {
        RunRecord run = startedRun(written.serial, written.station, written.startUtc);
        QVERIFY(writeRun(store, &run, Verdict::Pass));
    }
    QVector<RunRecord> runs;
    QVERIFY2(store.runs(filter, true, &runs, &error), qPrintable(error));
    QStringList got;
    for (const RunRecord &run : runs) {
        got << filterCaseKey(run);
        QCOMPARE(run.steps.size(), 2); // each run's detail went to that run
    }
    QCOMPARE(got, selected);
}


Q_DECLARE_METATYPE(records::RunOrder)

void SqliteStoreTest::orders_data()
{
    QTest::addColumn<records::RunOrder>("order");
    QTest::addColumn<QStringList>("read"); // serial@station:hour
    // The runs written: A@s2:8, B@s1:9 (no step), A@s1:9, C@s1:10, B@s1:11 (no step), A@s1:12
    QTest::newRow("newest first") << records::RunOrder::NewestFirst
                                  << QStringList{"A@s1:12", "B@s1:11", "C@s1:10", "A@s1:9", "B@s1:9", "A@s2:8"};
    QTest::newRow("oldest first") << records::RunOrder::OldestFirst
                                  << QStringList{"A@s2:8", "B@s1:9", "A@s1:9", "C@s1:10", "B@s1:11", "A@s1:12"};
    QTest::newRow("each unit's runs together, oldest first")
        << records::RunOrder::ByUnit << QStringList{"A@s2:8", "A@s1:9", "A@s1:12", "B@s1:9", "B@s1:11", "C@s1:10"};
}

// Each run as it is read, in its order, with its own steps and lines, also after runs that have none.
void SqliteStoreTest::orders()
{
    QFETCH(records::RunOrder, order);
    QFETCH(QStringList, read);
    SqliteStore store;
    QString error;
    QVERIFY(store.open(m_path, SqliteStore::Access::Write, &error));
    const struct
    {
        const char *serial;
        const char *station;
        int hour;
        bool steps;
    } written[] = {{"A", "s2", 8, true}, {"B", "s1", 9, false}, {"A", "s1", 9, true},
                   {"C", "s1", 10, true}, {"B", "s1", 11, false}, {"A", "s1", 12, true}};
    QHash<QUuid, RunRecord> runs;
    for (const auto &w : written) {
        RunRecord run = startedRun(QLatin1String(w.serial), QLatin1String(w.station), at(w.hour));
        if (w.steps) {
            QVERIFY(writeRun(store, &run, Verdict::Fail));
        } else {
            QVERIFY2(store.beginRun(&run, &error), qPrintable(error));
            run.verdict = Verdict::Interrupted;
            run.durationMs = 5;
            run.exitCode = 130;
            QVERIFY2(store.endRun(run, {}, {}, &error), qPrintable(error));
        }
        runs.insert(run.id, run);
    }
    QStringList got;
    QVERIFY2(store.eachRun({}, order, true,
                           [&](const RunRecord &run) {
                               got << QStringLiteral("%1@%2:%3").arg(run.serial, run.station).arg(run.startUtc.time().hour());
                               QCOMPARE(run, runs.value(run.id));
                           },
                           &error),
             qPrintable(error));
    QCOMPARE(got, read);
}

// What the line database lacks: every run whose end is committed, oldest first, with its detail,
// until it is marked forwarded; a run still under way is not sent half-made.
void SqliteStoreTest::outboxHoldsEndedRunsOldestFirst()
{
    SqliteStore store;
    QString error;
    QVERIFY(store.open(m_path, SqliteStore::Access::Write, &error));
    RunRecord first = startedRun(QStringLiteral("A"), QStringLiteral("st-1"), at(9));
    RunRecord open = startedRun(QStringLiteral("B"), QStringLiteral("st-1"), at(8));
    RunRecord second = startedRun(QStringLiteral("C"), QStringLiteral("st-1"), at(7));
    QVERIFY(writeRun(store, &first, Verdict::Pass));
    QVERIFY(store.beginRun(&open, &error));
    QVERIFY(writeRun(store, &second, Verdict::Fail));

    SqliteStore outbox;
    QVERIFY(outbox.open(m_path, SqliteStore::Access::Write, &error));
    QVector<RunRecord> pending;
    QVERIFY2(outbox.pending(10, &pending, &error), qPrintable(error));
    QCOMPARE(pending, (QVector<RunRecord>{first, second}));
    QVERIFY(outbox.pending(1, &pending, &error));
    QCOMPARE(pending, QVector<RunRecord>{first});

    QVERIFY2(outbox.markForwarded({first.id}, &error), qPrintable(error));
    qint64 count = 0;
    QVERIFY(outbox.pendingCount(&count, &error));
    QCOMPARE(count, 1);
    open.verdict = Verdict::Interrupted;
    QVERIFY(store.endRun(open, {}, {}, &error));
    QVERIFY(outbox.pending(10, &pending, &error));
    QCOMPARE(pending.size(), 2);
    QCOMPARE(pending[0].id, open.id);  // in the order the runs began
    QCOMPARE(pending[1], second);
    QVERIFY(outbox.markForwarded({open.id, second.id}, &error));
    QVERIFY(outbox.pending(10, &pending, &error));
    QVERIFY(pending.isEmpty());
    QVERIFY(store.runs({}, false, &pending, &error));
    QCOMPARE(pending.size(), 3);  // the records themselves stay
}

void SqliteStoreTest::ownerState_data()
{
    using records::OwnerState;
    QTest::addColumn<records::RunOwner>("owner");
    QTest::addColumn<OwnerState>("state");
    // The machine has pid 20 started at 700, pid 21 at 800 and pid 22 it does not say.
    QTest::newRow("its runner runs") << records::RunOwner{"h", "b", 20, 700} << OwnerState::Alive;
    QTest::newRow("no process has its id") << records::RunOwner{"h", "b", 30, 700} << OwnerState::Gone;
    QTest::newRow("its id taken by a later process") << records::RunOwner{"h", "b", 21, 700} << OwnerState::Gone;
    QTest::newRow("the machine started again") << records::RunOwner{"h", "old boot", 20, 700} << OwnerState::Gone;
    QTest::newRow("another machine's") << records::RunOwner{"other", "b", 30, 700} << OwnerState::Unknown;
    QTest::newRow("the system does not say") << records::RunOwner{"h", "b", 22, 700} << OwnerState::Unknown;
    QTest::newRow("kept before owners were") << records::RunOwner{} << OwnerState::Unknown;
}

// Only a runner known to have ended lets its run be sealed; whatever cannot be told is left.
void SqliteStoreTest::ownerState()
{
    QFETCH(records::RunOwner, owner);
    QFETCH(records::OwnerState, state);
    FakeProcesses processes;
    using Lookup = records::ProcessTable::Lookup;
    processes.processes = {{20, {Lookup::Running, 700}}, {21, {Lookup::Running, 800}}, {22, {Lookup::Unknown, 0}}};
    QCOMPARE(records::ownerState(owner, processes), state);
}

// The next runner on the file closes a killed runner's run, which then waits for the line
// database as any ended run; a run whose runner lives is left to end as it will.
void SqliteStoreTest::runsOfGoneRunnersAreSealed()
{
    QString error;
    SqliteStore killed, living;
    QVERIFY(killed.open(m_path, SqliteStore::Access::Write, &error));
    QVERIFY(living.open(m_path, SqliteStore::Access::Write, &error));
    killed.setOwner({QStringLiteral("h"), QStringLiteral("b"), 30, 700});
    living.setOwner({QStringLiteral("h"), QStringLiteral("b"), 20, 700});
    RunRecord gone = startedRun(QStringLiteral("A"), QStringLiteral("st"), at(8));
    RunRecord running = startedRun(QStringLiteral("B"), QStringLiteral("st"), at(9));
    const StepRecord step{100, QStringLiteral("Stop biometric service"), 2, 0, 101};
    QVERIFY(killed.beginRun(&gone, &error) && killed.addStep(gone.id, step, {}, &error));
    QVERIFY(living.beginRun(&running, &error));

    FakeProcesses processes;
    processes.processes = {{20, {records::ProcessTable::Lookup::Running, 700}}};
    SqliteStore next;
    QVERIFY(next.open(m_path, SqliteStore::Access::Write, &error));
    int sealed = 0;
    QVERIFY2(next.sealAbandoned(processes, &sealed, &error), qPrintable(error));
    QCOMPARE(sealed, 1);
    QVERIFY(next.sealAbandoned(processes, &sealed, &error));
    QCOMPARE(sealed, 0); // never twice

    QVector<RunRecord> pending;
    QVERIFY(next.pending(10, &pending, &error));
    QCOMPARE(pending.size(), 1);
    QCOMPARE(pending[0].id, gone.id);
    QCOMPARE(pending[0].verdict, Verdict::Incomplete);
    QCOMPARE(pending[0].steps, QVector<StepRecord>{step});
    QCOMPARE(pending[0].durationMs, 0);
    QCOMPARE(pending[0].exitCode, 0);
    // The runner that lives ends its run as it would have.
    running.verdict = Verdict::Pass;
    running.durationMs = 900;
    QVERIFY2(living.endRun(running, {step}, {}, &error), qPrintable(error));
    QVERIFY(next.pending(10, &pending, &error));
    QCOMPARE(pending.size(), 2);
    QCOMPARE(pending[1].verdict, Verdict::Pass);
}

// Runners started together on a file with a killed runner's run: each looks, one seals it.
void SqliteStoreTest::runnersAtOnceSealARunOnce()
{
    QString error;
    {
        SqliteStore killed;
        QVERIFY(killed.open(m_path, SqliteStore::Access::Write, &error));
        killed.setOwner({QStringLiteral("h"), QStringLiteral("b"), 30, 700});
        RunRecord gone = startedRun(QStringLiteral("A"), QStringLiteral("st"), at(8));
        QVERIFY(killed.beginRun(&gone, &error));
    }
    constexpr int runners = 8;
    QVector<int> sealed(runners, -1);
    QVector<QString> errors(runners);
    std::vector<std::thread> threads;
    for (int i = 0; i < runners; ++i) {
        threads.emplace_back([this, &sealed, &errors, i] {
            FakeProcesses processes;
            SqliteStore store;
            if (!store.open(m_path, SqliteStore::Access::Write, &errors[i])
                || !store.sealAbandoned(processes, &sealed[i], &errors[i]))
                sealed[i] = -1;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (int i = 0; i < runners; ++i)
        QVERIFY2(sealed[i] >= 0, qPrintable(errors[i]));
    QCOMPARE(std::accumulate(sealed.cbegin(), sealed.cend(), 0), 1);
}

void SqliteStoreTest::crashedLog_data()
{
    QTest::addColumn<int>("damaged"); // the frame damaged: -2 none, -1 the last
    QTest::addColumn<bool>("whole");  // every run reads back, and a writer may go on
    QTest::newRow("a whole log") << -2 << true;
    QTest::newRow("the last commit torn by the power cut") << -1 << true;
    QTest::newRow("a frame damaged, commits after it") << 40 << false;
}

// A log of 31 runs left by a power cut. A log that is whole, as after a last commit cut short,
// is read whole and written on. A damaged one is refused by readers and runners alike and left
// as it was: SQLite reads a log up to the damage and takes the rest for leftovers, so a reader
// would show part of the runs as all of them, its checkpoint would put that part into the file
// and drop the rest, and a runner would write over it.
void SqliteStoreTest::crashedLog()
{
    QFETCH(int, damaged);
    QFETCH(bool, whole);
    const QString image = m_dir.filePath(QStringLiteral("crashed-%1.db").arg(damaged + 2));
    QVERIFY(crashImage(m_path, image, 31));
    if (damaged > -2)
        QVERIFY(damageFrame(image + "-wal", damaged));
    const QByteArray file = contents(image), log = contents(image + "-wal");

    for (SqliteStore::Access access : {SqliteStore::Access::Read, SqliteStore::Access::Write}) {
        QString error;
        QVector<RunRecord> runs;
        {
            SqliteStore store;
            QCOMPARE(store.open(image, access, &error) && store.runs({}, true, &runs, &error), whole);
        }
        if (whole) {
            // The torn commit was the last run's end: that run reads as begun, not ended.
            QCOMPARE(runs.size(), 31);
            QCOMPARE(runs[0].verdict, damaged == -1 ? Verdict::Incomplete : Verdict::Pass);
        } else {
            QVERIFY2(error.contains(QLatin1String("-wal is damaged (frame 41 of ")), qPrintable(error));
            QCOMPARE(contents(image), file);
            QCOMPARE(contents(image + "-wal"), log);
        }
        if (access == SqliteStore::Access::Read) {
            QCOMPARE(contents(image), file);
            QCOMPARE(contents(image + "-wal"), log);
        }
    }
}

// history, export and report read an older file without bringing it up to date: the tool of its
// version may still be writing it.
void SqliteStoreTest::readersLeaveAnOlderFileAsItIs()
{
    RunRecord ended = startedRun(QStringLiteral("A"), QStringLiteral("st-1"), at(8));
    RunRecord open = startedRun(QStringLiteral("B"), QStringLiteral("st-1"), at(9));
    QVERIFY(makeOlderFile(m_path, 2, ended, open));
    const QByteArray before = contents(m_path);
    SqliteStore reader;
    QString error;
    QVERIFY2(reader.open(m_path, SqliteStore::Access::Read, &error), qPrintable(error));
    QVector<RunRecord> runs;
    QVERIFY2(reader.runs({}, true, &runs, &error), qPrintable(error));
    QCOMPARE(runs.size(), 2);
    // A file from before the held runs has none held, and asking (upload --held) is no failure.
    QVector<records::HeldRun> held;
    QVERIFY2(reader.held(&held, &error), qPrintable(error));
    QVERIFY(held.isEmpty());
    reader.close();
    QCOMPARE(contents(m_path), before);
}

// A read that fails partway says what SQLite said, not the state after it.
void SqliteStoreTest::readFailureSaysSQLitesWords()
{
    {
        SqliteStore store;
        QString error;
        QVERIFY(store.open(m_path, SqliteStore::Access::Write, &error));
        RunRecord run = startedRun(QStringLiteral("SN"), QStringLiteral("st"), at(8));
        QVERIFY(writeRun(store, &run, Verdict::Pass));
    }
    // The steps' page made garbage: the runs read, their steps do not.
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(m_path).constData(), &db), SQLITE_OK);
    sqlite3_stmt *root = nullptr;
    QCOMPARE(sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = 'steps'", -1, &root, nullptr),
             SQLITE_OK);
    QCOMPARE(sqlite3_step(root), SQLITE_ROW);
    const qint64 page = sqlite3_column_int64(root, 0);
    sqlite3_finalize(root);
    sqlite3_close(db);
    QFile file(m_path);
    QVERIFY(file.open(QIODevice::ReadWrite) && file.seek((page - 1) * 4096));
    file.write(QByteArray(4096, '\x5a'));
    file.close();

    SqliteStore reader;
    QString error;
    QVERIFY2(reader.open(m_path, SqliteStore::Access::Read, &error), qPrintable(error));
    QVector<RunRecord> runs;
    QVERIFY(!reader.runs({}, true, &runs, &error));
    QVERIFY2(error.contains(QLatin1String("cannot read the runs: the file is not a records database or is damaged"))
                 && error.contains(QLatin1String("malformed")),
             qPrintable(error));
}

// Whatever the umask, a new file and its log are for its user alone.
void SqliteStoreTest::newFileIsItsUsersAlone()
{
#ifdef Q_OS_WIN
    QSKIP("a Windows file has no mode bits: the per-user data folder's access list keeps it");
#endif
    const mode_t mask = ::umask(0);
    SqliteStore store;
    QString error;
    const bool opened = store.open(m_path, SqliteStore::Access::Write, &error);
    ::umask(mask);
    QVERIFY2(opened, qPrintable(error));
    RunRecord run = startedRun(QStringLiteral("SN"), QStringLiteral("st"), at(8));
    QVERIFY(writeRun(store, &run, Verdict::Pass));
    for (const QString &name : {m_path, m_path + "-wal", m_path + "-shm"}) {
        struct stat status = {};
        QVERIFY2(::stat(QFile::encodeName(name).constData(), &status) == 0, qPrintable(name));
        QCOMPARE(status.st_mode & 0777, mode_t(0600));
    }
}

void SqliteStoreTest::olderFileIsBroughtUpToDate_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<QByteArray>("verdict");
    QTest::newRow("version 1, before the outbox") << 1 << QByteArray("pass");
    QTest::newRow("version 2, before failures") << 2 << QByteArray("fail");
    QTest::newRow("version 3, before held runs") << 3 << QByteArray("pass");
    QTest::newRow("version 4, before the runs' owners") << 4 << QByteArray("pass");
    QTest::newRow("version 4, a failure kept with its end") << 4 << QByteArray("fail");
}

// A file an older tool made: its runs read as they were, its ended run waits for the line
// database like a new one (version 1 had no outbox), the rules still hold on the ends copied into
// the newer table, and a run from before owners were kept is never sealed: nobody can tell
// whether its runner still lives.
void SqliteStoreTest::olderFileIsBroughtUpToDate()
{
    QFETCH(int, version);
    QFETCH(QByteArray, verdict);
    RunRecord ended = startedRun(QStringLiteral("A"), QStringLiteral("st-1"), at(8));
    RunRecord open = startedRun(QStringLiteral("B"), QStringLiteral("st-1"), at(9));
    QVERIFY(makeOlderFile(m_path, version, ended, open, verdict));

    SqliteStore store;
    QString error;
    QVERIFY2(store.open(m_path, SqliteStore::Access::Write, &error), qPrintable(error));
    int sealed = -1;
    QVERIFY2(store.sealAbandoned(records::ProcessTable(), &sealed, &error), qPrintable(error));
    QCOMPARE(sealed, 0);
    QVector<RunRecord> runs;
    QVERIFY(store.runs({}, true, &runs, &error));
    QCOMPARE(runs.size(), 2);
    QCOMPARE(runs[0].id, open.id);
    QCOMPARE(runs[0].verdict, Verdict::Incomplete);
    QCOMPARE(runs[1].verdict, verdict == "pass" ? Verdict::Pass : Verdict::Fail);
    QCOMPARE(runs[1].failure.reason, QString::fromLatin1(version >= 3 && verdict == "fail" ? "driver-call-failed" : ""));
    QCOMPARE(runs[1].durationMs, 601);
    QCOMPARE(runs[1].steps.size(), 1);
    QVector<RunRecord> pending;
    QVERIFY(store.pending(10, &pending, &error));
    QCOMPARE(pending.size(), 1);
    QCOMPARE(pending[0].id, ended.id);

    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(m_path).constData(), &db), SQLITE_OK);
    for (const char *sql : {"UPDATE run_ends SET verdict = 'fail'", "DELETE FROM run_ends",
                            "INSERT INTO steps VALUES (1, 5, 101, 'x', 2, 0, 0)"})
        QVERIFY2(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_CONSTRAINT, sql);
    sqlite3_close(db);
}

// A failed run kept before failures were: its fault stays unknown (the unit's, as it counted
// then), and nothing is made up for it; the runs after the update keep theirs. Only a failed run
// has a failure, whatever the writer hands over.
void SqliteStoreTest::failuresKeptFromTheirVersionOn()
{
    QString error;
    RunRecord before = startedRun(QStringLiteral("A"), QStringLiteral("st-1"), at(8));
    RunRecord open = startedRun(QStringLiteral("B"), QStringLiteral("st-1"), at(7));
    QVERIFY(makeOlderFile(m_path, 2, before, open, "fail"));

    SqliteStore store;
    QVERIFY2(store.open(m_path, SqliteStore::Access::Write, &error), qPrintable(error));
    RunRecord after = startedRun(QStringLiteral("A"), QStringLiteral("st-1"), at(9));
    QVERIFY(writeRun(store, &after, Verdict::Fail));
    RunRecord interrupted = startedRun(QStringLiteral("A"), QStringLiteral("st-1"), at(10));
    QVERIFY(store.beginRun(&interrupted, &error));
    interrupted.verdict = Verdict::Interrupted;
    interrupted.failure = after.failure; // a step had failed when the stop came
    QVERIFY2(store.endRun(interrupted, {}, {}, &error), qPrintable(error));

    QVector<RunRecord> runs;
    QVERIFY(store.runs({}, false, &runs, &error));
    QCOMPARE(runs.size(), 4);
    QCOMPARE(runs[2].id, before.id);
    QCOMPARE(runs[2].verdict, Verdict::Fail);
    QCOMPARE(runs[2].failure, records::RunFailure());
    QCOMPARE(runs[1].failure, after.failure);
    QCOMPARE(runs[0].failure, records::RunFailure());
    QVERIFY(store.pending(10, &runs, &error));
    QCOMPARE(runs.size(), 3);
    QCOMPARE(runs[1].failure, after.failure); // as the line database is sent it
}

// A run the line database refused for good leaves the queue, and its record stays as it was; a
// retry puts it back in its place, and each hold and retry stays on file.
void SqliteStoreTest::heldRunsStepAsideUntilRetried()
{
    SqliteStore store;
    QString error;
    QVERIFY(store.open(m_path, SqliteStore::Access::Write, &error));
    RunRecord a = startedRun(QStringLiteral("A"), QStringLiteral("st-1"), at(7));
    RunRecord poison = startedRun(QStringLiteral("POISON"), QStringLiteral("st-1"), at(8));
    RunRecord c = startedRun(QStringLiteral("C"), QStringLiteral("st-1"), at(9));
    QVERIFY(writeRun(store, &a, Verdict::Pass));
    QVERIFY(writeRun(store, &poison, Verdict::Fail));
    QVERIFY(writeRun(store, &c, Verdict::Pass));

    records::HeldRun refused;
    refused.run = poison.id;
    refused.sqlState = QStringLiteral("23514");
    refused.reason = QStringLiteral("new row for relation \"runs\" violates check constraint \"no_poison\"");
    QVector<RunRecord> pending;
    QVector<records::HeldRun> held;
    qint64 count = 0;
    for (int hold = 1; hold <= 2; ++hold) {
        QVERIFY2(store.hold({refused}, &error), qPrintable(error));
        QVERIFY(store.pending(10, &pending, &error));
        QCOMPARE(pending, (QVector<RunRecord>{a, c}));
        QVERIFY(store.pendingCount(&count, &error));
        QCOMPARE(count, 2);
        QVERIFY2(store.held(&held, &error), qPrintable(error));
        QCOMPARE(held.size(), 1);
        QCOMPARE(held[0].run, poison.id);
        QCOMPARE(held[0].serial, QStringLiteral("POISON"));
        QCOMPARE(held[0].stationSequence, poison.stationSequence);
        QCOMPARE(held[0].sqlState, refused.sqlState);
        QCOMPARE(held[0].reason, refused.reason);

        QVERIFY2(store.retryHeld(&count, &error), qPrintable(error));
        QCOMPARE(count, 1);
        QVERIFY(store.held(&held, &error));
        QVERIFY(held.isEmpty());
        QVERIFY(store.pending(10, &pending, &error));
        QCOMPARE(pending, (QVector<RunRecord>{a, poison, c}));
    }
    QVERIFY(store.runs({}, true, &pending, &error));
    QCOMPARE(pending.at(1), poison);

    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(m_path).constData(), &db), SQLITE_OK);
    sqlite3_stmt *statement = nullptr;
    QCOMPARE(sqlite3_prepare_v2(db, "SELECT (SELECT count(*) FROM held), (SELECT count(*) FROM held_retried)", -1,
                                &statement, nullptr),
             SQLITE_OK);
    QCOMPARE(sqlite3_step(statement), SQLITE_ROW);
    QCOMPARE(sqlite3_column_int(statement, 0), 2);
    QCOMPARE(sqlite3_column_int(statement, 1), 2);
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

QTEST_GUILESS_MAIN(SqliteStoreTest)
#include "tst_sqlitestore.moc"
