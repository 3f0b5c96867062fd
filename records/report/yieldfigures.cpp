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

bool stationFault(const RunRecord &run)
{
    return run.verdict == Verdict::Fail && run.failure.fault == Fault::Station;
}

void count(RunCounts *counts, const RunRecord &run)
{
    ++counts->runs;
    switch (run.verdict) {
    case Verdict::Pass: ++counts->passed; break;
    case Verdict::Fail: ++(stationFault(run) ? counts->stationFaults : counts->failed); break;
    case Verdict::Interrupted: ++counts->interrupted; break;
    case Verdict::Incomplete: ++counts->incomplete; break;
    }
}

// A unit's runs in the selection, taken in the order they were made: its first, and its first
// and latest that tested it (-1: none did).
struct UnitSpan
{
    int first = 0;
    int firstTested = -1;
    int lastTested = -1;
    int runs = 0;
};

// The units of runs sorted so that each unit's runs stand together, oldest first.
template <typename SameUnit>
QVector<UnitSpan> unitSpans(const QVector<int> &grouped, const QVector<RunRecord> &runs, SameUnit sameUnit)
{
    QVector<UnitSpan> units;
    for (int i = 0; i < grouped.size(); ++i) {
        if (i == 0 || !sameUnit(grouped[i - 1], grouped[i]))
            units.append({grouped[i], -1, -1, 0});
        UnitSpan &unit = units.last();
        ++unit.runs;
        if (stationFault(runs[grouped[i]]))
            continue;
        if (unit.firstTested < 0)
            unit.firstTested = grouped[i];
        unit.lastTested = grouped[i];
    }
    return units;
}

UnitYields unitYields(const QVector<UnitSpan> &units, const QVector<RunRecord> &runs)
{
    UnitYields yields;
    for (const UnitSpan &unit : units) {
        ++yields.units;
        if (unit.firstTested < 0) {
            ++yields.untested;
            continue;
        }
        // The runs before the first that tested it are all in the selection, station faults all.
        if (runs[unit.first].attempt == 1) {
            ++yields.firstPass.of;
            yields.firstPass.passed += runs[unit.firstTested].verdict == Verdict::Pass;
        }
        ++yields.final.of;
        yields.final.passed += runs[unit.lastTested].verdict == Verdict::Pass;
    }
    return yields;
}

struct StationTally
{
    int index = 0;
    RunCounts runs;
};

struct StepTally
{
    int firstPosition = 0;      // the earliest place it had in any run's steps
    QVector<qint64> durationsMs;
};

} // namespace

qint64 nearestRankPercentile(const QVector<qint64> &sortedMs, int percent)
{
    if (sortedMs.isEmpty())
        return 0;
    const int rank = int(std::ceil(sortedMs.size() * percent / 100.0));
    return sortedMs[std::clamp(rank, 1, int(sortedMs.size())) - 1];
}

YieldFigures computeYieldFigures(const QVector<RunRecord> &runs)
{
    YieldFigures figures;
    if (runs.isEmpty())
        return figures;

    // Oldest first, so each unit's runs come in the order they were made; a station's own
    // sequence decides between runs that started in the same millisecond.
    QVector<qint64> startMs(runs.size());
    QVector<int> order(runs.size());
    for (int i = 0; i < runs.size(); ++i) {
        startMs[i] = runs[i].startUtc.toMSecsSinceEpoch();
        order[i] = i;
    }
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        if (startMs[a] != startMs[b])
            return startMs[a] < startMs[b];
        if (runs[a].station != runs[b].station)
            return runs[a].station < runs[b].station;
        return runs[a].stationSequence < runs[b].stationSequence;
    });
    figures.firstStartUtc = runs[order.first()].startUtc;
    figures.lastStartUtc = runs[order.last()].startUtc;

    QMap<QString, StationTally> stations;
    QMap<qint64, RunCounts> hours;
    QMap<int, int> failures;
    QMap<QString, int> faults;
    QHash<int, StepTally> steps;
    QVector<int> rank(runs.size());
    QVector<int> withSerial;
    withSerial.reserve(runs.size());

    for (int position = 0; position < order.size(); ++position) {
        const int i = order[position];
        const RunRecord &run = runs[i];
        rank[i] = position;
        count(&figures.runs, run);
        count(&stations[run.station].runs, run);
        if (run.serial.isEmpty())
            ++figures.runsWithoutSerial;
        else
            withSerial.append(i);

        const qint64 localMs = startMs[i] + qint64(run.utcOffsetSeconds) * 1000;
        count(&hours[localMs - ((localMs % msPerHour) + msPerHour) % msPerHour], run);

        if (stationFault(run))
            ++faults[run.failure.reason];
        else if (run.verdict == Verdict::Fail && run.firstFailingStep != 0)
            ++failures[run.firstFailingStep];

        for (int place = 0; place < run.steps.size(); ++place) {
            const StepRecord &step = run.steps[place];
            if (step.code == STEP_END)
                continue;
            auto it = steps.find(step.code);
            if (it == steps.end())
                it = steps.insert(step.code, {place, {}});
            it->firstPosition = std::min(it->firstPosition, place);
            if (step.status == STATUS_PASSED || step.status == STATUS_FAILED)
                it->durationsMs.append(step.durationMs);
        }
    }

    // Units by sorting rather than by a table of serials: on a hundred thousand runs, a node per
    // serial and per station's serial cost more than all the other figures together.
    QVector<int> stationOf(runs.size());
    int stationIndex = 0;
    for (auto it = stations.begin(); it != stations.end(); ++it)
        it->index = stationIndex++;
    for (int i : withSerial)
        stationOf[i] = stations.value(runs[i].station).index;

    // Grouped by the serial's hash first, so that the serials themselves are compared only
    // where two hashes meet.
    QVector<uint> serialHash(runs.size());
    for (int i : withSerial)
        serialHash[i] = qHash(runs[i].serial);
    std::sort(withSerial.begin(), withSerial.end(), [&](int a, int b) {
        if (serialHash[a] != serialHash[b])
            return serialHash[a] < serialHash[b];
        const int bySerial = runs[a].serial.compare(runs[b].serial);
        return bySerial != 0 ? bySerial < 0 : rank[a] < rank[b];
    });
    auto sameSerial = [&](int a, int b) {
        return serialHash[a] == serialHash[b] && runs[a].serial == runs[b].serial;
    };
    const QVector<UnitSpan> units = unitSpans(withSerial, runs, sameSerial);
    figures.units = unitYields(units, runs);

    std::stable_sort(withSerial.begin(), withSerial.end(),
                     [&](int a, int b) { return stationOf[a] < stationOf[b]; });
    QVector<QVector<UnitSpan>> stationUnits(stations.size());
    for (int from = 0; from < withSerial.size();) {
        const int station = stationOf[withSerial[from]];
        int to = from;
        while (to < withSerial.size() && stationOf[withSerial[to]] == station)
            ++to;
        stationUnits[station] = unitSpans(withSerial.mid(from, to - from), runs, sameSerial);
        from = to;
    }
    for (auto it = stations.cbegin(); it != stations.cend(); ++it)
        figures.stations.append({it.key(), it->runs, unitYields(stationUnits[it->index], runs)});

    for (auto it = hours.cbegin(); it != hours.cend(); ++it)
        figures.hours.append({QDateTime::fromMSecsSinceEpoch(it.key(), Qt::UTC), *it});

    for (auto it = failures.cbegin(); it != failures.cend(); ++it)
        figures.failures.append({it.key(), stepName(it.key()), *it});
    std::stable_sort(figures.failures.begin(), figures.failures.end(),
                     [](const FailureCount &a, const FailureCount &b) { return a.runs > b.runs; });

    for (auto it = faults.cbegin(); it != faults.cend(); ++it)
        figures.stationFaults.append({it.key(), *it});
    std::stable_sort(figures.stationFaults.begin(), figures.stationFaults.end(),
                     [](const FaultCount &a, const FaultCount &b) { return a.runs > b.runs; });

    for (auto it = steps.begin(); it != steps.end(); ++it) {
        if (it->durationsMs.isEmpty())
            continue;
        std::sort(it->durationsMs.begin(), it->durationsMs.end());
        figures.durations.append({it.key(), stepName(it.key()), it->durationsMs,
                                  nearestRankPercentile(it->durationsMs, 50),
                                  nearestRankPercentile(it->durationsMs, 95)});
    }
    std::sort(figures.durations.begin(), figures.durations.end(),
              [&steps](const StepDurations &a, const StepDurations &b) {
                  const int aPosition = steps.value(a.step).firstPosition;
                  const int bPosition = steps.value(b.step).firstPosition;
                  return aPosition != bPosition ? aPosition < bPosition : a.step < b.step;
              });

    QMap<int, int> attempts;
    for (const UnitSpan &unit : units)
        ++attempts[unit.runs];
    for (auto it = attempts.cbegin(); it != attempts.cend(); ++it)
        figures.attempts.append({it.key(), *it});

    return figures;
}

} // namespace records
