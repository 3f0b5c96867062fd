#include "records/htmlreport.h"
#include "tests/records/yieldfixture.h"

#include <QRegularExpression>
#include <QXmlStreamReader>
#include <QtTest>

using namespace records;

class HtmlReportTest : public QObject
{
    Q_OBJECT

private slots:
    void figuresOnThePage();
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

// The page is well-formed markup throughout (its SVG is parsed as XML by any browser), and the
// hand-worked figures of the fixture are on it as an engineer reads them.
void HtmlReportTest::figuresOnThePage()
{
    const QString html = page(yieldFixture(), QStringLiteral("station ST-01, since 2026-12-01"));

    QXmlStreamReader xml(html);
    int svgs = 0;
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("svg"))
            ++svgs;
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString() + QStringLiteral(" at line %1 column %2")
                                                                 .arg(xml.lineNumber()).arg(xml.columnNumber())));
    // The verdict bar, the Pareto, the hours, the attempts; two yield bars per station; one
    // histogram per step.
    QCOMPARE(svgs, 4 + 2 * 2 + 7);

    const QStringList expected = {
        "Selection: station ST-01, since 2026-12-01",
        "from 2026-12-01 08:05 UTC to 2026-12-01 12:40 UTC",
        ">33.3 %<", "2 of 6 units passed their first attempt",          // first-pass yield
        ">71.4 %<", "5 of 7 units passed their latest run",             // final yield
        "6 of them passed (46.2 %)", "1 run without a serial",
        "<td>ST-01</td><td class=\"num\">6</td>", ">25.0 %<", ">60.0 %<",   // ST-01's yields
        "<td>ST-02</td><td class=\"num\">7</td>", ">33.3 %<", ">66.7 %<",
        "<td>Sensor Interrupt Test</td><td class=\"num\">103</td><td class=\"num\">2</td>"
        "<td class=\"num\">40.0 %</td><td class=\"num\">40.0 %</td>",
        "<td class=\"num\">20.0 %</td><td class=\"num\">100.0 %</td>",
        "2026-12-01 13:00: 1 run, 0 passed",                            // the stations' own hour
        "3 of 7 units were run once",
        "<td>Sensor Calibrate</td><td class=\"num\">12</td><td class=\"num\">660 ms</td>"
        "<td class=\"num\">2.00 s</td><td class=\"num\">2.00 s</td>",
    };
    for (const QString &text : expected)
        QVERIFY2(html.contains(text), qPrintable(text));
    QVERIFY(!html.contains(QStringLiteral("2026-12-01 12:00:")));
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
