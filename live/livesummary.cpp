#include "live/livesummary.h"

#include "records/report/svgchart.h"
#include "records/report/yieldfigures.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace live {

namespace {

using records::RunRecord;

// Charts as wide as the report's; the page scales them to its tiles.
constexpr int chartWidth = 920;
constexpr qint64 hourMs = 60 * 60 * 1000;

QString utc(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QJsonObject share(const records::Share &share, double target)
{
    QJsonObject object{{"of", share.of}, {"passed", share.passed}};
    object.insert("rate", share.of > 0 ? QJsonValue(share.rate()) : QJsonValue());
    object.insert("below_target", share.of > 0 && share.rate() < target);
    return object;
}

QJsonObject counts(const records::RunCounts &runs, const records::UnitYields &units, double target)
{
    return {{"runs", runs.runs},
            {"passed", runs.passed},
            {"failed", runs.failed},
            {"station_faults", runs.stationFaults},
            {"interrupted", runs.interrupted},
            {"incomplete", runs.incomplete},
            {"units", units.units},
            {"first_pass_yield", share(units.firstPass, target)},
            {"final_yield", share(units.final, target)}};
}

QJsonObject stationCounts(const records::YieldFigures &all, const QString &station, double target)
{
    for (const records::StationFigures &figures : all.stations) {
        if (figures.station == station)
            return counts(figures.runs, figures.units, target);
    }
    return counts({}, {}, target);
}

bool newerFirst(const RunRecord &a, const RunRecord &b)
{
    return a.startUtc != b.startUtc ? a.startUtc > b.startUtc : a.stationSequence > b.stationSequence;
}

} // namespace

LiveSummary::LiveSummary(Settings settings, RunJson runJson)
    : m_settings(std::move(settings)), m_runJson(std::move(runJson))
{
    std::sort(m_settings.shiftStarts.begin(), m_settings.shiftStarts.end());
}

void LiveSummary::add(const QVector<RunRecord> &runs)
{
    for (const RunRecord &run : runs) {
        if (m_runs.contains(run.id))
            continue;
        m_runs.insert(run.id, run);
        QVector<RunRecord> &last = m_lastRuns[run.station];
        if (std::any_of(last.cbegin(), last.cend(), [&run](const RunRecord &kept) { return kept.id == run.id; }))
            continue;
        last.insert(std::lower_bound(last.begin(), last.end(), run, newerFirst), run);
        if (last.size() > m_settings.lastRunsPerStation)
            last.resize(m_settings.lastRunsPerStation);
    }
}

void LiveSummary::setDatabaseState(bool connected, const QString &message)
{
    m_connected = connected;
    m_databaseMessage = message;
}

QDateTime LiveSummary::hourStart(const QDateTime &now)
{
    QDateTime start = now;
    start.setTime(QTime(now.time().hour(), 0));
    return start;
}

QDateTime LiveSummary::shiftStart(const QDateTime &now) const
{
    if (m_settings.shiftStarts.isEmpty())
        return QDateTime(now.date(), QTime(0, 0), now.timeSpec(), now.offsetFromUtc());
    // The latest start at or before now, today's or else yesterday's last.
    for (auto it = m_settings.shiftStarts.crbegin(); it != m_settings.shiftStarts.crend(); ++it) {
        if (*it <= now.time()) {
            QDateTime start = now;
            start.setTime(*it);
            return start;
        }
    }
    QDateTime start = now.addDays(-1);
    start.setTime(m_settings.shiftStarts.last());
    return start;
}

QDateTime LiveSummary::neededSince(const QDateTime &now) const
{
    return std::min(shiftStart(now), now.addMSecs(-hourMs));
}

QByteArray LiveSummary::json(const QDateTime &now)
{
    const QDateTime since = neededSince(now);
    for (auto it = m_runs.begin(); it != m_runs.end();) {
        if (it->startUtc < since)
            it = m_runs.erase(it);
        else
            ++it;
    }
    const QDateTime hour = hourStart(now);
    const QDateTime shift = shiftStart(now);
    const QDateTime lastHour = now.addMSecs(-hourMs);
    QVector<RunRecord> inHour, inShift, inLastHour;
    // Runs per hour of the line's clock, each hour as its wall-clock time (as the report's).
    QMap<QDateTime, QVector<RunRecord>> byHour;
    for (const RunRecord &run : qAsConst(m_runs)) {
        if (run.startUtc >= hour)
            inHour.append(run);
        if (run.startUtc >= lastHour)
            inLastHour.append(run);
        if (run.startUtc >= shift) {
            inShift.append(run);
            const QDateTime local = hourStart(run.startUtc.toOffsetFromUtc(now.offsetFromUtc()));
            byHour[QDateTime(local.date(), local.time(), Qt::UTC)].append(run);
        }
    }
    const records::YieldFigures hourFigures = records::computeYieldFigures(inHour);
    const records::YieldFigures shiftFigures = records::computeYieldFigures(inShift);
    const records::YieldFigures lastHourFigures = records::computeYieldFigures(inLastHour);
    const double target = m_settings.yieldTarget;

    QVector<records::HourFigures> hours;
    QJsonArray perHour;
    for (auto it = byHour.cbegin(); it != byHour.cend(); ++it) {
        const records::RunCounts runs = records::computeYieldFigures(*it).runs;
        hours.append({it.key(), runs});
        perHour.append(QJsonObject{{"hour", it.key().toString(QStringLiteral("yyyy-MM-ddTHH:mm"))},
                                   {"runs", runs.runs},
                                   {"passed", runs.passed},
                                   {"yield", share(runs.yield(), target)}});
    }
    QJsonArray failing;
    for (const records::FailureCount &failure : lastHourFigures.failures)
        failing.append(QJsonObject{{"step", failure.step}, {"name", failure.name}, {"runs", failure.runs}});

    QJsonObject line{
        {"hour", counts(hourFigures.runs, hourFigures.units, target)},
        {"shift", counts(shiftFigures.runs, shiftFigures.units, target)},
        {"runs_per_hour", perHour},
        {"first_failing_steps", failing},
        {"charts",
         QJsonObject{{"first_failing_steps",
                      records::chart::paretoSvg(records::chart::failureBars(lastHourFigures.failures),
                                                QStringLiteral("First failing steps, last hour"),
                                                records::chart::colourFail, chartWidth)},
                     {"runs_per_hour",
                      records::chart::hourSvg(hours, QStringLiteral("Runs and yield per hour, this shift"),
                                              chartWidth)}}}};

    // A station is quiet when it has run nothing for the set time while another station ran within
    // it.
    QDateTime latestAnywhere;
    for (const QVector<RunRecord> &last : qAsConst(m_lastRuns))
        latestAnywhere = std::max(latestAnywhere, last.first().startUtc);
    const QDateTime quietBefore = now.addMSecs(-m_settings.quietAfterMs);
    QJsonArray stations;
    for (auto it = m_lastRuns.cbegin(); it != m_lastRuns.cend(); ++it) {
        const QDateTime latest = it->first().startUtc;
        QJsonArray lastRuns;
        for (const RunRecord &run : *it)
            lastRuns.append(m_runJson(run));
        stations.append(QJsonObject{{"station", it.key()},
                                    {"last_run_utc", utc(latest)},
                                    {"quiet", latest <= quietBefore && latestAnywhere > quietBefore},
                                    {"hour", stationCounts(hourFigures, it.key(), target)},
                                    {"shift", stationCounts(shiftFigures, it.key(), target)},
                                    {"last_runs", lastRuns}});
    }

    const QJsonObject summary{
        {"generated_utc", utc(now)},
        {"hour_start_utc", utc(hour)},
        {"shift_start_utc", utc(shift)},
        {"quiet_after_s", double(m_settings.quietAfterMs / 1000)},
        {"yield_target", target},
        {"line_database", QJsonObject{{"connected", m_connected}, {"message", m_databaseMessage}}},
        {"line", line},
        {"stations", stations}};
    return QJsonDocument(summary).toJson(QJsonDocument::Compact);
}

} // namespace live
