#pragma once

// One result line of bench/run: NAME measured floor ratio goal ok|over. Figures without a goal
// of their own print "-" for both the goal and the verdict. A goal on the excess over the floor
// shows the excess itself in the goal field, e.g. "excess=1.12ms<=2.00ms". An exact count is
// printed as NAME counted expected - =expected ok|over.

#include <optional>
#include <string>
#include <vector>

struct Figure
{
    std::string name;
    double measured = 0;
    double floor = 0;
    std::string unit;                // of measured and floor, e.g. "ms", "us", "MiB"
    std::optional<double> ratioGoal; // at most this measured / floor
    std::optional<double> limit;     // measured below this, in unit (an absolute goal; floor may be 0)
    std::optional<double> excessLimit; // measured - floor at most this, in unit
};

// pairedRatio: where subject and floor were timed in pairs, the median of the pairs' ratios,
// which is then the ratio shown and held to the goal in place of measured / floor. Each pair
// shares the machine's state of its moment, so it moves less than the ratio of two medians.
void printFigure(const Figure &figure, std::optional<double> pairedRatio = std::nullopt);
// A count that must come out exactly, e.g. the requests of a run; a negative count is one that
// could not be taken.
void printExactCount(const std::string &name, double counted, double expected);

double median(std::vector<double> values);
double percentile(std::vector<double> values, double fraction); // fraction in [0, 1]
