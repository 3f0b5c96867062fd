#pragma once

#include "records/runrecord.h"

#include <QDateTime>
#include <QUuid>
#include <QVector>

namespace records {

// A run the line database refused for good on its own (a value of it its constraints refuse),
// set aside so that the runs after it go, until the station is asked to try it again.
struct HeldRun
{
    QUuid run;
    qint64 stationSequence = 0;
    QString serial;
    QDateTime startUtc;
    QDateTime heldUtc;
    QString sqlState;  // the server's code for the refusal
    QString reason;    // the server's words
};

// The runs a station has kept and the line's database does not hold yet, in the order they were
// kept. A run is pending from the commit of its end until it is marked forwarded, except while it
// is held.
class Outbox
{
public:
    virtual ~Outbox() = default;

    // The oldest pending runs that are not held, at most limit, with their steps and lines.
    virtual bool pending(int limit, QVector<RunRecord> *out, QString *error) = 0;
    virtual bool markForwarded(const QVector<QUuid> &runs, QString *error) = 0;
    // The pending runs that are not held.
    virtual bool pendingCount(qint64 *count, QString *error) = 0;

    // Sets pending runs aside with the server's refusal (run, sqlState and reason are read).
    virtual bool hold(const QVector<HeldRun> &runs, QString *error) = 0;
    // The runs held now, oldest first.
    virtual bool held(QVector<HeldRun> *out, QString *error) = 0;
    // Every held run is pending again, in its place among the others; *count: how many.
    virtual bool retryHeld(qint64 *count, QString *error) = 0;
};

} // namespace records
