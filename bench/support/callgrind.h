#pragma once

#include <QString>
#include <QStringList>

// The instructions one whole process executes under callgrind, or only those inside the functions
// that match collectIn (callgrind's --toggle-collect pattern, e.g. "*sendBacklog*") when it is
// given; 0 when they could not be counted (no valgrind, or the process did not end with 0).
double callgrindInstructions(const QString &program, const QStringList &arguments,
                             const QString &collectIn = QString());
