/*
 * Turns verdicts, faults and refusal causes into the words that stand for them and back, compares
 * records field by field, and gathers a streamed read of runs into a vector. Both directions of a
 * name use one array indexed by the enum's number, so a name written reads back as the value it
 * came from.
 */
#include "records/runrecord.h"

#include <iterator>

namespace records {

namespace {

// The words stand in the order of Verdict, and verdictName() indexes without a bounds check:
// Interrupted is 2 and finds "interrupted". A new enumerator needs its word at the same index.
const char *const verdictNames[] = {"pass", "fail", "interrupted", "incomplete"};
const char *const faultNames[] = {"", "station", "unit"};
const char *const refusalCauseNames[] = {"retest-limit", "before-run"};

} // namespace

QString verdictName(Verdict verdict)
{
    return QString::fromLatin1(verdictNames[int(verdict)]);
}

// The match is exact and case-sensitive, so "Pass" is refused. On false, *verdict keeps what it
// held, and the caller must check the result before using it.
bool verdictFromName(const QString &name, Verdict *verdict)
{
    for (int i = 0; i < int(std::size(verdictNames)); ++i) {
        if (name == QLatin1String(verdictNames[i])) {
            *verdict = Verdict(i);
            return true;
        }
    }
    return false;
}

QString faultName(Fault fault)
{
    return QString::fromLatin1(faultNames[int(fault)]);
}

bool faultFromName(const QString &name, Fault *fault)
{
    for (int i = 0; i < int(std::size(faultNames)); ++i) {
        if (name == QLatin1String(faultNames[i])) {
            *fault = Fault(i);
            return true;
        }
    }
    return false;
}

QString refusalCauseName(RefusalCause cause)
{
    return QString::fromLatin1(refusalCauseNames[int(cause)]);
}

bool refusalCauseFromName(const QString &name, RefusalCause *cause)
{
    // The bound comes from the array's own size, so a word added there is found without a change
    // here.
    for (int i = 0; i < int(std::size(refusalCauseNames)); ++i) {
        if (name == QLatin1String(refusalCauseNames[i])) {
            *cause = RefusalCause(i);
            return true;
        }
    }
    return false;
}

bool Refusal::operator==(const Refusal &other) const
{
    return id == other.id && serial == other.serial && station == other.station && operatorId == other.operatorId
        && toolVersion == other.toolVersion && refusedUtc == other.refusedUtc
        && utcOffsetSeconds == other.utcOffsetSeconds && cause == other.cause && reason == other.reason;
}

bool RunFailure::operator==(const RunFailure &other) const
{
    return fault == other.fault && reason == other.reason && systemError == other.systemError
        && text == other.text;
}

bool StepRecord::operator==(const StepRecord &other) const
{
    return code == other.code && name == other.name && status == other.status
        && startOffsetMs == other.startOffsetMs && durationMs == other.durationMs;
}

bool LineRecord::operator==(const LineRecord &other) const
{
    return offsetMs == other.offsetMs && type == other.type && text == other.text;
}

// Steps and lines are compared too, in order, so a run read without its detail differs from the
// same run read with it. Start times are equal when they are the same moment, whatever zone they
// are expressed in.
bool RunRecord::operator==(const RunRecord &other) const
{
    return id == other.id && stationSequence == other.stationSequence && serial == other.serial
        && station == other.station && operatorId == other.operatorId && toolVersion == other.toolVersion
        && startUtc == other.startUtc && utcOffsetSeconds == other.utcOffsetSeconds
        && durationMs == other.durationMs && verdict == other.verdict
        && firstFailingStep == other.firstFailingStep && exitCode == other.exitCode
        && attempt == other.attempt && driverVersion == other.driverVersion
        && chipVersion == other.chipVersion && failure == other.failure && steps == other.steps && lines == other.lines;
}

bool RunSource::runs(const RunFilter &filter, bool withDetail, QVector<RunRecord> *out, QString *error)
{
    // Earlier contents go even when the read then fails; after a failure the vector holds the runs
    // visited before it.
    out->clear();
    return eachRun(filter, RunOrder::NewestFirst, withDetail, [out](const RunRecord &run) { out->append(run); },
                   error);
}

} // namespace records
