/*
 * Formats benchmark results as single lines on stdout and computes the order statistics behind
 * them. A figure passes through checks for missing values, then a limit without a floor, then the
 * full line with its ratio and at most one goal. The verdicts compare the unrounded values, not
 * the printed text.
 */
#include "bench/support/figure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Three decimals below 10 and one from there on: 1.25 ms gives "1.250ms", 12.34 ms gives "12.3ms".
std::string quantity(double value, const std::string &unit)
{
    char text[64];
    std::snprintf(text, sizeof text, value < 10 ? "%.3f%s" : "%.1f%s", value, unit.c_str());
    return text;
}

} // namespace

void printFigure(const Figure &f, std::optional<double> pairedRatio)
{
    // A figure that could not be taken is reported as such rather than as a perfect score.
    if (!(f.measured > 0) || !(f.floor > 0 || f.limit)) {
        std::printf("%s n/a n/a n/a - over\n", f.name.c_str());
        std::fflush(stdout);
        return;
    }
    // A figure held to a limit alone has no floor to compare with.
    if (!(f.floor > 0)) {
        // The check above returned if both floor and limit were missing, so limit holds a value
        // here.
        std::printf("%s %s - - <%s %s\n", f.name.c_str(), quantity(f.measured, f.unit).c_str(),
                    quantity(*f.limit, f.unit).c_str(), f.measured < *f.limit ? "ok" : "over");
        std::fflush(stdout);
        return;
    }
    const double ratio = pairedRatio.value_or(f.measured / f.floor);
    std::string goal = "-";
    std::string verdict = "-";
    // The first goal present wins, in the order ratioGoal, excessLimit, limit; the others are not
    // looked at. The ratio and the excess may equal their bound, while a limit must be undercut.
    // Measured 3.12 ms over a floor of 2.00 ms with excessLimit 2 gives "excess=1.12ms<=2.00ms"
    // and ok.
    if (f.ratioGoal) {
        char text[32];
        std::snprintf(text, sizeof text, "ratio<=%.2f", *f.ratioGoal);
        goal = text;
        verdict = ratio <= *f.ratioGoal ? "ok" : "over";
    } else if (f.excessLimit) {
        const double excess = f.measured - f.floor;
        char text[64];
        std::snprintf(text, sizeof text, "excess=%.2f%s<=%.2f%s", excess, f.unit.c_str(), *f.excessLimit,
                      f.unit.c_str());
        goal = text;
        verdict = excess <= *f.excessLimit ? "ok" : "over";
    } else if (f.limit) {
        goal = "<" + quantity(*f.limit, f.unit);
        verdict = f.measured < *f.limit ? "ok" : "over";
    }
    std::printf("%s %s %s %.3f %s %s\n", f.name.c_str(), quantity(f.measured, f.unit).c_str(),
                quantity(f.floor, f.unit).c_str(), ratio, goal.c_str(), verdict.c_str());
    std::fflush(stdout);
}

void printExactCount(const std::string &name, double counted, double expected)
{
    if (counted < 0)
        std::printf("%s n/a %g - =%g over\n", name.c_str(), expected, expected);
    else
        std::printf("%s %g %g - =%g %s\n", name.c_str(), counted, expected, expected,
                    counted == expected ? "ok" : "over");
    std::fflush(stdout);
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Interpolates between the two nearest ranks. For 1, 2, 4, 8 and fraction 0.5, at is 1.5, so
    // the result is 2 + (4 - 2) * 0.5 = 3. At fraction 1 both indexes are the last one, which the
    // min keeps in range.
    const double at = fraction * double(values.size() - 1);
    const std::size_t below = std::size_t(std::floor(at));
    const std::size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (at - double(below));
}

double median(std::vector<double> values)
{
    return percentile(std::move(values), 0.5);
}
