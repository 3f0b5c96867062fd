#include "records/report/yieldfigures.h"
#include "tests/records/yieldfixture.h"

#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>

using namespace records;

Q_DECLARE_METATYPE(QVector<RunRecord>)
Q_DECLARE_METATYPE(Share)

class YieldFiguresTest : public QObject
{
    Q_OBJECT

private slots:
    void fixture_data();
    void fixture();
    void percentile_data();
    void percentile();
    void stationFaults_data();
    void stationFaults();
    void stationFaultPareto();
    void withoutSteps();
    void noRuns();
};

void YieldFiguresTest::fixture_data()
{
    QTest::addColumn<QVector<RunRecord>>("runs");
    const QVector<RunRecord> newestFirst = yieldFixture();
    QVector<RunRecord> oldestFirst = newestFirst;
    std::reverse(oldestFirst.begin(), oldestFirst.end());
    QVector<RunRecord> shuffled = newestFirst;
    QRandomGenerator random(20);
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    QTest::newRow("newest first") << newestFirst;
    QTest::newRow("oldest first") << oldestFirst;
    QTest::newRow("shuffled") << shuffled;
}

// The figures of yieldfixture.cpp, worked out by hand from its table of runs.
void YieldFiguresTest::fixture()
{
    QFETCH(QVector<RunRecord>, runs);
    const YieldFigures figures = computeYieldFigures(runs);

    QCOMPARE(figures.runs.runs, 13);
    QCOMPARE(figures.runs.passed, 6);
    QCOMPARE(figures.runs.failed, 5);
    QCOMPARE(figures.runs.interrupted, 1);
    QCOMPARE(figures.runs.incomplete, 1);
    QCOMPARE(figures.runsWithoutSerial, 1);
    QCOMPARE(figures.firstStartUtc, QDateTime::fromString("2026-12-01T08:05:00Z", Qt::ISODate));
    QCOMPARE(figures.lastStartUtc, QDateTime::fromString("2026-12-01T12:40:00Z", Qt::ISODate));

    // Seven serials. First attempts: A and D passed; B and C failed, E was interrupted, G killed;
    // F's first attempts were before the selection. Latest runs: all but D (failed its retest)
    // and G (unfinished) passed.
    QCOMPARE(figures.units.units, 7);
    QCOMPARE(figures.units.firstPass, (Share{6, 2}));
    QCOMPARE(figures.units.final, (Share{7, 5}));

    // C failed first at ST-01 and then, on its first attempt there, at ST-02; as ST-01 saw it
    // it never passed.
    QCOMPARE(figures.stations.size(), 2);
    const StationFigures &st01 = figures.stations[0];
    QCOMPARE(st01.station, QStringLiteral("ST-01"));
    QCOMPARE(st01.runs.runs, 6);
    QCOMPARE(st01.runs.passed, 3);
    QCOMPARE(st01.runs.failed, 2);
    QCOMPARE(st01.runs.incomplete, 1);
    QCOMPARE(st01.units.units, 5);
    QCOMPARE(st01.units.firstPass, (Share{4, 1}));
    QCOMPARE(st01.units.final, (Share{5, 3}));
    const StationFigures &st02 = figures.stations[1];
    QCOMPARE(st02.station, QStringLiteral("ST-02"));
    QCOMPARE(st02.runs.runs, 7);
    QCOMPARE(st02.runs.passed, 3);
    QCOMPARE(st02.runs.failed, 3);
    QCOMPARE(st02.runs.interrupted, 1);
    QCOMPARE(st02.units.units, 3);
    QCOMPARE(st02.units.firstPass, (Share{3, 1}));
    QCOMPARE(st02.units.final, (Share{3, 2}));

    // Failing runs by their first failing step: a tie is broken by the step's code.
    QCOMPARE(figures.failures.size(), 3);
    QCOMPARE(figures.failures[0].step, 103);
    QCOMPARE(figures.failures[0].runs, 2);
    QCOMPARE(figures.failures[0].name, QStringLiteral("Sensor Interrupt Test"));
    QCOMPARE(figures.failures[1].step, 104);
    QCOMPARE(figures.failures[1].runs, 2);
    QCOMPARE(figures.failures[2].step, 112);
    QCOMPARE(figures.failures[2].runs, 1);

    // The stations' own hours (UTC+1); 12:00 had no run and is left out.
    const QVector<QPair<QString, QPair<int, int>>> hours = {
        {"2026-12-01T09:00:00Z", {4, 3}}, {"2026-12-01T10:00:00Z", {5, 2}},
        {"2026-12-01T11:00:00Z", {3, 1}}, {"2026-12-01T13:00:00Z", {1, 0}}};
    QCOMPARE(figures.hours.size(), hours.size());
    for (int i = 0; i < hours.size(); ++i) {
        QCOMPARE(figures.hours[i].hour, QDateTime::fromString(hours[i].first, Qt::ISODate));
        QCOMPARE(figures.hours[i].runs.runs, hours[i].second.first);
        QCOMPARE(figures.hours[i].runs.passed, hours[i].second.second);
    }

    QCOMPARE(figures.attempts.size(), 3);
    QCOMPARE(figures.attempts[0].attempts, 1);
    QCOMPARE(figures.attempts[0].units, 3);
    QCOMPARE(figures.attempts[1].attempts, 2);
    QCOMPARE(figures.attempts[1].units, 3);
    QCOMPARE(figures.attempts[2].attempts, 3);
    QCOMPARE(figures.attempts[2].units, 1);

    // In the order of the sequence; a step a run was still in when it ended has no duration.
    const struct
    {
        int step;
        int runs;
        qint64 p50Ms;
        qint64 p95Ms;
    } durations[] = {{100, 13, 100, 100}, {101, 13, 500, 500}, {102, 12, 500, 500}, {104, 12, 660, 2000},
                     {103, 10, 300, 300}, {112, 8, 400, 400},   {98, 6, 1000, 1000}};
    QCOMPARE(figures.durations.size(), int(std::size(durations)));
    for (int i = 0; i < figures.durations.size(); ++i) {
        const StepDurations &step = figures.durations[i];
        QCOMPARE(step.step, durations[i].step);
        QCOMPARE(step.runs, durations[i].runs);
        QVERIFY(std::is_sorted(step.byMs.cbegin(), step.byMs.cend(),
                               [](const DurationCount &a, const DurationCount &b) { return a.ms < b.ms; }));
        QCOMPARE(step.p50Ms, durations[i].p50Ms);
        QCOMPARE(step.p95Ms, durations[i].p95Ms);
    }
    QCOMPARE(figures.durations[3].byMs.first().ms, 610);
}

void YieldFiguresTest::percentile_data()
{
    QTest::addColumn<QVector<qint64>>("sortedMs");
    QTest::addColumn<int>("percent");
    QTest::addColumn<qint64>("expected");
    QVector<qint64> twenty;
    for (int i = 1; i <= 20; ++i)
        twenty << i * 10;
    QTest::newRow("none") << QVector<qint64>{} << 50 << qint64(0);
    QTest::newRow("one") << QVector<qint64>{7} << 95 << qint64(7);
    QTest::newRow("median of two is the lower") << QVector<qint64>{3, 9} << 50 << qint64(3);
    QTest::newRow("median of three") << QVector<qint64>{1, 5, 9} << 50 << qint64(5);
    QTest::newRow("p50 of 20: rank 10") << twenty << 50 << qint64(100);
    QTest::newRow("p95 of 20: rank 19") << twenty << 95 << qint64(190);
    QTest::newRow("p95 of 21: rank 20") << (QVector<qint64>(twenty) << 210) << 95 << qint64(200);
    QTest::newRow("p100 is the slowest") << twenty << 100 << qint64(200);
    QTest::newRow("a duration many runs took: each its rank") << QVector<qint64>{5, 5, 5, 9} << 75 << qint64(5);
    QTest::newRow("past a repeated duration") << QVector<qint64>{5, 5, 5, 9} << 95 << qint64(9);
}

void YieldFiguresTest::percentile()
{
    QFETCH(QVector<qint64>, sortedMs);
    QFETCH(int, percent);
    QFETCH(qint64, expected);
    // As the figures hold them: each duration once, with how many runs took it.
    QVector<DurationCount> byMs;
    for (qint64 ms : sortedMs) {
        if (!byMs.isEmpty() && byMs.last().ms == ms)
            ++byMs.last().runs;
        else
            byMs.append({ms, 1});
    }
    QCOMPARE(nearestRankPercentile(byMs, percent), expected);
}

namespace {

// One unit's runs at one station, a minute apart from attempt `firstAttempt` on: "pass", "fail"
// (the unit's), "station" (a station fault), "old-fail" (a failure kept before faults were).
QVector<RunRecord> unitRuns(const QStringList &outcomes, int firstAttempt, const QString &station = "ST-01")
{
    QVector<RunRecord> runs;
    const QDateTime start = QDateTime::fromString("2026-12-01T08:00:00Z", Qt::ISODate);
    for (int i = 0; i < outcomes.size(); ++i) {
        RunRecord run;
        run.id = QUuid::createUuid();
        run.serial = QStringLiteral("SN-1");
        run.station = station;
        run.stationSequence = firstAttempt + i;
        run.attempt = firstAttempt + i;
        run.startUtc = start.addSecs(60 * i);
        const QString &outcome = outcomes[i];
        run.verdict = outcome == QLatin1String("pass") ? Verdict::Pass : Verdict::Fail;
        if (run.verdict == Verdict::Fail)
            run.firstFailingStep = outcome == QLatin1String("station") ? 100 : 104;
        if (outcome == QLatin1String("station"))
            run.failure = {Fault::Station, QStringLiteral("service-access-denied"), 5, QStringLiteral("access denied")};
        else if (outcome == QLatin1String("fail"))
            run.failure = {Fault::Unit, QStringLiteral("reply-rejected"), 0, QStringLiteral("calibration")};
        runs.append(run);
    }
    return runs;
}

} // namespace

void YieldFiguresTest::stationFaults_data()
{
    QTest::addColumn<QStringList>("outcomes");
    QTest::addColumn<int>("firstAttempt");
    QTest::addColumn<Share>("firstPass");
    QTest::addColumn<Share>("final");
    QTest::addColumn<int>("untested");
    QTest::addColumn<Share>("runYield");

    QTest::newRow("station faults before the first test")
        << QStringList{"station", "station", "pass"} << 1 << Share{1, 1} << Share{1, 1} << 0 << Share{1, 1};
    QTest::newRow("a station fault after the pass")
        << QStringList{"pass", "station"} << 1 << Share{1, 1} << Share{1, 1} << 0 << Share{1, 1};
    QTest::newRow("the unit's failure, then a station fault")
        << QStringList{"fail", "station"} << 1 << Share{1, 0} << Share{1, 0} << 0 << Share{1, 0};
    QTest::newRow("the unit's failure, a station fault, a pass")
        << QStringList{"fail", "station", "pass"} << 1 << Share{1, 0} << Share{1, 1} << 0 << Share{2, 1};
    QTest::newRow("never tested") << QStringList{"station", "station"} << 1 << Share{} << Share{} << 1 << Share{};
    QTest::newRow("earlier attempts before the selection")
        << QStringList{"station", "pass"} << 2 << Share{} << Share{1, 1} << 0 << Share{1, 1};
    QTest::newRow("a failure kept before faults were is the unit's")
        << QStringList{"old-fail", "pass"} << 1 << Share{1, 0} << Share{1, 1} << 0 << Share{2, 1};
}

// A station fault says nothing about the unit: it is in no yield, neither as its first attempt
// nor as its latest, and a unit that only ever met station faults was never tested.
void YieldFiguresTest::stationFaults()
{
    QFETCH(QStringList, outcomes);
    QFETCH(int, firstAttempt);
    QFETCH(Share, firstPass);
    QFETCH(Share, final);
    QFETCH(int, untested);
    QFETCH(Share, runYield);

    const YieldFigures figures = computeYieldFigures(unitRuns(outcomes, firstAttempt));
    QCOMPARE(figures.units.units, 1);
    QCOMPARE(figures.units.firstPass, firstPass);
    QCOMPARE(figures.units.final, final);
    QCOMPARE(figures.units.untested, untested);
    QCOMPARE(figures.runs.yield(), runYield);
    QCOMPARE(figures.runs.stationFaults, int(outcomes.count(QStringLiteral("station"))));
    QCOMPARE(figures.runs.runs, int(outcomes.size()));
    QCOMPARE(figures.stations.value(0).units.final, final);
    QCOMPARE(figures.stations.value(0).runs.yield(), runYield);
}

// Station faults have a Pareto of their own, by reason, and each station its count of them; the
// first failing steps' Pareto is the units' alone.
void YieldFiguresTest::stationFaultPareto()
{
    QVector<RunRecord> runs = unitRuns({"station", "station", "fail", "pass"}, 1, "ST-01")
        + unitRuns({"station", "fail", "pass"}, 1, "ST-02");
    runs[1].failure.reason = QStringLiteral("sensor-not-found");
    runs[1].firstFailingStep = 101;
    runs[4].failure.reason = QStringLiteral("sensor-not-found");
    runs[4].firstFailingStep = 101;
    for (int i = 4; i < runs.size(); ++i)
        runs[i].serial = QStringLiteral("SN-2");
    const YieldFigures figures = computeYieldFigures(runs);

    QCOMPARE(figures.stationFaults.size(), 2);
    QCOMPARE(figures.stationFaults[0].reason, QStringLiteral("sensor-not-found"));
    QCOMPARE(figures.stationFaults[0].runs, 2);
    QCOMPARE(figures.stationFaults[1].reason, QStringLiteral("service-access-denied"));
    QCOMPARE(figures.stationFaults[1].runs, 1);
    QCOMPARE(figures.failures.size(), 1);
    QCOMPARE(figures.failures[0].step, 104);
    QCOMPARE(figures.failures[0].runs, 2);
    QCOMPARE(figures.runs.failed, 2);
    QCOMPARE(figures.stations[0].runs.stationFaults, 2);
    QCOMPARE(figures.stations[1].runs.stationFaults, 1);
    QCOMPARE(figures.units.firstPass, (Share{2, 0}));
    QCOMPARE(figures.units.final, (Share{2, 2}));
}

// A source read without detail gives every figure but the durations.
void YieldFiguresTest::withoutSteps()
{
    QVector<RunRecord> runs = yieldFixture();
    for (RunRecord &run : runs)
        run.steps.clear();
    const YieldFigures figures = computeYieldFigures(runs);
    QVERIFY(figures.durations.isEmpty());
    QCOMPARE(figures.units.firstPass, (Share{6, 2}));
    QCOMPARE(figures.failures.size(), 3);
    QCOMPARE(figures.failures[0].name, QStringLiteral("Sensor Interrupt Test"));
}

void YieldFiguresTest::noRuns()
{
    const YieldFigures figures = computeYieldFigures({});
    QCOMPARE(figures.runs.runs, 0);
    QCOMPARE(figures.units.firstPass.rate(), 0.0);
    QVERIFY(figures.stations.isEmpty());
    QVERIFY(figures.hours.isEmpty());
    QVERIFY(!figures.firstStartUtc.isValid());
}

QTEST_APPLESS_MAIN(YieldFiguresTest)
#include "tst_yieldfigures.moc"
