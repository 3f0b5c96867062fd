/*
 * Turns a list of run records into yield figures. A copy of the runs is sorted oldest first, then
 * one pass adds each run to tallies kept by serial, station, local hour and step, and the tallies
 * are flattened into the lists of the result. Units are held as indices into the sorted copy, so
 * its order must not change once the pass has begun.
 */
#include "records/yieldfigures.h"

#include "engine/teststatus.h"

#include <QHash>
#include <QMap>

#include <algorithm>
#include <cmath>

namespace records {

namespace {

constexpr qint64 msPerHour = 3600 * 1000;

void count(RunCounts *counts, Verdict verdict)
{
    ++counts->runs;
    switch (verdict) {
    case Verdict::Pass: ++counts->passed; break;
    case Verdict::Fail: ++counts->failed; break;
    case Verdict::Interrupted: ++counts->interrupted; break;
    case Verdict::Incomplete: ++counts->incomplete; break;
    }
}

// Each unit's runs, oldest first; the runs are indices into one list sorted by start.
using UnitRuns = QVector<QVector<int>>;

// Needs at least one run in each unit, which addToUnit ensures by appending straight after it
// makes an entry. A unit that failed on attempt 1 and passed on attempt 2 gives 0 of 1 for the
// first pass and 1 of 1 for the final yield.
UnitYields unitYields(const UnitRuns &units, const QVector<RunRecord> &runs)
{
    UnitYields yields;
    for (const QVector<int> &unit : units) {
        const RunRecord &first = runs[unit.first()];
        const RunRecord &last = runs[unit.last()];
        ++yields.units;
        // When the input starts at a unit's second attempt, its first result is unknown, so it
        // counts in units and final but not here; firstPass.of can therefore be smaller than
        // units.
        if (first.attempt == 1) {
            ++yields.firstPass.of;
            yields.firstPass.passed += first.verdict == Verdict::Pass;
        }
        ++yields.final.of;
        yields.final.passed += last.verdict == Verdict::Pass;
    }
    return yields;
}

// Appends run `index` to the runs of its serial, making the serial's entry when it is new.
void addToUnit(UnitRuns *units, QHash<QString, int> *unitOfSerial, const QString &serial, int index)
{
    auto it = unitOfSerial->find(serial);
    if (it == unitOfSerial->end()) {
        // The size before the append is the index the new list is about to get.
        it = unitOfSerial->insert(serial, units->size());
        units->append(QVector<int>());
    }
    (*units)[*it].append(index);
}

// Units are grouped again per station, so a serial run at two stations is one unit in each of them
// but one unit overall.
struct StationTally
{
    RunCounts runs;
    UnitRuns units;
    QHash<QString, int> unitOfSerial;
};

struct StepTally
{
    int firstPosition = 0;      // the earliest place it had in any run's steps
    QString name;
    QVector<qint64> durationsMs;
};

} // namespace

// The values must be sorted ascending. For 10 values, 95 percent gives ceil(9.5) = 10, the last
// value, and 50 percent gives rank 5, at index 4. The clamp keeps 0 percent on the first value.
qint64 nearestRankPercentile(const QVector<qint64> &sortedMs, int percent)
{
    if (sortedMs.isEmpty())
        return 0;
    const int rank = int(std::ceil(sortedMs.size() * percent / 100.0));
    return sortedMs[std::clamp(rank, 1, int(sortedMs.size())) - 1];
}

YieldFigures computeYieldFigures(const QVector<RunRecord> &input)
{
    YieldFigures figures;
    if (input.isEmpty())
        return figures;

    // Oldest first, so each unit's runs come in the order they were made; a station's own
    // sequence decides between runs that started in the same millisecond.
    QVector<RunRecord> runs = input;
    std::stable_sort(runs.begin(), runs.end(), [](const RunRecord &a, const RunRecord &b) {
        const qint64 aMs = a.startUtc.toMSecsSinceEpoch();
        const qint64 bMs = b.startUtc.toMSecsSinceEpoch();
        if (aMs != bMs)
            return aMs < bMs;
        if (a.station != b.station)
            return a.station < b.station;
        return a.stationSequence < b.stationSequence;
    });
    figures.firstStartUtc = runs.first().startUtc;
    figures.lastStartUtc = runs.last().startUtc;

    UnitRuns units;
    QHash<QString, int> unitOfSerial;
    QMap<QString, StationTally> stations;
    QMap<qint64, RunCounts> hours;
    QMap<int, int> failures;
    QHash<int, StepTally> steps;

    for (int i = 0; i < runs.size(); ++i) {
        const RunRecord &run = runs[i];
        count(&figures.runs, run.verdict);

        StationTally &station = stations[run.station];
        count(&station.runs, run.verdict);
        if (run.serial.isEmpty()) {
            ++figures.runsWithoutSerial;
        } else {
            addToUnit(&units, &unitOfSerial, run.serial, i);
            addToUnit(&station.units, &station.unitOfSerial, run.serial, i);
        }

        // Each run's own UTC offset is applied, so runs are grouped by the wall clock where they
        // were made.
        const qint64 localMs = run.startUtc.toMSecsSinceEpoch() + qint64(run.utcOffsetSeconds) * 1000;
        // The doubled remainder rounds down for times before 1970 too: -1 gives a remainder of
        // 3599999 and lands on -3600000, where a plain % would give 0.
        count(&hours[localMs - ((localMs % msPerHour) + msPerHour) % msPerHour], run.verdict);

        if (run.verdict == Verdict::Fail && run.firstFailingStep != 0)
            ++failures[run.firstFailingStep];

        for (int position = 0; position < run.steps.size(); ++position) {
            const StepRecord &step = run.steps[position];
            auto it = steps.find(step.code);
            if (it == steps.end())
                it = steps.insert(step.code, {position, step.name, {}});
            it->firstPosition = std::min(it->firstPosition, position);
            if (it->name.isEmpty())
                it->name = step.name;
            // Steps with another status still leave their name and position above, but their times
            // would distort the percentiles.
            if (step.status == STATUS_PASSED || step.status == STATUS_FAILED)
                it->durationsMs.append(step.durationMs);
        }
    }

    figures.units = unitYields(units, runs);
    for (auto it = stations.cbegin(); it != stations.cend(); ++it)
        figures.stations.append({it.key(), it->runs, unitYields(it->units, runs)});

    // The key is already local time; the UTC label only stops Qt from shifting it again. Hours
    // without runs get no entry.
    for (auto it = hours.cbegin(); it != hours.cend(); ++it)
        figures.hours.append({QDateTime::fromMSecsSinceEpoch(it.key(), Qt::UTC), *it});

    for (auto it = failures.cbegin(); it != failures.cend(); ++it)
        figures.failures.append({it.key(), steps.value(it.key()).name, *it});
    // The map yields ascending step codes and the sort is stable, so equal counts stay in code
    // order.
    std::stable_sort(figures.failures.begin(), figures.failures.end(),
                     [](const FailureCount &a, const FailureCount &b) { return a.runs > b.runs; });

    for (auto it = steps.begin(); it != steps.end(); ++it) {
        if (it->durationsMs.isEmpty())
            continue;
        std::sort(it->durationsMs.begin(), it->durationsMs.end());
        figures.durations.append({it.key(), it->name, it->durationsMs,
                                  nearestRankPercentile(it->durationsMs, 50),
                                  nearestRankPercentile(it->durationsMs, 95)});
    }
    // Hash order is arbitrary; the earliest position and then the unique step code make the result
    // repeatable.
    std::sort(figures.durations.begin(), figures.durations.end(),
              [&steps](const StepDurations &a, const StepDurations &b) {
                  const int aPosition = steps.value(a.step).firstPosition;
                  const int bPosition = steps.value(b.step).firstPosition;
                  return aPosition != bPosition ? aPosition < bPosition : a.step < b.step;
              });

    // Counts the runs found in the input, not the attempt field: units with 1, 1 and 3 runs give
    // two units at 1 and one at 3.
    QMap<int, int> attempts;
    for (const QVector<int> &unit : units)
        ++attempts[unit.size()];
    for (auto it = attempts.cbegin(); it != attempts.cend(); ++it)
        figures.attempts.append({it.key(), *it});

    return figures;
}

} // namespace records
