#pragma once

#include "records/report/yieldfigures.h"

#include <QPointF>
#include <QString>
#include <QVector>

// The charts of the yield report, drawn as inline SVG without a browser to measure them, and the
// words and figures they are labelled with. The report and the line's live view draw theirs with
// these, so a chart reads the same in both.
namespace records::chart {

// The palette of every chart and tile: a verdict has one colour wherever it appears.
inline const QString colourPass = QStringLiteral("#2e7d32");
inline const QString colourFail = QStringLiteral("#c62828");
inline const QString colourInterrupted = QStringLiteral("#ef8f00");
inline const QString colourIncomplete = QStringLiteral("#8a8f98");
inline const QString colourStationFault = QStringLiteral("#6a4c93");
inline const QString colourRuns = QStringLiteral("#5c7cae");
inline const QString colourAxis = QStringLiteral("#9aa1ab");
inline const QString colourGrid = QStringLiteral("#e6e8eb");
inline const QString colourText = QStringLiteral("#1f2328");
inline const QString colourMuted = QStringLiteral("#5f6670");

QString esc(const QString &text);
// Figures are written the same wherever they are made, whatever the machine's locale.
QString integer(qint64 value);
// "1 run", "2 runs".
QString counted(qint64 value, const QString &one, const QString &many);
QString number(double value, int decimals = 1);
QString percent(const Share &share);
QString duration(qint64 ms);
// About how wide a text is drawn in the page's sans-serif face.
double textWidth(const QString &text, int size);

// An SVG picture built element by element; every text goes through esc().
class Svg
{
public:
    // textSize: the size of its texts unless one is given, and what its margins follow.
    Svg(int width, int height, const QString &title, int textSize = 11);

    int textSize() const { return m_textSize; }
    // A length of the picture's layout made for 11-point text, at its own text's size.
    double scaled(double length) const { return length * m_textSize / 11.0; }

    void rect(double x, double y, double w, double h, const QString &fill, const QString &tooltip = {});
    void line(double x1, double y1, double x2, double y2, const QString &stroke, double width = 1,
              bool dashed = false);
    void polyline(const QVector<QPointF> &points, const QString &stroke);
    void dot(double x, double y, const QString &fill, double radius = 3);

    enum Anchor { Start, Middle, End };
    void text(double x, double y, const QString &text, Anchor anchor = Start,
              const QString &fill = colourMuted, int size = 0, bool bold = false); // 0: textSize
    // Words on lines of their own under one another, for a label under a narrow bar.
    void wrappedText(double x, double y, const QString &text, double width, int size = 0);

    QString toString() const;

private:
    int m_width;
    int m_height;
    int m_textSize;
    QString m_title;
    QString m_body;
};

// A plot area inside an Svg: a value axis on the left from 0 to a nice top, gridlines across.
struct Plot
{
    double left, top, width, height;
    double max;

    double y(double value) const { return top + height - height * value / max; }

    // exactTop: the axis ends at maxValue itself rather than at the next tick, so a percentage
    // axis beside it reads 100 % at maxValue.
    static Plot withAxis(Svg *svg, double left, double top, double width, double height,
                         double maxValue, bool exactTop = false);
    // The percentage axis on the right, 0 to 100 %, for a yield drawn over counts.
    void percentAxis(Svg *svg) const;
    double yPercent(double rate) const { return top + height - height * rate; }
};

// One bar of a Pareto: what it counts (a step, a failure key), its code where it has one.
struct ParetoBar
{
    QString name;
    QString code;
    int runs = 0;
};

// The first failing steps as Pareto bars, most first, each with its step code.
QVector<ParetoBar> failureBars(const QVector<FailureCount> &failures);

// A chart's size: the report's by default. A picture shown larger or smaller than it is drawn
// (the live view's, on a wall display or a phone) is drawn with larger text to stay readable;
// its margins grow with the text.
struct Shape
{
    int height = 0;         // 0: the chart's own
    int textSize = 11;
};

// Bars most first, each with its running share of them all as a line over them (right axis).
// No bars: no chart (an empty string).
QString paretoSvg(const QVector<ParetoBar> &bars, const QString &title, const QString &colour, int width,
                  Shape shape = {});

// Runs per hour as bars (left axis) and the share of them that passed as a line (right axis),
// from the first hour's start to the last one's end. No hours: no chart.
QString hourSvg(const QVector<HourFigures> &hours, const QString &title, int width, Shape shape = {});

} // namespace records::chart
