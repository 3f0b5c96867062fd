/*
 * Builds run records with fixed contents, and one table of filter cases over five of them.
 * endedRun() extends startedRun(), filterCaseRuns() numbers such runs per station, and
 * filterCaseKey() turns a run into the short text that addFilterCases() lists as expected. The
 * runs and the expected keys belong together: a change to one needs the other changed.
 */
#include "tests/support/sampleruns.h"

#include <QHash>
#include <QTest>

using records::RunFilter;
using records::RunRecord;
using records::Verdict;

// Sets only what is known at the start; verdict, duration and steps keep the defaults of
// RunRecord.
RunRecord startedRun(const QString &serial, const QString &station, const QDateTime &start)
{
    RunRecord run;
    run.id = QUuid::createUuid();
    run.serial = serial;
    run.station = station;
    run.operatorId = QStringLiteral("op-7");
    run.toolVersion = QStringLiteral("9.8.7");
    run.startUtc = start;
    run.utcOffsetSeconds = 3600;
    return run;
}

RunRecord endedRun(const QString &station, qint64 sequence, const QString &serial, const QDateTime &start,
                   Verdict verdict)
{
    RunRecord run = startedRun(serial, station, start);
    run.stationSequence = sequence;
    run.durationMs = 2603;
    run.verdict = verdict;
    // The failing step, the exit code and the second step's status must tell the same story: a
    // fail gives 113, 1 and 2, any other verdict 0, 0 and 1.
    run.firstFailingStep = verdict == Verdict::Fail ? 113 : 0;
    run.exitCode = verdict == Verdict::Fail ? 1 : 0;
    run.attempt = int(sequence);
    run.driverVersion = QStringLiteral("5.2.1");
    run.chipVersion = QStringLiteral("88");
    // The second step starts where the first ends, at 101 ms, and ends at 601 ms, well within the
    // run's 2603 ms.
    run.steps = {{100, QStringLiteral("Stop biometric service"), 1, 0, 101},
                 {113, QStringLiteral("Delink"), verdict == Verdict::Fail ? 2 : 1, 101, 500}};
    run.lines = {{1102, 1, QStringLiteral("Sensor version 88")},
                 {1603, 2, QStringLiteral("Place your finger on the sensor...")}};
    return run;
}

namespace {

QDateTime at(int hour)
{
    return QDateTime(QDate(2026, 3, 2), QTime(hour, 0), Qt::UTC);
}

} // namespace

QVector<RunRecord> filterCaseRuns()
{
    // Each pair is serial, then station, while endedRun() takes the station first.
    const QVector<QPair<QString, QString>> written{{"A", "s1"}, {"B", "s1"}, {"A", "s2"}, {"C", "s2"}, {"A", "s1"}};
    QVector<RunRecord> runs;
    QHash<QString, qint64> sequence;
    // A station missing from the hash starts at 0, so the increment gives its first run number 1.
    // The s1 runs get 1, 2 and 3, the s2 runs 1 and 2, and the starts go from 8:00 to 12:00.
    for (int i = 0; i < written.size(); ++i)
        runs.append(endedRun(written[i].second, ++sequence[written[i].second], written[i].first, at(8 + i)));
    return runs;
}

QString filterCaseKey(const RunRecord &run)
{
    // Converted to UTC first, so a reader that returns local times yields the same key. The hour
    // has no leading zero: "B@s1:9".
    return QStringLiteral("%1@%2:%3").arg(run.serial, run.station).arg(run.startUtc.toUTC().time().hour());
}

void addFilterCases()
{
    QTest::addColumn<RunFilter>("filter");
    QTest::addColumn<QStringList>("selected");

    // The filter's values are serial, station, since, until and limit; an empty one or a limit of
    // 0 selects everything.
    QTest::newRow("everything") << RunFilter{} << QStringList{"A@s1:12", "C@s2:11", "A@s2:10", "B@s1:9", "A@s1:8"};
    QTest::newRow("serial") << RunFilter{"A", {}, {}, {}, 0} << QStringList{"A@s1:12", "A@s2:10", "A@s1:8"};
    QTest::newRow("station") << RunFilter{{}, "s2", {}, {}, 0} << QStringList{"C@s2:11", "A@s2:10"};
    QTest::newRow("serial at a station") << RunFilter{"A", "s1", {}, {}, 0} << QStringList{"A@s1:12", "A@s1:8"};
    QTest::newRow("since, inclusive") << RunFilter{{}, {}, at(11), {}, 0} << QStringList{"A@s1:12", "C@s2:11"};
    QTest::newRow("until, exclusive") << RunFilter{{}, {}, {}, at(9), 0} << QStringList{"A@s1:8"};
    // The lower bound keeps the run at 9 and the upper one drops the run at 11, which leaves 10
    // and 9.
    QTest::newRow("a window") << RunFilter{{}, {}, at(9), at(11), 0} << QStringList{"A@s2:10", "B@s1:9"};
    QTest::newRow("limit takes the newest") << RunFilter{{}, {}, {}, {}, 2} << QStringList{"A@s1:12", "C@s2:11"};
    // Three runs match serial A; the limit keeps the newest of them.
    QTest::newRow("limit within a filter") << RunFilter{"A", {}, {}, {}, 1} << QStringList{"A@s1:12"};
    QTest::newRow("nothing matches") << RunFilter{"Z", {}, {}, {}, 0} << QStringList{};
}
