#pragma once

// The shape every run's reports must have, whatever the fault: each step is announced in the
// fixed order and ends once with 2 or 3, and a failure is followed only by (99, 3).

#include <QList>
#include <QPair>
#include <QString>

using Report = QPair<int, int>; // (step, status)

// What is wrong with a run's reports, given the step expected to fail (0: the run passes);
// empty when nothing is.
inline QString shapeFault(const QList<Report> &reports, int failingStep)
{
    static const int order[] = {100, 101, 102, 104, 103, 112, 98};
    int at = 0;
    for (int step : order) {
        if (at + 1 >= reports.size())
            return QString("reports end inside step %1").arg(step);
        if (reports[at] != Report(step, 1) || reports[at + 1].first != step)
            return QString("step %1: got (%2, %3), (%4, %5)").arg(step).arg(reports[at].first).arg(reports[at].second)
                .arg(reports[at + 1].first).arg(reports[at + 1].second);
        const int status = reports[at + 1].second;
        at += 2;
        if (status == 3) {
            if (step != failingStep)
                return QString("failed at %1, expected %2").arg(step).arg(failingStep);
            return reports.mid(at) == QList<Report>{{99, 3}} ? QString() : "more than (99, 3) after the failure";
        }
        if (status != 2)
            return QString("step %1 ended with %2").arg(step).arg(status);
    }
    if (failingStep != 0)
        return QString("passed, expected a failure at %1").arg(failingStep);
    return reports.mid(at) == QList<Report>{{99, 2}} ? QString() : "a passing run did not end with (99, 2)";
}
