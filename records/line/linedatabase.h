#pragma once

#include "records/runrecord.h"

#include <QString>
#include <QVector>

#include <atomic>

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace records {

// How long the line's server may take. Every wait on it ends by these, whatever the server does
// (a server that takes the connection and never answers included).
struct LineDatabaseLimits
{
    int connectMs = 10000;  // connection, login and the schema check
    int queryMs = 30000;    // one statement, sent to received
};

// A URL as a station may be given it: postgresql:// or postgres://, and no password in it (the
// password comes from PGPASSFILE / ~/.pgpass or PGPASSWORD, where libpq itself reads it).
// Returns false and says why in *error otherwise.
bool checkLineUrl(const QString &url, QString *error);

// The URL as it may be printed or logged: any password in it replaced.
QString shownLineUrl(const QString &url);

// The SQL an administrator runs with psql as the cluster's superuser in the line's database, after
// its schema is made, to give each of these stations a login role of its own, named as the
// station: a member of line_station, which may add runs of its own station and read every run,
// but not write the schema's version. line_reader reads everything. Passwords are not in it: the
// administrator sets them, or the stations log in with certificates. The names go in as quoted
// identifiers only. False and *error for a name no role can have (empty, or longer than
// PostgreSQL's 63 bytes, which it would cut short and so never match the station) or one given
// twice.
bool lineRolesScript(const QStringList &stations, QByteArray *script, QString *error);

// Whether the server, having refused a statement with this SQLSTATE, would refuse it again however
// long the station waits: a value, a constraint or the statement itself refused (classes 0A, 21,
// 22, 23, 27, 42, 44). The server's state (08 connection, 40 rolled back, 53 resources, 57 an
// operator, 58 the system), no SQLSTATE at all (the connection itself failed) and any other class
// may pass later, so the runs wait for it.
bool refusedForGood(const QString &sqlState);

// Of those, a refusal of a run's own values (classes 22, 23): it is that run's, whatever the
// server does with the others.
bool refusedForItsValues(const QString &sqlState);

// The script that takes the line's schema from version - 1 to version (1 to
// LineDatabase::SCHEMA_VERSION; nullptr for any other), as the owner's first use runs it: with
// these, a test makes the schema of an earlier release.
const char *lineSchemaScript(int version);

// The line's PostgreSQL database, where every station's runs meet. It makes its schema on first
// use. Not thread-safe except abort(): one thread uses one instance, with a connection of its own.
class LineDatabase : public RunSource
{
public:
    explicit LineDatabase(const QString &url, LineDatabaseLimits limits = {});
    ~LineDatabase() override;
    LineDatabase(const LineDatabase &) = delete;
    LineDatabase &operator=(const LineDatabase &) = delete;

    // Connects when not connected, and makes or checks the schema. A lost connection is made
    // again by the next call of put() or eachRun(); open() is there to fail early.
    bool open(QString *error);
    QString url() const { return m_url; }

    // Keeps runs in one transaction, each once: a run whose id the server already holds is left as
    // it is (a retry after a lost acknowledgement). *added: how many were new.
    bool put(const QVector<RunRecord> &runs, int *added, QString *error);

    bool eachRun(const RunFilter &filter, RunOrder order, bool withDetail,
                 const std::function<void(const RunRecord &)> &visit, QString *error) override;
    bool eachRunThenStep(const RunFilter &filter, RunOrder order,
                         const std::function<void(const RunRecord &)> &visitRun,
                         const std::function<void(int place, const StepRecord &step, int runs)> &visitStep,
                         QString *error) override;

    // The runs of these ids that the server holds, in no order, without their steps and lines.
    bool runsById(const QVector<QUuid> &ids, QVector<RunRecord> *out, QString *error);
    // The runs the server received at or after this time of its own clock (ms since the epoch),
    // without their steps and lines. A run's received time is its transaction's start, so a run
    // committed later may carry an earlier one.
    bool runsReceivedSince(qint64 sinceMs, QVector<RunRecord> *out, QString *error);
    // The server's clock, ms since the epoch.
    bool serverTime(qint64 *ms, QString *error);

    // Listens on the channel (connecting when not connected); a lost connection listens no more.
    bool listen(const char *channel, QString *error);
    // The connection's socket, to wait on for notifications; -1 when not connected.
    int socket() const;
    // Reads what the server has sent without waiting, and appends the payload of each
    // notification come since the last call. False and why when the connection is lost.
    bool notifications(QVector<QByteArray> *payloads, QString *error);

    // The runs of this serial, at every station of the line, that failed for the unit (neither a
    // station fault nor a run that was not judged): what a retest limit counts line-wide.
    bool unitFailures(const QString &serial, QVector<QUuid> *out, QString *error);

    // From any thread: the wait under way, and each one after it, fails at once.
    void abort();

    // The SQLSTATE the server gave the last call that failed, and its own words for it (without
    // the URL); empty when the connection itself failed.
    QString lastSqlState() const { return m_sqlState; }
    QString lastServerMessage() const { return m_serverMessage; }

    // From any thread: a connection is being made and the server has not said a word on it for
    // at least ms since it began. A peer that takes the connection and never answers stays so.
    bool unansweredFor(qint64 ms) const;

    static constexpr int SCHEMA_VERSION = 7;
    // The channel on which the server tells each run it takes, the run's id as the payload.
    static constexpr const char *RUNS_CHANNEL = "line_runs";

private:
    struct Statement;
    PGresult *exec(const Statement &statement, QString *error);
    bool execCommand(const Statement &statement, QString *error);
    // Each row of the statement's result as it arrives (libpq's single-row mode): the client holds
    // one row, and the server may plan the query with parallel workers, as it never plans a
    // cursor's. Bounded by silence: the first row within the statement's bound, each next within
    // as long of the one before, however long the whole.
    bool eachRow(const Statement &statement, const std::function<void(const PGresult *row)> &visit, QString *error);
    // The rows of a COPY ... FROM STDIN the server waits for, and its end; false when the
    // connection failed or the deadline passed first.
    bool putCopy(const QByteArray &rows, qint64 deadline);
    bool connect(QString *error);
    // eachRun()
    bool readRuns(const RunFilter &filter, RunOrder order, bool withDetail,
                  const std::function<void(const RunRecord &)> &visit, QString *error);
    // The runs (without detail) that this condition on runs r selects.
    bool runsWhere(const QByteArray &condition, const QVector<QByteArray> &parameters,
                   QVector<RunRecord> *out, QString *error);
    bool prepareSchema(QString *error);
    bool waitSocket(bool forWrite, qint64 deadline, QString *error);
    // Sends the statement and flushes it: without parameters as a simple query, which may hold
    // several statements and COPYs; in single-row mode one statement with its parameters. Then
    // reads until a result can be taken without waiting. Each false, with *error and the
    // connection dropped, when the connection failed or the deadline passed first.
    bool send(const Statement &statement, bool singleRow, qint64 deadline, QString *error);
    bool awaitResult(qint64 deadline, QString *error);
    // The connection dropped for this reason, unless *error already says why; false.
    bool dropped(const QString &what, QString *error);
    QString late() const;
    // A statement's failed result told in *error and kept as the last call's (the result cleared),
    // and a transaction it left open rolled back, so the next statement starts clean.
    void keepFailure(PGresult *result, QString *error);
    void disconnect();
    QString failure(const QString &what) const;

    QString m_url;
    LineDatabaseLimits m_limits;
    PGconn *m_connection = nullptr;
    std::atomic<bool> m_aborted{false};
    std::atomic<bool> m_answered{false};
    std::atomic<qint64> m_connectingSince{0};  // QDeadlineTimer's clock, ms; 0: not connecting
    QString m_sqlState;
    QString m_serverMessage;
};

} // namespace records
