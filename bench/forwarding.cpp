// Forwarding to the line database in the client's instructions (callgrind, counted only inside the
// sending): a backlog of runs sent by LineDatabase::put in the forwarder's batches, against the
// floor, a COPY of the same rows into the same tables in the same batches and transactions, as psql
// would send them (text format, libpq's own calls, as the tables' owner: a station's role may not
// COPY into tables with row-level security).
//   forward_instructions_per_run   goal: at most 1.2 times the COPY's
// Against a private cluster of its own (tests/support/pg-cluster). This program is its own
// subject: --put / --copy URL N sends N runs.

#include "bench/support/callgrind.h"
#include "bench/support/figure.h"
#include "records/line/forwarder.h"
#include "records/line/linedatabase.h"
#include "tests/support/linecluster.h"
#include "tests/support/syntheticruns.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <libpq-fe.h>

#include <cstdio>
#include <ctime>

namespace {

constexpr int RUNS = 2000;
constexpr double GOAL = 1.2;
const QString station = QStringLiteral("st-0");

QVector<records::RunRecord> backlog()
{
    QVector<records::RunRecord> runs =
        syntheticRuns(RUNS, {station}, QDateTime(QDate(2027, 1, 4), QTime(6, 0), Qt::UTC), 11);
    std::reverse(runs.begin(), runs.end()); // oldest first, as the outbox gives them
    return runs;
}

const int batch = records::Forwarder::Settings{}.batch;

// What callgrind counts for the subject: the batches, each put as the forwarder puts it.
__attribute__((noinline)) bool sendByPut(records::LineDatabase &line, const QVector<records::RunRecord> &runs)
{
    QString error;
    for (int from = 0; from < runs.size(); from += batch) {
        int added = 0;
        if (!line.put(runs.mid(from, batch), &added, &error)) {
            std::fprintf(stderr, "put: %s\n", qPrintable(error));
            return false;
        }
    }
    return true;
}

// COPY's text format: a row's fields split by tabs, \N for null, backslash escapes.
class CopyText
{
public:
    CopyText &operator<<(const QString &text)
    {
        QString copy = text;
        copy.replace(QChar(0), QChar(0xFFFD));
        const QByteArray utf8 = copy.toUtf8();
        separate();
        for (const char c : utf8) {
            switch (c) {
            case '\\': m_text += "\\\\"; break;
            case '\t': m_text += "\\t"; break;
            case '\n': m_text += "\\n"; break;
            case '\r': m_text += "\\r"; break;
            default: m_text += c;
            }
        }
        return *this;
    }
    CopyText &operator<<(qint64 number)
    {
        separate();
        m_text += QByteArray::number(number);
        return *this;
    }
    CopyText &null()
    {
        separate();
        m_text += "\\N";
        return *this;
    }
    void endRow()
    {
        m_text += '\n';
        m_fresh = true;
    }
    const QByteArray &text() const { return m_text; }

private:
    void separate()
    {
        if (!m_fresh)
            m_text += '\t';
        m_fresh = false;
    }
    QByteArray m_text;
    bool m_fresh = true;
};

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

bool copyInto(PGconn *connection, const char *statement, const QByteArray &rows)
{
    PGresult *result = PQexec(connection, statement);
    const bool copying = PQresultStatus(result) == PGRES_COPY_IN;
    PQclear(result);
    if (!copying || PQputCopyData(connection, rows.constData(), rows.size()) != 1
        || PQputCopyEnd(connection, nullptr) != 1)
        return false;
    bool ok = true;
    while ((result = PQgetResult(connection))) {
        ok = ok && PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
    }
    return ok;
}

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
        CopyText run, step, line, failure;
        for (const records::RunRecord &r : runs.mid(from, batch)) {
            const QString id = r.id.toString(QUuid::WithoutBraces);
            const bool ended = r.verdict != records::Verdict::Incomplete;
            run << id << r.station << r.stationSequence << r.serial << r.operatorId << r.toolVersion
                << timestamp(r.startUtc) << qint64(r.utcOffsetSeconds);
            ended ? run << r.durationMs : run.null();
            run << records::verdictName(r.verdict) << qint64(r.firstFailingStep);
            ended ? run << qint64(r.exitCode) : run.null();
            run << qint64(r.attempt) << r.driverVersion << r.chipVersion;
            run.endRow();
            if (r.verdict == records::Verdict::Fail && r.failure.fault != records::Fault::None) {
                failure << id << records::faultName(r.failure.fault) << r.failure.reason << r.failure.systemError
                        << r.failure.text;
                failure.endRow();
            }
            for (int i = 0; i < r.steps.size(); ++i) {
                const records::StepRecord &s = r.steps.at(i);
                step << id << qint64(i) << qint64(s.code) << s.name << qint64(s.status) << s.startOffsetMs
                     << s.durationMs;
                step.endRow();
            }
            for (int i = 0; i < r.lines.size(); ++i) {
                const records::LineRecord &l = r.lines.at(i);
                line << id << qint64(i) << l.offsetMs << qint64(l.type) << l.text;
                line.endRow();
            }
        }
        if (!command(connection, "BEGIN")
            || !copyInto(connection,
                         "COPY runs (run_id, station, station_sequence, serial, operator_id, tool_version, "
                         "start_utc, utc_offset_s, duration_ms, verdict, first_failing_step, exit_code, attempt, "
                         "driver_version, chip_version) FROM STDIN",
                         run.text())
            || !copyInto(connection,
                         "COPY steps (run_id, step_index, code, name, status, start_offset_ms, duration_ms) "
                         "FROM STDIN",
                         step.text())
            || !copyInto(connection, "COPY run_lines (run_id, line_index, offset_ms, type, text) FROM STDIN",
                         line.text())
            || !copyInto(connection, "COPY run_failures (run_id, fault, reason, system_error, text) FROM STDIN",
                         failure.text())
            || !command(connection, "COMMIT")) {
            std::fprintf(stderr, "copy: %s", PQerrorMessage(connection));
            return false;
        }
    }
    return true;
}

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
    PGconn *connection = PQconnectdb(url.toUtf8().constData());
    const bool sent = PQstatus(connection) == CONNECTION_OK && command(connection, "SET client_encoding = 'UTF8'")
        && sendByCopy(connection, runs);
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
    if (arguments.size() == 3)
        return send(arguments[1], arguments[2]);

    QTemporaryDir scratch;
    const QString state = scratch.filePath(QStringLiteral("cluster"));
    QProcess setup;
    setup.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    setup.start(QStringLiteral(PG_CLUSTER_SCRIPT), {QStringLiteral("setup"), state});
    setup.waitForFinished(120000);
    qputenv("LINE_DATABASE_FIXTURE", QFile::encodeName(state));
    LineCluster cluster;
    QString error;
    Figure figure{"forward_instructions_per_run", 0, 0, "k", GOAL, {}, {}};
    if (setup.exitCode() == 0 && cluster.load(&error)) {
        // The runs go in as the station's own role, its policies checked on every row.
        const QString owner = cluster.createDatabase(QStringLiteral("bench_forward"));
        const QString floor = cluster.createDatabase(QStringLiteral("bench_forward_floor"));
        if (records::LineDatabase(owner).open(&error) && records::LineDatabase(floor).open(&error)
            && cluster.addStations(QStringLiteral("bench_forward"), {station}, &error)) {
            const QString self = QCoreApplication::applicationFilePath();
            const double put = callgrindInstructions(self, {QStringLiteral("--put"),
                                                            cluster.stationUrl(QStringLiteral("bench_forward"), station)},
                                                     QStringLiteral("*sendByPut*"));
            const double copy = callgrindInstructions(self, {QStringLiteral("--copy"), floor},
                                                      QStringLiteral("*sendByCopy*"));
            const bool once = cluster.sql(QStringLiteral("bench_forward"), QStringLiteral("SELECT count(*) FROM runs"))
                    == QString::number(RUNS)
                && cluster.sql(QStringLiteral("bench_forward_floor"), QStringLiteral("SELECT count(*) FROM runs"))
                    == QString::number(RUNS);
            if (put > 0 && copy > 0 && once) {
                figure.measured = put / RUNS / 1e3;
                figure.floor = copy / RUNS / 1e3;
            }
        }
    }
    if (!error.isEmpty())
        std::fprintf(stderr, "%s\n", qPrintable(error));
    printFigure(figure);
    QProcess cleanup;
    cleanup.start(QStringLiteral(PG_CLUSTER_SCRIPT), {QStringLiteral("cleanup"), state});
    cleanup.waitForFinished(60000);
    return 0;
}
