#pragma once

// One result line of bench/run: NAME measured floor ratio goal ok|over. Figures without a goal
// of their own print "-" for both the goal and the verdict.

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
    std::optional<double> limit;     // measured below this, in unit (an absolute goal)
};

void printFigure(const Figure &figure);

double median(std::vector<double> values);
double percentile(std::vector<double> values, double fraction); // fraction in [0, 1]
