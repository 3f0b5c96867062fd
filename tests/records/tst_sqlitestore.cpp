// The station's database on its own: a run written in pieces reads back exactly, committed rows
// cannot be changed, files that are not ours (or are newer, damaged, locked) are refused and left
// as they are, and the filters select what history, export and the report are asked for.

#include "records/sqlitestore.h"

#include <QFile>
#include <QTemporaryDir>
#include <QVector>
#include <QtTest>

#include <sqlite3.h>

#include <thread>

using records::LineRecord;
using records::RunFilter;
using records::RunRecord;
using records::SqliteStore;
using records::StepRecord;
using records::Verdict;

Q_DECLARE_METATYPE(RunFilter)

namespace {

RunRecord newRun(const QString &serial, const QString &station, const QDateTime &start)
{
    RunRecord run;
    run.id = QUuid::createUuid();
    run.serial = serial;
    run.station = station;
    run.operatorId = QStringLiteral("op-7");
    run.toolVersion = QStringLiteral("9.8.7");
    run.startUtc = start;
    run.utcOffsetSeconds = 3600;
    return run;
}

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
    run->driverVersion = QStringLiteral("0x5E1D5150");
    run->chipVersion = QStringLiteral("88");
    if (verdict == Verdict::Fail)
        run->failure = {records::Fault::Unit, QStringLiteral("driver-call-failed"), 31,
                        QStringLiteral("the sensor's driver failed the request (system error 31)")};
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

} // namespace

class SqliteStoreTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void runReadsBackAsWritten();
    void unfinishedRunReadsIncomplete();
    void sequenceAndAttempts();
    void appendOnly_data();
    void appendOnly();
    void refusedFiles_data();
    void refusedFiles();
    void lockedPastTheBound();
    void commitsOutwaitTheStartsBound();
    void firstOpensAtOnce();
    void filters_data();
    void filters();
    void outboxHoldsEndedRunsOldestFirst();
    void olderFileHasItsRunsPending();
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
    RunRecord pass = newRun(QStringLiteral("SN-1"), QStringLiteral("st-a"), at(8));
    RunRecord fail = newRun(QStringLiteral("SN-1"), QStringLiteral("st-a"), at(9));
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
    RunRecord run = newRun(QStringLiteral("SN-2"), QStringLiteral("st-a"), at(8));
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
        RunRecord run = newRun(order[i].first, order[i].second, at(8).addSecs(i));
        QVERIFY(writeRun(store, &run, Verdict::Fail));
        QCOMPARE(run.stationSequence, qint64(sequences[i]));
        QCOMPARE(run.attempt, attempts[i]);
    }
}

void SqliteStoreTest::appendOnly_data()
{
    QTest::addColumn<QByteArray>("sql");
    // Every column of every table as a new file has them, so a refusal narrowed to some columns,
    // or a table or column added without one, is found. The outbox is a queue, not a record: a
    // run leaves it once the line database holds it.
    const QStringList queues{QStringLiteral("outbox")};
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
        RunRecord run = newRun(QStringLiteral("SN"), QStringLiteral("st"), at(8));
        QVERIFY(writeRun(store, &run, Verdict::Fail));
        // A row in every table: the run held by the line database once, and tried again.
        records::HeldRun refused;
        refused.run = run.id;
        refused.sqlState = QStringLiteral("23514");
        refused.reason = QStringLiteral("refused");
        qint64 retried = 0;
        QVERIFY(store.hold({refused}, &error) && store.retryHeld(&retried, &error));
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
    RunRecord run = newRun(QStringLiteral("SN"), QStringLiteral("st"), at(8));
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
    RunRecord run = newRun(QStringLiteral("SN"), QStringLiteral("st"), at(8));
    QVERIFY2(store.beginRun(&run, &error), qPrintable(error));

    sqlite3 *holder = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(m_path).constData(), &holder), SQLITE_OK);
    QCOMPARE(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    RunRecord next = newRun(QStringLiteral("SN"), QStringLiteral("st"), at(9));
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
    QTest::addColumn<RunFilter>("filter");
    QTest::addColumn<QStringList>("selected"); // serial@station:hour, newest first

    // The runs written: A@s1:8, B@s1:9, A@s2:10, C@s2:11, A@s1:12
    QTest::newRow("everything") << RunFilter{} << QStringList{"A@s1:12", "C@s2:11", "A@s2:10", "B@s1:9", "A@s1:8"};
    QTest::newRow("serial") << RunFilter{"A", {}, {}, {}, 0} << QStringList{"A@s1:12", "A@s2:10", "A@s1:8"};
    QTest::newRow("station") << RunFilter{{}, "s2", {}, {}, 0} << QStringList{"C@s2:11", "A@s2:10"};
    QTest::newRow("serial at a station") << RunFilter{"A", "s1", {}, {}, 0} << QStringList{"A@s1:12", "A@s1:8"};
    QTest::newRow("since, inclusive") << RunFilter{{}, {}, at(11), {}, 0} << QStringList{"A@s1:12", "C@s2:11"};
    QTest::newRow("until, exclusive") << RunFilter{{}, {}, {}, at(9), 0} << QStringList{"A@s1:8"};
    QTest::newRow("a window") << RunFilter{{}, {}, at(9), at(11), 0} << QStringList{"A@s2:10", "B@s1:9"};
    QTest::newRow("limit takes the newest") << RunFilter{{}, {}, {}, {}, 2} << QStringList{"A@s1:12", "C@s2:11"};
    QTest::newRow("limit within a filter") << RunFilter{"A", {}, {}, {}, 1} << QStringList{"A@s1:12"};
    QTest::newRow("nothing matches") << RunFilter{"Z", {}, {}, {}, 0} << QStringList{};
}

void SqliteStoreTest::filters()
{
    QFETCH(RunFilter, filter);
    QFETCH(QStringList, selected);
    SqliteStore store;
    QString error;
    QVERIFY(store.open(m_path, SqliteStore::Access::Write, &error));
    const QVector<QPair<QString, QString>> written{{"A", "s1"}, {"B", "s1"}, {"A", "s2"}, {"C", "s2"}, {"A", "s1"}};
    for (int i = 0; i < written.size(); ++i) {
        RunRecord run = newRun(written[i].first, written[i].second, at(8 + i));
        QVERIFY(writeRun(store, &run, Verdict::Pass));
    }
    QVector<RunRecord> runs;
    QVERIFY2(store.runs(filter, true, &runs, &error), qPrintable(error));
    QStringList got;
    for (const RunRecord &run : runs) {
        got << QStringLiteral("%1@%2:%3").arg(run.serial, run.station).arg(run.startUtc.time().hour());
        QCOMPARE(run.steps.size(), 2); // each run's detail went to that run
    }
    QCOMPARE(got, selected);
}


// What the line database lacks: every run whose end is committed, oldest first, with its detail,
// until it is marked forwarded; a run still under way is not sent half-made.
void SqliteStoreTest::outboxHoldsEndedRunsOldestFirst()
{
    SqliteStore store;
    QString error;
    QVERIFY(store.open(m_path, SqliteStore::Access::Write, &error));
    RunRecord first = newRun(QStringLiteral("A"), QStringLiteral("st-1"), at(9));
    RunRecord open = newRun(QStringLiteral("B"), QStringLiteral("st-1"), at(8));
    RunRecord second = newRun(QStringLiteral("C"), QStringLiteral("st-1"), at(7));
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

// A file from before the outbox: its ended runs wait for the line database like new ones.
void SqliteStoreTest::olderFileHasItsRunsPending()
{
    QString error;
    RunRecord run = newRun(QStringLiteral("A"), QStringLiteral("st-1"), at(8));
    {
        SqliteStore store;
        QVERIFY(store.open(m_path, SqliteStore::Access::Write, &error));
        QVERIFY(writeRun(store, &run, Verdict::Pass));
    }
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(m_path).constData(), &db), SQLITE_OK);
    QCOMPARE(sqlite3_exec(db, "DROP VIEW held_now; DROP TABLE held_retried; DROP TABLE held; "
                              "DROP TABLE run_failures; DROP TRIGGER outbox_on_end; DROP TABLE outbox; "
                              "PRAGMA user_version = 1",
                          nullptr, nullptr, nullptr),
             SQLITE_OK);
    sqlite3_close(db);

    SqliteStore store;
    QVERIFY2(store.open(m_path, SqliteStore::Access::Write, &error), qPrintable(error));
    QVector<RunRecord> pending;
    QVERIFY(store.pending(10, &pending, &error));
    QCOMPARE(pending, QVector<RunRecord>{run});
}

// A failed run kept before failures were: its fault stays unknown (the unit's, as it counted
// then), and nothing is made up for it; the runs after the update keep theirs. Only a failed run
// has a failure, whatever the writer hands over.
void SqliteStoreTest::failuresKeptFromTheirVersionOn()
{
    QString error;
    RunRecord before = newRun(QStringLiteral("A"), QStringLiteral("st-1"), at(8));
    {
        SqliteStore store;
        QVERIFY(store.open(m_path, SqliteStore::Access::Write, &error));
        QVERIFY(writeRun(store, &before, Verdict::Fail));
    }
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(m_path).constData(), &db), SQLITE_OK);
    // The file as the version before failures left it: without them and the held runs after them.
    const QByteArray older = "DROP VIEW held_now; DROP TABLE held_retried; DROP TABLE held; "
                             "DROP TABLE run_failures; PRAGMA user_version = "
        + QByteArray::number(SqliteStore::SCHEMA_VERSION - 2);
    QCOMPARE(sqlite3_exec(db, older.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    SqliteStore store;
    QVERIFY2(store.open(m_path, SqliteStore::Access::Write, &error), qPrintable(error));
    RunRecord after = newRun(QStringLiteral("A"), QStringLiteral("st-1"), at(9));
    QVERIFY(writeRun(store, &after, Verdict::Fail));
    RunRecord interrupted = newRun(QStringLiteral("A"), QStringLiteral("st-1"), at(10));
    QVERIFY(store.beginRun(&interrupted, &error));
    interrupted.verdict = Verdict::Interrupted;
    interrupted.failure = after.failure; // a step had failed when the stop came
    QVERIFY2(store.endRun(interrupted, {}, {}, &error), qPrintable(error));

    QVector<RunRecord> runs;
    QVERIFY(store.runs({}, false, &runs, &error));
    QCOMPARE(runs.size(), 3);
    QCOMPARE(runs[2].failure, records::RunFailure());
    QCOMPARE(runs[1].failure, after.failure);
    QCOMPARE(runs[0].failure, records::RunFailure());
    QVERIFY(store.pending(10, &runs, &error));
    QCOMPARE(runs[1].failure, after.failure); // as the line database is sent it
}

// A run the line database refused for good leaves the queue, and its record stays as it was; a
// retry puts it back in its place, and each hold and retry stays on file.
void SqliteStoreTest::heldRunsStepAsideUntilRetried()
{
    SqliteStore store;
    QString error;
    QVERIFY(store.open(m_path, SqliteStore::Access::Write, &error));
    RunRecord a = newRun(QStringLiteral("A"), QStringLiteral("st-1"), at(7));
    RunRecord poison = newRun(QStringLiteral("POISON"), QStringLiteral("st-1"), at(8));
    RunRecord c = newRun(QStringLiteral("C"), QStringLiteral("st-1"), at(9));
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
