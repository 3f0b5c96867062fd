// The live view's figures as the server works them out: which runs are this hour's, this shift's
// and the last hour's, each station's tile, a station gone quiet, yields against the target, and
// that what it keeps stays bounded however long it serves.

#include "live/livesummary.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QXmlStreamReader>
#include <QtTest>

using live::LiveSummary;
using records::Fault;
using records::RunRecord;
using records::Verdict;

namespace {

// On the line's clock, which the tests keep in UTC.
QDateTime at(const QString &time, int day = 3)
{
    return QDateTime(QDate(2027, 1, day), QTime::fromString(time, QStringLiteral("HH:mm")), Qt::UTC);
}

RunRecord run(const QString &name, const QString &station, const QString &serial, const QString &start,
              Verdict verdict, int attempt = 1, int failingStep = 0, Fault fault = Fault::None)
{
    static qint64 sequence = 0;
    RunRecord record;
    record.id = QUuid::createUuidV5(QUuid(), name);
    record.station = station;
    record.stationSequence = ++sequence;
    record.serial = serial;
    record.startUtc = at(start);
    record.verdict = verdict;
    record.attempt = attempt;
    record.firstFailingStep = failingStep;
    record.failure.fault = fault;
    return record;
}

LiveSummary::RunJson nameOnly()
{
    return [](const RunRecord &run) { return QJsonObject{{"id", run.id.toString(QUuid::WithoutBraces)}}; };
}

QJsonObject summaryAt(LiveSummary &summary, const QDateTime &now)
{
    return QJsonDocument::fromJson(summary.json(now)).object();
}

const QJsonObject station(const QJsonObject &summary, const QString &name)
{
    for (const QJsonValue &value : summary["stations"].toArray()) {
        if (value["station"].toString() == name)
            return value.toObject();
    }
    return {};
}

} // namespace

class TestLiveSummary : public QObject
{
    Q_OBJECT

private slots:
    void figuresOfTheWindows();
    void empty();
    void shiftStart_data();
    void shiftStart();
    void quietOnlyWhileOthersRun();
    void whatItKeepsStaysBounded();
    void chartsReadAcrossARoom_data();
    void chartsReadAcrossARoom();
};

void TestLiveSummary::figuresOfTheWindows()
{
    LiveSummary::Settings settings;
    settings.quietAfterMs = 15 * 60 * 1000;
    LiveSummary summary(settings, nameOnly());
    // At 15:30: this hour from 15:00, the shift from 14:00, the last hour from 14:30.
    const RunRecord a = run("a", "st-1", "SN1", "15:25", Verdict::Pass);
    const RunRecord b = run("b", "st-1", "SN2", "14:40", Verdict::Fail, 1, 3, Fault::Unit);
    const RunRecord c = run("c", "st-1", "SN2", "14:50", Verdict::Pass, 2);
    const RunRecord d = run("d", "st-2", "SN3", "15:20", Verdict::Fail, 1, 2, Fault::Station);
    const RunRecord e = run("e", "st-2", "SN4", "14:10", Verdict::Fail, 1, 5, Fault::Unit);
    const RunRecord f = run("f", "st-3", "SN5", "13:00", Verdict::Pass);
    summary.add({e, a, f, c, b, d});
    summary.add({a}); // told twice, counted once
    const QJsonObject s = summaryAt(summary, at("15:30"));

    QCOMPARE(s["hour_start_utc"].toString(), QStringLiteral("2027-01-03T15:00:00.000Z"));
    QCOMPARE(s["shift_start_utc"].toString(), QStringLiteral("2027-01-03T14:00:00.000Z"));
    const QJsonObject hour = s["line"]["hour"].toObject();
    QCOMPARE(hour["runs"].toInt(), 2);
    QCOMPARE(hour["station_faults"].toInt(), 1);
    // The station's fault tested no unit: SN1 alone is in the yield.
    QCOMPARE(hour["first_pass_yield"]["of"].toInt(), 1);
    QCOMPARE(hour["first_pass_yield"]["rate"].toDouble(), 1.0);
    QCOMPARE(hour["first_pass_yield"]["below_target"].toBool(), false);

    const QJsonObject shift = s["line"]["shift"].toObject();
    QCOMPARE(shift["runs"].toInt(), 5);
    QCOMPARE(shift["passed"].toInt(), 2);
    QCOMPARE(shift["failed"].toInt(), 2);
    QCOMPARE(shift["units"].toInt(), 4);
    QCOMPARE(shift["first_pass_yield"]["of"].toInt(), 3);
    QCOMPARE(shift["first_pass_yield"]["passed"].toInt(), 1);
    QCOMPARE(shift["first_pass_yield"]["below_target"].toBool(), true);
    QCOMPARE(shift["final_yield"]["passed"].toInt(), 2);

    // The Pareto is the last 60 minutes': e's step 5 at 14:10 is not in it.
    const QJsonArray failing = s["line"]["first_failing_steps"].toArray();
    QCOMPARE(failing.size(), 1);
    QCOMPARE(failing[0]["step"].toInt(), 3);
    QVERIFY(s["line"]["charts"]["first_failing_steps"].toString().startsWith("<svg"));

    const QJsonArray hours = s["line"]["runs_per_hour"].toArray();
    QCOMPARE(hours.size(), 2);
    QCOMPARE(hours[0]["hour"].toString(), QStringLiteral("2027-01-03T14:00"));
    QCOMPARE(hours[0]["runs"].toInt(), 3);
    QCOMPARE(hours[1]["runs"].toInt(), 2);
    QVERIFY(s["line"]["charts"]["runs_per_hour"].toString().contains("Runs and yield per hour"));

    // Each station's own, st-3's from before the shift kept for its tile.
    QCOMPARE(s["stations"].toArray().size(), 3);
    const QJsonObject st1 = station(s, "st-1");
    QCOMPARE(st1["shift"]["runs"].toInt(), 3);
    QCOMPARE(st1["hour"]["runs"].toInt(), 1);
    QStringList order;
    for (const QJsonValue &last : st1["last_runs"].toArray())
        order << last["id"].toString();
    QCOMPARE(order, (QStringList{a.id.toString(QUuid::WithoutBraces), c.id.toString(QUuid::WithoutBraces),
                                 b.id.toString(QUuid::WithoutBraces)}));
    QCOMPARE(station(s, "st-2")["shift"]["station_faults"].toInt(), 1);
    QCOMPARE(station(s, "st-3")["shift"]["runs"].toInt(), 0);
    QCOMPARE(station(s, "st-3")["quiet"].toBool(), true);
    QCOMPARE(station(s, "st-2")["quiet"].toBool(), false);
    QCOMPARE(st1["quiet"].toBool(), false);
}

void TestLiveSummary::empty()
{
    LiveSummary summary({}, nameOnly());
    summary.setDatabaseState(false, QStringLiteral("the line database is away"));
    const QJsonObject s = summaryAt(summary, at("09:00"));
    QCOMPARE(s["stations"].toArray().size(), 0);
    QCOMPARE(s["line"]["hour"]["runs"].toInt(), 0);
    QVERIFY(s["line"]["shift"]["first_pass_yield"]["rate"].isNull());
    QCOMPARE(s["line"]["shift"]["first_pass_yield"]["below_target"].toBool(), false);
    QCOMPARE(s["line"]["charts"]["first_failing_steps"].toString(), QString());
    QCOMPARE(s["line"]["charts"]["runs_per_hour"].toString(), QString());
    QCOMPARE(s["line_database"]["connected"].toBool(), false);
    QCOMPARE(s["line_database"]["message"].toString(), QStringLiteral("the line database is away"));
}

void TestLiveSummary::shiftStart_data()
{
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QDateTime>("start");
    QTest::newRow("at a shift's start") << at("14:00") << at("14:00");
    QTest::newRow("within a shift") << at("21:59") << at("14:00");
    QTest::newRow("the night shift after midnight") << at("03:00") << at("22:00", 2);
    QTest::newRow("the night shift before midnight") << at("23:30") << at("22:00");
}

void TestLiveSummary::shiftStart()
{
    QFETCH(QDateTime, now);
    LiveSummary summary({}, nameOnly());
    QTEST(summary.shiftStart(now), "start");
}

void TestLiveSummary::quietOnlyWhileOthersRun()
{
    LiveSummary::Settings settings;
    settings.quietAfterMs = 10 * 60 * 1000;
    LiveSummary summary(settings, nameOnly());
    // One station alone that stopped is not quiet: the whole line stopped (a break).
    summary.add({run("q1", "st-1", "SN1", "09:00", Verdict::Pass)});
    QCOMPARE(station(summaryAt(summary, at("09:30")), "st-1")["quiet"].toBool(), false);
    summary.add({run("q2", "st-2", "SN2", "09:25", Verdict::Pass)});
    QCOMPARE(station(summaryAt(summary, at("09:30")), "st-1")["quiet"].toBool(), true);
    // The mark comes with time alone, without a run: at 09:35 st-2's run is 10 minutes old.
    QCOMPARE(station(summaryAt(summary, at("09:34")), "st-1")["quiet"].toBool(), true);
    QCOMPARE(station(summaryAt(summary, at("09:35")), "st-1")["quiet"].toBool(), false);
}

void TestLiveSummary::whatItKeepsStaysBounded()
{
    LiveSummary::Settings settings;
    settings.lastRunsPerStation = 8;
    LiveSummary summary(settings, nameOnly());
    // A day of runs, a minute apart on each of two stations, each station retesting the same 20
    // units over and over, summarised every ten minutes as they come.
    int kept = 0;
    for (int minute = 0; minute < 24 * 60; ++minute) {
        const QString time = QTime(0, 0).addSecs(minute * 60).toString(QStringLiteral("HH:mm"));
        QVector<RunRecord> runs;
        for (const QString &station : {QStringLiteral("st-1"), QStringLiteral("st-2")}) {
            RunRecord record = run(station + QString::number(minute), station,
                                   station + QStringLiteral("-SN%1").arg(minute % 20), time,
                                   minute % 2 ? Verdict::Pass : Verdict::Fail, minute / 20 + 1, 3, Fault::Unit);
            record.stationSequence = minute + 1;
            runs.append(record);
        }
        summary.add(runs);
        if (minute % 10 == 9) {
            const QJsonObject s = summaryAt(summary, at(time));
            kept = std::max(kept, summary.kept());
            if (minute % 60 != 59)
                continue;
            QCOMPARE(station(s, "st-1")["last_runs"].toArray().size(), 8);
            // The figures are still every run's: the shift's runs since 06:00, 14:00 or 22:00.
            const int shiftMinutes = (minute + 1 + 2 * 60) % (8 * 60);
            const QJsonObject shift = s["line"]["shift"].toObject();
            QCOMPARE(shift["runs"].toInt(), 2 * std::min(minute + 1, shiftMinutes == 0 ? 8 * 60 : shiftMinutes));
            QCOMPARE(shift["units"].toInt(), 40);
            // Units 0, 2, ... are last failed and 1, 3, ... last passed.
            QCOMPARE(shift["final_yield"]["passed"].toInt(), 20);
            QCOMPARE(s["line"]["hour"]["runs"].toInt(), 120);
            QCOMPARE(s["line"]["first_failing_steps"][0]["runs"].toInt(), 60);
        }
    }
    // However many runs: the 40 units in each window, the tiles and a few counts.
    QVERIFY2(kept <= 4 * 40 + 2 * 8 + 2 * 10 + 24 + 60 + 2, qPrintable(QString::number(kept)));
}

void TestLiveSummary::chartsReadAcrossARoom_data()
{
    QTest::addColumn<QString>("chart");
    QTest::addColumn<int>("smallestText");
    // Drawn near the shape of their cards, each a little wider than a phone's 420 px card so
    // that its text still reads some 13 px there, and twice that on a wall display.
    QTest::newRow("runs per hour") << "runs_per_hour" << 26;
    QTest::newRow("first failing steps") << "first_failing_steps" << 22;
}

void TestLiveSummary::chartsReadAcrossARoom()
{
    QFETCH(QString, chart);
    QFETCH(int, smallestText);
    LiveSummary summary({}, nameOnly());
    summary.add({run("r1", "st-1", "SN1", "14:10", Verdict::Fail, 1, 3, Fault::Unit),
                 run("r2", "st-1", "SN2", "15:10", Verdict::Fail, 1, 4, Fault::Unit),
                 run("r3", "st-2", "SN3", "15:20", Verdict::Pass)});
    const QJsonObject s = summaryAt(summary, at("15:30"));
    QXmlStreamReader svg(s["line"]["charts"][chart].toString());
    double width = 0, height = 0;
    int texts = 0;
    while (!svg.atEnd()) {
        if (svg.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QXmlStreamAttributes attributes = svg.attributes();
        if (svg.name() == QLatin1String("svg")) {
            width = attributes.value("width").toDouble();
            height = attributes.value("height").toDouble();
        } else if (svg.name() == QLatin1String("text")) {
            ++texts;
            QVERIFY2(attributes.value("font-size").toInt() >= smallestText, qPrintable(svg.readElementText()));
            // Inside the picture, margins grown with the text.
            const double x = attributes.value("x").toDouble(), y = attributes.value("y").toDouble();
            QVERIFY(x >= 0 && x <= width && y >= smallestText / 2 && y <= height);
        }
    }
    QVERIFY(!svg.hasError());
    QVERIFY(texts > 0);
    // No wider than a card's shape on a phone asks, so the text is not scaled away there.
    QVERIFY2(width <= 800 && width / height <= 2.6, qPrintable(QStringLiteral("%1 x %2").arg(width).arg(height)));
}

QTEST_APPLESS_MAIN(TestLiveSummary)
#include "tst_livesummary.moc"
