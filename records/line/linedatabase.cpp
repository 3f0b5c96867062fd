#include "records/line/linedatabase.h"

#include "records/line/copyrows.h"
#include "records/runcolumns.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QScopeGuard>
#include <QUrl>
#include <QUrlQuery>

#include "records/line/libpq.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace records {

namespace {

// Each release of the schema, from none. Two stations may both find the schema older than they
// know and run the same script one after the other (under the advisory lock below), so each
// script leaves a schema that already has its changes as it is.
const char *const schemaScripts[] = {
    R"sql(
CREATE TABLE IF NOT EXISTS line_schema (version integer NOT NULL);
CREATE TABLE IF NOT EXISTS runs (
    run_id uuid PRIMARY KEY,
    station text NOT NULL,
    station_sequence bigint NOT NULL,
    serial text NOT NULL,
    operator_id text NOT NULL,
    tool_version text NOT NULL,
    start_utc timestamptz NOT NULL,
    utc_offset_s integer NOT NULL,
    duration_ms bigint NOT NULL,
    verdict text NOT NULL CHECK (verdict IN ('pass', 'fail', 'interrupted', 'incomplete')),
    first_failing_step integer NOT NULL,
    exit_code integer NOT NULL,
    attempt integer NOT NULL,
    driver_version text NOT NULL,
    chip_version text NOT NULL,
    received_utc timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS runs_by_start ON runs (start_utc DESC);
CREATE INDEX IF NOT EXISTS runs_by_station ON runs (station, start_utc DESC);
CREATE INDEX IF NOT EXISTS runs_by_serial ON runs (serial, start_utc DESC);
CREATE TABLE IF NOT EXISTS steps (
    run_id uuid NOT NULL REFERENCES runs,
    step_index integer NOT NULL,
    code integer NOT NULL,
    name text NOT NULL,
    status integer NOT NULL,
    start_offset_ms bigint NOT NULL,
    duration_ms bigint NOT NULL,
    PRIMARY KEY (run_id, step_index)
);
CREATE TABLE IF NOT EXISTS run_lines (
    run_id uuid NOT NULL REFERENCES runs,
    line_index integer NOT NULL,
    offset_ms bigint NOT NULL,
    type integer NOT NULL,
    text text NOT NULL,
    PRIMARY KEY (run_id, line_index)
);
)sql",
    // Why a failed run failed, and whether the station or the unit was at fault; a run that
    // failed before its station kept that has no row.
    R"sql(
CREATE TABLE IF NOT EXISTS run_failures (
    run_id uuid PRIMARY KEY REFERENCES runs,
    fault text NOT NULL CHECK (fault IN ('station', 'unit')),
    reason text NOT NULL,
    system_error bigint NOT NULL,
    text text NOT NULL
);
)sql",
    // Each station logs in as its own role, named as its station (fingerprint-test line-roles),
    // and the server keeps from it only its own runs, each whole as it came: a run's steps, lines
    // and failure go in with the run, in its transaction, so nothing is added to a kept run later
    // by any station. The tables' owner (who migrates) is not bound by the policies. line_schema
    // is the owner's alone: a version written there by a station would make every station refuse
    // the server, so what earlier set-ups granted on it goes.
    R"sql(
ALTER TABLE runs ENABLE ROW LEVEL SECURITY;
ALTER TABLE steps ENABLE ROW LEVEL SECURITY;
ALTER TABLE run_lines ENABLE ROW LEVEL SECURITY;
ALTER TABLE run_failures ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS read_all ON runs;
CREATE POLICY read_all ON runs FOR SELECT USING (true);
DROP POLICY IF EXISTS own_station ON runs;
CREATE POLICY own_station ON runs FOR INSERT WITH CHECK (station = session_user);
DROP POLICY IF EXISTS read_all ON steps;
CREATE POLICY read_all ON steps FOR SELECT USING (true);
DROP POLICY IF EXISTS with_own_new_run ON steps;
CREATE POLICY with_own_new_run ON steps FOR INSERT WITH CHECK (EXISTS (
    SELECT FROM runs r WHERE r.run_id = steps.run_id AND r.station = session_user
                         AND r.xmin = pg_current_xact_id()::xid));
DROP POLICY IF EXISTS read_all ON run_lines;
CREATE POLICY read_all ON run_lines FOR SELECT USING (true);
DROP POLICY IF EXISTS with_own_new_run ON run_lines;
CREATE POLICY with_own_new_run ON run_lines FOR INSERT WITH CHECK (EXISTS (
    SELECT FROM runs r WHERE r.run_id = run_lines.run_id AND r.station = session_user
                         AND r.xmin = pg_current_xact_id()::xid));
DROP POLICY IF EXISTS read_all ON run_failures;
CREATE POLICY read_all ON run_failures FOR SELECT USING (true);
DROP POLICY IF EXISTS with_own_new_run ON run_failures;
CREATE POLICY with_own_new_run ON run_failures FOR INSERT WITH CHECK (EXISTS (
    SELECT FROM runs r WHERE r.run_id = run_failures.run_id AND r.station = session_user
                         AND r.xmin = pg_current_xact_id()::xid));
REVOKE INSERT, UPDATE, DELETE, TRUNCATE ON line_schema FROM PUBLIC;
DO $revoke$
DECLARE
    holder regrole;
BEGIN
    FOR holder IN SELECT DISTINCT a.grantee::regrole
                  FROM pg_class c, aclexplode(c.relacl) a
                  WHERE c.oid = 'line_schema'::regclass AND a.grantee NOT IN (0, c.relowner)
                        AND a.privilege_type <> 'SELECT' LOOP
        EXECUTE format('REVOKE INSERT, UPDATE, DELETE, TRUNCATE ON line_schema FROM %s', holder);
    END LOOP;
END
$revoke$;
)sql",
    // A run a station closed for a runner that was killed ends incomplete, with neither a
    // duration nor an exit code; every other run has both.
    R"sql(
ALTER TABLE runs ALTER COLUMN duration_ms DROP NOT NULL, ALTER COLUMN exit_code DROP NOT NULL;
ALTER TABLE runs DROP CONSTRAINT IF EXISTS runs_ended_runs_have_their_end;
ALTER TABLE runs ADD CONSTRAINT runs_ended_runs_have_their_end
    CHECK (verdict = 'incomplete' OR (duration_ms IS NOT NULL AND exit_code IS NOT NULL));
)sql",
    // Each run the server takes is told to whoever listens (the live view), with its id: at the
    // commit of the transaction that added it, and never for a duplicate ON CONFLICT DO NOTHING
    // left out. A row trigger on a partitioned table is made on each of its partitions too.
    R"sql(
CREATE OR REPLACE FUNCTION line_run_added() RETURNS trigger LANGUAGE plpgsql AS $body$
BEGIN
    PERFORM pg_notify('line_runs', NEW.run_id::text);
    RETURN NULL;
END
$body$;
DROP TRIGGER IF EXISTS runs_notify_added ON runs;
CREATE TRIGGER runs_notify_added AFTER INSERT ON runs FOR EACH ROW EXECUTE FUNCTION line_run_added();
)sql",
    // The runs kept by month of their start, so that an old month leaves as a whole (a partition
    // detached, no bulk DELETE) and a month's queries read only its own; every key carries the
    // start, so a run sent again still meets its first copy. Each run is counted in its hour as it
    // arrives (run_hours), so a month's figures read thousands of rows. A step, line or failure
    // keeps its run's key without a foreign key: checked against a partitioned table, one cost a
    // batch 14 times its insert, and only the forwarding's insert adds them, for the runs it added
    // in the same transaction (a station's are held to that by its policies). A database of an
    // earlier version is copied into the new tables with everything it holds.
    R"sql(

-- The month of each start, and the month after the latest, each made where it is missing, for
-- every table kept by month. SECURITY DEFINER: a station's forwarding makes the months its runs
-- need, and the next one ahead, with the tables' owner's right to make them. A month archived
-- (line_detach_month) is made again, empty, for a run that comes for it later.
CREATE OR REPLACE FUNCTION line_months(starts timestamptz[]) RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $body$
DECLARE
    month timestamp;
    made integer := 0;
    kept text;
BEGIN
    FOR month IN SELECT DISTINCT date_trunc('month', s AT TIME ZONE 'UTC')
                 FROM unnest(starts || (SELECT max(s) + interval '1 month' FROM unnest(starts) s)) s
                 WHERE s IS NOT NULL LOOP
        IF to_regclass(format('runs_%s', to_char(month, 'YYYY_MM'))) IS NULL THEN
            BEGIN
                FOREACH kept IN ARRAY ARRAY['runs', 'steps', 'run_lines', 'run_failures'] LOOP
                    EXECUTE format('CREATE TABLE %I PARTITION OF %I FOR VALUES FROM (%L) TO (%L)',
                                   kept || '_' || to_char(month, 'YYYY_MM'), kept,
                                   month AT TIME ZONE 'UTC', (month + interval '1 month') AT TIME ZONE 'UTC');
                END LOOP;
                made := made + 1;
            EXCEPTION WHEN duplicate_table THEN
                NULL;  -- another station's batch made it first
            END;
        END IF;
    END LOOP;
    RETURN made;
END
$body$;
REVOKE ALL ON FUNCTION line_months(timestamptz[]) FROM PUBLIC;

-- The start of a run's hour on its station's own clock, as an instant: the report's hours are the
-- station's, and a station whose offset is not whole hours has hours of its own.
CREATE OR REPLACE FUNCTION line_hour(start_utc timestamptz, utc_offset_s integer) RETURNS timestamptz
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $body$
    SELECT date_trunc('hour', start_utc + utc_offset_s * interval '1 second', 'UTC')
           - utc_offset_s * interval '1 second'
$body$;
-- Each run is counted in its hour as it arrives: at a line's server a batch at a time, at a site's
-- server, whose replication applies rows and fires only row triggers enabled REPLICA or ALWAYS, a
-- run at a time. A station sends a run before its failure; a table copied whole to a new
-- subscriber may bring a failure before its run: whichever comes second counts the two together.
CREATE OR REPLACE FUNCTION line_count_runs() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $body$
BEGIN
    INSERT INTO run_hours
    SELECT line_hour(start_utc, utc_offset_s), station, utc_offset_s, verdict, first_failing_step, '', '',
           count(*), coalesce(sum(duration_ms), 0)
    FROM new_runs GROUP BY 1, 2, 3, 4, 5
    ON CONFLICT (hour, station, utc_offset_s, verdict, first_failing_step, fault, reason)
    DO UPDATE SET runs = run_hours.runs + EXCLUDED.runs, duration_ms = run_hours.duration_ms + EXCLUDED.duration_ms;
    RETURN NULL;
END
$body$;
CREATE OR REPLACE FUNCTION line_count_run() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $body$
DECLARE
    failure record;
BEGIN
    SELECT fault, reason INTO failure FROM run_failures WHERE run_id = NEW.run_id AND start_utc = NEW.start_utc;
    INSERT INTO run_hours VALUES (line_hour(NEW.start_utc, NEW.utc_offset_s), NEW.station, NEW.utc_offset_s,
                                  NEW.verdict, NEW.first_failing_step, coalesce(failure.fault, ''),
                                  coalesce(failure.reason, ''), 1, coalesce(NEW.duration_ms, 0))
    ON CONFLICT (hour, station, utc_offset_s, verdict, first_failing_step, fault, reason)
    DO UPDATE SET runs = run_hours.runs + 1, duration_ms = run_hours.duration_ms + EXCLUDED.duration_ms;
    RETURN NULL;
END
$body$;
CREATE OR REPLACE FUNCTION line_count_failure() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $body$
DECLARE
    run record;
BEGIN
    SELECT * INTO run FROM runs WHERE run_id = NEW.run_id AND start_utc = NEW.start_utc;
    IF NOT FOUND THEN
        RETURN NULL;
    END IF;
    UPDATE run_hours SET runs = runs - 1, duration_ms = duration_ms - coalesce(run.duration_ms, 0)
    WHERE hour = line_hour(run.start_utc, run.utc_offset_s) AND station = run.station
          AND utc_offset_s = run.utc_offset_s AND verdict = run.verdict
          AND first_failing_step = run.first_failing_step AND fault = '' AND reason = '';
    INSERT INTO run_hours VALUES (line_hour(run.start_utc, run.utc_offset_s), run.station, run.utc_offset_s,
                                  run.verdict, run.first_failing_step, NEW.fault, NEW.reason, 1,
                                  coalesce(run.duration_ms, 0))
    ON CONFLICT (hour, station, utc_offset_s, verdict, first_failing_step, fault, reason)
    DO UPDATE SET runs = run_hours.runs + 1, duration_ms = run_hours.duration_ms + EXCLUDED.duration_ms;
    RETURN NULL;
END
$body$;
-- What a station's and a reader's group may do with the tables: line-roles grants it, and so does
-- a migration that makes a table anew, where the groups are there already.
CREATE OR REPLACE FUNCTION line_grant_tables() RETURNS void
LANGUAGE plpgsql SET search_path = public, pg_temp AS $body$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'line_station')
       OR NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'line_reader') THEN
        RETURN;
    END IF;
    GRANT SELECT ON line_schema, runs, steps, run_lines, run_failures, run_hours TO line_station, line_reader;
    -- The time the server received a run is the server's own.
    GRANT INSERT (run_id, station, station_sequence, serial, operator_id, tool_version, start_utc,
                  utc_offset_s, duration_ms, verdict, first_failing_step, exit_code, attempt,
                  driver_version, chip_version) ON runs TO line_station;
    GRANT INSERT ON steps, run_lines, run_failures TO line_station;
    GRANT EXECUTE ON FUNCTION line_months(timestamptz[]) TO line_station;
END
$body$;
REVOKE ALL ON FUNCTION line_grant_tables() FROM PUBLIC;
-- A month taken out of the line's tables, to be archived (pg_dump) and dropped: its four tables
-- become tables of their own, named archived_..., and the hourly counts of its runs stay.
CREATE OR REPLACE FUNCTION line_detach_month(month date) RETURNS void
LANGUAGE plpgsql SET search_path = public, pg_temp AS $body$
DECLARE
    suffix text := to_char(month, 'YYYY_MM');
    kept text;
BEGIN
    FOREACH kept IN ARRAY ARRAY['steps', 'run_lines', 'run_failures', 'runs'] LOOP
        EXECUTE format('ALTER TABLE %I DETACH PARTITION %I', kept, kept || '_' || suffix);
        EXECUTE format('ALTER TABLE %I RENAME TO %I', kept || '_' || suffix, 'archived_' || kept || '_' || suffix);
    END LOOP;
END
$body$;
REVOKE ALL ON FUNCTION line_detach_month(date) FROM PUBLIC;
DO $months$
DECLARE
    old text;
    index_name text;
BEGIN
    IF (SELECT relkind FROM pg_class WHERE oid = 'runs'::regclass) = 'p' THEN
        RETURN;
    END IF;
    FOREACH old IN ARRAY ARRAY['runs', 'steps', 'run_lines', 'run_failures'] LOOP
        FOR index_name IN SELECT indexrelid::regclass::text FROM pg_index WHERE indrelid = old::regclass LOOP
            EXECUTE format('ALTER INDEX %I RENAME TO %I', index_name, index_name || '_unpartitioned');
        END LOOP;
        EXECUTE format('ALTER TABLE %I RENAME TO %I', old, old || '_unpartitioned');
    END LOOP;

    CREATE TABLE runs (
        run_id uuid NOT NULL,
        station text NOT NULL,
        station_sequence bigint NOT NULL,
        serial text NOT NULL,
        operator_id text NOT NULL,
        tool_version text NOT NULL,
        start_utc timestamptz NOT NULL,
        utc_offset_s integer NOT NULL,
        duration_ms bigint,
        verdict text NOT NULL CONSTRAINT runs_verdict_check CHECK (verdict IN ('pass', 'fail', 'interrupted', 'incomplete')),
        first_failing_step integer NOT NULL,
        exit_code integer,
        attempt integer NOT NULL,
        driver_version text NOT NULL,
        chip_version text NOT NULL,
        received_utc timestamptz NOT NULL DEFAULT now(),
        PRIMARY KEY (run_id, start_utc),
        CONSTRAINT runs_ended_runs_have_their_end
            CHECK (verdict = 'incomplete' OR (duration_ms IS NOT NULL AND exit_code IS NOT NULL))
    ) PARTITION BY RANGE (start_utc);
    CREATE INDEX runs_by_start ON runs (start_utc DESC);
    CREATE INDEX runs_by_station ON runs (station, start_utc DESC);
    CREATE INDEX runs_by_serial ON runs (serial, start_utc DESC);
    CREATE TABLE steps (
        run_id uuid NOT NULL,
        step_index integer NOT NULL,
        code integer NOT NULL,
        name text NOT NULL,
        status integer NOT NULL,
        start_offset_ms bigint NOT NULL,
        duration_ms bigint NOT NULL,
        start_utc timestamptz NOT NULL,
        PRIMARY KEY (run_id, step_index, start_utc)
    ) PARTITION BY RANGE (start_utc);
    CREATE TABLE run_lines (
        run_id uuid NOT NULL,
        line_index integer NOT NULL,
        offset_ms bigint NOT NULL,
        type integer NOT NULL,
        text text NOT NULL,
        start_utc timestamptz NOT NULL,
        PRIMARY KEY (run_id, line_index, start_utc)
    ) PARTITION BY RANGE (start_utc);
    CREATE TABLE run_failures (
        run_id uuid NOT NULL,
        fault text NOT NULL CONSTRAINT run_failures_fault_check CHECK (fault IN ('station', 'unit')),
        reason text NOT NULL,
        system_error bigint NOT NULL,
        text text NOT NULL,
        start_utc timestamptz NOT NULL,
        PRIMARY KEY (run_id, start_utc)
    ) PARTITION BY RANGE (start_utc);

    CREATE TABLE run_hours (
        hour timestamptz NOT NULL,
        station text NOT NULL,
        utc_offset_s integer NOT NULL,
        verdict text NOT NULL,
        first_failing_step integer NOT NULL,
        fault text NOT NULL,
        reason text NOT NULL,
        runs bigint NOT NULL,
        duration_ms bigint NOT NULL,
        PRIMARY KEY (hour, station, utc_offset_s, verdict, first_failing_step, fault, reason)
    );
    -- A station's figures read its own hours, however many stations the site has.
    CREATE INDEX run_hours_by_station ON run_hours (station, hour);

    PERFORM line_months(array_append(ARRAY(SELECT DISTINCT date_trunc('month', start_utc, 'UTC')
                                           FROM runs_unpartitioned), now()));
    INSERT INTO runs SELECT * FROM runs_unpartitioned;
    INSERT INTO steps (run_id, step_index, code, name, status, start_offset_ms, duration_ms, start_utc)
        SELECT s.run_id, s.step_index, s.code, s.name, s.status, s.start_offset_ms, s.duration_ms, r.start_utc
        FROM steps_unpartitioned s JOIN runs_unpartitioned r USING (run_id);
    INSERT INTO run_lines (run_id, line_index, offset_ms, type, text, start_utc)
        SELECT l.run_id, l.line_index, l.offset_ms, l.type, l.text, r.start_utc
        FROM run_lines_unpartitioned l JOIN runs_unpartitioned r USING (run_id);
    INSERT INTO run_failures (run_id, fault, reason, system_error, text, start_utc)
        SELECT f.run_id, f.fault, f.reason, f.system_error, f.text, r.start_utc
        FROM run_failures_unpartitioned f JOIN runs_unpartitioned r USING (run_id);
    INSERT INTO run_hours
        SELECT line_hour(r.start_utc, r.utc_offset_s), r.station, r.utc_offset_s, r.verdict, r.first_failing_step,
               coalesce(f.fault, ''), coalesce(f.reason, ''), count(*), coalesce(sum(r.duration_ms), 0)
        FROM runs r LEFT JOIN run_failures f USING (run_id, start_utc)
        GROUP BY 1, 2, 3, 4, 5, 6, 7;

    CREATE TRIGGER runs_counted_by_hour AFTER INSERT ON runs REFERENCING NEW TABLE AS new_runs
        FOR EACH STATEMENT EXECUTE FUNCTION line_count_runs();
    CREATE TRIGGER runs_counted_by_hour_as_replicated AFTER INSERT ON runs
        FOR EACH ROW EXECUTE FUNCTION line_count_run();
    CREATE TRIGGER failures_counted_by_hour AFTER INSERT ON run_failures
        FOR EACH ROW EXECUTE FUNCTION line_count_failure();
    ALTER TABLE runs ENABLE REPLICA TRIGGER runs_counted_by_hour_as_replicated;
    ALTER TABLE run_failures ENABLE ALWAYS TRIGGER failures_counted_by_hour;

    ALTER TABLE runs ENABLE ROW LEVEL SECURITY;
    ALTER TABLE steps ENABLE ROW LEVEL SECURITY;
    ALTER TABLE run_lines ENABLE ROW LEVEL SECURITY;
    ALTER TABLE run_failures ENABLE ROW LEVEL SECURITY;
    CREATE POLICY read_all ON runs FOR SELECT USING (true);
    CREATE POLICY own_station ON runs FOR INSERT WITH CHECK (station = session_user);
    CREATE POLICY read_all ON steps FOR SELECT USING (true);
    CREATE POLICY with_own_new_run ON steps FOR INSERT WITH CHECK (EXISTS (
        SELECT FROM runs r WHERE r.run_id = steps.run_id AND r.start_utc = steps.start_utc
                             AND r.station = session_user AND r.xmin = pg_current_xact_id()::xid));
    CREATE POLICY read_all ON run_lines FOR SELECT USING (true);
    CREATE POLICY with_own_new_run ON run_lines FOR INSERT WITH CHECK (EXISTS (
        SELECT FROM runs r WHERE r.run_id = run_lines.run_id AND r.start_utc = run_lines.start_utc
                             AND r.station = session_user AND r.xmin = pg_current_xact_id()::xid));
    CREATE POLICY read_all ON run_failures FOR SELECT USING (true);
    CREATE POLICY with_own_new_run ON run_failures FOR INSERT WITH CHECK (EXISTS (
        SELECT FROM runs r WHERE r.run_id = run_failures.run_id AND r.start_utc = run_failures.start_utc
                             AND r.station = session_user AND r.xmin = pg_current_xact_id()::xid));
    -- The grants of the tables it replaces, for a line whose stations have their roles already.
    PERFORM line_grant_tables();
    -- The live view's word of each run added, on the new table as on the one it replaces.
    CREATE TRIGGER runs_notify_added AFTER INSERT ON runs FOR EACH ROW EXECUTE FUNCTION line_run_added();
    DROP TABLE run_failures_unpartitioned, run_lines_unpartitioned, steps_unpartitioned, runs_unpartitioned;
END
$months$;
)sql",
    // A station's hours read from the index alone, whatever the site's size: its counts are in the
    // index beside its keys, where before each of its rows was a page of the table shared with
    // every other station's rows of that hour. An index-only scan needs the table's visibility map
    // kept by (auto)vacuum, as a server does by default.
    R"sql(
DROP INDEX IF EXISTS run_hours_by_station;
CREATE INDEX run_hours_by_station ON run_hours (station, hour) INCLUDE (verdict, fault, runs);
)sql",
};
static_assert(sizeof(schemaScripts) / sizeof(*schemaScripts) == LineDatabase::SCHEMA_VERSION,
              "one script per schema version");

// Held while the schema is made or migrated, so stations starting together take turns.
const char *const schemaLockKey = "742156021";

// A batch goes in as COPY's text into this connection's own temporary tables, which row-level
// security does not bind (a station's role may not COPY into the line's tables), and from there
// into the line's tables by the statements below, where the policies and constraints hold as for
// any insert. Emptied at every commit; a transaction that fails takes its rows with it.
const char *const forwardTables = R"sql(
SET client_min_messages = warning;
CREATE TEMPORARY TABLE IF NOT EXISTS forward_runs (
    run_id uuid, station text, station_sequence bigint, serial text, operator_id text, tool_version text,
    start_ms bigint, utc_offset_s integer, duration_ms bigint, verdict text, first_failing_step integer,
    exit_code integer, attempt integer, driver_version text, chip_version text
) ON COMMIT DELETE ROWS;
CREATE TEMPORARY TABLE IF NOT EXISTS forward_steps (
    run_id uuid, step_index integer, code integer, name text, status integer, start_offset_ms bigint,
    duration_ms bigint
) ON COMMIT DELETE ROWS;
CREATE TEMPORARY TABLE IF NOT EXISTS forward_lines (
    run_id uuid, line_index integer, offset_ms bigint, type integer, text text
) ON COMMIT DELETE ROWS;
CREATE TEMPORARY TABLE IF NOT EXISTS forward_failures (
    run_id uuid, fault text, reason text, system_error bigint, text text
) ON COMMIT DELETE ROWS;
CREATE TEMPORARY TABLE IF NOT EXISTS forward_added (run_id uuid, start_utc timestamptz) ON COMMIT DELETE ROWS;
RESET client_min_messages;
)sql";

// The batch's rows, then its runs: the last result, and so the count of runs added, is the
// insert's. A run the server already holds is left as it was kept; those added are noted with
// their start, which their steps, lines and failure take (found there, not among every run of
// the month). The months the runs go into,
// and the one after, are made where they are missing: the first batch of a month makes the next
// month's tables before any run needs them.
const char *const copyAndInsertRuns = R"sql(
BEGIN;
COPY forward_runs FROM STDIN;
COPY forward_steps FROM STDIN;
COPY forward_lines FROM STDIN;
COPY forward_failures FROM STDIN;
SELECT line_months(ARRAY(SELECT DISTINCT date_trunc('month', timestamptz 'epoch' + start_ms * interval '1 millisecond', 'UTC')
                         FROM forward_runs));
WITH added AS (
    INSERT INTO runs (run_id, station, station_sequence, serial, operator_id, tool_version, start_utc,
                      utc_offset_s, duration_ms, verdict, first_failing_step, exit_code, attempt,
                      driver_version, chip_version)
    SELECT run_id, station, station_sequence, serial, operator_id, tool_version,
           timestamptz 'epoch' + start_ms * interval '1 millisecond', utc_offset_s, duration_ms, verdict,
           first_failing_step, exit_code, attempt, driver_version, chip_version
    FROM forward_runs
    ON CONFLICT (run_id, start_utc) DO NOTHING
    RETURNING run_id, start_utc)
INSERT INTO forward_added SELECT run_id, start_utc FROM added;
)sql";

// The steps, lines and failure of the runs this transaction added, and none of a run kept before
// (the server refuses any for a run it did not take in this transaction).
const char *const insertDetailAndCommit = R"sql(
INSERT INTO steps (run_id, step_index, code, name, status, start_offset_ms, duration_ms, start_utc)
SELECT s.*, a.start_utc FROM forward_steps s JOIN forward_added a USING (run_id)
ON CONFLICT (run_id, step_index, start_utc) DO NOTHING;
INSERT INTO run_lines (run_id, line_index, offset_ms, type, text, start_utc)
SELECT l.*, a.start_utc FROM forward_lines l JOIN forward_added a USING (run_id)
ON CONFLICT (run_id, line_index, start_utc) DO NOTHING;
INSERT INTO run_failures (run_id, fault, reason, system_error, text, start_utc)
SELECT f.*, a.start_utc FROM forward_failures f JOIN forward_added a USING (run_id)
ON CONFLICT (run_id, start_utc) DO NOTHING;
COMMIT;
)sql";

// PostgreSQL's text holds no NUL character; a log line that carried one keeps its place.
QByteArray pgText(const QString &text)
{
    QString copy = text;
    copy.replace(QChar(0), QChar(0xFFFD));
    return copy.toUtf8();
}

// One array parameter in PostgreSQL's text form: {"a","b"}, every element quoted, so any text
// goes in as it is.
class ArrayParameter
{
public:
    ArrayParameter &operator<<(const QString &text)
    {
        QByteArray element = pgText(text);
        element.replace('\\', "\\\\").replace('"', "\\\"");
        return append('"' + element + '"');
    }
    ArrayParameter &operator<<(qint64 number) { return append(QByteArray::number(number)); }
    ArrayParameter &null() { return append("NULL"); }
    QByteArray text() const { return '{' + m_text + '}'; }

private:
    ArrayParameter &append(const QByteArray &element)
    {
        if (!m_text.isEmpty())
            m_text += ',';
        m_text += element;
        return *this;
    }
    QByteArray m_text;
};

QString idText(const QUuid &id) { return id.toString(QUuid::WithoutBraces); }

QString firstLine(const char *message)
{
    return QString::fromUtf8(message).trimmed().section(QLatin1Char('\n'), 0, 0);
}

// The connection parameters that are secrets: the password and the passphrase of the client's
// TLS key. (QUrl has decoded any escaped letter of a name already, as libpq does.)
bool secretParameter(const QString &name)
{
    return name == QLatin1String("password") || name == QLatin1String("sslpassword");
}

// The values libpq takes for sslmode; any other fails every connection, so it is refused at once.
const char *const sslModes[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};

bool knownSslMode(const QString &mode)
{
    return std::any_of(std::begin(sslModes), std::end(sslModes),
                       [&mode](const char *known) { return mode == QLatin1String(known); });
}

} // namespace

const char *lineSchemaScript(int version)
{
    return version >= 1 && version <= LineDatabase::SCHEMA_VERSION ? schemaScripts[version - 1] : nullptr;
}

bool refusedForGood(const QString &sqlState)
{
    static const char *const lasting[] = {"0A", "21", "22", "23", "27", "42", "44"};
    const QString sqlClass = sqlState.left(2);
    return sqlState.size() == 5
        && std::any_of(std::begin(lasting), std::end(lasting),
                       [&sqlClass](const char *known) { return sqlClass == QLatin1String(known); });
}

bool refusedForItsValues(const QString &sqlState)
{
    return sqlState.size() == 5 && (sqlState.startsWith(QLatin1String("22")) || sqlState.startsWith(QLatin1String("23")));
}

bool checkLineUrl(const QString &url, QString *error)
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || (parsed.scheme() != QLatin1String("postgresql")
                              && parsed.scheme() != QLatin1String("postgres"))) {
        *error = QStringLiteral("'%1' is not a line database URL (postgresql://USER@HOST:PORT/DATABASE)")
                     .arg(shownLineUrl(url));
        return false;
    }
    const QUrlQuery parameters(parsed);
    if (!parsed.password().isEmpty() || parameters.hasQueryItem(QStringLiteral("password"))) {
        *error = QStringLiteral("the line database URL carries a password, which a command line shows "
                                "to every user of the machine: put it in a password file "
                                "(PGPASSFILE or ~/.pgpass) and leave it out of the URL (%1)")
                     .arg(shownLineUrl(url));
        return false;
    }
    // A station without libpq hears so before anything is run or sent, not at the first upload.
    if (!loadLibpq(error))
        return false;
    // What libpq itself would refuse when it connects (a parameter it does not know, a bad
    // escape) is a mistake in the command line, not a server that is away.
    char *parseError = nullptr;
    PQconninfoOption *options = pq().PQconninfoParse(url.toUtf8().constData(), &parseError);
    pq().PQconninfoFree(options);
    if (!options) {
        QString said = parseError ? firstLine(parseError) : QStringLiteral("out of memory");
        pq().PQfreemem(parseError);
        *error = QStringLiteral("the line database URL cannot be used: %1 (%2)")
                     .arg(said.replace(url, shownLineUrl(url)), shownLineUrl(url));
        return false;
    }
    for (const QString &mode : parameters.allQueryItemValues(QStringLiteral("sslmode"), QUrl::FullyDecoded)) {
        if (!knownSslMode(mode)) {
            *error = QStringLiteral("the line database URL's sslmode \"%1\" is none of disable, allow, "
                                    "prefer, require, verify-ca, verify-full (%2)")
                         .arg(mode, shownLineUrl(url));
            return false;
        }
    }
    return true;
}

QString shownLineUrl(const QString &url)
{
    // Whatever is not a URL may be a key=value connection string, password and all.
    QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().isEmpty() || parsed.host().isEmpty())
        return QStringLiteral("(not a URL)");
    if (!parsed.password().isEmpty())
        parsed.setPassword(QStringLiteral("xxxxx"));
    QUrlQuery query(parsed);
    auto items = query.queryItems();
    bool masked = false;
    for (auto &item : items) {
        if (secretParameter(item.first)) {
            item.second = QStringLiteral("xxxxx");
            masked = true;
        }
    }
    if (masked) {
        query.setQueryItems(items);
        parsed.setQuery(query);
    }
    return parsed.toString();
}

bool lineRolesScript(const QStringList &stations, QByteArray *script, QString *error)
{
    // PostgreSQL's NAMEDATALEN less its terminator.
    constexpr int longestName = 63;
    QByteArray roles;
    for (const QString &station : stations) {
        if (stations.count(station) > 1) {
            *error = QStringLiteral("station '%1' given more than once").arg(station);
            return false;
        }
        const QByteArray name = station.toUtf8();
        if (name.isEmpty() || name.size() > longestName || name.contains('\0')) {
            *error = QStringLiteral("'%1' cannot be a role's name: a station's role is named as the "
                                    "station, 1 to %2 bytes in UTF-8")
                         .arg(station).arg(longestName);
            return false;
        }
        roles += "CREATE ROLE \"" + QByteArray(name).replace('"', "\"\"") + "\" LOGIN IN ROLE line_station;\n";
    }
    *script = R"sql(-- The line database's roles. Run it in the line's database, after its schema is made, as the
-- cluster's superuser:  fingerprint-test line-roles STATION... | sudo -u postgres psql -X -d line -f -
-- Each station logs in as its own role, named exactly as its --station; set its password with
-- \password, or admit it by certificate. A station's role that exists already stops the script
-- before anything is changed: name only the new stations.
\set ON_ERROR_STOP on
SET client_encoding = 'UTF8';
BEGIN;
DO $roles$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'line_station') THEN
        CREATE ROLE line_station NOLOGIN;
    END IF;
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'line_reader') THEN
        CREATE ROLE line_reader NOLOGIN;
    END IF;
    EXECUTE format('GRANT CONNECT ON DATABASE %I TO line_station, line_reader', current_database());
    -- A station sends its runs through temporary tables of its own session.
    EXECUTE format('GRANT TEMPORARY ON DATABASE %I TO line_station', current_database());
END
$roles$;
-- One login shared by every station could write any station's runs: it logs in no more.
ALTER ROLE line_station NOLOGIN;
GRANT USAGE ON SCHEMA public TO line_station, line_reader;
DO $grants$ BEGIN PERFORM line_grant_tables(); END $grants$;
)sql" + roles + "COMMIT;\n";
    return true;
}

struct LineDatabase::Statement
{
    const char *sql;
    QVector<QByteArray> parameters;  // none: sent as a simple query, which may hold several
    QVector<QByteArray> copies = {}; // the rows of its COPY ... FROM STDIN statements, in order
};

LineDatabase::LineDatabase(const QString &url, LineDatabaseLimits limits)
    : m_url(url), m_limits(limits)
{
}

LineDatabase::~LineDatabase()
{
    disconnect();
}

void LineDatabase::abort()
{
    m_aborted = true;
}

bool LineDatabase::unansweredFor(qint64 ms) const
{
    const qint64 since = m_connectingSince;
    return since != 0 && !m_answered && QDeadlineTimer::current().deadline() - since >= ms;
}

void LineDatabase::disconnect()
{
    if (m_connection)
        pq().PQfinish(m_connection);
    m_connection = nullptr;
    m_answered = false;
}

QString LineDatabase::failure(const QString &what) const
{
    return QStringLiteral("the line database %1: %2").arg(shownLineUrl(m_url), what);
}

bool LineDatabase::waitSocket(bool forWrite, qint64 deadline, QString *error)
{
    const int socket = pq().PQsocket(m_connection);
    if (socket < 0) {
        *error = failure(QStringLiteral("the connection is gone"));
        return false;
    }
    for (;;) {
        // The wait is cut in slices so that abort() ends it soon, whatever the server does.
        if (m_aborted) {
            *error = failure(QStringLiteral("stopped"));
            return false;
        }
        const qint64 remaining = deadline - QDeadlineTimer::current().deadline();
        if (remaining <= 0)
            return false;  // the caller says what did not come in time
        const int slice = int(std::min<qint64>(remaining, 10));
#ifdef _WIN32
        WSAPOLLFD descriptor = {};
        descriptor.fd = SOCKET(socket);
        descriptor.events = forWrite ? POLLWRNORM : POLLRDNORM;
        const int ready = WSAPoll(&descriptor, 1, slice);
        if (ready < 0) {
            *error = failure(QStringLiteral("waiting on the connection failed (%1)").arg(WSAGetLastError()));
            return false;
        }
#else
        pollfd descriptor = {socket, short(forWrite ? POLLOUT : POLLIN), 0};
        const int ready = poll(&descriptor, 1, slice);
        if (ready < 0 && errno != EINTR) {
            *error = failure(QStringLiteral("waiting on the connection failed (%1)").arg(qt_error_string(errno)));
            return false;
        }
#endif
        if (ready > 0)
            return true;
    }
}

bool LineDatabase::connect(QString *error)
{
    if (m_connection && pq().PQstatus(m_connection) == CONNECTION_OK)
        return true;
    disconnect();
    if (!loadLibpq(error))
        return false;

    // Later keywords win over what the URL says: the limits are the station's, not the URL's.
    // libpq's connect_timeout bounds only its blocking connect; the wait below bounds this one.
    const QByteArray url = m_url.toUtf8();
    const QByteArray userTimeout = QByteArray::number(m_limits.queryMs);
    const char *const keywords[] = {"dbname", "application_name", "client_encoding", "keepalives",
                                    "keepalives_idle", "keepalives_interval", "keepalives_count",
                                    "tcp_user_timeout", nullptr};
    const char *const values[] = {url.constData(), "fingerprint-test", "UTF8", "1", "10", "5", "3",
                                  userTimeout.constData(), nullptr};
    m_connection = pq().PQconnectStartParams(keywords, values, 1);
    if (!m_connection) {
        *error = failure(QStringLiteral("no memory for a connection"));
        return false;
    }
    const qint64 deadline = QDeadlineTimer::current().deadline() + m_limits.connectMs;
    m_connectingSince = deadline - m_limits.connectMs;
    // However the attempt ends, it is no longer being made.
    const auto made = qScopeGuard([this] { m_connectingSince = 0; });
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (pq().PQstatus(m_connection) != CONNECTION_BAD && state != PGRES_POLLING_OK
           && state != PGRES_POLLING_FAILED) {
        const bool reading = state == PGRES_POLLING_READING;
        if (!waitSocket(!reading, deadline, error)) {
            if (error->isEmpty())
                *error = failure(QStringLiteral("no answer to the connection within %1 ms")
                                     .arg(m_limits.connectMs));
            disconnect();
            return false;
        }
        if (reading)
            m_answered = true;
        state = pq().PQconnectPoll(m_connection);
    }
    if (pq().PQstatus(m_connection) != CONNECTION_OK) {
        *error = failure(firstLine(pq().PQerrorMessage(m_connection)));
        disconnect();
        return false;
    }
    // The server ends a statement it is still working on when the station has stopped waiting.
    if (pq().PQsetnonblocking(m_connection, 1) != 0
        || !execCommand({"SELECT set_config('statement_timeout', $1, false)",
                         {QByteArray::number(m_limits.queryMs)}},
                        error)
        || !prepareSchema(error) || !execCommand({forwardTables, {}}, error)) {
        disconnect();
        return false;
    }
    return true;
}

bool LineDatabase::dropped(const QString &what, QString *error)
{
    if (error->isEmpty())
        *error = failure(what);
    disconnect();
    return false;
}

QString LineDatabase::late() const
{
    return QStringLiteral("no answer within %1 ms").arg(m_limits.queryMs);
}

bool LineDatabase::send(const Statement &statement, bool singleRow, qint64 deadline, QString *error)
{
    error->clear();
    m_sqlState.clear();
    m_serverMessage.clear();
    QVector<const char *> values;
    for (const QByteArray &parameter : statement.parameters)
        values.append(parameter.constData());
    const int sent = statement.parameters.isEmpty() && !singleRow
        ? pq().PQsendQuery(m_connection, statement.sql)
        : pq().PQsendQueryParams(m_connection, statement.sql, values.size(), nullptr, values.constData(),
                                 nullptr, nullptr, 0);
    if (!sent || (singleRow && !pq().PQsetSingleRowMode(m_connection)))
        return dropped(firstLine(pq().PQerrorMessage(m_connection)), error);
    int flushed;
    while ((flushed = pq().PQflush(m_connection)) == 1) {
        if (!waitSocket(true, deadline, error))
            return dropped(late(), error);
    }
    if (flushed < 0)
        return dropped(firstLine(pq().PQerrorMessage(m_connection)), error);
    return true;
}

bool LineDatabase::awaitResult(qint64 deadline, QString *error)
{
    while (pq().PQisBusy(m_connection)) {
        if (!waitSocket(false, deadline, error) || !pq().PQconsumeInput(m_connection))
            return dropped(error->isEmpty() && pq().PQstatus(m_connection) == CONNECTION_BAD
                               ? firstLine(pq().PQerrorMessage(m_connection))
                               : late(),
                           error);
    }
    return true;
}

void LineDatabase::keepFailure(PGresult *result, QString *error)
{
    const QString said = failure(firstLine(pq().PQresultErrorMessage(result)));
    const QString sqlState = QString::fromLatin1(pq().PQresultErrorField(result, PG_DIAG_SQLSTATE));
    const QString serverMessage = firstLine(pq().PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY));
    pq().PQclear(result);
    // A transaction the failure left open goes, so the next statement starts clean.
    if (m_connection && pq().PQtransactionStatus(m_connection) != PQTRANS_IDLE) {
        QString ignored;
        pq().PQclear(exec({"ROLLBACK", {}}, &ignored));
    }
    *error = said;
    m_sqlState = sqlState;
    m_serverMessage = serverMessage;
}

PGresult *LineDatabase::exec(const Statement &statement, QString *error)
{
    const qint64 deadline = QDeadlineTimer::current().deadline() + m_limits.queryMs;
    if (!send(statement, false, deadline, error))
        return nullptr;

    // A simple query with several statements has a result for each; the first that failed is
    // the one to tell.
    PGresult *kept = nullptr;
    int copied = 0;
    for (;;) {
        if (!awaitResult(deadline, error)) {
            pq().PQclear(kept);
            return nullptr;
        }
        PGresult *result = pq().PQgetResult(m_connection);
        if (!result)
            break;
        if (pq().PQresultStatus(result) == PGRES_COPY_IN) {
            pq().PQclear(result);
            if (!putCopy(copied < statement.copies.size() ? statement.copies.at(copied) : QByteArray(), deadline)) {
                pq().PQclear(kept);
                dropped(pq().PQstatus(m_connection) == CONNECTION_BAD ? firstLine(pq().PQerrorMessage(m_connection))
                                                                      : late(),
                        error);
                return nullptr;
            }
            ++copied;
            continue;
        }
        const bool keptFailed = kept && pq().PQresultStatus(kept) != PGRES_COMMAND_OK
            && pq().PQresultStatus(kept) != PGRES_TUPLES_OK;
        if (keptFailed) {
            pq().PQclear(result);
        } else {
            pq().PQclear(kept);
            kept = result;
        }
    }
    if (!kept) {
        dropped(firstLine(pq().PQerrorMessage(m_connection)), error);
        return nullptr;
    }
    const ExecStatusType status = pq().PQresultStatus(kept);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        keepFailure(kept, error);
        return nullptr;
    }
    return kept;
}

bool LineDatabase::putCopy(const QByteArray &rows, qint64 deadline)
{
    QString ignored;  // the caller says what did not come in time
    int put;
    while (!rows.isEmpty() && (put = pq().PQputCopyData(m_connection, rows.constData(), rows.size())) == 0) {
        if (!waitSocket(true, deadline, &ignored))
            return false;
    }
    if (!rows.isEmpty() && put < 0)
        return false;
    while ((put = pq().PQputCopyEnd(m_connection, nullptr)) == 0) {
        if (!waitSocket(true, deadline, &ignored))
            return false;
    }
    if (put < 0)
        return false;
    int flushed;
    while ((flushed = pq().PQflush(m_connection)) == 1) {
        if (!waitSocket(true, deadline, &ignored))
            return false;
    }
    return flushed == 0;
}

bool LineDatabase::eachRow(const Statement &statement, const std::function<void(const PGresult *row)> &visit,
                           QString *error)
{
    qint64 deadline = QDeadlineTimer::current().deadline() + m_limits.queryMs;
    if (!send(statement, true, deadline, error))
        return false;
    // After a failure the rest of the results are taken and let go; the failure is the one told.
    PGresult *failed = nullptr;
    for (;;) {
        if (!awaitResult(deadline, error)) {
            pq().PQclear(failed);
            return false;
        }
        PGresult *result = pq().PQgetResult(m_connection);
        if (!result)
            break;
        const ExecStatusType status = pq().PQresultStatus(result);
        if (failed || status == PGRES_TUPLES_OK) {
            pq().PQclear(result);
        } else if (status == PGRES_SINGLE_TUPLE) {
            visit(result);
            pq().PQclear(result);
            deadline = QDeadlineTimer::current().deadline() + m_limits.queryMs;
        } else {
            failed = result;
        }
    }
    if (!failed)
        return true;
    keepFailure(failed, error);
    return false;
}

bool LineDatabase::execCommand(const Statement &statement, QString *error)
{
    PGresult *result = exec(statement, error);
    pq().PQclear(result);
    return result != nullptr;
}

bool LineDatabase::prepareSchema(QString *error)
{
    const auto version = [&](int *out) {
        PGresult *result = exec({"SELECT to_regclass('line_schema') IS NOT NULL", {}}, error);
        if (!result)
            return false;
        const bool exists = QByteArray(pq().PQgetvalue(result, 0, 0)) == "t";
        pq().PQclear(result);
        *out = 0;
        if (!exists)
            return true;
        result = exec({"SELECT coalesce(max(version), 0) FROM line_schema", {}}, error);
        if (!result)
            return false;
        *out = QByteArray(pq().PQgetvalue(result, 0, 0)).toInt();
        pq().PQclear(result);
        return true;
    };
    int current = 0;
    if (!version(&current))
        return false;
    if (current > SCHEMA_VERSION) {
        *error = failure(QStringLiteral("its schema is version %1, newer than this tool knows (%2): "
                                        "update the tool on this station")
                             .arg(current).arg(SCHEMA_VERSION));
        return false;
    }
    for (int from = current; from < SCHEMA_VERSION; ++from) {
        // The scripts' IF EXISTS notices are not news to a station engineer.
        const QByteArray script = QByteArray("BEGIN; SET LOCAL client_min_messages = warning; "
                                             "SELECT pg_advisory_xact_lock(")
            + schemaLockKey + ");" + schemaScripts[from]
            + "DELETE FROM line_schema; INSERT INTO line_schema (version) VALUES ("
            + QByteArray::number(from + 1) + "); COMMIT;";
        if (!execCommand({script.constData(), {}}, error)) {
            if (error->contains(QLatin1String("permission denied"))
                || error->contains(QLatin1String("must be owner")))
                *error += QStringLiteral(" (making or migrating its schema needs the role that owns "
                                         "it, not a station's: see docs/line-database.md)");
            return false;
        }
    }
    return true;
}

bool LineDatabase::open(QString *error)
{
    error->clear();
    m_sqlState.clear();
    m_serverMessage.clear();
    return connect(error);
}

bool LineDatabase::put(const QVector<RunRecord> &runs, int *added, QString *error)
{
    *added = 0;
    error->clear();
    if (runs.isEmpty())
        return true;
    // A refusal while connecting (a schema this role may not make) is the station's, whichever
    // runs it was to send: only a refused statement of these runs tells of them.
    if (!connect(error)) {
        m_sqlState.clear();
        m_serverMessage.clear();
        return false;
    }

    CopyRows run, step, line, failure;
    for (const RunRecord &record : runs) {
        const QString id = idText(record.id);
        // A run that never ended took no known time and gave no exit code.
        const bool ended = record.verdict != Verdict::Incomplete;
        run << id << record.station << record.stationSequence << record.serial << record.operatorId
            << record.toolVersion << record.startUtc.toMSecsSinceEpoch() << qint64(record.utcOffsetSeconds);
        ended ? run << record.durationMs : run.null();
        run << verdictName(record.verdict) << qint64(record.firstFailingStep);
        ended ? run << qint64(record.exitCode) : run.null();
        run << qint64(record.attempt) << record.driverVersion << record.chipVersion;
        run.endRow();
        if (record.verdict == Verdict::Fail && record.failure.fault != Fault::None) {
            failure << id << faultName(record.failure.fault) << record.failure.reason << record.failure.systemError
                    << record.failure.text;
            failure.endRow();
        }
        for (int i = 0; i < record.steps.size(); ++i) {
            const StepRecord &s = record.steps.at(i);
            step << id << qint64(i) << qint64(s.code) << s.name << qint64(s.status) << s.startOffsetMs << s.durationMs;
            step.endRow();
        }
        for (int i = 0; i < record.lines.size(); ++i) {
            const LineRecord &l = record.lines.at(i);
            line << id << qint64(i) << l.offsetMs << qint64(l.type) << l.text;
            line.endRow();
        }
    }

    PGresult *inserted =
        exec({copyAndInsertRuns, {}, {run.text(), step.text(), line.text(), failure.text()}}, error);
    if (!inserted) {
        if (error->contains(QLatin1String("row-level security")))
            *error += QStringLiteral(" (a station's login may add only runs whose station is the login's "
                                     "name: see docs/line-database.md)");
        return false;
    }
    const int newRuns = QByteArray(pq().PQcmdTuples(inserted)).toInt();
    pq().PQclear(inserted);
    if (!execCommand({insertDetailAndCommit, {}}, error))
        return false;
    *added = newRuns;
    return true;
}

bool LineDatabase::unitFailures(const QString &serial, QVector<QUuid> *out, QString *error)
{
    out->clear();
    error->clear();
    if (!connect(error))
        return false;
    PGresult *result = exec({"SELECT run_id FROM runs LEFT JOIN run_failures USING (run_id, start_utc) "
                             "WHERE serial = $1 AND verdict = 'fail' AND fault IS DISTINCT FROM 'station'",
                             {pgText(serial)}},
                            error);
    if (!result)
        return false;
    for (int row = 0; row < pq().PQntuples(result); ++row)
        out->append(QUuid(QString::fromLatin1(pq().PQgetvalue(result, row, 0))));
    pq().PQclear(result);
    return true;
}

namespace {

// Rows a cursor hands over at a time: a few hundred kilobytes of a million runs', each batch
// within the statement's bound.
constexpr int FETCH_ROWS = 2000;

QString text(const PGresult *result, int row, int column)
{
    return QString::fromUtf8(pq().PQgetvalue(result, row, column), pq().PQgetlength(result, row, column));
}

qint64 number(const PGresult *result, int row, int column)
{
    return QByteArray::fromRawData(pq().PQgetvalue(result, row, column), pq().PQgetlength(result, row, column)).toLongLong();
}

// A row of postgresRunColumns(), read by its fields.
RunRecord runFromRow(const PGresult *result, int row)
{
    const auto at = [](RunField field) { return int(field); };
    RunRecord record;
    record.id = QUuid(text(result, row, at(RunField::Id)));
    record.stationSequence = number(result, row, at(RunField::StationSequence));
    record.serial = text(result, row, at(RunField::Serial));
    record.station = text(result, row, at(RunField::Station));
    record.operatorId = text(result, row, at(RunField::Operator));
    record.toolVersion = text(result, row, at(RunField::ToolVersion));
    record.startUtc = QDateTime::fromMSecsSinceEpoch(number(result, row, at(RunField::StartUtc)), Qt::UTC);
    record.utcOffsetSeconds = int(number(result, row, at(RunField::UtcOffset)));
    record.durationMs = number(result, row, at(RunField::Duration));
    verdictFromName(text(result, row, at(RunField::Verdict)), &record.verdict);
    record.firstFailingStep = int(number(result, row, at(RunField::FirstFailingStep)));
    record.exitCode = int(number(result, row, at(RunField::ExitCode)));
    record.attempt = int(number(result, row, at(RunField::Attempt)));
    record.driverVersion = text(result, row, at(RunField::DriverVersion));
    record.chipVersion = text(result, row, at(RunField::ChipVersion));
    if (!pq().PQgetisnull(result, row, at(RunField::Fault))
        && faultFromName(text(result, row, at(RunField::Fault)), &record.failure.fault)) {
        record.failure.reason = text(result, row, at(RunField::FailureReason));
        record.failure.systemError = number(result, row, at(RunField::FailureError));
        record.failure.text = text(result, row, at(RunField::FailureText));
    }
    return record;
}

// The runs a filter selects, as a WHERE clause on runs r: the statements' shape follows which
// filters are set; their values are parameters.
struct Selection
{
    QByteArray where = " WHERE true";
    QVector<QByteArray> parameters;

    explicit Selection(const RunFilter &filter)
    {
        if (!filter.serial.isEmpty())
            condition("r.serial = $?", pgText(filter.serial));
        if (!filter.station.isEmpty())
            condition("r.station = $?", pgText(filter.station));
        if (filter.since.isValid())
            condition("r.start_utc >= timestamptz 'epoch' + $?::bigint * interval '1 millisecond'",
                      QByteArray::number(filter.since.toMSecsSinceEpoch()));
        if (filter.until.isValid())
            condition("r.start_utc < timestamptz 'epoch' + $?::bigint * interval '1 millisecond'",
                      QByteArray::number(filter.until.toMSecsSinceEpoch()));
    }
    void condition(const char *term, const QByteArray &value)
    {
        parameters.append(value);
        where += QByteArray(" AND ") + QByteArray(term).replace("$?", "$" + QByteArray::number(parameters.size()));
    }
};

// Each ends in the run's id, so that the runs, their steps and their lines come in one order. A
// unit's serials are grouped by their hash first: the order of the serials is none in particular,
// and serials that share their first characters (a product's prefix) sort slowly as themselves.
const char *const runOrders[] = {
    " ORDER BY r.start_utc DESC, r.station, r.station_sequence DESC, r.run_id",
    " ORDER BY r.start_utc, r.station DESC, r.station_sequence, r.run_id",
    " ORDER BY hashtext(r.serial), r.serial, r.start_utc, r.station COLLATE \"C\", r.station_sequence, r.run_id",
};

// The fields figures over runs read (RunSource::eachRunThenStep), and no more: a month of a site
// is millions of rows, and every column costs its parsing on each.
const RunField figureFields[] = {RunField::Station,  RunField::StationSequence,  RunField::Serial,
                                 RunField::StartUtc, RunField::UtcOffset,        RunField::Verdict,
                                 RunField::FirstFailingStep, RunField::Attempt, RunField::Fault,
                                 RunField::FailureReason};

QByteArray figureColumns()
{
    QByteArrayList columns;
    for (RunField field : figureFields)
        columns << runColumn(field).postgres;
    return columns.join(", ");
}

// A row of figureColumns(). The same few stations and reasons come on every row: each is held once.
RunRecord figureRunFromRow(const PGresult *result, int row, QHash<QByteArray, QString> *texts)
{
    const auto shared = [&](int column) {
        const QByteArray raw = QByteArray::fromRawData(pq().PQgetvalue(result, row, column),
                                                       pq().PQgetlength(result, row, column));
        auto it = texts->constFind(raw);
        if (it == texts->cend())
            it = texts->insert(QByteArray(raw.constData(), raw.size()), QString::fromUtf8(raw));
        return *it;
    };
    RunRecord record;
    record.station = shared(0);
    record.stationSequence = number(result, row, 1);
    record.serial = text(result, row, 2);
    record.startUtc = QDateTime::fromMSecsSinceEpoch(number(result, row, 3), Qt::UTC);
    record.utcOffsetSeconds = int(number(result, row, 4));
    verdictFromName(shared(5), &record.verdict);
    record.firstFailingStep = int(number(result, row, 6));
    record.attempt = int(number(result, row, 7));
    if (!pq().PQgetisnull(result, row, 8) && faultFromName(shared(8), &record.failure.fault))
        record.failure.reason = shared(9);
    return record;
}

} // namespace

bool LineDatabase::eachRun(const RunFilter &filter, RunOrder order, bool withDetail,
                           const std::function<void(const RunRecord &)> &visit, QString *error)
{
    return readRuns(filter, order, withDetail, visit, error);
}

bool LineDatabase::eachRunThenStep(const RunFilter &filter, RunOrder order,
                                   const std::function<void(const RunRecord &)> &visitRun,
                                   const std::function<void(int place, const StepRecord &step, int runs)> &visitStep,
                                   QString *error)
{
    error->clear();
    if (!connect(error))
        return false;
    const Selection selection(filter);
    // Both of one moment of the records: the steps are counted on a second connection in this
    // transaction's snapshot while the runs stream on this one, each read by the server's own
    // workers. Streamed, not through cursors, so that the server may plan them in parallel.
    // A site's month streams for longer than one statement's bound: the server is told no bound
    // for the runs' statement, and the wait here is bounded row by row instead.
    PGresult *snapshot = nullptr;
    if (!execCommand({"BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}}, error)
        || !execCommand({"SET LOCAL statement_timeout = 0", {}}, error)
        || !(snapshot = exec({"SELECT pg_export_snapshot()", {}}, error)))
        return false;
    const QByteArray snapshotId = pq().PQgetvalue(snapshot, 0, 0);
    pq().PQclear(snapshot);

    // Steps alike counted on the server: a month's ten million steps are a few thousand
    // (code, status, duration) rows. A selection by time alone needs no look at the runs: a
    // step carries its run's start.
    const QByteArray steps = "SELECT min(d.step_index), d.code, d.status, d.duration_ms, count(*) FROM "
        + (filter.serial.isEmpty() && filter.station.isEmpty()
               ? "steps d" + QByteArray(selection.where).replace("r.start_utc", "d.start_utc")
               : "runs r JOIN steps d USING (run_id, start_utc)" + selection.where)
        + " GROUP BY d.code, d.status, d.duration_ms";
    struct StepCount
    {
        int place;
        StepRecord step;
        int runs;
    };
    QVector<StepCount> stepCounts;
    QString stepsError;
    std::thread counting([&] {
        LineDatabase second(m_url, m_limits);
        const QByteArray adopt = "SET TRANSACTION SNAPSHOT '" + snapshotId + "'";
        PGresult *counted = nullptr;
        if (!second.connect(&stepsError)
            || !second.execCommand({"BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}}, &stepsError)
            || !second.execCommand({adopt.constData(), {}}, &stepsError)
            || !(counted = second.exec({steps.constData(), selection.parameters}, &stepsError)))
            return;
        for (int row = 0; row < pq().PQntuples(counted); ++row) {
            StepRecord step;
            step.code = int(number(counted, row, 1));
            step.status = int(number(counted, row, 2));
            step.durationMs = number(counted, row, 3);
            stepCounts.append({int(number(counted, row, 0)), step, int(number(counted, row, 4))});
        }
        pq().PQclear(counted);
        second.execCommand({"COMMIT", {}}, &stepsError);
    });
    QHash<QByteArray, QString> texts;
    const QByteArray runs = "SELECT " + figureColumns() + " FROM runs r LEFT JOIN run_failures USING (run_id, start_utc)"
        + selection.where + runOrders[int(order)];
    const bool streamed = eachRow({runs.constData(), selection.parameters},
                                  [&](const PGresult *row) { visitRun(figureRunFromRow(row, 0, &texts)); }, error);
    // The snapshot lives as long as this transaction: it ends after the second has taken it.
    counting.join();
    if (!streamed)
        return false;
    if (!stepsError.isEmpty()) {
        *error = stepsError;
        QString ignored;
        execCommand({"ROLLBACK", {}}, &ignored);
        return false;
    }
    for (const StepCount &count : qAsConst(stepCounts))
        visitStep(count.place, count.step, count.runs);
    return execCommand({"COMMIT", {}}, error);
}

bool LineDatabase::runsWhere(const QByteArray &condition, const QVector<QByteArray> &parameters,
                             QVector<RunRecord> *out, QString *error)
{
    out->clear();
    error->clear();
    if (!connect(error))
        return false;
    const QByteArray sql =
        "SELECT " + postgresRunColumns() + " FROM runs r LEFT JOIN run_failures USING (run_id, start_utc) WHERE " + condition;
    PGresult *result = exec({sql.constData(), parameters}, error);
    if (!result)
        return false;
    for (int row = 0; row < pq().PQntuples(result); ++row)
        out->append(runFromRow(result, row));
    pq().PQclear(result);
    return true;
}

bool LineDatabase::runsById(const QVector<QUuid> &ids, QVector<RunRecord> *out, QString *error)
{
    ArrayParameter list;
    for (const QUuid &id : ids)
        list << idText(id);
    return runsWhere("r.run_id = ANY($1::uuid[])", {list.text()}, out, error);
}

bool LineDatabase::runsReceivedSince(qint64 sinceMs, QVector<RunRecord> *out, QString *error)
{
    return runsWhere("r.received_utc >= timestamptz 'epoch' + $1::bigint * interval '1 millisecond'",
                     {QByteArray::number(sinceMs)}, out, error);
}

bool LineDatabase::serverTime(qint64 *ms, QString *error)
{
    error->clear();
    if (!connect(error))
        return false;
    PGresult *result = exec({"SELECT (extract(epoch FROM now()) * 1000)::bigint", {}}, error);
    if (!result)
        return false;
    *ms = QByteArray(pq().PQgetvalue(result, 0, 0)).toLongLong();
    pq().PQclear(result);
    return true;
}

bool LineDatabase::listen(const char *channel, QString *error)
{
    error->clear();
    if (!connect(error))
        return false;
    const QByteArray command = QByteArray("LISTEN ") + channel;
    return execCommand({command.constData(), {}}, error);
}

int LineDatabase::socket() const
{
    return m_connection ? pq().PQsocket(m_connection) : -1;
}

bool LineDatabase::notifications(QVector<QByteArray> *payloads, QString *error)
{
    error->clear();
    if (!m_connection || pq().PQstatus(m_connection) != CONNECTION_OK) {
        *error = failure(QStringLiteral("the connection is gone"));
        disconnect();
        return false;
    }
    if (!pq().PQconsumeInput(m_connection) || pq().PQstatus(m_connection) != CONNECTION_OK) {
        *error = failure(firstLine(pq().PQerrorMessage(m_connection)));
        disconnect();
        return false;
    }
    while (PGnotify *notify = pq().PQnotifies(m_connection)) {
        payloads->append(QByteArray(notify->extra));
        pq().PQfreemem(notify);
    }
    return true;
}

bool LineDatabase::readRuns(const RunFilter &filter, RunOrder order, bool withDetail,
                            const std::function<void(const RunRecord &)> &visit, QString *error)
{
    error->clear();
    if (!connect(error))
        return false;

    const Selection selection(filter);
    const QByteArray &where = selection.where;
    const QVector<QByteArray> &parameters = selection.parameters;
    const QByteArray ordered = where + runOrders[int(order)];
    QVector<QByteArray> runParameters = parameters;
    QByteArray limit;
    if (filter.limit > 0) {
        runParameters.append(QByteArray::number(filter.limit));
        limit = " LIMIT $" + QByteArray::number(runParameters.size());
    }

    // Read through cursors in one snapshot, a batch at a time, so that the client holds a batch
    // and not the selection; each statement and each batch within the statement's bound.
    struct Cursor
    {
        QByteArray fetch;
        PGresult *rows = nullptr;
        int row = 0;
        bool ended = false;
    };
    Cursor runs{"FETCH " + QByteArray::number(FETCH_ROWS) + " FROM run_rows"};
    Cursor steps{"FETCH " + QByteArray::number(FETCH_ROWS) + " FROM step_rows"};
    Cursor lines{"FETCH " + QByteArray::number(FETCH_ROWS) + " FROM line_rows"};
    const auto cleared = qScopeGuard([&] {
        pq().PQclear(runs.rows);
        pq().PQclear(steps.rows);
        pq().PQclear(lines.rows);
    });
    // Whether the cursor has a row at hand; false when it has none left, or could not fetch
    // (then *error says why).
    const auto current = [&](Cursor &cursor) {
        if (cursor.rows && cursor.row < pq().PQntuples(cursor.rows))
            return true;
        if (cursor.ended)
            return false;
        pq().PQclear(cursor.rows);
        cursor.row = 0;
        cursor.rows = exec({cursor.fetch.constData(), {}}, error);
        cursor.ended = !cursor.rows || pq().PQntuples(cursor.rows) == 0;
        return !cursor.ended;
    };
    const auto declare = [&](const char *name, const QByteArray &query, const QVector<QByteArray> &values) {
        const QByteArray sql = "DECLARE " + QByteArray(name) + " NO SCROLL CURSOR FOR " + query;
        return execCommand({sql.constData(), values}, error);
    };
    const bool withLines = withDetail && filter.withLines;
    if (!execCommand({"BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}}, error)
        || !declare("run_rows",
                    "SELECT " + postgresRunColumns() + " FROM runs r LEFT JOIN run_failures USING (run_id, start_utc)" + ordered
                        + limit,
                    runParameters)
        || (withDetail
            && !declare("step_rows",
                        "SELECT d.run_id, d.code, d.name, d.status, d.start_offset_ms, d.duration_ms "
                        "FROM runs r JOIN steps d USING (run_id, start_utc)" + ordered + ", d.step_index",
                        parameters))
        || (withLines
            && !declare("line_rows",
                        "SELECT d.run_id, d.offset_ms, d.type, d.text FROM runs r JOIN run_lines d USING (run_id, start_utc)"
                            + ordered + ", d.line_index",
                        parameters)))
        return false;

    // A run's rows in the steps and the lines are next in theirs when it has any.
    const auto ofRun = [](const Cursor &cursor, const QByteArray &id) {
        return QByteArray::fromRawData(pq().PQgetvalue(cursor.rows, cursor.row, 0), pq().PQgetlength(cursor.rows, cursor.row, 0))
            == id;
    };
    while (current(runs)) {
        RunRecord record = runFromRow(runs.rows, runs.row);
        const QByteArray id(pq().PQgetvalue(runs.rows, runs.row, int(RunField::Id)));
        ++runs.row;
        for (; withDetail && current(steps) && ofRun(steps, id); ++steps.row) {
            StepRecord s;
            s.code = int(number(steps.rows, steps.row, 1));
            s.name = text(steps.rows, steps.row, 2);
            s.status = int(number(steps.rows, steps.row, 3));
            s.startOffsetMs = number(steps.rows, steps.row, 4);
            s.durationMs = number(steps.rows, steps.row, 5);
            record.steps.append(s);
        }
        for (; withLines && current(lines) && ofRun(lines, id); ++lines.row) {
            LineRecord l;
            l.offsetMs = number(lines.rows, lines.row, 1);
            l.type = int(number(lines.rows, lines.row, 2));
            l.text = text(lines.rows, lines.row, 3);
            record.lines.append(l);
        }
        if (!error->isEmpty())
            return false;
        visit(record);
    }
    if (!error->isEmpty())
        return false;
    return execCommand({"COMMIT", {}}, error);
}

} // namespace records
