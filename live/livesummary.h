#pragma once

#include "records/runrecord.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QTime>
#include <QVector>

#include <functional>

namespace live {

// What the live view's page shows, worked out here from the runs the line database holds, so that
// the page only draws it and a script reads the same figures (/api/summary).
class LiveSummary
{
public:
    struct Settings
    {
        qint64 quietAfterMs = 10 * 60 * 1000;  // a station that ran nothing for this long while
                                                // another did is marked quiet
        double yieldTarget = 0.95;              // a yield under it is marked below the target
        QVector<QTime> shiftStarts{QTime(6, 0), QTime(14, 0), QTime(22, 0)};
        int lastRunsPerStation = 8;
    };
    // A run as the page gets it (the export's JSON Lines header).
    using RunJson = std::function<QJsonObject(const records::RunRecord &)>;

    LiveSummary(Settings settings, RunJson runJson);

    // Runs in any order; a run added again is counted once.
    void add(const QVector<records::RunRecord> &runs);
    void setDatabaseState(bool connected, const QString &message);

    // The summary at `now`: the clock hour and the shift now is in are read in now's own time
    // zone (the line's). Runs no figure needs any more are let go.
    QByteArray json(const QDateTime &now);

    // Where the figures start at `now`.
    QDateTime shiftStart(const QDateTime &now) const;
    static QDateTime hourStart(const QDateTime &now);

    // How far back the runs read at the start go, for the shift and the last hour.
    QDateTime neededSince(const QDateTime &now) const;

    int keptRuns() const { return m_runs.size(); }

private:
    Settings m_settings;
    RunJson m_runJson;
    QMap<QUuid, records::RunRecord> m_runs;                   // those the figures may need
    QMap<QString, QVector<records::RunRecord>> m_lastRuns;    // per station, newest first
    bool m_connected = false;
    QString m_databaseMessage;
};

} // namespace live
