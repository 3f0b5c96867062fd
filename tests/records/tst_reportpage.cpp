#include "records/htmlreport.h"
#include "tests/records/yieldfixture.h"

#include <QColor>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// The report as a browser draws it: headless Chromium photographs the fixture's page, and the
// picture must show the page's charts in their colours, not a blank or broken page.
class ReportPageTest : public QObject
{
    Q_OBJECT

private slots:
    void drawnByChromium();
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

} // namespace

void ReportPageTest::drawnByChromium()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString pagePath = dir.filePath(QStringLiteral("report.html"));
    const QString picturePath = dir.filePath(QStringLiteral("report.png"));
    QFile page(pagePath);
    QVERIFY(page.open(QIODevice::WriteOnly));
    const records::ReportContext context{QStringLiteral("records.db"), {}, QDateTime::currentDateTimeUtc(),
                                         QStringLiteral("2.1.18")};
    page.write(records::yieldReportHtml(records::computeYieldFigures(yieldFixture()), context).toUtf8());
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
    // Measured on the fixture's page: 22,642 green, 27,401 red and 30,770 blue pixels (tiles,
    // verdict and yield bars; failures; hours and histograms). The same page with its SVG left
    // out keeps 1,342 green ones, of the tiles' text, and none of the others.
    QVERIFY2(pixelsNear(picture, QColor(0x2e, 0x7d, 0x32)) > 10000, "no pass-green charts");
    QVERIFY2(pixelsNear(picture, QColor(0xc6, 0x28, 0x28)) > 12000, "no fail-red bars");
    QVERIFY2(pixelsNear(picture, QColor(0x5c, 0x7c, 0xae)) > 12000, "no blue run bars");
    QVERIFY2(pixelsNear(picture, Qt::white) > 1000 * 2400 / 3, "the page's white column is missing");
}

QTEST_GUILESS_MAIN(ReportPageTest)
#include "tst_reportpage.moc"
