/*
 * Builds the charts as strings of SVG markup and formats the figures written on them. A chart
 * function creates an Svg, lets Plot::withAxis() draw the value axis into it, then turns counts
 * into heights with the returned Plot's y() and shares with yPercent(). The drawing calls append
 * to one body string, so their order is the painting order: grid first, then bars, then lines and
 * dots over them. toString() wraps that body in the svg element at the end. Margins and label
 * offsets pass through scaled(), so they grow with the chosen text size.
 */
#include "records/report/svgchart.h"

#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace records::chart {

namespace {

// Coordinates with one decimal: enough for a screen, and the page stays small.
QString c(double value)
{
    // A whole value is written without a decimal, 12 as "12", others with one, 12.34 as "12.3".
    // The decimal point does not follow the locale, which SVG attributes rely on.
    return QString::number(std::round(value * 10) / 10, 'f', value == std::floor(value) ? 0 : 1);
}

// Tick spacing of 1, 2 or 5 times a power of ten that gives about `ticks` steps up to max.
double niceStep(double max, int ticks)
{
    // Answered before the logarithm below, which has no finite value at zero.
    if (max <= 0)
        return 1;
    // For max 37 and 4 ticks raw is 9.25 and magnitude 1; 1, 2 and 5 fall short, so the step is
    // 10. For max 100 raw is 25 and magnitude 10, and 50 is the first to reach it.
    const double raw = max / ticks;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    for (double factor : {1.0, 2.0, 5.0}) {
        // Not below 1: the axis counts runs and is labelled in whole numbers, so the step of 0.5
        // that max 2 would give would repeat labels.
        if (factor * magnitude >= raw)
            return std::max(1.0, factor * magnitude);
    }
    return std::max(1.0, 10 * magnitude);
}

} // namespace

QString esc(const QString &text)
{
    return text.toHtmlEscaped();
}

QString integer(qint64 value)
{
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    return english.toString(value);
}

QString counted(qint64 value, const QString &one, const QString &many)
{
    return integer(value) + QLatin1Char(' ') + (value == 1 ? one : many);
}

QString number(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

QString percent(const Share &share)
{
    // A share of nothing has no rate; the dash keeps it apart from a real 0 %.
    return share.of > 0 ? number(100.0 * share.rate()) + QStringLiteral(" %") : QStringLiteral("–");
}

QString duration(qint64 ms)
{
    if (ms < 1000)
        return integer(ms) + QStringLiteral(" ms");
    // Precision falls as the time grows: 1500 gives "1.50 s", 12345 gives "12.3 s" and 90000 gives
    // "1.5 min".
    if (ms < 60 * 1000)
        return number(ms / 1000.0, ms < 10 * 1000 ? 2 : 1) + QStringLiteral(" s");
    return number(ms / 60000.0) + QStringLiteral(" min");
}

double textWidth(const QString &text, int size)
{
    // Takes 0.6 of the font size for each character, so 10 characters at size 11 come to 66. It is
    // an estimate for layout, not a measured width.
    return text.size() * size * 0.6;
}

Svg::Svg(int width, int height, const QString &title, int textSize)
    : m_width(width), m_height(height), m_textSize(textSize), m_title(title)
{
}

void Svg::rect(double x, double y, double w, double h, const QString &fill, const QString &tooltip)
{
    // Sizes are held at zero or above, because a negative width or height is an error in SVG.
    m_body += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" fill=\"%5\"")
                  .arg(c(x), c(y), c(std::max(0.0, w)), c(std::max(0.0, h)), fill);
    // Browsers show a title child as the element's tooltip, so the rect is closed separately only
    // when there is one.
    if (tooltip.isEmpty())
        m_body += QStringLiteral("/>");
    else
        m_body += QStringLiteral("><title>%1</title></rect>").arg(esc(tooltip));
}

void Svg::line(double x1, double y1, double x2, double y2, const QString &stroke, double width, bool dashed)
{
    m_body += QStringLiteral("<line x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%4\" stroke=\"%5\" stroke-width=\"%6\"%7/>")
                  .arg(c(x1), c(y1), c(x2), c(y2), stroke, c(width),
                       dashed ? QStringLiteral(" stroke-dasharray=\"4 3\"") : QString());
}

void Svg::polyline(const QVector<QPointF> &points, const QString &stroke)
{
    // A line needs two points. A lone value stays invisible here and shows only if the caller adds
    // a dot().
    if (points.size() < 2)
        return;
    QStringList coordinates;
    for (const QPointF &point : points)
        coordinates << c(point.x()) + QLatin1Char(',') + c(point.y());
    m_body += QStringLiteral("<polyline points=\"%1\" fill=\"none\" stroke=\"%2\" stroke-width=\"2\" stroke-linejoin=\"round\"/>")
                  .arg(coordinates.join(QLatin1Char(' ')), stroke);
}

void Svg::dot(double x, double y, const QString &fill, double radius)
{
    m_body += QStringLiteral("<circle cx=\"%1\" cy=\"%2\" r=\"%3\" fill=\"%4\"/>")
                  .arg(c(x), c(y), c(radius), fill);
}

void Svg::text(double x, double y, const QString &text, Anchor anchor, const QString &fill, int size, bool bold)
{
    // Indexed by Anchor, so the order must stay that of the enum.
    static const char *const anchors[] = {"start", "middle", "end"};
    if (size == 0)
        size = m_textSize;
    // All values go in through one arg() call: a text that itself contains "%1" is then left as it
    // is, where chained calls would substitute into it.
    m_body += QStringLiteral("<text x=\"%1\" y=\"%2\" text-anchor=\"%3\" fill=\"%4\" font-size=\"%5\"%6>%7</text>")
                  .arg(c(x), c(y), QLatin1String(anchors[anchor]), fill, QString::number(size),
                       bold ? QStringLiteral(" font-weight=\"600\"") : QString(), esc(text));
}

void Svg::wrappedText(double x, double y, const QString &text, double width, int size)
{
    if (size == 0)
        size = m_textSize;
    // Width 60 at size 11 gives 60 / 6.6, so 9 characters a line. The minimum of 4 keeps a very
    // narrow slot from giving zero.
    const int charsPerLine = std::max(4, int(width / textWidth(QStringLiteral("x"), size)));
    QStringList lines;
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // Words fill a line while they fit with the space between them; a word longer than the
        // line is kept whole on its own and may run over the width.
        if (!lines.isEmpty() && lines.last().size() + 1 + word.size() <= charsPerLine)
            lines.last() += QLatin1Char(' ') + word;
        else
            lines << word;
    }
    // Only the first three lines are drawn, the rest is dropped, so a long name cannot run far
    // below the axis.
    for (int i = 0; i < lines.size() && i < 3; ++i)
        this->text(x, y + i * (size + 2), lines[i], Middle, colourText, size);
}

QString Svg::toString() const
{
    // The body must go in with the same arg() call as the rest, since its labels and tooltips may
    // hold a percent sign followed by a digit.
    return QStringLiteral("<svg width=\"%1\" height=\"%2\" viewBox=\"0 0 %1 %2\" role=\"img\" aria-label=\"%3\">%4</svg>")
        .arg(QString::number(m_width), QString::number(m_height), esc(m_title), m_body);
}

Plot Plot::withAxis(Svg *svg, double left, double top, double width, double height, double maxValue,
                    bool exactTop)
{
    const double step = niceStep(maxValue, 4);
    // With no runs the top becomes one step, never 0, because y() divides by max. Otherwise 37
    // with step 10 gives a top of 40, or 37 itself with exactTop.
    Plot plot{left, top, width, height,
              exactTop && maxValue > 0 ? maxValue : std::max(step, std::ceil(maxValue / step) * step)};
    // The extra half step keeps the top tick despite rounding in the repeated addition. An exact
    // top gets none, as a tick beyond it would lie outside the plot.
    for (double tick = 0; tick <= plot.max + (exactTop ? 0 : step / 2); tick += step) {
        svg->line(left, plot.y(tick), left + width, plot.y(tick), tick == 0 ? colourAxis : colourGrid);
        svg->text(left - svg->scaled(6), plot.y(tick) + svg->scaled(4), integer(qint64(tick)), Svg::End);
    }
    // An exact top between ticks gets its own gridline. In a plot 222 high, 37 lies 42 above tick
    // 30 and is labelled; 41 lies about 5 above tick 40 and is not.
    if (exactTop && std::fmod(plot.max, step) != 0) {
        svg->line(left, plot.y(plot.max), left + width, plot.y(plot.max), colourGrid);
        // Its label only where it clears the last tick's.
        const double lastTick = std::floor(plot.max / step) * step;
        if (plot.y(lastTick) - plot.y(plot.max) >= svg->scaled(14))
            svg->text(left - svg->scaled(6), plot.y(plot.max) + svg->scaled(4), integer(qint64(plot.max)), Svg::End);
    }
    return plot;
}

void Plot::percentAxis(Svg *svg) const
{
    // Placed on the same scale as yPercent(), so a label of 50 % sits level with a rate of 0.5.
    for (int tick = 0; tick <= 100; tick += 25)
        svg->text(left + width + svg->scaled(6), top + height - height * tick / 100.0 + svg->scaled(4),
                  QString::number(tick) + QStringLiteral(" %"), Svg::Start, colourPass);
}

QVector<ParetoBar> failureBars(const QVector<FailureCount> &failures)
{
    QVector<ParetoBar> bars;
    // Keeps the order it is given; paretoSvg() draws from left to right without sorting.
    for (const FailureCount &failure : failures)
        bars.append({failure.name, QString::number(failure.step), failure.runs});
    return bars;
}

QString paretoSvg(const QVector<ParetoBar> &bars, const QString &title, const QString &colour, int width,
                  Shape shape)
{
    if (bars.isEmpty())
        return {};
    int total = 0;
    for (const ParetoBar &bar : bars)
        total += bar.runs;

    const int height = shape.height > 0 ? shape.height : 300;
    Svg svg(width, height, title, shape.textSize);
    const double left = svg.scaled(56), top = svg.scaled(16);
    // The axis ends at the total, so y(cumulative) and yPercent(cumulative / total) are the same
    // height. Bars of 6, 3 and 1 put the line at 60, 90 and 100 %, its first point on the first
    // bar's top. The bottom margin holds three label lines, with baselines 16, 29 and 42 below the
    // axis at size 11.
    Plot plot = Plot::withAxis(&svg, left, top, width - left - svg.scaled(52), height - top - svg.scaled(62), total,
                               true);
    plot.percentAxis(&svg);
    const double slot = plot.width / bars.size();
    const double barWidth = std::min(slot * 0.7, 90.0);
    QVector<QPointF> cumulativePoints;
    int cumulative = 0;
    for (int i = 0; i < bars.size(); ++i) {
        const ParetoBar &bar = bars[i];
        const double centre = plot.left + slot * (i + 0.5);
        cumulative += bar.runs;
        const QString named = bar.code.isEmpty() ? bar.name
                                                 : QStringLiteral("%1 (step %2)").arg(bar.name, bar.code);
        svg.rect(centre - barWidth / 2, plot.y(bar.runs), barWidth, plot.y(0) - plot.y(bar.runs), colour,
                 QStringLiteral("%1: %2").arg(named, counted(bar.runs, QStringLiteral("run"), QStringLiteral("runs"))));
        // Inside the bar's top, clear of the cumulative line that starts there.
        const bool inside = plot.y(0) - plot.y(bar.runs) >= svg.scaled(20);
        svg.text(centre, plot.y(bar.runs) + svg.scaled(inside ? 15 : -5), integer(bar.runs), Svg::Middle,
                 inside ? QStringLiteral("#ffffff") : colourText, 0, true);
        // wrappedText() breaks only at spaces, so one is added after each hyphen to let a
        // hyphenated name wrap there.
        svg.wrappedText(centre, plot.y(0) + svg.scaled(16), QString(bar.name).replace(QLatin1Char('-'), QLatin1String("- ")),
                        slot - 4);
        cumulativePoints << QPointF(centre, plot.yPercent(double(cumulative) / total));
    }
    // Added after the loop so that no later bar covers the line or its dots.
    svg.polyline(cumulativePoints, colourText);
    for (const QPointF &point : cumulativePoints)
        svg.dot(point.x(), point.y(), colourText);
    return svg.toString();
}

QString hourSvg(const QVector<HourFigures> &hours, const QString &title, int width, Shape shape)
{
    if (hours.isEmpty())
        return {};
    constexpr qint64 secondsPerHour = 3600;
    // The hours must be in ascending order, as the first and last set the span. Hours 08, 09 and
    // 11 get indexes 0, 1 and 3 in a span of 4, which leaves 10 as an empty slot.
    const QDateTime firstHour = hours.first().hour;
    const qint64 lastIndex = firstHour.secsTo(hours.last().hour) / secondsPerHour;
    // From the start of the first run's hour to the end of the last one's and no further: an hour
    // drawn past them would read as an hour without runs. Bars keep their bounded width however
    // few the hours.
    const qint64 span = lastIndex + 1;

    int mostRuns = 0;
    for (const HourFigures &hour : hours)
        mostRuns = std::max(mostRuns, hour.runs.runs);

    const int height = shape.height > 0 ? shape.height : 280;
    Svg svg(width, height, title, shape.textSize);
    const double left = svg.scaled(56), top = svg.scaled(16);
    Plot plot = Plot::withAxis(&svg, left, top, width - left - svg.scaled(52), height - top - svg.scaled(44), mostRuns);
    plot.percentAxis(&svg);
    const double slot = plot.width / span;
    // At least 1 wide, so that bars stay visible when a long span makes the slots narrower than
    // that.
    const double barWidth = std::clamp(slot * 0.8, 1.0, 36.0);

    QVector<QVector<QPointF>> yieldLines;
    // Not -1: index 0 must differ from previousIndex + 1, so that the first point opens a line
    // before yieldLines.last() is used.
    qint64 previousIndex = -2;
    for (const HourFigures &hour : hours) {
        const qint64 index = firstHour.secsTo(hour.hour) / secondsPerHour;
        const double centre = plot.left + slot * (index + 0.5);
        svg.rect(centre - barWidth / 2, plot.y(hour.runs.runs), barWidth, plot.y(0) - plot.y(hour.runs.runs),
                 colourRuns,
                 QStringLiteral("%1: %2, %3 passed (%4)")
                     .arg(hour.hour.toString(QStringLiteral("yyyy-MM-dd HH:00")),
                          counted(hour.runs.runs, QStringLiteral("run"), QStringLiteral("runs")),
                          integer(hour.runs.passed), percent(hour.runs.yield())));
        // The yield line breaks where an hour had no runs that tested a unit: there is no yield
        // to draw there.
        if (hour.runs.yield().of == 0)
            continue;
        // Hours missing from the list and hours skipped above both leave previousIndex behind, so
        // either one starts a new line.
        if (index != previousIndex + 1)
            yieldLines.append(QVector<QPointF>());
        yieldLines.last() << QPointF(centre, plot.yPercent(hour.runs.yield().rate()));
        previousIndex = index;
    }
    for (const QVector<QPointF> &points : yieldLines) {
        svg.polyline(points, colourPass);
        // Dots closer together than this would merge into a band, so the line stands alone.
        if (slot >= 6) {
            for (const QPointF &point : points)
                svg.dot(point.x(), point.y(), colourPass, 2.5);
        }
    }

    // Hour labels on hours that are a multiple of a readable step, the date under each midnight
    // and under the first label; the last tick closes the last hour.
    static const int steps[] = {1, 2, 3, 6, 12, 24, 48, 96, 168, 336, 720};
    // The first step that leaves each label 64 units, scaled with the text, is taken; the largest
    // is the fallback. A plot 792 wide over 48 hours gives 49.5 at step 3 and 99 at step 6, so 6.
    int labelStep = steps[std::size(steps) - 1];
    for (int step : steps) {
        if (plot.width / (double(span) / step) >= svg.scaled(64)) {
            labelStep = step;
            break;
        }
    }
    bool dated = false;
    for (qint64 index = 0; index <= span; ++index) {
        const QDateTime hour = firstHour.addSecs(index * secondsPerHour);
        // Counted from the epoch rather than the first bar, so step 6 falls on 00, 06, 12 and 18
        // o'clock whatever hour the chart starts at.
        const qint64 hourOfEpoch = hour.toSecsSinceEpoch() / secondsPerHour;
        // With steps of several days the first tick is also kept when the chart starts at
        // midnight, though its day may be no multiple of the step.
        if (hourOfEpoch % labelStep != 0 && !(labelStep > 24 && hour.time().hour() == 0 && index == 0))
            continue;
        const double x = plot.left + slot * index;
        svg.line(x, plot.y(0), x, plot.y(0) + svg.scaled(4), colourAxis);
        if (labelStep < 24)
            svg.text(x, plot.y(0) + svg.scaled(16), hour.toString(QStringLiteral("HH:00")), Svg::Middle);
        // From 24 hours up only dates are written and take the upper row; below that they go under
        // the hour.
        if (labelStep >= 24 || hour.time().hour() == 0 || !dated) {
            svg.text(x, plot.y(0) + svg.scaled(labelStep < 24 ? 30 : 16), hour.toString(QStringLiteral("d MMM")),
                     Svg::Middle, colourText);
            dated = true;
        }
    }
    return svg.toString();
}

} // namespace records::chart
