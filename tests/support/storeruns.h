#pragma once

#include "records/runrecord.h"
#include "records/station/sqlitestore.h"

#include <QVector>

// Writes runs into a store as the runner would have made them, oldest first: each run's start,
// then its end with its steps and lines; a run that reads as incomplete gets its ended steps and
// no end. The store numbers the runs and counts their attempts itself.
bool storeRuns(records::SqliteStore *store, const QVector<records::RunRecord> &oldestFirst, QString *error);
