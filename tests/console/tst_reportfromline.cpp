// fingerprint-test report --from: the line's database as the report's source, every station's
// runs in one page, with the same hand-worked figures per station as from a station's own file;
// and the figures of what the line database hands the report (its own columns of the runs, their
// steps counted on the server) equal to the figures of the same runs held whole, for selections
// that cut through hours, units and milliseconds.

#include "engine/steps.h"
#include "engine/teststatus.h"
#include "records/line/linedatabase.h"
#include "records/report/yieldfigures.h"
#include "tests/records/readpage.h"
#include "tests/records/yieldfixture.h"
#include "tests/support/linecluster.h"
#include "tests/support/programs.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

// Checks the report made from the line's database in two ways, each on its own database in one
// cluster that initTestCase() loads first. everyStation() puts the fixture's runs in, runs the
// report program and reads its HTML page back as text lines. sameFiguresAsTheRuns() leaves the
// program out: for each row of its data it feeds a YieldTally from the database, selects the same
// runs in memory for computeYieldFigures(), and compares both results as the text that described()
// makes of them. There the expected side is computed too, so the hand-worked figures stand in
// everyStation() alone.
class TestReportFromLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyStation();
    void sameFiguresAsTheRuns_data();
    void sameFiguresAsTheRuns();

private:
    // Shared by the test functions, which each create a database of another name in it, so that
    // the runs of one do not enter the figures of the other.
    LineCluster m_cluster;
};

namespace {

using records::Fault;
using records::Verdict;

// A step in the short form of the table in edgeRuns(), which works out the name and the offset
// within the run when it builds the records.
struct Step
{
    int code;
    int status;
    // Zero for a step still running when its run was cut off, so it adds nothing to the run's
    // length.
    qint64 durationMs;
};

// Runs made to stand where a reading that takes shortcuts would go wrong: units retested across
// an hour (one of them then tested afresh at another station), units whose runs start in one millisecond (at one station and at three), station
// faults before a unit's first tested run, a unit never tested, runs without serial, stations
// half an hour off UTC either way (and one whose name sorts apart in "C" and in a language's
// order), runs cut off inside a step (one at a step's earliest place), steps in another order,
// and durations tied at the percentiles' ranks.
QVector<records::RunRecord> edgeRuns()
{
    // One row for each run. The attempt is written out, not counted, and starts again at 1 when a
    // unit moves to another station: SN-9 has attempts 1 and 2 at ST-01, then 1 at ST-02. The
    // order of the rows matters, since the ids and the station sequences are numbered from it.
    const struct
    {
        const char *serial;
        const char *station;
        const char *startUtc; // on 2026-12-01
        int attempt;
        Verdict verdict;
        Fault fault;
        // In the order the steps ran, which need not be the usual one: SN-5's second run
        // calibrates before it stops the service.
        QVector<Step> steps;
    } made[] = {
        {"SN-1", "ST-01", "07:50:00.000", 1, Verdict::Fail, Fault::Unit,
         {{STEP_STOP_SERVICE, STATUS_PASSED, 100}, {CMD_CALIBRATE, STATUS_FAILED, 650}}},
        {"SN-1", "ST-01", "08:10:00.000", 2, Verdict::Pass, Fault::None,
         {{STEP_STOP_SERVICE, STATUS_PASSED, 100}, {CMD_CALIBRATE, STATUS_PASSED, 640}}},
        {"SN-2", "ST-02", "08:00:10.000", 1, Verdict::Fail, Fault::Station, {{STEP_STOP_SERVICE, STATUS_FAILED, 30}}},
        {"SN-2", "ST-02", "08:00:40.000", 2, Verdict::Fail, Fault::Station,
         {{STEP_STOP_SERVICE, STATUS_PASSED, 100}, {CMD_DRIVER_VERSION, STATUS_FAILED, 500}}},
        {"SN-2", "ST-02", "08:01:10.000", 3, Verdict::Pass, Fault::None,
         {{STEP_STOP_SERVICE, STATUS_PASSED, 100}, {CMD_CALIBRATE, STATUS_PASSED, 640}}},
        {"SN-3", "ST-01", "08:20:00.500", 1, Verdict::Fail, Fault::Unit,
         {{STEP_STOP_SERVICE, STATUS_PASSED, 100}, {CMD_CALIBRATE, STATUS_FAILED, 640}}},
        {"SN-3", "ST-02", "08:20:00.500", 1, Verdict::Pass, Fault::None,
         {{STEP_STOP_SERVICE, STATUS_PASSED, 100}, {CMD_CALIBRATE, STATUS_PASSED, 650}}},
        {"SN-3", "st-03", "08:20:00.500", 1, Verdict::Fail, Fault::Unit,
         {{STEP_STOP_SERVICE, STATUS_PASSED, 101}, {CMD_CALIBRATE, STATUS_FAILED, 700}}},
        {"SN-4", "ST-01", "08:30:00.000", 1, Verdict::Fail, Fault::Unit,
         {{STEP_STOP_SERVICE, STATUS_PASSED, 100}, {CMD_INTERRUPT_TEST, STATUS_FAILED, 300}}},
        {"SN-4", "ST-01", "08:30:00.000", 2, Verdict::Pass, Fault::None,
         {{STEP_STOP_SERVICE, STATUS_PASSED, 100}, {CMD_INTERRUPT_TEST, STATUS_PASSED, 300}}},
        {"", "ST-02", "08:35:00.000", 1, Verdict::Pass, Fault::None,
         {{STEP_STOP_SERVICE, STATUS_PASSED, 100}, {CMD_CALIBRATE, STATUS_PASSED, 640}}},
        {"", "st-03", "08:36:00.000", 1, Verdict::Fail, Fault::Station, {{STEP_STOP_SERVICE, STATUS_FAILED, 40}}},
        {"SN-5", "st-03", "08:59:59.999", 1, Verdict::Interrupted, Fault::None,
         {{STEP_STOP_SERVICE, STATUS_PASSED, 100}, {CMD_DRIVER_VERSION, STATUS_RUNNING, 0}}},
        {"SN-5", "st-03", "09:00:00.000", 2, Verdict::Fail, Fault::Unit,
         {{CMD_CALIBRATE, STATUS_FAILED, 650}, {STEP_STOP_SERVICE, STATUS_PASSED, 100}}},
        {"SN-5", "st-03", "09:40:00.000", 3, Verdict::Pass, Fault::None,
         {{STEP_STOP_SERVICE, STATUS_PASSED, 100}, {CMD_CALIBRATE, STATUS_PASSED, 650}}},
        {"SN-6", "ST-02", "09:10:00.000", 1, Verdict::Fail, Fault::Station, {{STEP_STOP_SERVICE, STATUS_FAILED, 30}}},
        {"SN-7", "ST-01", "09:15:00.000", 1, Verdict::Incomplete, Fault::None, {{STEP_DETECT, STATUS_RUNNING, 0}}},
        {"SN-8", "ST-02", "09:45:00.000", 1, Verdict::Pass, Fault::None,
         {{STEP_STOP_SERVICE, STATUS_PASSED, 100}, {CMD_CALIBRATE, STATUS_PASSED, 640}, {STEP_DETECT, STATUS_PASSED, 1600}}},
        {"SN-8", "ST-01", "09:50:00.000", 1, Verdict::Fail, Fault::Unit,
         {{STEP_STOP_SERVICE, STATUS_PASSED, 100}, {CMD_CALIBRATE, STATUS_FAILED, 660}}},
        {"SN-9", "ST-01", "07:55:00.000", 1, Verdict::Fail, Fault::Unit,
         {{STEP_STOP_SERVICE, STATUS_PASSED, 100}, {CMD_CALIBRATE, STATUS_FAILED, 650}}},
        {"SN-9", "ST-01", "08:05:00.000", 2, Verdict::Fail, Fault::Unit,
         {{STEP_STOP_SERVICE, STATUS_PASSED, 100}, {CMD_CALIBRATE, STATUS_FAILED, 660}}},
        {"SN-9", "ST-02", "08:15:00.000", 1, Verdict::Pass, Fault::None,
         {{STEP_STOP_SERVICE, STATUS_PASSED, 100}, {CMD_CALIBRATE, STATUS_PASSED, 640}}},
    };
    // Seconds east of UTC: one hour ahead, five and a half ahead, three and a half behind. A
    // station that is missing here would get 0 from value() without any error, so a new station in
    // the table needs its entry.
    const QHash<QString, int> offsets{{"ST-01", 3600}, {"ST-02", 19800}, {"st-03", -12600}};
    QVector<records::RunRecord> runs;
    QHash<QString, qint64> sequences;
    for (const auto &m : made) {
        records::RunRecord run;
        // Made from the row's place ("edge/0" for the first), so each call gives the same ids.
        // sameFiguresAsTheRuns() depends on this, as it puts these runs into one database again
        // for each row of its data.
        run.id = QUuid::createUuidV5(QUuid(), QStringLiteral("edge/%1").arg(runs.size()));
        run.serial = QString::fromLatin1(m.serial);
        run.station = QString::fromLatin1(m.station);
        // Counts from 1 for each station in table order, not in order of time: SN-9's run at 07:55
        // comes after seven other ST-01 rows and so gets 8, although it started before most of
        // them.
        run.stationSequence = ++sequences[run.station];
        run.toolVersion = QStringLiteral("2.1.18");
        run.startUtc = QDateTime::fromString(QStringLiteral("2026-12-01T%1Z").arg(QLatin1String(m.startUtc)), Qt::ISODateWithMs);
        run.utcOffsetSeconds = offsets.value(run.station);
        run.attempt = m.attempt;
        run.verdict = m.verdict;
        // Interrupted and incomplete runs both get 130; only a pass or a fail has an exit code of
        // its own.
        run.exitCode = m.verdict == Verdict::Pass ? 0 : m.verdict == Verdict::Fail ? 1 : 130;
        qint64 offsetMs = 0;
        for (const Step &step : m.steps) {
            // Steps follow each other without a gap, each starting where the one before ended. For
            // SN-1's first run the offsets are 0 and 100, and the run's length comes to 750 ms.
            run.steps.append({step.code, stepName(step.code), step.status, offsetMs, step.durationMs});
            offsetMs += step.durationMs;
            // The check for 0 keeps the first failed step if a later one fails as well.
            if (step.status == STATUS_FAILED && run.firstFailingStep == 0)
                run.firstFailingStep = step.code;
        }
        run.durationMs = offsetMs;
        if (m.fault != Fault::None)
            run.failure = {m.fault, m.fault == Fault::Station ? QStringLiteral("service-access-denied")
                                                              : QStringLiteral("reply-rejected"),
                           0, QStringLiteral("the step failed")};
        // Gives the station faults a second reason, so that counting them by reason has something
        // to tell apart. It applies to SN-2's second run alone; the other three station faults
        // keep the reason set above. It has to follow that assignment, which replaces the whole
        // failure.
        if (m.fault == Fault::Station && run.firstFailingStep == CMD_DRIVER_VERSION)
            run.failure.reason = QStringLiteral("sensor-not-found");
        runs.append(run);
    }
    return runs;
}

// A time on the day of the table's runs, in UTC. A mistyped time gives an invalid QDateTime, which
// the selection in sameFiguresAsTheRuns() takes as no bound, so the row would quietly test a wider
// selection than its name says.
QDateTime at(const char *time)
{
    return QDateTime::fromString(QStringLiteral("2026-12-01T%1Z").arg(QLatin1String(time)), Qt::ISODateWithMs);
}

// Every figure, one to a line, so that two sets compare as text and a difference shows where.
QStringList described(const records::YieldFigures &f)
{
    // Used for the whole selection, for each station and for each hour, so the same counts read
    // alike in all three.
    const auto runs = [](const records::RunCounts &c) {
        return QStringLiteral("%1 runs %2 passed %3 failed %4 faults %5 interrupted %6 incomplete")
            .arg(c.runs).arg(c.passed).arg(c.failed).arg(c.stationFaults).arg(c.interrupted).arg(c.incomplete);
    };
    const auto units = [](const records::UnitYields &u) {
        return QStringLiteral("%1 units %2 untested first %3/%4 final %5/%6")
            .arg(u.units).arg(u.untested).arg(u.firstPass.passed).arg(u.firstPass.of).arg(u.final.passed).arg(u.final.of);
    };
    QStringList lines{QStringLiteral("all: ") + runs(f.runs), QStringLiteral("all: ") + units(f.units),
                      QStringLiteral("without serial: %1").arg(f.runsWithoutSerial),
                      QStringLiteral("starts: %1 to %2")
                          .arg(f.firstStartUtc.toString(Qt::ISODateWithMs), f.lastStartUtc.toString(Qt::ISODateWithMs))};
    // This list and those below are written in the order the figures hold them, without sorting.
    // Two results with equal numbers in another order therefore differ as text.
    for (const auto &s : f.stations)
        lines << s.station + QStringLiteral(": ") + runs(s.runs) << s.station + QStringLiteral(": ") + units(s.units);
    for (const auto &failure : f.failures)
        lines << QStringLiteral("failing first: %1 %2 %3").arg(failure.step).arg(failure.name).arg(failure.runs);
    for (const auto &fault : f.stationFaults)
        lines << QStringLiteral("station fault: %1 %2").arg(fault.reason).arg(fault.runs);
    // The runs at each duration are written out beside the percentiles, so a wrong count shows
    // even where p50 and p95 happen to agree.
    for (const auto &d : f.durations) {
        QStringList counts;
        for (const auto &count : d.byMs)
            counts << QStringLiteral("%1x%2").arg(count.ms).arg(count.runs);
        lines << QStringLiteral("durations: %1 %2 runs %3 p50 %4 p95 %5 slowest %6 [%7]")
                     .arg(d.step).arg(d.name).arg(d.runs).arg(d.p50Ms).arg(d.p95Ms).arg(d.slowestMs).arg(counts.join(' '));
    }
    for (const auto &h : f.hours)
        lines << h.hour.toString(Qt::ISODate) + QStringLiteral(": ") + runs(h.runs);
    for (const auto &a : f.attempts)
        lines << QStringLiteral("attempts: %1 by %2 units").arg(a.attempts).arg(a.units);
    return lines;
}

} // namespace

// When this fails, Qt Test runs none of the test functions, so they can count on a loaded cluster.
void TestReportFromLine::initTestCase()
{
    QString error;
    QVERIFY2(m_cluster.load(&error), qPrintable(error));
}

void TestReportFromLine::everyStation()
{
    QString error;
    const QString url = m_cluster.createDatabase(QStringLiteral("report"));
    records::LineDatabase line(url);
    int added = 0;
    QVERIFY2(line.put(yieldFixture(), &added, &error), qPrintable(error));
    // The number the database says it took in, checked before any figure so that a short put is
    // not mistaken for a wrong yield.
    QCOMPARE(added, 13);

    QTemporaryDir dir;
    const QString page = dir.filePath(QStringLiteral("report.html"));
    const ProgramResult result = runFingerprintTest({"report", "--from", url, "-o", page});
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    QFile file(page);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const ReadPage read(QString::fromUtf8(file.readAll()));
    QVERIFY2(read.error.isEmpty(), qPrintable(read.error));
    // yieldfixture.cpp's figures: the line's, then ST-01's (first-pass 1 of 4, final 3 of 5) and
    // ST-02's (1 of 3, 2 of 3), each in its own tile or row.
    const QStringList lines = read.lines();
    // Compared as whole lines, so the empty cells and the space at the end of a row count. The two
    // rows' runs, 6 and 7, add up to the 13 put in.
    const QStringList expected = {
        "tile: First-pass yield | 33.3 % | 2 of 6 units passed their first attempt",
        "tile: Final yield | 71.4 % | 5 of 7 units passed their latest run",
        "row: Yield per station | ST-01 | 6 | 3 | 2 | 0 | 0 | 1 | 5 | 25.0 % |  | 60.0 % | ",
        "row: Yield per station | ST-02 | 7 | 3 | 3 | 0 | 1 | 0 | 3 | 33.3 % |  | 66.7 % | ",
    };
    for (const QString &line : expected)
        QVERIFY2(lines.contains(line), qPrintable(line + QStringLiteral("\n  is not among\n") + lines.join(QLatin1Char('\n'))));
    QVERIFY2(!lines.filter(QRegularExpression(QStringLiteral("^meta: Read from the line database, postgresql://"))).isEmpty(),
             qPrintable(lines.join(QLatin1Char('\n'))));

    // One station's page: its steps' durations are its runs' alone, counted here from the runs put.
    int calibrated = 0;
    // Adds one for each calibration that passed or failed. A step in any other state, such as one
    // still running, has no finished duration to count.
    for (const records::RunRecord &run : yieldFixture()) {
        for (const records::StepRecord &step : run.steps)
            calibrated += run.station == QLatin1String("ST-02") && step.code == CMD_CALIBRATE
                && (step.status == STATUS_PASSED || step.status == STATUS_FAILED);
    }
    // Writes over the first page at the same path, so the checks on that page have to come before
    // this call.
    const ProgramResult station = runFingerprintTest({"report", "--from", url, "--station", "ST-02", "-o", page});
    QVERIFY2(station.exitCode == 0, qPrintable(station.err));
    QFile stationPage(page);
    QVERIFY(stationPage.open(QIODevice::ReadOnly));
    const QStringList durations = ReadPage(QString::fromUtf8(stationPage.readAll()))
                                      .rows(QStringLiteral("Step durations"), QStringLiteral("Sensor Calibrate"));
    QCOMPARE(durations.size(), 1);
    // Fields are numbered from 0, so this is the second cell of the row, which holds the number of
    // runs behind the durations.
    QCOMPARE(durations.first().section(QLatin1Char('|'), 1, 1).trimmed(), QString::number(calibrated));
}

// An empty text or an invalid time leaves that limit out. The lower bound is inclusive and the
// upper one is not.
void TestReportFromLine::sameFiguresAsTheRuns_data()
{
    QTest::addColumn<QString>("station");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QDateTime>("since");
    QTest::addColumn<QDateTime>("until");
    QTest::newRow("every run") << QString() << QString() << QDateTime() << QDateTime();
    QTest::newRow("from and to mid-hour, mid-unit")
        << QString() << QString() << at("08:00:30.000") << at("09:20:00.000");
    // Leaves out all three SN-3 runs, which start exactly at the bound.
    QTest::newRow("up to a millisecond of three stations' runs")
        << QString() << QString() << QDateTime() << at("08:20:00.500");
    // Takes in those three and, through the one millisecond past 08:30, both SN-4 runs: five in
    // all.
    QTest::newRow("from a millisecond of three stations' runs")
        << QString() << QString() << at("08:20:00.500") << at("08:30:00.001");
    QTest::newRow("one station") << QStringLiteral("ST-02") << QString() << QDateTime() << QDateTime();
    // SN-5's first run started one millisecond before the bound, so its attempts 2 and 3 are left
    // without an attempt 1.
    QTest::newRow("one station half an hour behind, from a unit's second run")
        << QStringLiteral("st-03") << QString() << at("09:00:00.000") << QDateTime();
    QTest::newRow("one serial") << QString() << QStringLiteral("SN-3") << QDateTime() << QDateTime();
    // Selects two runs, the interrupted one and the failed one; the pass at 09:40 falls on the
    // upper bound and is left out.
    QTest::newRow("one serial at one station, bounded")
        << QStringLiteral("st-03") << QStringLiteral("SN-5") << at("08:59:59.999") << at("09:40:00.000");
    QTest::newRow("nothing") << QString() << QString() << at("23:00:00.000") << QDateTime();
}

void TestReportFromLine::sameFiguresAsTheRuns()
{
    QFETCH(QString, station);
    QFETCH(QString, serial);
    QFETCH(QDateTime, since);
    QFETCH(QDateTime, until);
    // Static, so the database is created for the first row only and the later rows use it again.
    // Their put() brings the same ids once more, and the figures can match only if those runs are
    // not counted twice.
    static const QString url = m_cluster.createDatabase(QStringLiteral("edges"));
    records::LineDatabase line(url);
    QString error;
    const QVector<records::RunRecord> runs = edgeRuns();
    int added = 0;
    QVERIFY2(line.put(runs, &added, &error), qPrintable(error));

    QVector<records::RunRecord> selected;
    for (const records::RunRecord &run : runs) {
        // Has to mean the same as the RunFilter filled in below; a change to one without the other
        // makes the two sides differ for a reason that is not in the database.
        if ((station.isEmpty() || run.station == station) && (serial.isEmpty() || run.serial == serial)
            && (!since.isValid() || run.startUtc >= since) && (!until.isValid() || run.startUtc < until))
            selected.append(run);
    }
    records::RunFilter filter;
    filter.station = station;
    filter.serial = serial;
    filter.since = since;
    filter.until = until;
    const QString expected = described(records::computeYieldFigures(selected)).join(QLatin1Char('\n'));
    records::YieldTally tally;
    // The tally gets the runs first, unit by unit, and then the steps with their counts, while the
    // expected side works from whole runs in table order. Equal text therefore also shows that the
    // figures do not depend on which of the two ways the runs arrive.
    QVERIFY2(line.eachRunThenStep(
                 filter, records::RunOrder::ByUnit, [&tally](const records::RunRecord &run) { tally.add(run); },
                 [&tally](int place, const records::StepRecord &step, int count) { tally.addStep(place, step, count); },
                 &error),
             qPrintable(error));
    QCOMPARE(described(tally.figures()).join(QLatin1Char('\n')), expected);
}

QTEST_GUILESS_MAIN(TestReportFromLine)
#include "tst_reportfromline.moc"
