#pragma once

#include "records/runrecord.h"

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVector>

Q_DECLARE_METATYPE(records::RunFilter)

// Single runs for the records' tests, each built for what a test then changes in it.

// A run as the runner begins it: a new id, its unit and station, an operator and a tool version,
// started at `start` at a station one hour east of UTC. Nothing ended yet.
records::RunRecord startedRun(const QString &serial, const QString &station, const QDateTime &start);

// A run as its end is kept: started as above, numbered `sequence` at its station (and its attempt
// the same), with two steps and two lines, a fail ending in its second step.
records::RunRecord endedRun(const QString &station, qint64 sequence, const QString &serial, const QDateTime &start,
                            records::Verdict verdict = records::Verdict::Pass);

// The selection rules every reader of runs keeps alike, the station's file and the line database,
// as one table of cases. The runs to select from, oldest first, each ended and numbered at its
// station: A@s1, B@s1, A@s2, C@s2, A@s1, started an hour apart from 08:00 UTC on 2 March 2026.
QVector<records::RunRecord> filterCaseRuns();
// A run as a case names it: serial@station:hour (UTC).
QString filterCaseKey(const records::RunRecord &run);
// The cases as QtTest rows: columns "filter" and "selected" (the keys, newest first).
void addFilterCases();
