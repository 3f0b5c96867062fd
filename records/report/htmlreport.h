#pragma once

#include "records/report/yieldfigures.h"

#include <QDateTime>
#include <QString>

namespace records {

// What the page says about itself beyond the figures.
struct ReportContext
{
    QString source;             // where the runs were read from, in words (no password)
    QString selection;          // the filters in words; empty: every run
    QDateTime generatedUtc;
    QString toolVersion;
};

// The yield report as one self-contained HTML page: its style inline, its charts inline SVG, no
// script and nothing it would fetch, so it can be mailed, archived and opened anywhere. Every text
// from the records is escaped. The refusals (units turned away before any test) are shown apart
// and count in no figure: a refused unit was never tested.
QString yieldReportHtml(const YieldFigures &figures, const ReportContext &context,
                        const QVector<Refusal> &refusals = {});

} // namespace records
