#pragma once

#include "records/runrecord.h"

#include <QVector>

// Thirteen runs of seven serials (and one without) on two stations over one morning, whose
// figures are worked out by hand in tst_yieldfigures.cpp: retests at the same and at another
// station, a pass followed by a failed retest, an interrupted and a killed run, a unit whose first
// attempts lie before the selection, and an hour without runs.
QVector<records::RunRecord> yieldFixture();
