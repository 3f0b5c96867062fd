/*
 * Turns run records into the figures of the yield report. computeYieldFigures() sorts the runs so
 * that each unit's stand together in time order and feeds them to a YieldTally, whose add() counts
 * every run at once but keeps the current unit open. endUnit() closes that unit when the serial
 * changes and books it in the overall, per-station and attempt counts. figures() closes the last
 * unit and turns the collected maps into sorted lists. Runs added out of that order would split a
 * unit into several.
 */
#include "records/report/yieldfigures.h"

#include "engine/steps.h"
#include "engine/teststatus.h"

#include <QHash>
#include <QMap>

#include <algorithm>
#include <cmath>

namespace records {

namespace {

constexpr qint64 msPerHour = 3600 * 1000;

} // namespace

// The one test for a failure blamed on the station; run counts, unit yields and fault reasons all
// use it, so they agree on which runs say nothing about the unit.
bool stationFault(const RunRecord &run)
{
    return run.verdict == Verdict::Fail && run.failure.fault == Fault::Station;
}

void RunCounts::add(const RunRecord &run)
{
    ++runs;
    switch (run.verdict) {
    case Verdict::Pass: ++passed; break;
    case Verdict::Fail: ++(stationFault(run) ? stationFaults : failed); break;
    case Verdict::Interrupted: ++interrupted; break;
    case Verdict::Incomplete: ++incomplete; break;
    }
}

// Expects byMs in ascending order of time. With 100 ms three times and 200 ms once, the 50th
// percentile has rank 2 and gives 100, the 95th has rank 4 and gives 200. Without runs the result
// is 0.
qint64 nearestRankPercentile(const QVector<DurationCount> &byMs, int percent)
{
    qint64 total = 0;
    for (const DurationCount &count : byMs)
        total += count.runs;
    if (total == 0)
        return 0;
    // At least rank 1, so that a percentage of 0 gives the shortest time.
    const qint64 rank = std::clamp(qint64(std::ceil(total * percent / 100.0)), qint64(1), total);
    qint64 seen = 0;
    for (const DurationCount &count : byMs) {
        seen += count.runs;
        if (seen >= rank)
            return count.ms;
    }
    return byMs.last().ms;
}

void YieldTally::UnitTally::add(const RunRecord &run)
{
    // A station fault still counts as a run here, and as the first one: a fault on attempt 1
    // followed by a pass on attempt 2 is a first pass.
    if (runs++ == 0)
        fromFirstAttempt = run.attempt == 1;
    if (stationFault(run))
        return;
    // Whatever is left counts as a test, so an interrupted or incomplete run is one that did not
    // pass.
    const bool passed = run.verdict == Verdict::Pass;
    if (!tested)
        firstTestedPassed = passed;
    tested = true;
    lastTestedPassed = passed;
}

// Its first attempt counts when the runs before the first that tested it are all in the
// selection (station faults all), which its first run's attempt 1 says.
void YieldTally::UnitTally::addTo(UnitYields *yields) const
{
    ++yields->units;
    // A unit with nothing but station faults is counted as a unit but enters neither yield.
    if (!tested) {
        ++yields->untested;
        return;
    }
    // A unit whose earliest run here is attempt 2 counts in the final yield alone, since its first
    // result is unknown.
    if (fromFirstAttempt) {
        ++yields->firstPass.of;
        yields->firstPass.passed += firstTestedPassed;
    }
    ++yields->final.of;
    yields->final.passed += lastTestedPassed;
}

void YieldTally::endUnit()
{
    // An empty serial means no unit is open, as before the first run or after runs without a
    // serial.
    if (m_serial.isEmpty())
        return;
    m_unit.addTo(&m_figures.units);
    ++m_attempts[m_unit.runs];
    // A unit seen at several stations counts once at each, judged by its runs there alone.
    for (const auto &atStation : qAsConst(m_unitAtStations))
        atStation.second.addTo(&m_stations[atStation.first].units);
    m_serial.clear();
    m_unit = {};
    m_unitAtStations.clear();
}

void YieldTally::add(const RunRecord &run)
{
    const qint64 startMs = run.startUtc.toMSecsSinceEpoch();
    // A run count of zero marks the first run, so both comparisons must come before the count is
    // raised below.
    if (m_figures.runs.runs == 0 || startMs < m_firstMs)
        m_firstMs = startMs;
    if (m_figures.runs.runs == 0 || startMs > m_lastMs)
        m_lastMs = startMs;
    m_figures.runs.add(run);
    m_stations[run.station].runs.add(run);

    // A run without a serial also closes the unit before it, and itself belongs to none.
    if (run.serial != m_serial)
        endUnit();
    if (run.serial.isEmpty()) {
        ++m_figures.runsWithoutSerial;
    } else {
        m_serial = run.serial;
        m_unit.add(run);
        auto atStation = std::find_if(m_unitAtStations.begin(), m_unitAtStations.end(),
                                      [&run](const QPair<QString, UnitTally> &unit) { return unit.first == run.station; });
        if (atStation == m_unitAtStations.end())
            atStation = m_unitAtStations.insert(m_unitAtStations.end(), {run.station, {}});
        atStation->second.add(run);
    }

    const qint64 localMs = startMs + qint64(run.utcOffsetSeconds) * 1000;
    // Rounds down to the full hour of the station's local time. The second modulo keeps that true
    // for negative values: -1 becomes -3600000, not 0.
    m_hours[localMs - ((localMs % msPerHour) + msPerHour) % msPerHour].add(run);

    // A failed run is listed by fault reason or by step, not both; one with no first failing step
    // (0) is in neither list.
    if (stationFault(run))
        ++m_faults[run.failure.reason];
    else if (run.verdict == Verdict::Fail && run.firstFailingStep != 0)
        ++m_failures[run.firstFailingStep];

    for (int place = 0; place < run.steps.size(); ++place)
        addStep(place, run.steps[place]);
}

void YieldTally::addStep(int place, const StepRecord &step, int runs)
{
    if (step.code == STEP_END)
        return;
    auto it = m_steps.find(step.code);
    if (it == m_steps.end())
        it = m_steps.insert(step.code, {place, {}});
    // The earliest place in any run decides where the step is listed, whatever order the runs
    // arrive in.
    it->firstPosition = std::min(it->firstPosition, place);
    // Only steps that passed or failed give a duration; others still keep their position.
    if (step.status == STATUS_PASSED || step.status == STATUS_FAILED)
        it->runsByMs[step.durationMs] += runs;
}

YieldFigures YieldTally::figures()
{
    endUnit();
    // Moves the counts out of the tally, so this is called once, after the last add().
    YieldFigures figures = std::move(m_figures);
    if (figures.runs.runs == 0)
        return figures;
    figures.firstStartUtc = QDateTime::fromMSecsSinceEpoch(m_firstMs, Qt::UTC);
    figures.lastStartUtc = QDateTime::fromMSecsSinceEpoch(m_lastMs, Qt::UTC);

    for (auto it = m_stations.cbegin(); it != m_stations.cend(); ++it)
        figures.stations.append({it.key(), it->runs, it->units});

    // The keys are local times merely labelled UTC, so formatting them prints the station's wall
    // clock without another conversion.
    for (auto it = m_hours.cbegin(); it != m_hours.cend(); ++it)
        figures.hours.append({QDateTime::fromMSecsSinceEpoch(it.key(), Qt::UTC), *it});

    for (auto it = m_failures.cbegin(); it != m_failures.cend(); ++it)
        figures.failures.append({it.key(), stepName(it.key()), *it});
    // Stable, so that steps with equal counts keep the order in which the map gave them.
    std::stable_sort(figures.failures.begin(), figures.failures.end(),
                     [](const FailureCount &a, const FailureCount &b) { return a.runs > b.runs; });

    for (auto it = m_faults.cbegin(); it != m_faults.cend(); ++it)
        figures.stationFaults.append({it.key(), *it});
    std::stable_sort(figures.stationFaults.begin(), figures.stationFaults.end(),
                     [](const FaultCount &a, const FaultCount &b) { return a.runs > b.runs; });

    for (auto it = m_steps.cbegin(); it != m_steps.cend(); ++it) {
        // A step that was recorded but never passed or failed has no times to report.
        if (it->runsByMs.isEmpty())
            continue;
        StepDurations durations{it.key(), stepName(it.key()), {}, 0, 0, 0, 0};
        for (auto count = it->runsByMs.cbegin(); count != it->runsByMs.cend(); ++count) {
            durations.byMs.append({count.key(), *count});
            durations.runs += *count;
        }
        // Both the percentiles and the slowest time, read from the last entry, depend on this
        // order.
        std::sort(durations.byMs.begin(), durations.byMs.end(),
                  [](const DurationCount &a, const DurationCount &b) { return a.ms < b.ms; });
        durations.p50Ms = nearestRankPercentile(durations.byMs, 50);
        durations.p95Ms = nearestRankPercentile(durations.byMs, 95);
        durations.slowestMs = durations.byMs.last().ms;
        figures.durations.append(durations);
    }
    std::sort(figures.durations.begin(), figures.durations.end(),
              [this](const StepDurations &a, const StepDurations &b) {
                  const int aPosition = m_steps.value(a.step).firstPosition;
                  const int bPosition = m_steps.value(b.step).firstPosition;
                  // The step code settles equal positions, so the order is the same each time.
                  return aPosition != bPosition ? aPosition < bPosition : a.step < b.step;
              });

    // The key is a number of runs, the value how many units took that many.
    for (auto it = m_attempts.cbegin(); it != m_attempts.cend(); ++it)
        figures.attempts.append({it.key(), *it});
    return figures;
}

YieldFigures computeYieldFigures(const QVector<RunRecord> &runs)
{
    // Each unit's runs together, in the order they were made; a station's own sequence decides
    // between runs that started in the same millisecond. Grouped by the serial's hash first, so
    // that the serials themselves are compared only where two hashes meet.
    QVector<uint> serialHash(runs.size());
    QVector<qint64> startMs(runs.size());
    // Indexes are sorted instead of the records, which stay where they are.
    QVector<int> order(runs.size());
    for (int i = 0; i < runs.size(); ++i) {
        serialHash[i] = qHash(runs[i].serial);
        startMs[i] = runs[i].startUtc.toMSecsSinceEpoch();
        order[i] = i;
    }
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        if (serialHash[a] != serialHash[b])
            return serialHash[a] < serialHash[b];
        // Needed where two serials share a hash: without it their runs would mix by time and each
        // change of serial would end a unit too early.
        if (runs[a].serial != runs[b].serial)
            return runs[a].serial < runs[b].serial;
        if (startMs[a] != startMs[b])
            return startMs[a] < startMs[b];
        if (runs[a].station != runs[b].station)
            return runs[a].station < runs[b].station;
        return runs[a].stationSequence < runs[b].stationSequence;
    });
    YieldTally tally;
    for (int i : order)
        tally.add(runs[i]);
    return tally.figures();
}

} // namespace records
