#pragma once

#include <QDateTime>
#include <QString>
#include <QUuid>
#include <QVector>

#include <functional>

namespace records {

// How a run ended, as a line's records keep it. A run whose end was never written (the runner
// was killed, the power went) reads back as Incomplete.
enum class Verdict { Pass, Fail, Interrupted, Incomplete };

QString verdictName(Verdict verdict);                  // "pass", "fail", "interrupted", "incomplete"
bool verdictFromName(const QString &name, Verdict *verdict);

// Whose a failed run's failure is. A station fault (the runner not elevated, the biometric
// service that will not stop, no sensor or driver present) says nothing about the unit, so it
// costs the station's figures and not the unit's yield. None: the run did not fail, or it failed
// before its records kept the reason, when it counts as the unit's as it always did.
enum class Fault { None, Station, Unit };

QString faultName(Fault fault);                        // "", "station", "unit"
bool faultFromName(const QString &name, Fault *fault);

// Why a run failed, as the runner said it on stderr.
struct RunFailure
{
    Fault fault = Fault::None;
    QString reason;             // the runner's failure key ("service-access-denied", "reply-rejected")
    qint64 systemError = 0;     // the system's error code, 0 when it gave none
    QString text;               // the sentence the runner said

    bool operator==(const RunFailure &other) const;
};

// One step as the engine reported it: its start and end reports, offsets from the run's start.
struct StepRecord
{
    int code = 0;
    QString name;
    int status = 0;            // the engine's step status of its last report
    qint64 startOffsetMs = 0;
    qint64 durationMs = 0;

    bool operator==(const StepRecord &other) const;
};

// One log or prompt line of a run.
struct LineRecord
{
    qint64 offsetMs = 0;       // from the run's start
    int type = 0;              // the engine's log type
    QString text;

    bool operator==(const LineRecord &other) const;
};

struct RunRecord
{
    QUuid id;
    qint64 stationSequence = 0; // the station's own running number, from 1
    QString serial;             // may be empty
    QString station;
    QString operatorId;         // may be empty
    QString toolVersion;
    QDateTime startUtc;         // Qt::UTC
    int utcOffsetSeconds = 0;   // the station's local offset at the start
    qint64 durationMs = 0;      // monotonic
    Verdict verdict = Verdict::Incomplete;
    int firstFailingStep = 0;   // step code, 0 when none failed
    int exitCode = 0;
    int attempt = 1;            // runs of this serial at this station so far, this one included
    QString driverVersion;      // as the run read them, empty when it did not get that far
    QString chipVersion;
    RunFailure failure;         // set on a failed run only
    QVector<StepRecord> steps;
    QVector<LineRecord> lines;

    bool operator==(const RunRecord &other) const;
};

// A unit refused before any test: past its retest limit, or turned away by the line's own system
// (the before-run hook). Not a run: no attempt, in no yield; kept beside the runs so that the
// records say why a unit on the fixture was not tested.
enum class RefusalCause { RetestLimit, BeforeRun };

QString refusalCauseName(RefusalCause cause);          // "retest-limit", "before-run"
bool refusalCauseFromName(const QString &name, RefusalCause *cause);

struct Refusal
{
    QUuid id;
    QString serial;
    QString station;
    QString operatorId;
    QString toolVersion;
    QDateTime refusedUtc;       // Qt::UTC
    int utcOffsetSeconds = 0;   // the station's local offset then
    RefusalCause cause = RefusalCause::RetestLimit;
    QString reason;             // the sentence the operator was shown, or the hook's first line

    bool operator==(const Refusal &other) const;
};

// What history, export and the report select. Empty fields select everything.
struct RunFilter
{
    QString serial;
    QString station;
    QDateTime since;            // inclusive, UTC
    QDateTime until;            // exclusive, UTC
    int limit = 0;              // 0: no limit; newest first when set
    bool withLines = true;      // read with detail: the log and prompt lines too, not the steps alone
};

// The order runs are read in. Every order is total, so two reads of one moment give one sequence.
enum class RunOrder {
    NewestFirst, // by start: history, and runs()
    OldestFirst, // by start: an export
    // Each serial's runs together, oldest first (between runs of one millisecond by station, then
    // the station's own sequence); the serials in no set order. What the yield figures take as
    // they go (YieldTally), with nothing held but a unit's runs.
    ByUnit,
};

// Where runs are read back from: a station's own database or the line's.
class RunSource
{
public:
    virtual ~RunSource() = default;

    // Each selected run in turn as it is read, in `order`, so that only the run at hand is held:
    // a report or an export of a million runs takes the memory of one. withDetail: with its steps
    // (and its lines when the filter asks for them). All of one moment of the records. On
    // failure returns false and says why in *error (plain words, for stderr); the runs visited
    // before it were read.
    virtual bool eachRun(const RunFilter &filter, RunOrder order, bool withDetail,
                         const std::function<void(const RunRecord &run)> &visit, QString *error) = 0;

    // What figures over runs and their steps take: the selected runs without their detail, in
    // `order`, and then their steps apart, in no set order (none of the cost of putting them in
    // their runs' order). A run carries at least the fields the figures read (station, its
    // sequence, serial, start, UTC offset, verdict, first failing step, attempt, the failure's
    // fault and reason); a source may leave the others empty. A step comes with its code, status
    // and duration, `runs` of them alike taken together (a source may count them on its side),
    // with the earliest place among its run's steps that any of them had. Both of one moment of
    // the records. The filter's limit is not for this read: it takes every run the filter selects.
    virtual bool eachRunThenStep(const RunFilter &filter, RunOrder order,
                                 const std::function<void(const RunRecord &run)> &visitRun,
                                 const std::function<void(int place, const StepRecord &step, int runs)> &visitStep,
                                 QString *error) = 0;

    // Newest first, all held.
    bool runs(const RunFilter &filter, bool withDetail, QVector<RunRecord> *out, QString *error);
};

} // namespace records
