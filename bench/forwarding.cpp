// Forwarding to the line database in the client's instructions (callgrind, counted only inside the
// sending): a backlog of runs sent by LineDatabase::put in the forwarder's batches, against the
// floor, a COPY of the same rows into the same tables in the same batches and transactions, as psql
// would send them (text format, libpq's own calls, as the tables' owner: a station's role may not
// COPY into tables with row-level security).
//   forward_instructions_per_run   goal: at most 1.2 times the COPY's
//   forward_instructions_per_run_binary_parameters  each row its own insert with binary
//                                  parameters, pipelined, against the same COPY: context, the
//                                  way not taken
// Against a private cluster of its own (tests/support/pg-cluster). This program is its own
// subject: --put / --copy / --binary URL sends the backlog.

#include "bench/support/callgrind.h"
#include "bench/support/figure.h"
#include "bench/support/privatecluster.h"
#include "records/line/copyrows.h"
#include "records/line/forwarder.h"
#include "records/line/linedatabase.h"
#include "tests/support/linecluster.h"
#include "tests/support/syntheticruns.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSet>
#include <QtEndian>
#include <QTemporaryDir>

#include <libpq-fe.h>

#include <cstdio>
#include <ctime>

namespace {

// Both this process and the ones it starts use this count: they build that many runs, and main
// divides by it and expects the runs table to hold exactly that many.
constexpr int RUNS = 2000;
// Goes only into the figure for put; the binary figure carries no goal.
constexpr double GOAL = 1.2;
// The backlog's runs and the role that sends them must name the same station, so the runs,
// addStations and stationUrl all take it from here.
const QString station = QStringLiteral("st-0");

// Each sending process builds the backlog anew. The arguments are fixed so that put, COPY and
// binary parameters send the same rows; main compares the tables' counts on that ground.
QVector<records::RunRecord> backlog()
{
    QVector<records::RunRecord> runs =
        syntheticRuns(RUNS, {station}, QDateTime(QDate(2027, 1, 4), QTime(6, 0), Qt::UTC), 11);
    std::reverse(runs.begin(), runs.end()); // oldest first, as the outbox gives them
    return runs;
}

// Taken from the forwarder's own defaults, so a change there moves all three ways of sending
// together. It must be above zero, or their loops would not advance.
const int batch = records::Forwarder::Settings{}.batch;

// What callgrind counts for the subject: the batches, each put as the forwarder puts it.
__attribute__((noinline)) bool sendByPut(records::LineDatabase &line, const QVector<records::RunRecord> &runs)
{
    QString error;
    // The last slice may be short: mid stops at the end, so with a batch of 600 the slices would
    // start at 0, 600, 1200 and 1800 and the last would hold 200 runs. The count in added is not
    // looked at here; main counts the tables afterwards.
    for (int from = 0; from < runs.size(); from += batch) {
        int added = 0;
        if (!line.put(runs.mid(from, batch), &added, &error)) {
            std::fprintf(stderr, "put: %s\n", qPrintable(error));
            return false;
        }
    }
    return true;
}

// Writes a time as text that COPY reads as timestamptz. gmtime_r breaks it down in UTC, which is
// what makes the fixed +00 true whatever the machine's zone. For 946684800123 ms, the seconds are
// 946684800 and the rest 123, giving 2000-01-01 00:00:00.123+00.
QString timestamp(const QDateTime &utc)
{
    const qint64 ms = utc.toMSecsSinceEpoch();
    const std::time_t seconds = std::time_t(ms / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d+00", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, int(ms % 1000));
    return QString::fromLatin1(text);
}

// Runs one COPY FROM STDIN with all its rows in a single buffer. An empty buffer is fine and
// copies no rows, as when no run in the batch failed.
bool copyInto(PGconn *connection, const char *statement, const QByteArray &rows)
{
    PGresult *result = PQexec(connection, statement);
    const bool copying = PQresultStatus(result) == PGRES_COPY_IN;
    PQclear(result);
    if (!copying || PQputCopyData(connection, rows.constData(), rows.size()) != 1
        || PQputCopyEnd(connection, nullptr) != 1)
        return false;
    // The put calls only hand the data over; a row the server rejects is reported here. Reading on
    // until null also ends the command, which leaves the connection ready for the next one.
    bool ok = true;
    while ((result = PQgetResult(connection))) {
        ok = ok && PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
    }
    return ok;
}

// For statements that return no rows: a SELECT answers PGRES_TUPLES_OK and would count as failed.
// It uses PQexec, which libpq refuses in pipeline mode, so sendByBinary calls it only outside that
// mode.
bool command(PGconn *connection, const char *statement)
{
    PGresult *result = PQexec(connection, statement);
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    return ok;
}

// The floor's sending: the same rows, the same batches, one transaction each.
__attribute__((noinline)) bool sendByCopy(PGconn *connection, const QVector<records::RunRecord> &runs)
{
    for (int from = 0; from < runs.size(); from += batch) {
        // One buffer per table, filled over the whole batch and sent as one COPY each. COPY
        // assigns values by position, so the order of the << below must match the column lists in
        // the statements further down.
        records::CopyRows run, step, line, failure;
        for (const records::RunRecord &r : runs.mid(from, batch)) {
            const QString id = r.id.toString(QUuid::WithoutBraces);
            const QString start = timestamp(r.startUtc);
            // An incomplete run has neither a duration nor an exit code. Both are written as NULL,
            // since a 0 would read as a real value.
            const bool ended = r.verdict != records::Verdict::Incomplete;
            run << id << r.station << r.stationSequence << r.serial << r.operatorId << r.toolVersion
                << start << qint64(r.utcOffsetSeconds);
            ended ? run << r.durationMs : run.null();
            run << records::verdictName(r.verdict) << qint64(r.firstFailingStep);
            ended ? run << qint64(r.exitCode) : run.null();
            run << qint64(r.attempt) << r.driverVersion << r.chipVersion;
            run.endRow();
            // At most one failure row per run, and only for a failed run with a known fault.
            // sendByBinary uses the same condition; the two must stay alike for the comparison to
            // hold.
            if (r.verdict == records::Verdict::Fail && r.failure.fault != records::Fault::None) {
                failure << id << records::faultName(r.failure.fault) << r.failure.reason << r.failure.systemError
                        << r.failure.text << start;
                failure.endRow();
            }
            // The index starts at 0 for each run and is stored with the run's id and start, the
            // three columns that the inserts in prepareBinary treat as a step's identity. Lines
            // are numbered the same way.
            for (int i = 0; i < r.steps.size(); ++i) {
                const records::StepRecord &s = r.steps.at(i);
                step << id << qint64(i) << qint64(s.code) << s.name << qint64(s.status) << s.startOffsetMs
                     << s.durationMs << start;
                step.endRow();
            }
            for (int i = 0; i < r.lines.size(); ++i) {
                const records::LineRecord &l = r.lines.at(i);
                line << id << qint64(i) << l.offsetMs << qint64(l.type) << l.text << start;
                line.endRow();
            }
        }
        // The chain stops at the first failure and never reaches COMMIT. The open transaction is
        // then dropped when send closes the connection, while batches committed earlier stay.
        if (!command(connection, "BEGIN")
            || !copyInto(connection,
                         "COPY runs (run_id, station, station_sequence, serial, operator_id, tool_version, "
                         "start_utc, utc_offset_s, duration_ms, verdict, first_failing_step, exit_code, attempt, "
                         "driver_version, chip_version) FROM STDIN",
                         run.text())
            || !copyInto(connection,
                         "COPY steps (run_id, step_index, code, name, status, start_offset_ms, duration_ms, "
                         "start_utc) FROM STDIN",
                         step.text())
            || !copyInto(connection, "COPY run_lines (run_id, line_index, offset_ms, type, text, start_utc) FROM STDIN",
                         line.text())
            || !copyInto(connection, "COPY run_failures (run_id, fault, reason, system_error, text, start_utc) FROM STDIN",
                         failure.text())
            || !command(connection, "COMMIT")) {
            std::fprintf(stderr, "copy: %s", PQerrorMessage(connection));
            return false;
        }
    }
    return true;
}

// Binary parameters, for comparison: each row its own insert of a prepared statement, its values
// in PostgreSQL's binary forms, sent in pipeline mode so that a batch is not a round trip per row;
// the runs first, then the steps, lines and failures of those the server added.
class BinaryRow
{
public:
    // The binary form of text is its bytes in the client encoding, which send sets to UTF8. An
    // empty or null QString goes out as empty text, not as NULL; only null() makes a NULL.
    BinaryRow &operator<<(const QString &text) { return add(text.toUtf8()); }
    // Eight bytes, high byte first, for bigint and timestamptz parameters: 258 becomes 00 00 00 00
    // 00 00 01 02. The server rejects a binary value of the wrong width, so an integer parameter
    // needs int4 instead.
    BinaryRow &operator<<(qint64 number)
    {
        const qint64 big = qToBigEndian(number);
        return add(QByteArray(reinterpret_cast<const char *>(&big), 8));
    }
    // Four bytes for integer parameters: 258 becomes 00 00 01 02. The cast drops the upper half,
    // so the value must fit 32 bits.
    BinaryRow &int4(qint64 number)
    {
        const qint32 big = qToBigEndian(qint32(number));
        return add(QByteArray(reinterpret_cast<const char *>(&big), 4));
    }
    // The 16 raw bytes in network order, which is the binary form of uuid.
    BinaryRow &uuid(const QUuid &id) { return add(id.toRfc4122()); }
    // The empty bytes only hold the place, so that both vectors keep one entry per parameter; send
    // passes a null pointer for it, which is how libpq marks NULL.
    BinaryRow &null()
    {
        m_values.append(QByteArray());
        m_null.append(true);
        return *this;
    }
    // Queues one insert and returns whether libpq took it; the server's verdict comes later,
    // through drained. The pointers lead into m_values, and libpq copies the bytes before it
    // returns, so the row may go out of scope straight after.
    bool send(PGconn *connection, const char *name)
    {
        std::vector<const char *> values;
        std::vector<int> lengths, formats;
        for (int i = 0; i < m_values.size(); ++i) {
            values.push_back(m_null.at(i) ? nullptr : m_values.at(i).constData());
            lengths.push_back(m_values.at(i).size());
            formats.push_back(1);
        }
        // Format 1 marks each parameter as binary. The final 0 asks for results as text, so a
        // returned run_id arrives in the spelling that sendByBinary looks up.
        return PQsendQueryPrepared(connection, name, int(values.size()), values.data(), lengths.data(),
                                   formats.data(), 0);
    }

private:
    BinaryRow &add(const QByteArray &value)
    {
        m_values.append(value);
        m_null.append(false);
        return *this;
    }
    QVector<QByteArray> m_values;
    QVector<bool> m_null;
};

// Every result up to the pipeline's sync; the rows of those with rows go to *rows.
bool drained(PGconn *connection, QSet<QByteArray> *rows = nullptr)
{
    // Two queued inserts give result, null, result, null and then the sync, so a null does not
    // mean the end here as it does in copyInto. Leaving before the sync would leave results
    // unread, and the connection could not leave pipeline mode.
    for (;;) {
        PGresult *result = PQgetResult(connection);
        if (!result)
            continue;  // the end of one statement's results
        // The status and the values belong to the result, so both are read, and the values copied,
        // before PQclear frees it.
        const ExecStatusType status = PQresultStatus(result);
        for (int row = 0; rows && status == PGRES_TUPLES_OK && row < PQntuples(result); ++row)
            rows->insert(QByteArray(PQgetvalue(result, row, 0), PQgetlength(result, row, 0)));
        PQclear(result);
        if (status == PGRES_PIPELINE_SYNC)
            return true;
        // A failed statement ends the reading at once, with the connection still in pipeline mode.
        // The callers give up too, and send closes the connection.
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            return false;
    }
}

__attribute__((noinline)) bool sendByBinary(PGconn *connection, const QVector<records::RunRecord> &runs)
{
    // Microseconds since 2000-01-01 UTC, timestamptz's binary form.
    constexpr qint64 postgresEpochMs = 946684800000;
    // A start at 2000-01-01 00:00:01 UTC is 946684801000 ms, so the difference is 1000 ms and the
    // value sent 1000000.
    const auto start = [](const records::RunRecord &r) { return (r.startUtc.toMSecsSinceEpoch() - postgresEpochMs) * 1000; };
    for (int from = 0; from < runs.size(); from += batch) {
        const QVector<records::RunRecord> some = runs.mid(from, batch);
        // BEGIN goes first because PQexec does not work in pipeline mode. The explicit transaction
        // also keeps the first sync below from committing the runs without their steps and lines.
        if (!command(connection, "BEGIN") || !PQenterPipelineMode(connection))
            return false;
        for (const records::RunRecord &r : some) {
            const bool ended = r.verdict != records::Verdict::Incomplete;
            BinaryRow row;
            // The values must follow $1 to $15 of the "run" statement in order and width: << for
            // text, bigint and timestamptz, int4 for integer.
            row.uuid(r.id) << r.station << r.stationSequence << r.serial << r.operatorId << r.toolVersion
                           << start(r);
            row.int4(r.utcOffsetSeconds);
            ended ? row << r.durationMs : row.null();
            row << records::verdictName(r.verdict);
            row.int4(r.firstFailingStep);
            ended ? row.int4(r.exitCode) : row.null();
            row.int4(r.attempt) << r.driverVersion << r.chipVersion;
            if (!row.send(connection, "run"))
                return false;
        }
        // The batch has to stop here for an answer, since only the server knows which runs are
        // new. The insert returns run_id for an added row and nothing for one already there.
        QSet<QByteArray> added;
        if (!PQpipelineSync(connection) || !drained(connection, &added))
            return false;
        for (const records::RunRecord &r : some) {
            // A run that was already there is skipped with its steps, lines and failure. The
            // lookup works because PostgreSQL prints a uuid as QUuid does without braces, in lower
            // case with hyphens.
            if (!added.contains(r.id.toString(QUuid::WithoutBraces).toLatin1()))
                continue;
            for (int i = 0; i < r.steps.size(); ++i) {
                const records::StepRecord &s = r.steps.at(i);
                BinaryRow row;
                row.uuid(r.id).int4(i).int4(s.code) << s.name;
                row.int4(s.status) << s.startOffsetMs << s.durationMs << start(r);
                if (!row.send(connection, "step"))
                    return false;
            }
            for (int i = 0; i < r.lines.size(); ++i) {
                const records::LineRecord &l = r.lines.at(i);
                BinaryRow row;
                row.uuid(r.id).int4(i) << l.offsetMs;
                row.int4(l.type) << l.text << start(r);
                if (!row.send(connection, "line"))
                    return false;
            }
            if (r.verdict == records::Verdict::Fail && r.failure.fault != records::Fault::None) {
                BinaryRow row;
                row.uuid(r.id) << records::faultName(r.failure.fault) << r.failure.reason << r.failure.systemError
                               << r.failure.text << start(r);
                if (!row.send(connection, "failure"))
                    return false;
            }
        }
        // The order matters: all results must be read before pipeline mode can be left, and it
        // must be left before COMMIT can go through PQexec.
        if (!PQpipelineSync(connection) || !drained(connection) || !PQexitPipelineMode(connection)
            || !command(connection, "COMMIT"))
            return false;
    }
    return true;
}

// No parameter types are passed, so the server takes them from the casts in the statement. A
// prepared statement lives as long as its connection, so once per connection is enough.
bool prepared(PGconn *connection, const char *name, const char *sql)
{
    PGresult *result = PQprepare(connection, name, sql, 0, nullptr);
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    return ok;
}

// The casts decide how many bytes each binary parameter must have, so changing one means changing
// the matching call in sendByBinary. RETURNING stands only on the runs, as only their ids are
// needed afterwards.
bool prepareBinary(PGconn *connection)
{
    return prepared(connection, "run",
                    "INSERT INTO runs (run_id, station, station_sequence, serial, operator_id, tool_version, "
                    "start_utc, utc_offset_s, duration_ms, verdict, first_failing_step, exit_code, attempt, "
                    "driver_version, chip_version) VALUES ($1::uuid, $2::text, $3::bigint, $4::text, $5::text, "
                    "$6::text, $7::timestamptz, $8::integer, $9::bigint, $10::text, $11::integer, $12::integer, "
                    "$13::integer, $14::text, $15::text) ON CONFLICT (run_id, start_utc) DO NOTHING RETURNING run_id")
        && prepared(connection, "step",
                    "INSERT INTO steps (run_id, step_index, code, name, status, start_offset_ms, duration_ms, start_utc) "
                    "VALUES ($1::uuid, $2::integer, $3::integer, $4::text, $5::integer, $6::bigint, $7::bigint, "
                    "$8::timestamptz) ON CONFLICT (run_id, step_index, start_utc) DO NOTHING")
        && prepared(connection, "line",
                    "INSERT INTO run_lines (run_id, line_index, offset_ms, type, text, start_utc) "
                    "VALUES ($1::uuid, $2::integer, $3::bigint, $4::integer, $5::text, $6::timestamptz) "
                    "ON CONFLICT (run_id, line_index, start_utc) DO NOTHING")
        && prepared(connection, "failure",
                    "INSERT INTO run_failures (run_id, fault, reason, system_error, text, start_utc) "
                    "VALUES ($1::uuid, $2::text, $3::text, $4::bigint, $5::text, $6::timestamptz) "
                    "ON CONFLICT (run_id, start_utc) DO NOTHING");
}

// The subject's side of the program. Building the backlog, connecting and preparing happen outside
// the three sendBy functions, and so outside what is counted. The exit code is 0 only if every
// batch went through.
int send(const QString &how, const QString &url)
{
    const QVector<records::RunRecord> runs = backlog();
    if (how == QLatin1String("--put")) {
        records::LineDatabase line(url);
        QString error;
        if (!line.open(&error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        return sendByPut(line, runs) ? 0 : 1;
    }
    // libpq hands back a connection object even when connecting fails; it holds the error message
    // and still has to be released by PQfinish.
    PGconn *connection = PQconnectdb(url.toUtf8().constData());
    const bool binary = how == QLatin1String("--binary");
    // Without the encoding set, the server would read the UTF-8 bytes in whatever encoding the
    // session started with. Each step runs only if the one before it succeeded.
    const bool sent = PQstatus(connection) == CONNECTION_OK && command(connection, "SET client_encoding = 'UTF8'")
        && (binary ? prepareBinary(connection) && sendByBinary(connection, runs) : sendByCopy(connection, runs));
    if (!sent)
        std::fprintf(stderr, "copy: %s", PQerrorMessage(connection));
    PQfinish(connection);
    return sent ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    // Three arguments, the program's own name included, mean that this process was started to
    // send; with any other number it runs the benchmark.
    if (arguments.size() == 3)
        return send(arguments[1], arguments[2]);

    // Declared before the server and therefore destroyed after it, so the directory outlasts the
    // object that uses it.
    QTemporaryDir scratch;
    PrivateCluster server(scratch.filePath(QStringLiteral("cluster")));
    LineCluster &cluster = server.cluster();
    QString error;
    // Both figures start at zero and are filled in only once the checks below pass. They are
    // printed either way, even when the cluster does not start.
    Figure figure{"forward_instructions_per_run", 0, 0, "k", GOAL, {}, {}};
    Figure binaryFigure{"forward_instructions_per_run_binary_parameters", 0, 0, "k", {}, {}, {}};
    if (server.start(&error)) {
        // The runs go in as the station's own role, its policies checked on every row.
        const QString owner = cluster.createDatabase(QStringLiteral("bench_forward"));
        const QString floor = cluster.createDatabase(QStringLiteral("bench_forward_floor"));
        const QString binaryOwner = cluster.createDatabase(QStringLiteral("bench_forward_binary"));
        // Opening a database as its owner makes the schema. It has to happen before the stations
        // are added and before --copy and --binary run, since those two talk to libpq directly and
        // expect the tables to exist.
        if (records::LineDatabase(owner).open(&error) && records::LineDatabase(floor).open(&error)
            && records::LineDatabase(binaryOwner).open(&error)
            && cluster.addStations(QStringLiteral("bench_forward"), {station}, &error)
            && cluster.addStations(QStringLiteral("bench_forward_binary"), {station}, &error)) {
            const QString self = QCoreApplication::applicationFilePath();
            // The pattern picks the function to count by its name, which is why the three sendBy
            // functions are marked noinline: inlined, they would have no name of their own to
            // find.
            const double put = callgrindInstructions(self, {QStringLiteral("--put"),
                                                            cluster.stationUrl(QStringLiteral("bench_forward"), station)},
                                                     QStringLiteral("*sendByPut*"));
            const double copy = callgrindInstructions(self, {QStringLiteral("--copy"), floor},
                                                      QStringLiteral("*sendByCopy*"));
            const double binary = callgrindInstructions(
                self, {QStringLiteral("--binary"), cluster.stationUrl(QStringLiteral("bench_forward_binary"), station)},
                QStringLiteral("*sendByBinary*"));
            // Gives the three counts as one string with bars between them, so that two databases
            // can be compared with a single ==. Failure rows are not counted.
            const auto whole = [&](const QString &name) {
                return cluster.sql(name, QStringLiteral("SELECT (SELECT count(*) FROM runs), (SELECT count(*) FROM steps), "
                                                        "(SELECT count(*) FROM run_lines)"));
            };
            const QString sent = whole(QStringLiteral("bench_forward_floor"));
            std::fprintf(stderr, "runs, steps, lines: %s by put, %s by binary parameters, %s by COPY\n",
                         qPrintable(whole(QStringLiteral("bench_forward"))),
                         qPrintable(whole(QStringLiteral("bench_forward_binary"))), qPrintable(sent));
            // Instructions count only if the work was done: COPY must have stored all the runs,
            // and put the same number of runs, steps and lines. The bar in the prefix matters, as
            // "2000" alone would also match 20000.
            if (put > 0 && copy > 0 && sent.startsWith(QString::number(RUNS) + QLatin1Char('|'))
                && whole(QStringLiteral("bench_forward")) == sent) {
                // Thousands of instructions per run: 60,000,000 for put gives 60,000,000 / 2000 /
                // 1000 = 30, and 50,000,000 for COPY gives 25, a ratio of exactly 1.2.
                figure.measured = put / RUNS / 1e3;
                figure.floor = copy / RUNS / 1e3;
            }
            // Checked apart from put, so that either figure can be filled in when the other is
            // not.
            if (binary > 0 && whole(QStringLiteral("bench_forward_binary")) == sent) {
                binaryFigure.measured = binary / RUNS / 1e3;
                binaryFigure.floor = copy / RUNS / 1e3;
            }
        }
    }
    if (!error.isEmpty())
        std::fprintf(stderr, "%s\n", qPrintable(error));
    printFigure(figure);
    printFigure(binaryFigure);
    return 0;
}
