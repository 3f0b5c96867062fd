// The runner's own costs against floors that do the same necessary work, in instructions
// (callgrind, exact on a noisy machine) and in exact counts of the disk's flushes:
//   version_instructions        `fingerprint-test --version` against a Qt Core program with SQLite
//                               linked answering --version (bench_version_floor); goal: at most 1.10
//   record_instructions_per_run a run's records through the station's store (its start, each step
//                               with its lines, its end: a commit each) against the same rows
//                               written through SQLite's own calls into a file of the same schema,
//                               in the same transactions, every statement prepared once; per run,
//                               from the difference of two process lengths; goal: at most 1.3
//   record_fdatasyncs_per_run   the flushes of the two, which must be the same
// This program is its own subject: --write-store / --write-floor N FILE write N runs.

#include "bench/support/callgrind.h"
#include "bench/support/figure.h"
#include "records/station/sqlitestore.h"
#include "tests/support/syntheticruns.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <cstdio>
#include <cstring>

namespace {

// Each process is measured at both lengths and only the difference counts: what start-up, opening
// the file and making the schema cost is paid alike in both and drops out, which leaves the cost
// of 120 - 20 = 100 runs.
constexpr int FEW_RUNS = 20;
constexpr int MORE_RUNS = 120;
constexpr double VERSION_GOAL = 1.10;
constexpr double RECORD_GOAL = 1.3;

// The ended runs of a line's shift, the same in both writers.
QVector<records::RunRecord> runsToWrite(int count)
{
    QVector<records::RunRecord> runs;
    // Twice the wanted number is made because runs with an Incomplete verdict are skipped below.
    // If fewer than count have ended, the result is shorter, while the per-run figures still
    // divide by the difference of the nominal lengths.
    const QVector<records::RunRecord> made =
        syntheticRuns(count * 2, {QStringLiteral("st-1")}, QDateTime(QDate(2027, 1, 4), QTime(6, 0), Qt::UTC), 7);
    for (auto run = made.crbegin(); run != made.crend() && runs.size() < count; ++run) {
        if (run->verdict != records::Verdict::Incomplete)
            runs.append(*run);
    }
    return runs;
}

// A step's lines: the line of the same position goes with the step, the rest with the end.
QVector<records::LineRecord> linesOf(const records::RunRecord &run, int step)
{
    return step < run.lines.size() ? QVector<records::LineRecord>{run.lines.at(step)} : QVector<records::LineRecord>{};
}

QVector<records::LineRecord> linesAtEnd(const records::RunRecord &run)
{
    // mid() from a position past the last line gives an empty list, so a run with fewer lines than
    // steps needs no check here.
    return run.lines.mid(run.steps.size());
}

// The measured side: each run goes through beginRun, one addStep per step and endRun, and the
// first failure ends the process with 1, so that a partial write is not taken for a full one.
int writeStore(int count, const QString &path)
{
    records::SqliteStore store;
    QString error;
    if (!store.open(path, records::SqliteStore::Access::Write, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    // A copy, because beginRun is handed its address: what it changes there is what addStep and
    // endRun then see.
    for (records::RunRecord run : runsToWrite(count)) {
        bool ok = store.beginRun(&run, &error);
        for (int i = 0; ok && i < run.steps.size(); ++i)
            ok = store.addStep(run.id, run.steps.at(i), linesOf(run, i), &error);
        // When a step has failed, endRun is not called, so error still holds that step's message.
        if (!ok || !store.endRun(run, {}, linesAtEnd(run), &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
    }
    return 0;
}

// The floor: SQLite's own calls, each statement prepared once, the same rows in the same
// transactions, with the same settings (WAL, synchronous FULL, foreign keys).
class FloorWriter
{
public:
    // These values index both the SQL texts in open() and m_kept, and Count sizes the two arrays.
    // A new statement needs its name and its text at the same place, or values would be bound to
    // another statement.
    enum Kept { Begin, Commit, Sequence, Attempts, Run, Open, Step, Line, End, Failure, Count };

    // Needs a file that already has the schema: without SQLITE_OPEN_CREATE a missing file is an
    // error, and the statements cannot be prepared without their tables. After a false return the
    // destructor still releases whatever was opened.
    bool open(const QString &path)
    {
        static const char *const sql[Count] = {
            "BEGIN IMMEDIATE",
            "COMMIT",
            "SELECT coalesce(max(station_sequence), 0) + 1 FROM runs WHERE station = ?",
            "SELECT count(*) + 1 FROM runs WHERE serial = ? AND station = ?",
            "INSERT INTO runs (uuid, station, station_sequence, serial, operator, tool_version, start_utc_ms, "
            "utc_offset_s, attempt, owner_host, owner_boot, owner_pid, owner_started) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            "INSERT INTO open_runs (run) VALUES (?)",
            "INSERT INTO steps (run, position, code, name, status, start_offset_ms, duration_ms) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            "INSERT INTO lines (run, position, offset_ms, type, text) VALUES (?, ?, ?, ?, ?)",
            "INSERT INTO run_ends (run, duration_ms, verdict, first_failing_step, exit_code, driver_version, "
            "chip_version) VALUES (?, ?, ?, ?, ?, ?, ?)",
            "INSERT INTO run_failures (run, fault, reason, system_error, text) VALUES (?, ?, ?, ?, ?)",
        };
        // The journal mode is not set here because WAL stays with the file once set, while
        // synchronous and foreign_keys belong to the connection and have to be given again.
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr)
                != SQLITE_OK
            || sqlite3_exec(m_db, "PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr)
                != SQLITE_OK)
            return false;
        for (int i = 0; i < Count; ++i) {
            if (sqlite3_prepare_v3(m_db, sql[i], -1, SQLITE_PREPARE_PERSISTENT, &m_kept[i], nullptr) != SQLITE_OK)
                return false;
        }
        return true;
    }
    ~FloorWriter()
    {
        // Statements go before the connection they belong to. After an open() that stopped halfway
        // the remaining entries are null, which sqlite3_finalize accepts.
        for (sqlite3_stmt *statement : m_kept)
            sqlite3_finalize(statement);
        sqlite3_close_v2(m_db);
    }

    // Writes one run in the store's rhythm: a transaction for its start, one for each step with
    // its lines, one for its end. A run of 4 steps therefore makes 6 commits. The run is a copy,
    // since its sequence and attempt are filled in here.
    bool write(records::RunRecord run)
    {
        if (!done(Begin))
            return false;
        // Read inside BEGIN IMMEDIATE, so no other writer can take the same number before the
        // insert. A station without runs gets 0 + 1 = 1; one whose highest is 7 gets 8.
        sqlite3_stmt *sequence = bound(Sequence, run.station);
        if (sqlite3_step(sequence) != SQLITE_ROW)
            return false;
        run.stationSequence = sqlite3_column_int64(sequence, 0);
        // The column has to be read before the reset. The reset is needed because the SELECT
        // stopped at its row, and a statement still in progress cannot be bound again for the next
        // run.
        sqlite3_reset(sequence);
        sqlite3_stmt *attempts = bound(Attempts, run.serial, run.station);
        if (sqlite3_step(attempts) != SQLITE_ROW)
            return false;
        run.attempt = int(sqlite3_column_int64(attempts, 0));
        sqlite3_reset(attempts);
        if (!done(Run, run.id.toRfc4122(), run.station, run.stationSequence, run.serial, run.operatorId,
                  run.toolVersion, run.startUtc.toMSecsSinceEpoch(), qint64(run.utcOffsetSeconds),
                  qint64(run.attempt), QStringLiteral("bench-host"), QStringLiteral("bench-boot"), qint64(4242),
                  qint64(1)))
            return false;
        // Taken before the insert into open_runs, which may change the connection's last rowid.
        // Every later row of this run refers to it.
        const qint64 row = sqlite3_last_insert_rowid(m_db);
        if (!done(Open, row) || !done(Commit))
            return false;
        // Counts on through all the steps and the end, so that line positions run without a gap:
        // with 3 steps and 5 lines, 0 to 2 are written with the steps and 3 and 4 with the end.
        int nextLine = 0;
        for (int i = 0; i < run.steps.size(); ++i) {
            if (!done(Begin) || !step(row, i, run.steps.at(i)) || !lines(row, &nextLine, linesOf(run, i))
                || !done(Commit))
                return false;
        }
        if (!done(Begin) || !lines(row, &nextLine, linesAtEnd(run))
            || !done(End, row, run.durationMs, records::verdictName(run.verdict), qint64(run.firstFailingStep),
                     qint64(run.exitCode), run.driverVersion, run.chipVersion))
            return false;
        // Only a failed run with a known fault gets this row, in the same transaction as its end,
        // so the two are stored together or not at all.
        if (run.verdict == records::Verdict::Fail && run.failure.fault != records::Fault::None
            && !done(Failure, row, records::faultName(run.failure.fault), run.failure.reason,
                     run.failure.systemError, run.failure.text))
            return false;
        return done(Commit);
    }

private:
    void bindOne(sqlite3_stmt *s, int i, qint64 value) { sqlite3_bind_int64(s, i, value); }
    void bindOne(sqlite3_stmt *s, int i, const QString &value)
    {
        const QByteArray utf8 = value.toUtf8();
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once; utf8 is gone when this function
        // returns, before the statement is stepped.
        sqlite3_bind_text(s, i, utf8.constData(), utf8.size(), SQLITE_TRANSIENT);
    }
    void bindOne(sqlite3_stmt *s, int i, const QByteArray &value)
    {
        sqlite3_bind_blob(s, i, value.constData(), value.size(), SQLITE_TRANSIENT);
    }
    // Binds the values to parameters 1, 2, 3 and so on: the fold over the comma runs from left to
    // right. A reset does not clear earlier bindings, so a call must pass a value for every
    // parameter.
    template<typename... Values>
    sqlite3_stmt *bound(Kept which, const Values &...values)
    {
        sqlite3_stmt *s = m_kept[which];
        int i = 0;
        (bindOne(s, ++i, values), ...);
        return s;
    }
    // For statements that return no rows: a SELECT would stop at SQLITE_ROW and count as failed.
    // The reset comes on failure too, so that the statement can be used again.
    template<typename... Values>
    bool done(Kept which, const Values &...values)
    {
        sqlite3_stmt *s = bound(which, values...);
        const bool ok = sqlite3_step(s) == SQLITE_DONE;
        sqlite3_reset(s);
        return ok;
    }
    bool step(qint64 row, int position, const records::StepRecord &s)
    {
        return done(Step, row, qint64(position), qint64(s.code), s.name, qint64(s.status), s.startOffsetMs,
                    s.durationMs);
    }
    // Advances the caller's counter for each line tried; an empty list writes nothing and
    // succeeds.
    bool lines(qint64 row, int *next, const QVector<records::LineRecord> &lines)
    {
        for (const records::LineRecord &l : lines) {
            if (!done(Line, row, qint64((*next)++), l.offsetMs, qint64(l.type), l.text))
                return false;
        }
        return true;
    }

    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_kept[Count] = {};
};

// Lets the store make the schema, then writes through FloorWriter alone. The inner block destroys
// the store before the writer opens the file, and its cost falls out of the difference between the
// two lengths.
int writeFloor(int count, const QString &path)
{
    {
        // The schema as the store makes it, and nothing else of the store.
        records::SqliteStore store;
        QString error;
        if (!store.open(path, records::SqliteStore::Access::Write, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
    }
    FloorWriter writer;
    if (!writer.open(path))
        return 1;
    for (const records::RunRecord &run : runsToWrite(count)) {
        if (!writer.write(run)) {
            std::fprintf(stderr, "the floor could not write a run\n");
            return 1;
        }
    }
    return 0;
}

// The fdatasync and fsync calls of one whole process (strace); -1 when they could not be counted.
double flushes(const QString &program, const QStringList &arguments, const QString &trace)
{
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        return -1;
    QProcess traced;
    traced.setStandardOutputFile(QProcess::nullDevice());
    // With -f the calls of the program's threads and children are counted too, and -o keeps the
    // trace apart from the program's own error output.
    traced.start(strace, QStringList{QStringLiteral("-f"), QStringLiteral("-e"), QStringLiteral("trace=fdatasync,fsync"),
                                     QStringLiteral("-o"), trace, program} + arguments);
    QFile file(trace);
    if (!traced.waitForFinished(600000) || traced.exitCode() != 0 || !file.open(QIODevice::ReadOnly))
        return -1;
    // Matches the name with its opening parenthesis, so a call that strace splits into an
    // unfinished and a resumed line is counted once.
    return QString::fromLocal8Bit(file.readAll()).count(QRegularExpression(QStringLiteral("f(data)?sync\\(")));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    // The writing modes come first: the measurements below start this same program with them, and
    // such a child must write and leave without measuring anything.
    if (arguments.size() == 4 && arguments[1] == QLatin1String("--write-store"))
        return writeStore(arguments[2].toInt(), arguments[3]);
    if (arguments.size() == 4 && arguments[1] == QLatin1String("--write-floor"))
        return writeFloor(arguments[2].toInt(), arguments[3]);

    const QString self = QCoreApplication::applicationFilePath();
    const QString program = QStringLiteral(FINGERPRINT_TEST_PATH);
    const QString versionFloor = QStringLiteral(VERSION_FLOOR_PATH);
    printFigure({"version_instructions", callgrindInstructions(program, {QStringLiteral("--version")}) / 1e6,
                 callgrindInstructions(versionFloor, {QStringLiteral("--version")}) / 1e6, "M", VERSION_GOAL, {}, {}});

    QTemporaryDir folder;
    // Shared by both lambdas below, so that each process gets a new file and never finds the rows
    // of an earlier one.
    int files = 0;
    const auto perRun = [&](const char *mode) {
        const auto count = [&](int runs) {
            const QString path = folder.filePath(QStringLiteral("records-%1.db").arg(++files));
            return callgrindInstructions(self, {QString::fromLatin1(mode), QString::number(runs), path});
        };
        const double few = count(FEW_RUNS);
        const double more = count(MORE_RUNS);
        // If 20 runs take 50 M instructions and 120 take 250 M, a run costs 200 M / 100 = 2 M. A
        // count that is not positive makes the figure 0.
        return few > 0 && more > 0 ? (more - few) / (MORE_RUNS - FEW_RUNS) / 1e6 : 0;
    };
    printFigure({"record_instructions_per_run", perRun("--write-store"), perRun("--write-floor"), "M", RECORD_GOAL,
                 {}, {}});

    const auto flushesPerRun = [&](const char *mode) {
        const auto count = [&](int runs) {
            const QString path = folder.filePath(QStringLiteral("records-%1.db").arg(++files));
            return flushes(self, {QString::fromLatin1(mode), QString::number(runs), path}, path + QStringLiteral(".trace"));
        };
        const double few = count(FEW_RUNS);
        const double more = count(MORE_RUNS);
        // Zero flushes is a valid count here, so only a negative one means that nothing could be
        // counted. With 130 and 730 flushes the result is 600 / 100 = 6 per run.
        return few >= 0 && more >= 0 ? (more - few) / (MORE_RUNS - FEW_RUNS) : -1;
    };
    // The expected count is not a constant but what the floor made in the same invocation, so it
    // follows the number of steps in the synthetic runs.
    printExactCount("record_fdatasyncs_per_run", flushesPerRun("--write-store"), flushesPerRun("--write-floor"));
    return 0;
}
