#pragma once

#include "records/runrecord.h"

#include <QJsonValue>
#include <QPair>
#include <QStringList>
#include <QVector>

class QTextStream;

// How the commands that read the records show a run.

// Rows in columns as wide as their widest cell, two spaces apart, the first row the heading.
void writeColumns(QTextStream &out, const QVector<QStringList> &rows);

// The run's start in the station's own local time when it ran, to the second, with the station's
// UTC offset where it differs from this machine's: 2026-03-02 09:14:03 +01:00. Given to --since as
// it is shown, it selects the run.
QString localStart(const records::RunRecord &run);
// The same for any moment the station kept with its offset (a refusal's).
QString localTime(const QDateTime &utc, int utcOffsetSeconds);
// A unit refused before its test as JSON fields, the same in `history --json` and in an export's
// JSON Lines.
QVector<QPair<QString, QJsonValue>> refusalFields(const records::Refusal &refusal);
