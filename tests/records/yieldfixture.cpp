/*
 * Expands a compact table of runs into full run records for the yield tests. A row holds what
 * differs between runs, and the step list gives the order and usual durations. Walking that list
 * for each row produces the step details, the point where the run stopped and its total time. The
 * tests' expected figures are worked out from these rows, so a changed time, verdict or duration
 * can change them.
 */
#include "tests/records/yieldfixture.h"

#include "engine/steps.h"
#include "engine/teststatus.h"

#include <QHash>

#include <algorithm>

namespace {

using records::Verdict;

// The sequence as the stations ran it, with each step's usual duration; calibration's varies
// from run to run and is given per run.
const struct
{
    int code;
    qint64 durationMs;
} sequence[] = {
    {STEP_STOP_SERVICE, 100}, {CMD_DRIVER_VERSION, 500}, {CMD_SENSOR_VERSION, 500}, {CMD_CALIBRATE, 0},
    {CMD_INTERRUPT_TEST, 300}, {CMD_DEADPIXEL_TEST, 400}, {STEP_DETECT, 1000},
};

struct Run
{
    const char *serial;
    const char *station;
    const char *startUtc;       // on 2026-12-01, the stations' clocks an hour ahead
    int attempt;
    Verdict verdict;
    // 0 matches no step, so the run goes through the whole sequence.
    int lastStep;               // the step the run failed at, or was in when it ended unfinished
    // The twelve nonzero values sorted have 660 at rank 6 and 2000 at rank 12, the p50 and p95 the
    // test expects.
    qint64 calibrateMs;
};

// Keep rows oldest first: station sequence numbers are counted in this order and the final
// reversal relies on it.
const Run runs[] = {
    {"SN-A", "ST-01", "08:05", 1, Verdict::Pass, 0, 640},
    {"SN-D", "ST-02", "08:15", 1, Verdict::Pass, 0, 700},
    {"SN-B", "ST-01", "08:20", 1, Verdict::Fail, 104, 1500},
    {"SN-B", "ST-01", "08:40", 2, Verdict::Pass, 0, 610},
    {"SN-E", "ST-02", "09:05", 1, Verdict::Interrupted, 102, 0},
    {"SN-C", "ST-01", "09:10", 1, Verdict::Fail, 103, 660},
    {"SN-E", "ST-02", "09:15", 2, Verdict::Pass, 0, 690},
    {"SN-C", "ST-02", "09:30", 1, Verdict::Fail, 103, 620},
    {"SN-C", "ST-02", "09:50", 2, Verdict::Pass, 0, 680},
    {"SN-D", "ST-02", "10:05", 2, Verdict::Fail, 112, 650},
    {"SN-F", "ST-01", "10:20", 3, Verdict::Pass, 0, 630},
    {"SN-G", "ST-01", "10:30", 1, Verdict::Incomplete, 98, 670},
    {"", "ST-02", "12:40", 1, Verdict::Fail, 104, 2000},
};

} // namespace

QVector<records::RunRecord> yieldFixture()
{
    QVector<records::RunRecord> records;
    QHash<QString, qint64> sequenceOfStation;
    for (const Run &run : runs) {
        records::RunRecord record;
        // Derived from the row's position, so ids are distinct and the same on every call.
        record.id = QUuid::createUuidV5(QUuid(), QString::number(records.size()));
        record.serial = QString::fromLatin1(run.serial);
        record.station = QString::fromLatin1(run.station);
        record.stationSequence = ++sequenceOfStation[record.station];
        record.toolVersion = QStringLiteral("2.1.18");
        record.startUtc = QDateTime::fromString(QStringLiteral("2026-12-01T%1:00Z").arg(QLatin1String(run.startUtc)),
                                                Qt::ISODate);
        record.utcOffsetSeconds = 3600;
        record.verdict = run.verdict;
        record.attempt = run.attempt;
        // An interrupted or incomplete run was merely in its last step, so it names no failing
        // one.
        record.firstFailingStep = run.verdict == Verdict::Fail ? run.lastStep : 0;
        record.exitCode = run.verdict == Verdict::Pass ? 0 : run.verdict == Verdict::Fail ? 1 : 130;

        qint64 offsetMs = 0;
        for (const auto &step : sequence) {
            const bool last = step.code == run.lastStep;
            const qint64 durationMs = step.code == CMD_CALIBRATE ? run.calibrateMs : step.durationMs;
            int status = STATUS_PASSED;
            if (last)
                status = run.verdict == Verdict::Fail ? STATUS_FAILED : STATUS_RUNNING;
            record.steps.append({step.code, stepName(step.code), status, offsetMs,
                                 status == STATUS_RUNNING ? 0 : durationMs});
            // An unfinished step is recorded with 0 ms, yet its usual time still counts: the run
            // interrupted at 102 totals 100 + 500 + 500 = 1100 ms.
            offsetMs += durationMs;
            if (last)
                break;
        }
        record.durationMs = offsetMs;
        records.append(record);
    }
    // As a store hands them back: newest first.
    std::reverse(records.begin(), records.end());
    return records;
}
