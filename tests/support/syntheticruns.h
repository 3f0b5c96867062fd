#pragma once

#include "records/runrecord.h"

#include <QDateTime>
#include <QStringList>
#include <QVector>

// Runs as a line makes them: stations taking turns through a shift, a few units failing (most at
// calibration), most failures retested until they pass or are given up, now and then a run
// interrupted or cut off. The same seed gives the same runs. Newest first, as a store reads back.
QVector<records::RunRecord> syntheticRuns(int count, const QStringList &stations,
                                          const QDateTime &startUtc, quint32 seed);
