#pragma once

#include "records/runrecord.h"

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QPair>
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
    // The run counted by its verdict.
    void add(const RunRecord &run);
};

// A failed run that was the station's fault: it tested no unit.
bool stationFault(const RunRecord &run);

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

// How many runs took a step in so many milliseconds.
struct DurationCount
{
    qint64 ms = 0;
    int runs = 0;

    bool operator==(const DurationCount &other) const { return ms == other.ms && runs == other.runs; }
};

// One step's durations over every run that finished it, passed or failed. The end of a run is
// not a step of its own here. Each duration is held once with its count: a million runs' steps
// take a few thousand of them.
struct StepDurations
{
    int step = 0;
    QString name;
    QVector<DurationCount> byMs; // ascending
    int runs = 0;
    qint64 p50Ms = 0;           // nearest rank: the value at rank ceil(p * n)
    qint64 p95Ms = 0;
    qint64 slowestMs = 0;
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

// The report's figures taken a run at a time, each unit's runs together and oldest first
// (RunOrder::ByUnit), so that what is held is the figures and one unit's runs, however many runs
// there are: a report reads them as they come. Runs added without their steps give no durations.
class YieldTally
{
public:
    // With its steps, when it carries them.
    void add(const RunRecord &run);
    // A step of a run added, at its place among the run's steps, in any order: a step's figures
    // need no run of it. `runs` such steps alike at once, the place the earliest of theirs.
    void addStep(int place, const StepRecord &step, int runs = 1);
    // The figures of the runs added; the tally is spent.
    YieldFigures figures();

private:
    // A unit's runs that tested it, in the order they were made.
    struct UnitTally
    {
        int runs = 0;
        bool fromFirstAttempt = false; // its first run in the selection was its first at its station
        bool tested = false;
        bool firstTestedPassed = false;
        bool lastTestedPassed = false;

        void add(const RunRecord &run);
        void addTo(UnitYields *yields) const;
    };
    struct StationTally
    {
        RunCounts runs;
        UnitYields units;
    };
    struct StepTally
    {
        int firstPosition = 0; // the earliest place it had in any run's steps
        QHash<qint64, int> runsByMs;
    };
    void endUnit();

    YieldFigures m_figures;
    qint64 m_firstMs = 0;
    qint64 m_lastMs = 0;
    QMap<QString, StationTally> m_stations;
    QMap<qint64, RunCounts> m_hours;
    QMap<int, int> m_failures;
    QMap<QString, int> m_faults;
    QHash<int, StepTally> m_steps;
    QMap<int, int> m_attempts;
    QString m_serial;                               // the unit at hand, empty for none
    UnitTally m_unit;
    QVector<QPair<QString, UnitTally>> m_unitAtStations; // the same unit as each station saw it
};

// The report's figures over any selection of runs, in any order: sorted into units, then tallied.
YieldFigures computeYieldFigures(const QVector<RunRecord> &runs);

qint64 nearestRankPercentile(const QVector<DurationCount> &byMs, int percent);

} // namespace records
