#pragma once

#include "records/runrecord.h"

#include <QUuid>
#include <QVector>

namespace records {

// The runs a station has kept and the line's database does not hold yet, in the order they were
// kept. A run is pending from the commit of its end until it is marked forwarded.
class Outbox
{
public:
    virtual ~Outbox() = default;

    // The oldest pending runs, at most limit, with their steps and lines.
    virtual bool pending(int limit, QVector<RunRecord> *out, QString *error) = 0;
    virtual bool markForwarded(const QVector<QUuid> &runs, QString *error) = 0;
    virtual bool pendingCount(qint64 *count, QString *error) = 0;
};

} // namespace records
