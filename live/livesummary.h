#pragma once

#include "records/report/yieldfigures.h"
#include "records/runrecord.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QPair>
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

    // Runs in any order; a run added again (the same station and running number) is counted once.
    // They are counted into the figures at the next summary, which knows the line's clock.
    void add(const QVector<records::RunRecord> &runs);
    void setDatabaseState(bool connected, const QString &message);

    // The summary at `now`: the clock hour and the shift now is in are read in now's own time
    // zone (the line's). Counts no figure needs any more are let go.
    QByteArray json(const QDateTime &now);

    // Where the figures start at `now`.
    QDateTime shiftStart(const QDateTime &now) const;
    static QDateTime hourStart(const QDateTime &now);

    // How far back the runs read at the start go, for the shift and the last hour.
    QDateTime neededSince(const QDateTime &now) const;

    // What is held: units over the windows shown, runs waiting to be counted, the last hour's
    // failures and the tiles' runs. It follows the units of a shift and the stations, not the runs.
    int kept() const;

    // A unit as the runs of one window that tested it so far show it, whatever order they came in.
    struct Unit
    {
        qint64 firstMs = 0, firstSequence = 0;  // its earliest run in the window
        bool firstWasAttempt1 = false;
        bool tested = false;
        qint64 firstTestedMs = 0, firstTestedSequence = 0;
        bool firstTestedPassed = false;
        qint64 lastTestedMs = 0, lastTestedSequence = 0;
        bool lastTestedPassed = false;
    };
    // A window's figures, kept up to date a run at a time: its units' yields as a unit's state
    // changes, not counted again over its runs.
    struct Window
    {
        records::RunCounts runs;
        records::UnitYields units;
        QHash<QString, Unit> unitStates;
        struct Station
        {
            records::RunCounts runs;
            records::UnitYields units;
            QHash<QString, Unit> unitStates;
        };
        QMap<QString, Station> stations;
    };

private:
    void count(const records::RunRecord &run, const QDateTime &now);

    Settings m_settings;
    RunJson m_runJson;
    QVector<records::RunRecord> m_pending;                    // added, not yet counted
    QMap<QString, QMap<qint64, qint64>> m_seen;               // per station, running numbers
                                                              // counted: first to last of each range
    QMap<qint64, Window> m_hours;                             // by the hour's start, this hour's on
    QMap<qint64, Window> m_shifts;                            // by the shift's start, this shift's on
    QMap<qint64, records::RunCounts> m_runsPerHour;           // wall-clock hours as UTC fields
    QVector<QPair<qint64, int>> m_failures;                   // the last hour's: start, first failing step
    QMap<QString, QVector<records::RunRecord>> m_lastRuns;    // per station, newest first
    bool m_connected = false;
    QString m_databaseMessage;
};

} // namespace live
