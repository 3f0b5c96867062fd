/*
 * Makes up a believable history of test runs from a seed. Each turn of the main loop picks a
 * station, gives it a new unit or the one waiting for a retest, and walks the step table until a
 * step does not pass. A station's clock, run number and pending retest carry over from one of its
 * runs to the next. All random choices come from one generator, so an added or removed draw
 * changes the runs that follow. The result is sorted newest first.
 */
#include "tests/support/syntheticruns.h"

#include "engine/steps.h"
#include "engine/teststatus.h"

#include <QHash>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>

namespace {

using records::Verdict;

// Each step's usual duration, its spread, and how often it fails a unit's first attempt.
const struct
{
    // The table's order is the order in which a run goes through the steps.
    int code;
    double durationMs;
    // A fraction of the usual duration, used as the standard deviation: 650 ms with 0.12 varies by
    // about 78 ms.
    double spread;
    // A probability between 0 and 1, scaled down for later attempts.
    double failure;
} sequence[] = {
    {STEP_STOP_SERVICE, 100, 0.05, 0.001},
    {CMD_DRIVER_VERSION, 500, 0.02, 0.004},
    {CMD_SENSOR_VERSION, 500, 0.02, 0.006},
    {CMD_CALIBRATE, 650, 0.12, 0.035},
    {CMD_INTERRUPT_TEST, 300, 0.08, 0.018},
    {CMD_DEADPIXEL_TEST, 420, 0.10, 0.011},
    {STEP_DETECT, 1600, 0.2, 0.009},
};

// This share and the next divide a single draw per run: below 0.006 the run is to be interrupted,
// from there to 0.008 it is to stay incomplete.
constexpr double interruptedShare = 0.006;
constexpr double incompleteShare = 0.002;
// Multiplies each step's failure rate from the second attempt on: 0.035 becomes about 0.012.
constexpr double retestFailureFactor = 0.35; // a retested unit was mostly reseated, not faulty
// After this many attempts a unit is given up and the station takes a new one.
constexpr int mostAttempts = 4;

// A draw from the standard normal distribution, which uses up two numbers of the generator.
double normal(QRandomGenerator &random)
{
    // Box-Muller: enough for durations that look measured.
    const double u = std::max(1e-12, random.generateDouble());
    constexpr double pi = 3.14159265358979323846;
    return std::sqrt(-2 * std::log(u)) * std::cos(2 * pi * random.generateDouble());
}

} // namespace

QVector<records::RunRecord> syntheticRuns(int count, const QStringList &stations,
                                          const QDateTime &startUtc, quint32 seed)
{
    QRandomGenerator random(seed);
    QVector<records::RunRecord> runs;
    runs.reserve(count);

    struct Station
    {
        // Milliseconds since startUtc; between runs it stands at the end of the station's last
        // one.
        qint64 clockMs = 0;
        qint64 sequence = 0;
        QString retest;         // the serial to run again next, if its last run failed
        int retestAttempt = 0;
    };
    QVector<Station> state(stations.size());
    // Shared by the stations, so two units never get the same serial.
    int nextSerial = 1;

    while (runs.size() < count) {
        // Needs at least one station, as there is no valid index into an empty list.
        const int s = random.bounded(int(stations.size()));
        Station &station = state[s];
        records::RunRecord run;
        // Derived from the seed and the run's index, "7/0" for the first run of seed 7, so the
        // same seed gives the same ids.
        run.id = QUuid::createUuidV5(QUuid(), QString::number(seed) + QLatin1Char('/') + QString::number(runs.size()));
        run.station = stations[s];
        run.stationSequence = ++station.sequence;
        run.operatorId = QStringLiteral("op%1").arg(s % 3 + 1);
        run.toolVersion = QStringLiteral("2.1.18");
        run.utcOffsetSeconds = 3600;
        if (!station.retest.isEmpty()) {
            run.serial = station.retest;
            run.attempt = station.retestAttempt;
        } else {
            // Padded to six digits: the first unit is VT5150-000001.
            run.serial = QStringLiteral("VT5150-%1").arg(nextSerial++, 6, 10, QLatin1Char('0'));
            run.attempt = 1;
        }
        // Operators load the next unit in 20 to 40 s, and take a break now and then.
        station.clockMs += 20000 + random.bounded(20000) + (random.bounded(200) == 0 ? 1800000 : 0);
        run.startUtc = startUtc.addMSecs(station.clockMs);

        const double failureFactor = run.attempt == 1 ? 1.0 : retestFailureFactor;
        const double fate = random.generateDouble();
        const bool interrupted = fate < interruptedShare;
        const bool incomplete = !interrupted && fate < interruptedShare + incompleteShare;
        // The step at which the run is to stop; -1 matches no index, so other runs can end early
        // only by a failure.
        const int endAt = (interrupted || incomplete) ? random.bounded(int(std::size(sequence))) : -1;

        qint64 offsetMs = 0;
        run.verdict = Verdict::Pass;
        for (int i = 0; i < int(std::size(sequence)); ++i) {
            const auto &step = sequence[i];
            // A strongly negative draw could push the duration to zero or below, so it is held at
            // 1 ms or more. A draw of -1 turns 650 ms with spread 0.12 into 572 ms.
            const qint64 durationMs = qint64(std::max(1.0, step.durationMs * (1 + step.spread * normal(random))));
            records::StepRecord record{step.code, stepName(step.code), STATUS_PASSED, offsetMs, durationMs};
            // Reached only if no earlier step has failed; otherwise the run is a fail, whatever
            // was planned for it.
            if (i == endAt) {
                record.status = STATUS_RUNNING;
                record.durationMs = 0;
                run.verdict = interrupted ? Verdict::Interrupted : Verdict::Incomplete;
            } else if (random.generateDouble() < step.failure * failureFactor) {
                record.status = STATUS_FAILED;
                run.verdict = Verdict::Fail;
                run.firstFailingStep = step.code;
            }
            run.steps.append(record);
            run.lines.append({offsetMs, LOG_NORMAL, record.name});
            // Advanced only after the step and its line have taken the old value, which is the
            // step's start.
            offsetMs += record.durationMs;
            if (record.status != STATUS_PASSED)
                break;
        }
        // A run that ended within its first two steps never reached the sensor's version, so it
        // carries neither version.
        if (run.steps.size() > 2) {
            run.driverVersion = QStringLiteral("3.2.7");
            run.chipVersion = QStringLiteral("88");
        }
        // The service and the sensor's presence fail for the station; what the sensor answered,
        // for the unit. From the step alone, so the runs of a seed stay what they were.
        if (run.verdict == Verdict::Fail) {
            if (run.firstFailingStep == STEP_STOP_SERVICE)
                run.failure = {records::Fault::Station, QStringLiteral("service-access-denied"), 5,
                               QStringLiteral("access denied: stopping the biometric service needs administrator "
                                              "rights; run fingerprint-test as administrator (system error 5)")};
            else if (run.firstFailingStep == CMD_DRIVER_VERSION)
                run.failure = {records::Fault::Station, QStringLiteral("sensor-not-found"), 0,
                               QStringLiteral("no fingerprint sensor found: no biometric reader of the sensor's "
                                              "maker or model is present")};
            else
                run.failure = {records::Fault::Unit, QStringLiteral("reply-rejected"), 0,
                               QStringLiteral("the sensor's answer failed the step")};
        }
        run.durationMs = offsetMs;
        // Interrupted and incomplete runs both get 130.
        run.exitCode = run.verdict == Verdict::Pass ? 0 : run.verdict == Verdict::Fail ? 1 : 130;
        // Moves the clock past this run, so the station's next one cannot overlap it.
        station.clockMs += offsetMs;

        // Nine in ten units that did not pass come back at the same station with the next attempt
        // number. A pass, a fourth attempt or the remaining tenth clears the retest, and the
        // station goes on to a new serial.
        if (run.verdict != Verdict::Pass && !run.serial.isEmpty() && run.attempt < mostAttempts
            && random.bounded(10) < 9) {
            station.retest = run.serial;
            station.retestAttempt = run.attempt + 1;
        } else {
            station.retest.clear();
        }
        runs.append(run);
    }
    // Each station keeps its own clock, so the order in which runs were made is not their order in
    // time.
    std::sort(runs.begin(), runs.end(), [](const records::RunRecord &a, const records::RunRecord &b) {
        return a.startUtc > b.startUtc;
    });
    return runs;
}
