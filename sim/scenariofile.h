#pragma once

#include "sim/scenario.h"

#include <QByteArray>
#include <QString>

#include <optional>

// Reading the scenario file named on the command line: a file, a device or a pipe (a named one
// too), up to a size and a time. Past the size it is refused, not cut: a cut file could still
// parse, to something else. A pipe that delivers nothing in time, one nobody writes to among
// them, is refused with a word instead of holding the virtual sensor before it serves.
struct ScenarioFile
{
    std::optional<Scenario> scenario; // set when the file was read and accepted
    QString error;                    // else why not, naming the file (and the line)
};

constexpr qint64 MAX_SCENARIO_SIZE = 1 << 20;
constexpr int SCENARIO_READ_BOUND_MS = 10000;

// The path as the system's bytes; the bound is for the whole file.
ScenarioFile readScenarioFile(const QByteArray &path, int boundMs = SCENARIO_READ_BOUND_MS);
