/*
 * Turns run records into the JSON summary of the line, keeping running figures instead of
 * recounting old runs. add() puts runs into the stations' tile lists at once but only queues them
 * for counting. json() moves the hour and shift windows to the given time, counts the queue into
 * them and then writes everything out. That order matters, because count() measures a run against
 * the first key of both window maps. Nothing here takes a lock, so calls on one object must not
 * overlap.
 */
#include "live/livesummary.h"

#include "records/report/svgchart.h"
#include "engine/steps.h"
#include "records/report/yieldfigures.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>

#include <algorithm>

namespace live {

namespace {

using records::RunRecord;
using records::Verdict;

// The page scales the charts to its cards: side by side on a wall display (5 : 4, up to 38 % of
// its height, which these shapes fill at 1920 x 1080) and one under the other on a phone. Their
// text is large enough to read from across a room and stays some 13 px at a phone's 420 px.
constexpr int hourChartWidth = 760;
constexpr records::chart::Shape hourChartShape{300, 26};
constexpr int paretoChartWidth = 600;
constexpr records::chart::Shape paretoChartShape{300, 22};
// The sliding hour before now, used for the failures and for neededSince(); the clock hour from
// hourStart() is a different span.
constexpr qint64 hourMs = 60 * 60 * 1000;

// Converts before formatting, so the text ends in Z whatever clock the time was on: 08:30 at
// +02:00 gives 06:30:00.000Z.
QString utc(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QJsonObject share(const records::Share &share, double target)
{
    // With nothing counted the rate is null rather than 0 and below_target is false, so a window
    // without units is not marked as a bad one.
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

QJsonObject stationCounts(const LiveSummary::Window &window, const QString &station, double target)
{
    // Looks the station up without inserting it. One that ran nothing in this window still gets a
    // full set of zero counts, so the JSON has the same fields for each station.
    const auto it = window.stations.constFind(station);
    return it == window.stations.cend() ? counts({}, {}, target) : counts(it->runs, it->units, target);
}

// Orders the tile lists; add() needs the same order for its binary search. Runs that started in
// the same millisecond are ordered by the higher running number.
bool newerFirst(const RunRecord &a, const RunRecord &b)
{
    return a.startUtc != b.startUtc ? a.startUtc > b.startUtc : a.stationSequence > b.stationSequence;
}

// The same moment on the clock now is read on (the line's).
QDateTime onClockOf(const QDateTime &time, const QDateTime &now)
{
    // toTimeSpec() can carry neither an offset nor a zone, so those two clocks need their own
    // conversions; UTC and local time take the default.
    switch (now.timeSpec()) {
    case Qt::OffsetFromUTC: return time.toOffsetFromUtc(now.offsetFromUtc());
    case Qt::TimeZone: return time.toTimeZone(now.timeZone());
    default: return time.toTimeSpec(now.timeSpec());
    }
}

// What a unit adds to its window's yields, as the report counts it (records::YieldTally): its
// first attempt counts when its earliest run here was attempt 1, its final verdict is its latest
// tested run's. sign -1 takes back what it added before a run changed it.
void contribute(records::UnitYields *yields, const LiveSummary::Unit &unit, int sign)
{
    yields->units += sign;
    // An untested unit is counted as a unit but enters neither yield, so it cannot pull a rate
    // down.
    if (!unit.tested) {
        yields->untested += sign;
        return;
    }
    if (unit.firstWasAttempt1) {
        yields->firstPass.of += sign;
        // The bool counts as 0 or 1, so a failed unit changes only the total.
        yields->firstPass.passed += sign * unit.firstTestedPassed;
    }
    yields->final.of += sign;
    yields->final.passed += sign * unit.lastTestedPassed;
}

bool before(qint64 ms, qint64 sequence, qint64 thanMs, qint64 thanSequence)
{
    return ms != thanMs ? ms < thanMs : sequence < thanSequence;
}

// Keeps one unit's state and its share of the yields in step, for runs in any order. Say attempt 2
// fails at 100 ms and is added first: the final yield is 0 of 1 and first pass 0 of 0. Attempt 1,
// a pass at 50 ms, then becomes the earliest run, while the latest stays the failure: first pass
// is now 1 of 1, final still 0 of 1.
void addToUnit(QHash<QString, LiveSummary::Unit> *units, records::UnitYields *yields, const RunRecord &run)
{
    const qint64 ms = run.startUtc.toMSecsSinceEpoch();
    const qint64 sequence = run.stationSequence;
    auto it = units->find(run.serial);
    if (it == units->end()) {
        it = units->insert(run.serial, {});
        it->firstMs = ms;
        it->firstSequence = sequence;
        it->firstWasAttempt1 = run.attempt == 1;
    } else {
        // Must come before any change to the unit: it subtracts exactly what the old state added,
        // and the call at the end adds the new state. A new unit has added nothing yet, so it
        // skips this.
        contribute(yields, *it, -1);
        if (before(ms, sequence, it->firstMs, it->firstSequence)) {
            it->firstMs = ms;
            it->firstSequence = sequence;
            it->firstWasAttempt1 = run.attempt == 1;
        }
    }
    // A station fault may still be the unit's earliest run above, but it says nothing about the
    // unit itself, so the tested fields stay as they are.
    if (!records::stationFault(run)) {
        const bool passed = run.verdict == Verdict::Pass;
        if (!it->tested || before(ms, sequence, it->firstTestedMs, it->firstTestedSequence)) {
            it->firstTestedMs = ms;
            it->firstTestedSequence = sequence;
            it->firstTestedPassed = passed;
        }
        // The first tested run sets both ends, whatever the zeros in the fresh state would compare
        // as. After that, an older run arriving late cannot replace the latest verdict.
        if (!it->tested || !before(ms, sequence, it->lastTestedMs, it->lastTestedSequence)) {
            it->lastTestedMs = ms;
            it->lastTestedSequence = sequence;
            it->lastTestedPassed = passed;
        }
        it->tested = true;
    }
    contribute(yields, *it, +1);
}

// The window and the station each keep their own unit states, because a unit's first and last run
// over the whole line can differ from those at one station.
void addToWindow(LiveSummary::Window *window, const RunRecord &run)
{
    window->runs.add(run);
    LiveSummary::Window::Station &station = window->stations[run.station];
    station.runs.add(run);
    // Without a serial there is no unit to follow, so such a run appears in the run counts but in
    // no yield.
    if (run.serial.isEmpty())
        return;
    addToUnit(&window->unitStates, &window->units, run);
    addToUnit(&station.unitStates, &station.units, run);
}

// Marks a station's running number counted; false when it was already.
bool firstTime(QMap<qint64, qint64> *ranges, qint64 sequence)
{
    // Ranges never overlap or touch, so only the neighbours on either side matter. With 1-3 and
    // 5-7 held, 4 extends the first range to 4, finds the next one starting at 5 and merges them
    // into 1-7. A repeated 6 falls inside 5-7 and returns false.
    auto next = ranges->upperBound(sequence);    // the first range starting after it
    if (next != ranges->begin()) {
        auto previous = std::prev(next);
        if (sequence <= previous.value())
            return false;
        if (sequence == previous.value() + 1) {
            previous.value() = sequence;
            if (next != ranges->end() && next.key() == sequence + 1) {
                previous.value() = next.value();
                ranges->erase(next);
            }
            return true;
        }
    }
    // The number touches no range below it. If it sits just under the next one, that range is
    // entered again under its new first number, since a map key cannot be changed in place: 4
    // before 5-7 gives 4-7.
    if (next != ranges->end() && next.key() == sequence + 1) {
        const qint64 last = next.value();
        ranges->erase(next);
        ranges->insert(sequence, last);
    } else {
        ranges->insert(sequence, sequence);
    }
    return true;
}

} // namespace

LiveSummary::LiveSummary(Settings settings, RunJson runJson)
    : m_settings(std::move(settings)), m_runJson(std::move(runJson))
{
    // shiftStart() walks these from the end and falls back on the last one, so they must be
    // ascending whatever order the settings gave.
    std::sort(m_settings.shiftStarts.begin(), m_settings.shiftStarts.end());
}

void LiveSummary::add(const QVector<RunRecord> &runs)
{
    for (const RunRecord &run : runs) {
        QVector<RunRecord> &last = m_lastRuns[run.station];
        // This check only keeps a run from showing twice in a tile. The repeat is still queued
        // below, and count() turns it away by its running number.
        if (std::any_of(last.cbegin(), last.cend(), [&run](const RunRecord &kept) { return kept.id == run.id; }))
            continue;
        // Inserting in order and then cutting the tail keeps the newest runs: one older than a
        // full list lands at the end and is cut off again. The limit must be at least 1, because
        // json() reads the first run of each list.
        last.insert(std::lower_bound(last.begin(), last.end(), run, newerFirst), run);
        if (last.size() > m_settings.lastRunsPerStation)
            last.resize(m_settings.lastRunsPerStation);
    }
    m_pending += runs;
}

// A unit is counted once per window and once more per station in it. One unit tested at two
// stations this hour adds 3 for the hour and 3 for the shift.
int LiveSummary::kept() const
{
    int held = m_pending.size() + m_failures.size() + m_runsPerHour.size();
    for (const QVector<RunRecord> &last : m_lastRuns)
        held += last.size();
    for (const QMap<qint64, qint64> &ranges : m_seen)
        held += ranges.size();
    for (const QMap<qint64, Window> *windows : {&m_hours, &m_shifts}) {
        for (const Window &window : *windows) {
            held += window.unitStates.size();
            for (const Window::Station &station : window.stations)
                held += station.unitStates.size();
        }
    }
    return held;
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
    // With no starts configured, the shift is the calendar day, from midnight.
    if (m_settings.shiftStarts.isEmpty())
        return QDateTime(now.date(), QTime(0, 0), now.timeSpec(), now.offsetFromUtc());
    // The latest start at or before now, today's or else yesterday's last.
    for (auto it = m_settings.shiftStarts.crbegin(); it != m_settings.shiftStarts.crend(); ++it) {
        // With starts at 6:00, 14:00 and 22:00, a time of 15:20 stops at 14:00. At 05:10 none
        // matches, and the code below gives 22:00 of the day before.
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

// Soon after a shift begins the hour reaches further back than the shift does: with a start at
// 6:00, 06:10 gives 05:10, while 09:00 gives 06:00.
QDateTime LiveSummary::neededSince(const QDateTime &now) const
{
    return std::min(shiftStart(now), now.addMSecs(-hourMs));
}

// Both window maps must already hold the present window, as json() sees to, since firstKey() needs
// a map that is not empty.
void LiveSummary::count(const RunRecord &run, const QDateTime &now)
{
    // The number is marked before the window checks, so a run too old for the figures is also
    // remembered and not looked at again.
    if (!firstTime(&m_seen[run.station], run.stationSequence))
        return;
    const qint64 ms = run.startUtc.toMSecsSinceEpoch();
    const QDateTime local = onClockOf(run.startUtc, now);
    const qint64 shift = shiftStart(local).toMSecsSinceEpoch();
    if (shift < m_shifts.firstKey())
        return; // before the shift: only its tile shows it
    addToWindow(&m_shifts[shift], run);
    const qint64 hour = hourStart(local).toMSecsSinceEpoch();
    // A run from earlier in the shift counts for the shift alone. One whose hour is still to come
    // gets a window of its own, which is shown once json() reaches that hour.
    if (hour >= m_hours.firstKey())
        addToWindow(&m_hours[hour], run);
    // The key holds the wall-clock hour as if it were UTC, at now's offset: a run at 05:40 UTC
    // with an offset of two hours is filed under 07:00. The chart can then label hours without
    // converting again.
    const QDateTime wall = hourStart(run.startUtc.toOffsetFromUtc(now.offsetFromUtc()));
    m_runsPerHour[QDateTime(wall.date(), wall.time(), Qt::UTC).toMSecsSinceEpoch()].add(run);
    if (run.verdict == Verdict::Fail && !records::stationFault(run) && run.firstFailingStep != 0
        && ms >= now.toMSecsSinceEpoch() - hourMs)
        m_failures.append({ms, run.firstFailingStep});
}

QByteArray LiveSummary::json(const QDateTime &now)
{
    const QDateTime hour = hourStart(now);
    const QDateTime shift = shiftStart(now);
    const qint64 lastHourMs = now.toMSecsSinceEpoch() - hourMs;
    // Windows that have ended are let go; the present ones are always there, if empty.
    const auto from = [](QMap<qint64, Window> *windows, qint64 start) {
        // Afterwards the first key is exactly the present start, which both count() and the
        // first() calls below rely on.
        while (!windows->isEmpty() && windows->firstKey() < start)
            windows->erase(windows->begin());
        if (!windows->contains(start))
            windows->insert(start, {});
    };
    // Puts the shift's start into the same form as the keys of m_runsPerHour, so the two can be
    // compared directly.
    const QDateTime shiftWall = onClockOf(shift, now).toOffsetFromUtc(now.offsetFromUtc());
    const qint64 shiftWallMs = QDateTime(shiftWall.date(), shiftWall.time(), Qt::UTC).toMSecsSinceEpoch();
    while (!m_runsPerHour.isEmpty() && m_runsPerHour.firstKey() < shiftWallMs)
        m_runsPerHour.erase(m_runsPerHour.begin());
    from(&m_shifts, shift.toMSecsSinceEpoch());
    from(&m_hours, hour.toMSecsSinceEpoch());
    m_failures.erase(std::remove_if(m_failures.begin(), m_failures.end(),
                                    [lastHourMs](const QPair<qint64, int> &failure) { return failure.first < lastHourMs; }),
                     m_failures.end());
    // Comes after the windows have moved, so each run is judged against the present hour and
    // shift, not those of the previous summary.
    for (const RunRecord &run : qAsConst(m_pending))
        count(run, now);
    m_pending.clear();
    // clear() keeps the vector's memory; this gives back what a large first load took.
    m_pending.squeeze();

    const Window &hourWindow = m_hours.first();
    const Window &shiftWindow = m_shifts.first();
    QMap<int, int> byStep;
    for (const QPair<qint64, int> &failure : qAsConst(m_failures))
        ++byStep[failure.second];
    QVector<records::FailureCount> failures;
    for (auto it = byStep.cbegin(); it != byStep.cend(); ++it)
        failures.append({it.key(), stepName(it.key()), *it});
    // The map hands the steps over in ascending order and a stable sort keeps that order for ties:
    // counts of 2, 4 and 2 for steps 3, 5 and 7 come out as 5, 3, 7.
    std::stable_sort(failures.begin(), failures.end(),
                     [](const records::FailureCount &a, const records::FailureCount &b) { return a.runs > b.runs; });
    const double target = m_settings.yieldTarget;

    QVector<records::HourFigures> hours;
    QJsonArray perHour;
    for (auto it = m_runsPerHour.cbegin(); it != m_runsPerHour.cend(); ++it) {
        const records::RunCounts &runs = *it;
        // Read back as UTC because the key was built that way; any other zone would shift the hour
        // a second time.
        const QDateTime wallHour = QDateTime::fromMSecsSinceEpoch(it.key(), Qt::UTC);
        hours.append({wallHour, runs});
        perHour.append(QJsonObject{{"hour", wallHour.toString(QStringLiteral("yyyy-MM-ddTHH:mm"))},
                                   {"runs", runs.runs},
                                   {"passed", runs.passed},
                                   {"yield", share(runs.yield(), target)}});
    }
    QJsonArray failing;
    for (const records::FailureCount &failure : qAsConst(failures))
        failing.append(QJsonObject{{"step", failure.step}, {"name", failure.name}, {"runs", failure.runs}});

    QJsonObject line{
        {"hour", counts(hourWindow.runs, hourWindow.units, target)},
        {"shift", counts(shiftWindow.runs, shiftWindow.units, target)},
        {"runs_per_hour", perHour},
        {"first_failing_steps", failing},
        {"charts",
         QJsonObject{{"first_failing_steps",
                      records::chart::paretoSvg(records::chart::failureBars(failures),
                                                QStringLiteral("First failing steps, last hour"),
                                                records::chart::colourFail, paretoChartWidth, paretoChartShape)},
                     {"runs_per_hour",
                      records::chart::hourSvg(hours, QStringLiteral("Runs and yield per hour, this shift"),
                                              hourChartWidth, hourChartShape)}}}};

    // A station is quiet when it has run nothing for the set time while another station ran within
    // it.
    QDateTime latestAnywhere;
    for (const QVector<RunRecord> &last : qAsConst(m_lastRuns))
        latestAnywhere = std::max(latestAnywhere, last.first().startUtc);
    // With ten minutes set and now at 10:00, a station last run at 09:45 is quiet if another
    // started at 09:55. If no station has started since 09:50, none is marked, since the whole
    // line is standing.
    const QDateTime quietBefore = now.addMSecs(-m_settings.quietAfterMs);
    QJsonArray stations;
    // Goes by the tile lists, which are never emptied, so a station stays listed after its runs
    // have left both windows.
    for (auto it = m_lastRuns.cbegin(); it != m_lastRuns.cend(); ++it) {
        const QDateTime latest = it->first().startUtc;
        QJsonArray lastRuns;
        for (const RunRecord &run : *it)
            lastRuns.append(m_runJson(run));
        stations.append(QJsonObject{{"station", it.key()},
                                    {"last_run_utc", utc(latest)},
                                    {"quiet", latest <= quietBefore && latestAnywhere > quietBefore},
                                    {"hour", stationCounts(hourWindow, it.key(), target)},
                                    {"shift", stationCounts(shiftWindow, it.key(), target)},
                                    {"last_runs", lastRuns}});
    }

    // quiet_after_s is divided as an integer first, so it is cut to whole seconds: 90500 ms gives
    // 90.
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
