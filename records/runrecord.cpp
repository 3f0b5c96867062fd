#include "records/runrecord.h"

namespace records {

namespace {
const char *const verdictNames[] = {"pass", "fail", "interrupted", "incomplete"};
}

QString verdictName(Verdict verdict)
{
    return QString::fromLatin1(verdictNames[int(verdict)]);
}

bool verdictFromName(const QString &name, Verdict *verdict)
{
    for (int i = 0; i < 4; ++i) {
        if (name == QLatin1String(verdictNames[i])) {
            *verdict = Verdict(i);
            return true;
        }
    }
    return false;
}

bool StepRecord::operator==(const StepRecord &o) const
{
    return code == o.code && name == o.name && status == o.status
        && startOffsetMs == o.startOffsetMs && durationMs == o.durationMs;
}

bool LineRecord::operator==(const LineRecord &o) const
{
    return offsetMs == o.offsetMs && type == o.type && text == o.text;
}

bool RunRecord::operator==(const RunRecord &o) const
{
    return id == o.id && stationSequence == o.stationSequence && serial == o.serial
        && station == o.station && operatorId == o.operatorId && toolVersion == o.toolVersion
        && startUtc == o.startUtc && utcOffsetSeconds == o.utcOffsetSeconds
        && durationMs == o.durationMs && verdict == o.verdict
        && firstFailingStep == o.firstFailingStep && exitCode == o.exitCode
        && attempt == o.attempt && driverVersion == o.driverVersion
        && chipVersion == o.chipVersion && steps == o.steps && lines == o.lines;
}

} // namespace records
