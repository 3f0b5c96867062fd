#pragma once

#include "records/runrecord.h"

#include <QDateTime>
#include <QString>
#include <QVector>

namespace records {

// A share of a count: how many of how many. The rate is 0 when there is nothing to share.
struct Share
{
    int of = 0;
    int passed = 0;

    double rate() const { return of > 0 ? double(passed) / of : 0.0; }
    bool operator==(const Share &other) const { return of == other.of && passed == other.passed; }
};

// Runs by verdict, and pass over all of them: an interrupted or unfinished run is not a pass. A
// failed run that was the station's fault tested no unit, so it is counted apart and is in no
// yield; a failed run kept before faults were is the unit's.
struct RunCounts
{
    int runs = 0;
    int passed = 0;
    int failed = 0;             // the unit's failures
    int stationFaults = 0;      // failed runs that were the station's fault
    int interrupted = 0;
    int incomplete = 0;

    Share yield() const { return {runs - stationFaults, passed}; }
};

// A unit is a serial, and only the runs that tested it count for it: a station fault is passed
// over. Its first attempt is its earliest run in the selection that tested it, but only when the
// selection holds every run of it before that one (its earliest selected run was its first at its
// station, attempt 1, and every run between was a station fault): a unit whose first attempt lies
// before the selection counts in final yield and not in first-pass yield. Its final verdict is
// that of its latest run that tested it, so a unit that passed and then failed a retest is not
// counted as good. A unit whose every run was a station fault was never tested: it counts among
// the units and the untested, in neither yield.
struct UnitYields
{
    int units = 0;
    int untested = 0;           // every run of theirs a station fault
    Share firstPass;            // of the units whose first attempt is in the selection
    Share final;                // of every unit tested
};

struct StationFigures
{
    QString station;
    RunCounts runs;
    UnitYields units;           // serials as this station saw them
};

// One bar of the Pareto: the step that failed first, in how many failing runs.
struct FailureCount
{
    int step = 0;
    QString name;
    int runs = 0;
};

// One step's durations over every run that finished it, passed or failed. The end of a run is
// not a step of its own here.
struct StepDurations
{
    int step = 0;
    QString name;
    QVector<qint64> sortedMs;   // ascending
    qint64 p50Ms = 0;           // nearest rank: the value at rank ceil(p * n)
    qint64 p95Ms = 0;
};

// The runs that started in one hour of the station's own clock.
struct HourFigures
{
    QDateTime hour;             // local wall-clock time of the hour's start, as Qt::UTC fields
    RunCounts runs;
};

// One bar of the station faults' Pareto: a failure key, in how many runs.
struct FaultCount
{
    QString reason;
    int runs = 0;
};

struct AttemptCount
{
    int attempts = 0;           // runs of one serial in the selection
    int units = 0;
};

struct YieldFigures
{
    RunCounts runs;
    int runsWithoutSerial = 0;  // counted in the runs, in no unit's figures
    UnitYields units;
    QVector<StationFigures> stations;   // by station id
    QVector<FailureCount> failures;     // the unit's failures: most first, then by step code
    QVector<FaultCount> stationFaults;  // most first, then by reason
    QVector<StepDurations> durations;   // in the order the steps ran
    QVector<HourFigures> hours;         // ascending; hours without runs are left out
    QVector<AttemptCount> attempts;     // ascending
    QDateTime firstStartUtc;
    QDateTime lastStartUtc;
};

// The report's figures over any selection of runs, in any order. Runs read without their steps
// give no durations.
YieldFigures computeYieldFigures(const QVector<RunRecord> &runs);

qint64 nearestRankPercentile(const QVector<qint64> &sortedMs, int percent);

} // namespace records
