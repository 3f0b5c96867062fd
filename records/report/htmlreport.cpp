/*
 * Builds the yield report as a single HTML page with its style sheet and SVG charts inline, so it
 * needs no other file to be shown. yieldReportHtml() appends the sections in reading order, and
 * each section function returns its heading and body as text. The figures arrive already counted;
 * what happens here is turning them into shares, bar lengths and wording. Names and reasons from
 * the records are escaped with esc() where they go into table cells. The functions share no state
 * beyond the constants and the style sheet, whose widths and colours have to agree with the
 * drawing code.
 */
#include "records/report/htmlreport.h"

#include "records/report/svgchart.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace records {

namespace {

using namespace chart;

// The page is one column this wide, charts and tables alike, so they line up; in a narrower
// window the charts shrink to its width.
constexpr int contentWidth = 920;

// Attempts beyond this many are shown as one bar.
constexpr int attemptsShownSingly = 10;

// Draws one stacked bar with a legend under it. A part's width is its share of the full 920, so 45
// passed of 50 runs take 828. The parts fill the bar exactly when the five counts add up to
// runs.runs.
QString verdictBar(const RunCounts &runs)
{
    // The order here is the order from left to right, in the bar and in the legend alike.
    const struct
    {
        int count;
        QString colour;
        QString name;
    } parts[] = {{runs.passed, colourPass, QStringLiteral("passed")},
                 {runs.failed, colourFail, QStringLiteral("failed")},
                 {runs.stationFaults, colourStationFault, QStringLiteral("station faults")},
                 {runs.interrupted, colourInterrupted, QStringLiteral("interrupted")},
                 {runs.incomplete, colourIncomplete, QStringLiteral("incomplete")}};
    Svg svg(contentWidth, 44, QStringLiteral("Runs by verdict"));
    double x = 0;
    double legendX = 0;
    for (const auto &part : parts) {
        const QString label = QStringLiteral("%1 %2").arg(integer(part.count), part.name);
        // The divisor is at least 1, so a selection without runs gives widths of 0 rather than a
        // division by zero.
        const double w = double(contentWidth) * part.count / std::max(1, runs.runs);
        // A Share is filled with the whole first and the part second; swapped, the percentage
        // would be turned upside down.
        svg.rect(x, 0, w, 22, part.colour, QStringLiteral("%1 (%2)").arg(label, percent({runs.runs, part.count})));
        x += w;
        // The legend keeps an entry for a count of 0, though its part of the bar has no width, so
        // a reader sees that the verdict did not occur.
        svg.rect(legendX, 31, 10, 10, part.colour);
        svg.text(legendX + 14, 40, label, Svg::Start, colourText, 12);
        // Steps over the swatch and its gap (14), the measured label and a space of 22 to the next
        // entry. Label widths differ with their numbers, so the entries cannot sit at fixed
        // places.
        legendX += 14 + textWidth(label, 12) + 22;
    }
    return svg.toString();
}

// A yield as a short bar in a table cell.
QString yieldCell(const Share &share)
{
    // The grey ground is drawn at full width and the green over it: a rate of 0.8 covers 88 of the
    // 110.
    Svg svg(110, 10, QStringLiteral("Yield"));
    svg.rect(0, 0, 110, 10, colourGrid);
    svg.rect(0, 0, 110 * share.rate(), 10, colourPass);
    // Returns two cells, the figure and its bar, which is why the yield headings in stationTable()
    // span two columns. Where the share has nothing to count, the bar's cell stays empty, so it is
    // not mistaken for a yield of 0 %.
    return QStringLiteral("<td class=\"num\">%1</td><td class=\"bar\">%2</td>")
        .arg(percent(share), share.of > 0 ? svg.toString() : QString());
}

// A figure in the page's text colour whatever its value: a yield is not a verdict, and the page
// knows no target that would make one good or bad, so none is drawn green (not even 0 %) or red.
QString tile(const QString &label, const QString &value, const QString &detail)
{
    // Escapes its three texts itself, so callers pass plain text; text escaped beforehand would
    // show its entities on the page.
    return QStringLiteral("<div class=\"tile\"><div class=\"label\">%1</div>"
                          "<div class=\"value\">%2</div>"
                          "<div class=\"detail\">%3</div></div>")
        .arg(esc(label), esc(value), esc(detail));
}

// Takes the run counts and the unit counts side by side: a run tile counts a unit once per test, a
// yield tile counts it once. The tiles wrap in a flex box, so leaving one out needs no change to
// the layout.
QString summary(const YieldFigures &figures)
{
    const RunCounts &runs = figures.runs;
    const UnitYields &units = figures.units;
    QString html = QStringLiteral("<div class=\"tiles\">");
    html += tile(QStringLiteral("First-pass yield"), percent(units.firstPass),
                 QStringLiteral("%1 of %2 passed their first attempt")
                     .arg(integer(units.firstPass.passed),
                          counted(units.firstPass.of, QStringLiteral("unit"), QStringLiteral("units"))));
    // Its denominator may differ from the first-pass one: a unit first tested before the selection
    // has a final verdict here but no first attempt. That is why both details spell out their own
    // number.
    html += tile(QStringLiteral("Final yield"), percent(units.final),
                 QStringLiteral("%1 of %2 passed their latest run")
                     .arg(integer(units.final.passed),
                          counted(units.final.of, QStringLiteral("unit"), QStringLiteral("units"))));
    // "Of them" refers to the number of runs shown in the tile. With station faults the yield has
    // a smaller denominator, which must then be named: 50 runs with 5 station faults and 40 passed
    // read "40 of the 45 that tested a unit passed".
    const QString runsDetail = runs.stationFaults > 0
        ? QStringLiteral("%1 of the %2 that tested a unit passed (%3)")
              .arg(integer(runs.passed), integer(runs.yield().of), percent(runs.yield()))
        : QStringLiteral("%1 of them passed (%2)").arg(integer(runs.passed), percent(runs.yield()));
    html += tile(QStringLiteral("Runs"), integer(runs.runs), runsDetail);
    // Looks at the first entry alone, so the attempts must be sorted by their number, lowest
    // first. If that entry is for two attempts or more, no unit was tested just once and the count
    // is 0.
    const int testedOnce = !figures.attempts.isEmpty() && figures.attempts.first().attempts == 1
                               ? figures.attempts.first().units
                               : 0;
    QString unitsDetail = QStringLiteral("serials; %1 of them tested more than once")
                              .arg(integer(units.units - testedOnce));
    if (figures.runsWithoutSerial > 0)
        unitsDetail += QStringLiteral("; %1 without a serial")
                           .arg(counted(figures.runsWithoutSerial, QStringLiteral("run"), QStringLiteral("runs")));
    html += tile(QStringLiteral("Units"), integer(units.units), unitsDetail);
    // Shown only when a station fault occurred. The units that were never tested are told in this
    // tile, since a station fault is a run that tested no unit.
    if (runs.stationFaults > 0) {
        QString faultsDetail = QStringLiteral("failed runs that were the station's fault, in no yield");
        if (units.untested > 0)
            faultsDetail += QStringLiteral("; %1 never tested")
                                .arg(counted(units.untested, QStringLiteral("unit"), QStringLiteral("units")));
        html += tile(QStringLiteral("Station faults"), integer(runs.stationFaults), faultsDetail);
    }
    html += QStringLiteral("</div>");
    html += QStringLiteral("<div class=\"chart\">%1</div>").arg(verdictBar(runs));
    return html;
}

// One row per station, in the order the figures hold them. Heading and row must both come to
// twelve columns: eight single ones and two yields of two cells each.
QString stationTable(const YieldFigures &figures)
{
    QString html = QStringLiteral(
        "<h2>Yield per station</h2><div class=\"table\"><table><thead><tr><th>Station</th><th class=\"num\">Runs</th>"
        "<th class=\"num\">Passed</th><th class=\"num\">Failed</th><th class=\"num\">Station faults</th>"
        "<th class=\"num\">Interrupted</th>"
        "<th class=\"num\">Incomplete</th><th class=\"num\">Units</th>"
        "<th class=\"num\" colspan=\"2\">First-pass yield</th><th class=\"num\" colspan=\"2\">Final yield</th>"
        "</tr></thead><tbody>");
    for (const StationFigures &station : figures.stations) {
        // The cells go in through one arg() call, which replaces its markers in a single pass: a
        // percent sign followed by a digit in a station's name, or the percentages in a yield
        // cell, are not taken for markers. The final yield is appended afterwards as finished
        // markup.
        html += QStringLiteral("<tr><td class=\"station\">%1</td><td class=\"num\">%2</td><td class=\"num\">%3</td>"
                               "<td class=\"num\">%4</td><td class=\"num\">%5</td><td class=\"num\">%6</td>"
                               "<td class=\"num\">%7</td><td class=\"num\">%8</td>%9")
                    .arg(station.station.isEmpty() ? QStringLiteral("(none)") : esc(station.station),
                         integer(station.runs.runs), integer(station.runs.passed),
                         integer(station.runs.failed), integer(station.runs.stationFaults),
                         integer(station.runs.interrupted), integer(station.runs.incomplete),
                         integer(station.units.units), yieldCell(station.units.firstPass))
                + yieldCell(station.units.final) + QStringLiteral("</tr>");
    }
    return html + QStringLiteral("</tbody></table></div>");
}

// Bars most first, each with its running share of them all as a line over them, and the table.
QString pareto(const QVector<ParetoBar> &bars, const QString &title, const QString &colour,
               const QString &heading, const QString &codeHeading, const QString &noun, const QString &by)
{
    // The sum of the bars given is the whole for the shares below, so they end at 100 % whatever
    // the number of runs in the report. This function does not sort: the caller hands the bars
    // over most first.
    int total = 0;
    for (const ParetoBar &bar : bars)
        total += bar.runs;

    QString html = QStringLiteral("<p class=\"note\">%1 by %2, most first; the line is their running share "
                                  "of them all (right axis).</p>")
                       .arg(counted(total, noun, noun + QLatin1Char('s')), by);
    html += QStringLiteral("<div class=\"chart\">%1</div>").arg(paretoSvg(bars, title, colour, contentWidth));


    html += QStringLiteral("<div class=\"table\"><table class=\"compact\"><thead><tr><th>%1</th>").arg(esc(heading));
    // An empty code heading leaves the code column out. The same test guards the cells in the loop
    // below, and the two must stay alike or the columns shift.
    if (!codeHeading.isEmpty())
        html += QStringLiteral("<th class=\"num\">%1</th>").arg(esc(codeHeading));
    // Makes the column heading from the noun: "failing run" becomes "Failing runs". The plural is
    // a plain s here and in the note above, so a noun with another plural would need its own
    // parameter.
    html += QStringLiteral("<th class=\"num\">%1</th><th class=\"num\">Share</th>"
                           "<th class=\"num\">Cumulative</th></tr></thead><tbody>")
                .arg(esc(noun.left(1).toUpper() + noun.mid(1) + QLatin1Char('s')));
    int cumulative = 0;
    for (const ParetoBar &bar : bars) {
        // Added before the row is written, so a row's cumulative share includes itself: bars of 5,
        // 3 and 2 runs give 50, 80 and 100 %.
        cumulative += bar.runs;
        html += QStringLiteral("<tr><td>%1</td>").arg(esc(bar.name));
        if (!codeHeading.isEmpty())
            html += QStringLiteral("<td class=\"num\">%1</td>").arg(esc(bar.code));
        html += QStringLiteral("<td class=\"num\">%1</td><td class=\"num\">%2</td><td class=\"num\">%3</td></tr>")
                    .arg(integer(bar.runs), percent({total, bar.runs}), percent({total, cumulative}));
    }
    return html + QStringLiteral("</tbody></table></div>");
}

// Counts runs by the step that failed first, so a run with several failed steps adds to one bar
// and the shares add up to the whole.
QString paretoChart(const YieldFigures &figures)
{
    QString html = QStringLiteral("<h2>First failing steps</h2>");
    if (figures.failures.isEmpty())
        return html + QStringLiteral("<p class=\"note\">No unit failed.</p>");
    return html + pareto(failureBars(figures.failures), QStringLiteral("Pareto of the first failing steps"), colourFail,
                         QStringLiteral("Step"), QStringLiteral("Code"), QStringLiteral("failing run"),
                         QStringLiteral("the step that failed first"));
}

// The station's own failures, by the runner's reason: what to fix at the station rather than in
// the units.
QString stationFaultChart(const YieldFigures &figures)
{
    QString html = QStringLiteral("<h2>Station faults</h2>");
    if (figures.stationFaults.isEmpty())
        return html + QStringLiteral("<p class=\"note\">No run failed for the station.</p>");
    // A fault has a reason but no code, so the bars carry an empty one and the empty code heading
    // below drops the column.
    QVector<ParetoBar> bars;
    for (const FaultCount &fault : figures.stationFaults)
        bars.append({fault.reason, QString(), fault.runs});
    return html + pareto(bars, QStringLiteral("Pareto of the station faults"), colourStationFault,
                         QStringLiteral("Reason"), QString(), QStringLiteral("station fault"),
                         QStringLiteral("the runner's reason"));
}

// Has no note for an empty list, unlike its neighbours, because it is called only when the
// selection has runs.
QString hourChart(const YieldFigures &figures)
{
    QString html = QStringLiteral("<h2>Runs and yield per hour</h2>");
    html += QStringLiteral("<p class=\"note\">Bars: runs started in each hour of the station's clock "
                           "(left axis). Line: the share of them that passed (right axis).</p>");
    return html + QStringLiteral("<div class=\"chart\">%1</div>")
                      .arg(hourSvg(figures.hours, QStringLiteral("Runs and yield per hour"), contentWidth));
}

// "2 of 3 units were run once; the other was tested again.", read right for one unit, for every
// unit and for none.
QString testedOnceSentence(int once, int units)
{
    // The units tested more than once are what is left, so once must be part of units and not a
    // count beside it.
    const int again = units - once;
    // The plural wordings are reached only when units is not 1, which is why counted() gets an
    // empty singular.
    if (again == 0)
        return units == 1 ? QStringLiteral("The one unit was run once.")
                          : QStringLiteral("All %1 were run once.").arg(counted(units, {}, QStringLiteral("units")));
    if (once == 0)
        return units == 1 ? QStringLiteral("The one unit was tested more than once.")
                          : QStringLiteral("Each of the %1 was tested more than once.")
                                .arg(counted(units, {}, QStringLiteral("units")));
    // The verb follows the first number and the ending follows the rest: 1 of 3 gives "1 of 3
    // units was run once; the others were tested again."
    return QStringLiteral("%1 of %2 %3 run once; %4 tested again.")
        .arg(integer(once), counted(units, QStringLiteral("unit"), QStringLiteral("units")),
             once == 1 ? QStringLiteral("was") : QStringLiteral("were"),
             again == 1 ? QStringLiteral("the other was") : QStringLiteral("the others were"));
}

QString attemptsChart(const YieldFigures &figures)
{
    QString html = QStringLiteral("<h2>Attempts per serial</h2>");
    if (figures.attempts.isEmpty())
        return html + QStringLiteral("<p class=\"note\">No run carried a serial.</p>");

    // Every number of attempts up to the most, so a gap shows as a gap; a long tail as one bar.
    QVector<QPair<QString, int>> bars;
    // Summed from the attempts rather than taken from the unit figures, so the sentence above the
    // chart speaks of the same units as its bars.
    int units = 0;
    for (const AttemptCount &count : figures.attempts) {
        units += count.units;
        if (count.attempts > attemptsShownSingly) {
            if (bars.size() == attemptsShownSingly)
                bars.append({QStringLiteral("more"), 0});
            bars.last().second += count.units;
            continue;
        }
        // Fills up to this number of attempts with bars of 0: entries for 1 and 4 attempts give
        // the bars 1, 2, 3 and 4, with 2 and 3 empty. It also makes sure the index used next
        // exists, provided attempts is at least 1.
        while (bars.size() < count.attempts)
            bars.append({QString::number(bars.size() + 1), 0});
        // Assigned, not added, so a number of attempts is expected in one entry only.
        bars[count.attempts - 1].second = count.units;
    }
    int most = 0;
    for (const auto &bar : bars)
        most = std::max(most, bar.second);

    // Grows by 56 for each bar and is at least 320: three bars would need 248 and get 320, ten get
    // 640. The chart thus stays narrow for few bars instead of stretching them over the page.
    const int width = std::max(320, 80 + 56 * int(bars.size()));
    Svg svg(width, 230, QStringLiteral("Attempts per serial"));
    // Leaves 56 at the left, 20 above for the count over the highest bar, and 44 below for the bar
    // names and the caption, which are written 16 and 36 under the base line.
    const Plot plot = Plot::withAxis(&svg, 56, 20, width - 56 - 16, 230 - 20 - 44, most);
    const double slot = plot.width / bars.size();
    for (int i = 0; i < bars.size(); ++i) {
        // A bar takes the middle 70 % of its slot: in a slot 60 wide it is 42 wide and starts 21
        // left of the centre.
        const double centre = plot.left + slot * (i + 0.5);
        const int count = bars[i].second;
        // SVG's y grows downwards, so the rectangle starts at the count's y and its height is the
        // distance from there to the base line.
        svg.rect(centre - slot * 0.35, plot.y(count), slot * 0.7, plot.y(0) - plot.y(count),
                 i == 0 ? colourPass : colourRuns,
                 QStringLiteral("%1 attempts: %2").arg(bars[i].first, counted(count, QStringLiteral("unit"), QStringLiteral("units"))));
        svg.text(centre, plot.y(count) - 5, integer(count), Svg::Middle, colourText, 11, true);
        svg.text(centre, plot.y(0) + 16, bars[i].first, Svg::Middle, colourText);
    }
    svg.text(plot.left + plot.width / 2, plot.y(0) + 36, QStringLiteral("runs of one serial"), Svg::Middle);

    // The first bar stands for one attempt even if no unit had just one, as the filling starts at
    // 1; its count is then 0 and the sentence has a wording for that.
    html += QStringLiteral("<p class=\"note\">%1</p>").arg(testedOnceSentence(bars.first().second, units));
    return html + QStringLiteral("<div class=\"chart\">%1</div>").arg(svg.toString());
}

// A step's durations as a histogram between its fastest and slowest run, p50 and p95 marked.
QString durationHistogram(const StepDurations &step)
{
    constexpr int width = 380;
    constexpr int height = 46;
    constexpr int bins = 38;
    Svg svg(width, height, QStringLiteral("Durations of %1").arg(step.name));
    // Needs at least one duration, with the fastest first: the lower end is read from the first
    // entry, without a search.
    const qint64 low = step.byMs.first().ms;
    const qint64 high = step.slowestMs;
    // A step that always took the same time is one bar in the middle.
    const double range = double(high - low);
    // The slowest run would fall just past the last bin and is held in it. Between 1000 and 2000
    // ms, 1500 goes to bin 19, while 2000 works out as 38 and is put in bin 37.
    auto bin = [&](qint64 ms) { return range > 0 ? std::min(bins - 1, int((ms - low) / range * bins)) : bins / 2; };
    QVector<int> counts(bins);
    for (const DurationCount &count : step.byMs)
        counts[bin(count.ms)] += count.runs;
    const int most = *std::max_element(counts.cbegin(), counts.cend());
    // Keeps 14 of the height for the times written under the base line, which leaves 32 for the
    // bars.
    const double plotHeight = height - 14;
    const double binWidth = double(width) / bins;
    // Places a mark by its exact time, not by its bin. It scales to one less than the width so
    // that a mark at the slowest run stays inside the picture. When the times are all the same it
    // gives 195, the middle of the one bar drawn.
    auto x = [&](qint64 ms) { return range > 0 ? (ms - low) / range * (width - 1) : (bins / 2 + 0.5) * binWidth; };
    for (int i = 0; i < bins; ++i) {
        if (counts[i] == 0)
            continue;
        // Scaled to the fullest bin but at least 1.5 high: one run beside a bin of 1000 would come
        // to 0.032 and not be seen, though a lone slow run is what a reader looks for.
        const double h = std::max(1.5, plotHeight * counts[i] / most);
        svg.rect(i * binWidth + 0.5, plotHeight - h, binWidth - 1, h, colourRuns);
    }
    svg.line(0, plotHeight, width, plotHeight, colourAxis);
    // A solid line for p50 and a dashed one for p95, as the key in the note above the table shows
    // them. The key is drawn by the style sheet, so a change of colour or dash belongs in both
    // places.
    svg.line(x(step.p50Ms), 0, x(step.p50Ms), plotHeight, colourText, 2);
    svg.line(x(step.p95Ms), 0, x(step.p95Ms), plotHeight, colourInterrupted, 2, true);
    // With a single time both ends are the same, so it is written once, under its bar.
    if (range > 0) {
        svg.text(0, height - 2, duration(low), Svg::Start, colourMuted, 10);
        svg.text(width, height - 2, duration(high), Svg::End, colourMuted, 10);
    } else {
        svg.text(x(low), height - 2, duration(low), Svg::Middle, colourMuted, 10);
    }
    return svg.toString();
}

QString durationTable(const YieldFigures &figures)
{
    QString html = QStringLiteral("<h2>Step durations</h2>");
    if (figures.durations.isEmpty())
        return html + QStringLiteral("<p class=\"note\">No step finished.</p>");
    // The keys are empty spans; what shows is the top border the style sheet gives them.
    html += QStringLiteral(
        "<p class=\"note\">Every run that finished the step, passed or failed. Each histogram spans "
        "the step's fastest to its slowest run; <span class=\"key p50\"></span> p50, "
        "<span class=\"key p95\"></span> p95.</p>"
        "<div class=\"table\"><table><thead><tr><th>Step</th><th class=\"num\">Runs</th><th class=\"num\">p50</th>"
        "<th class=\"num\">p95</th><th class=\"num\">Slowest</th><th>Distribution</th></tr></thead><tbody>");
    for (const StepDurations &step : figures.durations) {
        html += QStringLiteral("<tr><td>%1</td><td class=\"num\">%2</td><td class=\"num\">%3</td>"
                               "<td class=\"num\">%4</td><td class=\"num\">%5</td><td class=\"hist\">%6</td></tr>")
                    .arg(esc(step.name), integer(step.runs),
                         duration(step.p50Ms), duration(step.p95Ms), duration(step.slowestMs),
                         durationHistogram(step));
    }
    return html + QStringLiteral("</tbody></table></div>");
}

// Converts before formatting, so the fixed suffix holds for a time kept in another zone too.
// Seconds are cut, not rounded: 09:59:59 prints as 09:59.
QString utcTime(const QDateTime &utc)
{
    return utc.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm")) + QStringLiteral(" UTC");
}

// Units the station turned away: past their retest limit (to repair), or refused by the line's
// own system. Newest first, as they were read.
QString refusalTable(const QVector<Refusal> &refusals)
{
    QString html = QStringLiteral("<h2>Units refused before their test</h2>");
    if (refusals.isEmpty())
        return html + QStringLiteral("<p class=\"note\">No unit was refused.</p>");
    html += QStringLiteral("<p class=\"note\">%1 refused, in no yield: a refused unit was not tested.</p>")
                .arg(refusals.size() == 1 ? QStringLiteral("1 unit") : QStringLiteral("%1 units").arg(integer(refusals.size())));
    html += QStringLiteral("<div class=\"table\"><table><thead><tr><th>Refused</th><th>Serial</th><th>Station</th>"
                           "<th>By</th><th>Reason</th></tr></thead><tbody>");
    // A cause other than the retest limit is written as the before-run hook, so a further cause
    // would need its own wording here.
    for (const Refusal &refusal : refusals) {
        html += QStringLiteral("<tr><td>%1</td><td>%2</td><td class=\"station\">%3</td><td>%4</td><td>%5</td></tr>")
                    .arg(utcTime(refusal.refusedUtc), esc(refusal.serial), esc(refusal.station),
                         refusal.cause == RefusalCause::RetestLimit ? QStringLiteral("retest limit")
                                                                    : QStringLiteral("before-run hook"),
                         esc(refusal.reason));
    }
    return html + QStringLiteral("</tbody></table></div>");
}

// Some values repeat numbers from the code and must change with them: the 920 of main is
// contentWidth (its padding comes on top), and the 110 of td.bar is the width of the picture in
// yieldCell(). The svg rule, with a maximum of 100 % and automatic height, is what lets a chart
// shrink in proportion.
const char style[] = R"(
body { margin: 0; background: #f3f4f6; color: #1f2328;
       font-family: "DejaVu Sans", "Segoe UI", "Helvetica Neue", Arial, sans-serif; font-size: 14px; }
main { max-width: 920px; margin: 0 auto; padding: 28px 32px 40px; background: #ffffff; }
h1 { font-size: 26px; margin: 0 0 4px; }
h2 { font-size: 17px; margin: 34px 0 6px; padding-bottom: 4px; border-bottom: 1px solid #e6e8eb; }
.meta { color: #5f6670; margin: 2px 0; overflow-wrap: anywhere; }
.note { color: #5f6670; margin: 4px 0 10px; }
.tiles { display: flex; flex-wrap: wrap; gap: 12px; margin: 22px 0 12px; }
.tile { flex: 1 1 140px; border: 1px solid #e6e8eb; border-radius: 6px; padding: 12px 14px; }
.tile .label { color: #5f6670; font-size: 13px; }
.tile .value { font-size: 30px; font-weight: 600; margin: 4px 0; }
.tile .detail { color: #5f6670; font-size: 12px; }
.chart { margin: 6px 0; }
svg { display: block; font-family: inherit; max-width: 100%; height: auto; }
.table { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; margin: 6px 0; }
table.compact { width: auto; min-width: 520px; }
th { text-align: left; font-weight: 600; color: #5f6670; font-size: 12px; border-bottom: 1px solid #d0d4d9; padding: 5px 8px; }
td { padding: 5px 8px; border-bottom: 1px solid #eef0f2; vertical-align: middle; }
.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
td.station { overflow-wrap: anywhere; min-width: 6em; }
th.num { white-space: normal; vertical-align: bottom; }
td.bar { width: 110px; padding-left: 0; }
td.hist { padding: 4px 8px; }
td.hist svg { min-width: 160px; }
.key { display: inline-block; width: 14px; height: 0; vertical-align: middle; margin: 0 2px; }
.key.p50 { border-top: 2px solid #1f2328; }
.key.p95 { border-top: 2px dashed #ef8f00; }
footer { margin-top: 36px; color: #5f6670; font-size: 12px; line-height: 1.5; }
/* A phone: narrower margins and cells; a table still wider than the window scrolls in its box. */
@media (max-width: 600px) {
    main { padding: 16px 12px 28px; }
    th, td { padding: 5px 4px; }
    td.bar { width: 48px; }
    table.compact { min-width: 0; }
}
@media print { body { background: #ffffff; } main { padding: 0; } }
)";

} // namespace

// Returns the whole page as text and writes nothing itself. The page declares UTF-8, so the caller
// has to store or send it in that encoding.
QString yieldReportHtml(const YieldFigures &figures, const ReportContext &context, const QVector<Refusal> &refusals)
{
    // The viewport tag makes a phone report its real width; without it the narrow layout at the
    // end of the style sheet would not take effect there.
    QString html = QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"/>"
                                  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>"
                                  "<title>Yield report</title><style>");
    // Read as Latin-1, so the style sheet has to keep to ASCII; other characters in it would come
    // out wrong.
    html += QLatin1String(style);
    html += QStringLiteral("</style></head><body><main><h1>Yield report</h1>");
    html += QStringLiteral("<p class=\"meta\">%1</p>")
                .arg(context.selection.isEmpty() ? QStringLiteral("Selection: every run")
                                                 : QStringLiteral("Selection: ") + esc(context.selection));
    // Without runs there is no first or last start to print, so the line is left out.
    if (figures.runs.runs > 0) {
        html += QStringLiteral("<p class=\"meta\">Runs started from %1 to %2</p>")
                    .arg(utcTime(figures.firstStartUtc), utcTime(figures.lastStartUtc));
    }
    html += QStringLiteral("<p class=\"meta\">Read from %1; made %2 by fingerprint-test %3</p>")
                .arg(esc(context.source), utcTime(context.generatedUtc), esc(context.toolVersion));

    // One note replaces the sections when nothing matches, instead of a row of empty tables and
    // charts.
    if (figures.runs.runs == 0) {
        html += QStringLiteral("<h2>No runs</h2><p class=\"note\">No run matches the selection.</p>");
    } else {
        html += summary(figures);
        html += stationTable(figures);
        html += paretoChart(figures);
        html += stationFaultChart(figures);
        html += hourChart(figures);
        html += attemptsChart(figures);
        html += durationTable(figures);
    }
    // Outside the choice above because a refused unit makes no run: a selection without runs may
    // still have refusals to show.
    html += refusalTable(refusals);

    // Tells the reader the rules by which the figures are counted, so a change to the counting has
    // to be followed here.
    html += QStringLiteral(
        "<footer>A unit is a serial number. Its first attempt is its earliest run here, if that was its "
        "first run at its station; a unit first tested before the selection counts in final yield only. "
        "Its final verdict is that of its latest run. An interrupted or unfinished run counts as not "
        "passed. A run that failed for the station (the runner not elevated, the biometric service, no "
        "sensor or driver present) tested no unit: it is counted apart and in no yield, and a unit's "
        "first attempt and latest run are those that tested it. Runs without a serial count among the runs and hours, not among the units. "
        "Times are UTC except the hours of the hourly chart, which are each station's own clock.</footer>");
    html += QStringLiteral("</main></body></html>\n");
    return html;
}

} // namespace records
