#include "records/report/htmlreport.h"
#include "tests/records/readpage.h"
#include "tests/records/yieldfixture.h"

#include <QRegularExpression>
#include <QXmlStreamReader>
#include <QtTest>

using namespace records;

namespace {

// A unit's run at one station, its attempts a minute apart from 08:00 UTC.
RunRecord unitRun(const QString &serial, int attempt, Verdict verdict)
{
    RunRecord run;
    run.id = QUuid::createUuid();
    run.serial = serial;
    run.station = QStringLiteral("ST-01");
    run.attempt = attempt;
    run.verdict = verdict;
    run.startUtc = QDateTime(QDate(2026, 12, 1), QTime(8, 0), Qt::UTC).addSecs(60 * attempt);
    return run;
}

} // namespace

Q_DECLARE_METATYPE(QVector<records::RunRecord>)

class HtmlReportTest : public QObject
{
    Q_OBJECT

private slots:
    void figuresOnThePage();
    void yieldIsNotAVerdictColour();
    void testedOnceReadsRight_data();
    void testedOnceReadsRight();
    void hoursSpanTheRuns_data();
    void hoursSpanTheRuns();
    void stationFaultsApart();
    void selfContained_data();
    void selfContained();
    void recordsTextIsEscaped();
    void noRuns();

private:
    static QString page(const QVector<RunRecord> &runs, const QString &selection = {});
};

QString HtmlReportTest::page(const QVector<RunRecord> &runs, const QString &selection)
{
    const ReportContext context{QStringLiteral("records.db"), selection,
                                QDateTime::fromString(QStringLiteral("2026-12-01T15:00:00Z"), Qt::ISODate),
                                QStringLiteral("2.1.18")};
    return yieldReportHtml(computeYieldFigures(runs), context);
}

// The page is well-formed markup throughout (its SVG is parsed as XML by any browser), and each
// hand-worked figure of the fixture is in its own tile or row, where an engineer reads it.
void HtmlReportTest::figuresOnThePage()
{
    const QString html = page(yieldFixture(), QStringLiteral("station ST-01, since 2026-12-01"));
    const ReadPage read(html);
    QVERIFY2(read.error.isEmpty(), qPrintable(read.error));
    // A phone lays it out at its own width, not a desktop's shrunk to fit (records.reportpage
    // checks the layout at 420 px).
    QVERIFY(html.contains(QStringLiteral("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>")));
    QVERIFY(html.contains(QStringLiteral("Selection: station ST-01, since 2026-12-01")));
    QVERIFY(html.contains(QStringLiteral("from 2026-12-01 08:05 UTC to 2026-12-01 12:40 UTC")));
    QCOMPARE(html.count(QStringLiteral("<svg")), 4 + 2 * 2 + 7);  // the verdict bar, the Pareto,
    // the hours, the attempts; two yield bars per station; one histogram per step

    const QMap<QString, QStringList> tiles{
        {"First-pass yield", {"33.3 %", "2 of 6 units passed their first attempt"}},
        {"Final yield", {"71.4 %", "5 of 7 units passed their latest run"}},
        {"Runs", {"13", "6 of them passed (46.2 %)"}},
        {"Units", {"7", "serials; 4 of them tested more than once; 1 run without a serial"}},
    };
    QCOMPARE(read.tiles.keys(), tiles.keys());
    for (auto it = tiles.cbegin(); it != tiles.cend(); ++it)
        QCOMPARE((QStringList{read.tiles[it.key()].value, read.tiles[it.key()].detail}), it.value());

    // Each figure in its row; a yield's bar cell has no words.
    const QVector<QPair<QString, QString>> rows{
        {"Yield per station", "ST-01 | 6 | 3 | 2 | 0 | 0 | 1 | 5 | 25.0 % |  | 60.0 % | "},
        {"Yield per station", "ST-02 | 7 | 3 | 3 | 0 | 1 | 0 | 3 | 33.3 % |  | 66.7 % | "},
        {"First failing steps", "Sensor Interrupt Test | 103 | 2 | 40.0 % | 40.0 %"},
        {"First failing steps", "Sensor Calibrate | 104 | 2 | 40.0 % | 80.0 %"},
        {"First failing steps", "Sensor Deadpixel Test | 112 | 1 | 20.0 % | 100.0 %"},
        {"Step durations", "Sensor Calibrate | 12 | 660 ms | 2.00 s | 2.00 s | "},
        {"Step durations", "Detect Test | 6 | 1.00 s | 1.00 s | 1.00 s | "},
    };
    for (const auto &row : rows)
        QCOMPARE(read.rows(row.first, row.second.section(QLatin1Char('|'), 0, 0).trimmed()), QStringList{row.second});

    const ReadPage::Section hours = read.sections.value(QStringLiteral("Runs and yield per hour"));
    QVERIFY2(hours.tooltips.contains(QStringLiteral("2026-12-01 13:00: 1 run, 0 passed (0.0 %)")),  // the stations' own hour
             qPrintable(hours.tooltips.join(QLatin1Char('\n'))));
    QVERIFY(!hours.tooltips.filter(QStringLiteral("2026-12-01 12:00:")).size());  // an hour without runs
    QCOMPARE(read.sections.value(QStringLiteral("Attempts per serial")).notes,
             QStringList{"3 of 7 units were run once; the others were tested again."});
}

// A yield is a figure, not a verdict: the page knows no target, so not even 0 % is drawn in the
// pass colour.
void HtmlReportTest::yieldIsNotAVerdictColour()
{
    const ReadPage read(page({unitRun(QStringLiteral("SN-1"), 1, Verdict::Fail), unitRun(QStringLiteral("SN-2"), 1, Verdict::Fail)}));
    QVERIFY2(read.error.isEmpty(), qPrintable(read.error));
    for (const QString &label : {QStringLiteral("First-pass yield"), QStringLiteral("Final yield")}) {
        QCOMPARE(read.tiles.value(label).value, QStringLiteral("0.0 %"));
        QVERIFY2(read.tiles.value(label).valueStyle.isEmpty(), qPrintable(read.tiles.value(label).valueStyle));
    }
}

void HtmlReportTest::testedOnceReadsRight_data()
{
    QTest::addColumn<QVector<RunRecord>>("runs");
    QTest::addColumn<QString>("sentence");
    const RunRecord a1 = unitRun(QStringLiteral("SN-A"), 1, Verdict::Pass);
    const RunRecord b1 = unitRun(QStringLiteral("SN-B"), 1, Verdict::Fail);
    const RunRecord b2 = unitRun(QStringLiteral("SN-B"), 2, Verdict::Pass);
    const RunRecord c1 = unitRun(QStringLiteral("SN-C"), 1, Verdict::Fail);
    const RunRecord c2 = unitRun(QStringLiteral("SN-C"), 2, Verdict::Pass);
    QTest::newRow("one unit, once") << QVector<RunRecord>{a1} << "The one unit was run once.";
    QTest::newRow("one unit, again") << QVector<RunRecord>{b1, b2} << "The one unit was tested more than once.";
    QTest::newRow("every unit once")
        << QVector<RunRecord>{a1, unitRun(QStringLiteral("SN-D"), 1, Verdict::Pass)} << "All 2 units were run once.";
    QTest::newRow("no unit once") << QVector<RunRecord>{b1, b2, c1, c2} << "Each of the 2 units was tested more than once.";
    QTest::newRow("one of three once")
        << QVector<RunRecord>{a1, b1, b2, c1, c2} << "1 of 3 units was run once; the others were tested again.";
    QTest::newRow("two of three once")
        << QVector<RunRecord>{a1, unitRun(QStringLiteral("SN-D"), 1, Verdict::Fail), b1, b2}
        << "2 of 3 units were run once; the other was tested again.";
}

void HtmlReportTest::testedOnceReadsRight()
{
    QFETCH(QVector<RunRecord>, runs);
    QFETCH(QString, sentence);
    QCOMPARE(ReadPage(page(runs)).sections.value(QStringLiteral("Attempts per serial")).notes, QStringList{sentence});
}

void HtmlReportTest::hoursSpanTheRuns_data()
{
    QTest::addColumn<QVector<RunRecord>>("runs");
    QTest::addColumn<QStringList>("labels");
    QTest::newRow("the fixture's morning") << yieldFixture()
                                           << QStringList{"09:00", "1 Dec", "10:00", "11:00", "12:00", "13:00", "14:00"};
    QTest::newRow("one hour") << QVector<RunRecord>{unitRun(QStringLiteral("SN-A"), 1, Verdict::Pass)}
                              << QStringList{"08:00", "1 Dec", "09:00"};
}

// The time axis runs from the first run's hour to the end of the last one's: an hour drawn past
// them would read as an hour without runs.
void HtmlReportTest::hoursSpanTheRuns()
{
    QFETCH(QVector<RunRecord>, runs);
    QFETCH(QStringList, labels);
    const QStringList drawn = ReadPage(page(runs)).sections.value(QStringLiteral("Runs and yield per hour")).chartLabels;
    // The value axes' labels first: counts on the left, 0 to 100 % on the right.
    QCOMPARE(drawn.mid(drawn.indexOf(QStringLiteral("100 %")) + 1), labels);
}

// Runs that failed for the station are shown apart, with their own Pareto, and lower no yield:
// SN-H is judged on the pass after its station fault, SN-I was never tested.
void HtmlReportTest::stationFaultsApart()
{
    QVector<RunRecord> runs = yieldFixture();
    const auto run = [](const char *serial, const char *time, int attempt, const char *reason) {
        RunRecord record;
        record.id = QUuid::createUuid();
        record.serial = QString::fromLatin1(serial);
        record.station = QStringLiteral("ST-02");
        record.startUtc = QDateTime::fromString(QStringLiteral("2026-12-01T%1:00Z").arg(time), Qt::ISODate);
        record.attempt = attempt;
        record.verdict = reason ? Verdict::Fail : Verdict::Pass;
        if (reason) {
            record.firstFailingStep = 100;
            record.failure = {Fault::Station, QString::fromLatin1(reason), 5, QStringLiteral("access denied")};
        }
        return record;
    };
    runs << run("SN-H", "11:00", 1, "service-access-denied") << run("SN-H", "11:05", 2, nullptr)
         << run("SN-I", "11:10", 1, "sensor-not-found");
    const ReadPage read(page(runs));
    QVERIFY2(read.error.isEmpty(), qPrintable(read.error));

    const QMap<QString, QStringList> tiles{
        {"First-pass yield", {"42.9 %", "3 of 7 units passed their first attempt"}},
        {"Final yield", {"75.0 %", "6 of 8 units passed their latest run"}},
        {"Runs", {"16", "7 of the 14 that tested a unit passed (50.0 %)"}},
        {"Units", {"9", "serials; 5 of them tested more than once; 1 run without a serial"}},
        {"Station faults", {"2", "failed runs that were the station's fault, in no yield; 1 unit never tested"}},
    };
    QCOMPARE(read.tiles.keys(), tiles.keys());
    for (auto it = tiles.cbegin(); it != tiles.cend(); ++it)
        QCOMPARE((QStringList{read.tiles[it.key()].value, read.tiles[it.key()].detail}), it.value());

    const QVector<QPair<QString, QString>> rows{
        {"Yield per station", "ST-02 | 10 | 4 | 3 | 2 | 1 | 0 | 5 | 50.0 % |  | 75.0 % | "},
        {"Station faults", "sensor-not-found | 1 | 50.0 % | 50.0 %"},
        {"Station faults", "service-access-denied | 1 | 50.0 % | 100.0 %"},
        // The units' Pareto is as it was without the station faults.
        {"First failing steps", "Sensor Interrupt Test | 103 | 2 | 40.0 % | 40.0 %"},
    };
    for (const auto &row : rows)
        QCOMPARE(read.rows(row.first, row.second.section(QLatin1Char('|'), 0, 0).trimmed()), QStringList{row.second});
    QVERIFY(read.rows(QStringLiteral("First failing steps"), QStringLiteral("Stop biometric service")).isEmpty());
    QCOMPARE(read.sections.value(QStringLiteral("Station faults")).notes,
             QStringList{"2 station faults by the runner's reason, most first; the line is their running share "
                         "of them all (right axis)."});
}

void HtmlReportTest::selfContained_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::newRow("script") << "<script";
    QTest::newRow("event handler") << "\\son[a-z]+=";
    QTest::newRow("link, image, frame, object") << "<(link|img|iframe|object|embed)\\b";
    QTest::newRow("an address") << "(src|href)=";
    QTest::newRow("a web address") << "(https?|ftp)://|//[a-z0-9.-]+/";
    QTest::newRow("style fetching") << "url\\(|@import";
}

// Nothing the page would run or fetch, so it opens the same on a station without a network.
void HtmlReportTest::selfContained()
{
    QFETCH(QString, pattern);
    const QRegularExpression expression(pattern, QRegularExpression::CaseInsensitiveOption);
    const QString html = page(yieldFixture());
    const QRegularExpressionMatch match = expression.match(html);
    QVERIFY2(!match.hasMatch(), qPrintable(html.mid(match.capturedStart() - 60, 160)));
}

// A station's name and the selection are outside input: the page shows them and never runs them.
void HtmlReportTest::recordsTextIsEscaped()
{
    QVector<RunRecord> runs = yieldFixture();
    for (RunRecord &run : runs)
        run.station = QStringLiteral("<script>alert(\"x\")</script>&amp;");
    const QString html = page(runs, QStringLiteral("serial <b onclick='x'><img src=x>"));
    QVERIFY(!html.contains(QStringLiteral("<script"), Qt::CaseInsensitive));
    QVERIFY(!html.contains(QStringLiteral("<b "), Qt::CaseInsensitive));
    QVERIFY(!html.contains(QStringLiteral("<img"), Qt::CaseInsensitive));
    QVERIFY(html.contains(QStringLiteral("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;amp;")));
    QVERIFY(html.contains(QStringLiteral("serial &lt;b onclick='x'&gt;&lt;img src=x&gt;")));
    QXmlStreamReader xml(html);
    while (!xml.atEnd())
        xml.readNext();
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
}

void HtmlReportTest::noRuns()
{
    const QString html = page({}, QStringLiteral("serial NOSUCH"));
    QVERIFY(html.contains(QStringLiteral("No run matches the selection.")));
    QVERIFY(html.contains(QStringLiteral("Selection: serial NOSUCH")));
    QVERIFY(!html.contains(QStringLiteral("<svg")));
}

QTEST_APPLESS_MAIN(HtmlReportTest)
#include "tst_htmlreport.moc"
