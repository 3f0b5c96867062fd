#pragma once

#include "records/station/outbox.h"
#include "records/station/runowner.h"
#include "records/runrecord.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QString>
#include <QUuid>

struct sqlite3;
struct sqlite3_stmt;

namespace records {

// A station's own database of runs: one SQLite file in WAL mode with synchronous FULL, so a
// committed record survives a killed process and a power cut. Rows are only ever added (the
// schema's triggers refuse an update or a delete; only the outbox, a queue of the runs the line
// database lacks, loses its rows; a run it refused for good is held beside it, and tried again,
// by rows added), and a run is written in pieces as it goes: its
// start, each step as it ends with the lines logged meanwhile, and its end. A run whose end never
// came reads back as Incomplete. Several processes may write one file at once; a lock held by
// another past the busy bound fails the call instead of waiting on.
class SqliteStore : public RunSource, public Outbox
{
public:
    // The schema this build writes; PRAGMA user_version of the file. Older files are migrated
    // on open, newer ones refused.
    static const int SCHEMA_VERSION;
    // How long a write waits for another's lock: the run's start, which the run waits for, and
    // the rest of the run's commits, which nothing waits for but the program's end. 64 runners
    // on one file on a loaded machine kept a start waiting over 2 s now and then.
    static constexpr int DEFAULT_BUSY_BOUND_MS = 10000;
    static constexpr int COMMIT_BUSY_BOUND_MS = 60000;

    enum class Access {
        Write, // creates the file (never its folder) when missing, migrates an older schema
        Read,  // the file must exist; opened read-only, left as it is (schema, log and all)
    };

    SqliteStore() = default;
    ~SqliteStore() override;
    SqliteStore(const SqliteStore &) = delete;
    SqliteStore &operator=(const SqliteStore &) = delete;

    // On failure says why in *error, naming the file. A file that is not a database of ours, or
    // is damaged, is left exactly as it was.
    bool open(const QString &path, Access access, QString *error,
              int busyBoundMs = DEFAULT_BUSY_BOUND_MS);
    void close();
    QString path() const { return m_path; }
    int busyBoundMs() const { return m_busyBoundMs; }
    int commitBusyBoundMs() const { return m_commitBoundMs; }
    void setCommitBusyBound(int ms) { m_commitBoundMs = ms; }

    // Commits the run's start, within the busy bound given to open(). Sets run->stationSequence
    // and run->attempt (the runs of its serial at its station so far, this one included; 1 for a
    // run without a serial).
    bool beginRun(RunRecord *run, QString *error);
    // Commits one step that has ended, with the lines logged since the last commit of the run,
    // within the commit bound (as endRun).
    bool addStep(const QUuid &run, const StepRecord &step, const QVector<LineRecord> &lines,
                 QString *error);
    // Commits the run's end (verdict, duration, first failing step, exit code, versions read,
    // and a failed run's failure), with its remaining steps and lines. Verdict Incomplete cannot
    // be written here: only sealAbandoned() writes that end, for a runner that never could.
    bool endRun(const RunRecord &run, const QVector<StepRecord> &steps,
                const QVector<LineRecord> &lines, QString *error);

    // The process that begins runs through this store, kept with each (by default this one).
    void setOwner(const RunOwner &owner) { m_owner = owner; }
    // Ends every run whose runner is gone (a killed runner's, one of a machine that has started
    // again) with an end that says incomplete and knows no duration or exit code, so that it is
    // forwarded as any ended run is. A run whose runner lives, or that this machine cannot judge,
    // is left; a run is sealed once however many runners do this at once. *sealed: how many.
    bool sealAbandoned(const ProcessTable &processes, int *sealed, QString *error);

    // Keeps whole runs as they are given, sequence numbers and attempts included, in one commit:
    // runs that were recorded elsewhere (a fixture, a figure's database of a line's shift).
    bool keepRuns(const QVector<RunRecord> &runs, QString *error);

    bool eachRun(const RunFilter &filter, RunOrder order, bool withDetail,
                 const std::function<void(const RunRecord &)> &visit, QString *error) override;
    bool eachRunThenStep(const RunFilter &filter, RunOrder order,
                         const std::function<void(const RunRecord &)> &visitRun,
                         const std::function<void(int place, const StepRecord &step, int runs)> &visitStep,
                         QString *error) override;

    // Adds the runs of another records file that this one lacks (a run is known by its id): the
    // per-user file an account kept before the station had one file for all. Each is kept as it
    // was recorded (serial, station, operator, start, attempt, steps, lines and end), numbered
    // after this file's runs of its station, and waits for the line database as a new run does
    // (the line database takes a run it holds already as a no-op). Adding again adds nothing.
    // *added: how many were added.
    bool addRunsOf(const QString &otherPath, int *added, QString *error);

    // The runs of this serial at this station that failed for the unit (a station fault tells
    // nothing of the unit; an interrupted or incomplete run was not judged): what a retest limit
    // counts.
    bool unitFailures(const QString &serial, const QString &station, QVector<QUuid> *out, QString *error);
    // The attempt a next run of this serial at this station would be (1 for a run without one).
    bool nextAttempt(const QString &serial, const QString &station, int *attempt, QString *error);
    // A unit refused before any test, in one commit, within the busy bound given to open().
    bool keepRefusal(const Refusal &refusal, QString *error);
    // The refusals the filter selects (its serial, station and times; limit 0: all), newest first.
    // A file from before refusals were kept has none.
    bool refusals(const RunFilter &filter, QVector<Refusal> *out, QString *error);
    // The after-run hook of a run whose end is committed failed, or did not end in time.
    bool keepAfterRunFailure(const QUuid &run, const QString &reason, QString *error);

    // The runs whose end is committed and that the line database does not hold yet, oldest first.
    bool pending(int limit, QVector<RunRecord> *out, QString *error) override;
    bool markForwarded(const QVector<QUuid> &runs, QString *error) override;
    bool pendingCount(qint64 *count, QString *error) override;
    bool hold(const QVector<HeldRun> &runs, QString *error) override;
    bool held(QVector<HeldRun> *out, QString *error) override;
    bool retryHeld(qint64 *count, QString *error) override;

private:
    struct OpenRun
    {
        qint64 row = 0;
        int nextStep = 0;
        int nextLine = 0;
    };

    bool createPrivate(const QString &path, QString *error);
    bool runIds(QSet<QByteArray> *ids, QString *error); // each run's uuid as the file keeps it
    bool connect(Access access, QString *error);
    bool logIsWhole(Access access, QString *error);
    bool useWriteAheadLog();
    bool migrate(QString *error);
    // owner: the process that begins the run; none for a run kept whole.
    bool insertRun(const RunRecord &run, qint64 *row, const RunOwner *owner);
    bool insertEnd(qint64 row, const RunRecord &run);
    bool insertDetail(OpenRun *run, const QVector<StepRecord> &steps, const QVector<LineRecord> &lines);
    bool fail(QString *error, const QString &what);
    // code and detail: SQLite's, said before later calls reset them (-1, empty: the connection's).
    bool failWith(QString *error, const QString &what, int code, const QString &detail);
    bool exec(const char *sql);
    // The write path's statements, prepared once per connection on first use (null when that
    // failed, the connection then saying why) and finalised with it.
    static constexpr int KEPT_STATEMENTS = 11;
    sqlite3_stmt *kept(int which);
    void finalizeKept();
    void useBound(int ms);
    static int busy(void *store, int tries);

    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_kept[KEPT_STATEMENTS] = {};
    QString m_path;
    int m_busyBoundMs = DEFAULT_BUSY_BOUND_MS;
    int m_commitBoundMs = COMMIT_BUSY_BOUND_MS;
    int m_schemaVersion = 0; // of the file open: a reader leaves an older one as it is
    int m_boundInForce = DEFAULT_BUSY_BOUND_MS; // the busy handler's, and the words of a failure
    QElapsedTimer m_busyClock; // since the wait for a lock began
    QHash<QUuid, OpenRun> m_open; // runs begun through this store and not yet ended
    RunOwner m_owner;             // kept with each run begun here
};

} // namespace records
