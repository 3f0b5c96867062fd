#include "records/report/htmlreport.h"
#include "tests/records/yieldfixture.h"

#include <QColor>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

// The report as a browser draws it: headless Chromium photographs the fixture's page, and the
// picture must show the page's charts in their colours, not a blank or broken page.
class ReportPageTest : public QObject
{
    Q_OBJECT

private slots:
    void drawnByChromium();
    void fitsTheWindow_data();
    void fitsTheWindow();
};

namespace {

// Pixels within a small distance of a colour: anti-aliased edges do not count, filled shapes do.
int pixelsNear(const QImage &image, const QColor &colour)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (std::abs(qRed(line[x]) - colour.red()) + std::abs(qGreen(line[x]) - colour.green())
                    + std::abs(qBlue(line[x]) - colour.blue()) <= 24)
                ++count;
        }
    }
    return count;
}

QString reportPage(const QVector<records::RunRecord> &runs, const QString &selection = {})
{
    const records::ReportContext context{QStringLiteral("records.db"), selection, QDateTime::currentDateTimeUtc(),
                                         QStringLiteral("2.1.18")};
    return records::yieldReportHtml(records::computeYieldFigures(runs), context);
}

// The page in a frame of the given width (Chromium's own window is never narrower than 500 px),
// and a script of the test's, not the page's, that writes down how the page was laid out in it.
const char measuringFrame[] = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"/><style>body { margin: 0; } iframe { border: 0; display: block; }</style></head>
<body><iframe id="page" width="%1" height="2400" srcdoc="%2"></iframe>
<script>
window.addEventListener("load", () => {
    const page = document.getElementById("page").contentDocument;
    const main = page.querySelector("main");
    const style = getComputedStyle(main);
    // What a table holds may scroll in the table's own box; the box itself is in the column.
    let widest = 0;
    for (const e of main.querySelectorAll("*")) {
        if (!e.parentElement.closest(".table"))
            widest = Math.max(widest, e.getBoundingClientRect().right);
    }
    const scrolling = [...main.querySelectorAll(".table")].filter(box => box.scrollWidth > box.clientWidth);
    const out = document.createElement("pre");
    out.id = "measured";
    out.textContent = [page.documentElement.clientWidth, page.documentElement.scrollWidth,
                       main.getBoundingClientRect().right - parseFloat(style.paddingRight),
                       widest, scrolling.length].map(Math.ceil).join(" ");
    document.body.appendChild(out);
});
</script></body></html>
)";

} // namespace

void ReportPageTest::drawnByChromium()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString pagePath = dir.filePath(QStringLiteral("report.html"));
    const QString picturePath = dir.filePath(QStringLiteral("report.png"));
    QFile page(pagePath);
    QVERIFY(page.open(QIODevice::WriteOnly));
    page.write(reportPage(yieldFixture()).toUtf8());
    page.close();

    QProcess shot;
    shot.start(QStringLiteral(SCREENSHOT_PAGE), {pagePath, picturePath, QStringLiteral("1000"), QStringLiteral("2400")});
    QVERIFY(shot.waitForFinished(90 * 1000));
    const QByteArray diagnostics = shot.readAllStandardError();
    if (shot.exitCode() == 77)
        QSKIP("no chromium here (scripts/test installs it)");
    QVERIFY2(shot.exitCode() == 0, diagnostics.constData());

    const QImage picture = QImage(picturePath).convertToFormat(QImage::Format_RGB32);
    QCOMPARE(picture.size(), QSize(1000, 2400));
    // Measured on the fixture's page: 21,448 green, 27,401 red and 30,881 blue pixels (verdict
    // and yield bars, the yield line; failures; hours and histograms), all of them drawn by its
    // SVG: the tiles' figures are in the text colour.
    QVERIFY2(pixelsNear(picture, QColor(0x2e, 0x7d, 0x32)) > 10000, "no pass-green charts");
    QVERIFY2(pixelsNear(picture, QColor(0xc6, 0x28, 0x28)) > 12000, "no fail-red bars");
    QVERIFY2(pixelsNear(picture, QColor(0x5c, 0x7c, 0xae)) > 12000, "no blue run bars");
    QVERIFY2(pixelsNear(picture, Qt::white) > 1000 * 2400 / 3, "the page's white column is missing");
}

void ReportPageTest::fitsTheWindow_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("tablesWhole");    // no table scrolls in its box
    QTest::newRow("a desktop") << 1920 << true;
    QTest::newRow("a phone") << 420 << false;
}

// The page reflows to the window: nothing sticks out of its column or makes the window scroll
// sideways, not even a station named at length without a space to break it at; on a desktop every
// table fits whole, on a phone a table wider than the window scrolls in its own box.
void ReportPageTest::fitsTheWindow()
{
    QFETCH(int, width);
    QFETCH(bool, tablesWhole);
    QVector<records::RunRecord> runs = yieldFixture();
    const QString longName = QStringLiteral("ST-02-assembly-hall-east-line-4-final-test-bench-") + QString(60, QLatin1Char('x'));
    for (records::RunRecord &run : runs) {
        if (run.station == QLatin1String("ST-02"))
            run.station = longName;
    }
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString framePath = dir.filePath(QStringLiteral("frame.html"));
    const QString laidOutPath = dir.filePath(QStringLiteral("laid-out.html"));
    QFile frame(framePath);
    QVERIFY(frame.open(QIODevice::WriteOnly));
    frame.write(QString::fromLatin1(measuringFrame)
                    .arg(QString::number(width), reportPage(runs, QStringLiteral("station ") + longName).toHtmlEscaped())
                    .toUtf8());
    frame.close();

    QProcess dom;
    dom.start(QStringLiteral(SCREENSHOT_PAGE), {QStringLiteral("--dom"), framePath, laidOutPath,
                                                QString::number(std::max(width, 500)), QStringLiteral("2400")});
    QVERIFY(dom.waitForFinished(90 * 1000));
    const QByteArray diagnostics = dom.readAllStandardError();
    if (dom.exitCode() == 77)
        QSKIP("no chromium here (scripts/test installs it)");
    QVERIFY2(dom.exitCode() == 0, diagnostics.constData());
    QFile laidOut(laidOutPath);
    QVERIFY(laidOut.open(QIODevice::ReadOnly));
    const QRegularExpressionMatch measured =
        QRegularExpression(QStringLiteral("<pre id=\"measured\">(\\d+) (\\d+) (\\d+) (\\d+) (\\d+)</pre>"))
            .match(QString::fromUtf8(laidOut.readAll()));
    QVERIFY2(measured.hasMatch(), "the frame's script wrote nothing");
    const int window = measured.captured(1).toInt();
    QCOMPARE(window, width);
    QCOMPARE(measured.captured(2).toInt(), window);    // no sideways scrolling
    // Within the column (a pixel for rounding).
    QVERIFY2(measured.captured(4).toInt() <= measured.captured(3).toInt() + 1,
             qPrintable(QStringLiteral("the column ends at %1 px, its widest content at %2 px")
                            .arg(measured.captured(3), measured.captured(4))));
    if (tablesWhole)
        QCOMPARE(measured.captured(5).toInt(), 0);
}

QTEST_GUILESS_MAIN(ReportPageTest)
#include "tst_reportpage.moc"
