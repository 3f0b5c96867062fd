// fingerprint-test report --from: the line's database as the report's source, every station's
// runs in one page, with the same hand-worked figures per station as from a station's own file.

#include "records/linedatabase.h"
#include "tests/records/yieldfixture.h"
#include "tests/support/linecluster.h"
#include "tests/support/programs.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestReportFromLine : public QObject
{
    Q_OBJECT

private slots:
    void everyStation();
};

void TestReportFromLine::everyStation()
{
    LineCluster cluster;
    QString error;
    QVERIFY2(cluster.load(&error), qPrintable(error));
    const QString url = cluster.createDatabase(QStringLiteral("report"));
    records::LineDatabase line(url);
    int added = 0;
    QVERIFY2(line.put(yieldFixture(), &added, &error), qPrintable(error));
    QCOMPARE(added, 13);

    QTemporaryDir dir;
    const QString page = dir.filePath(QStringLiteral("report.html"));
    const ProgramResult result = runFingerprintTest({"report", "--from", url, "-o", page});
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    QFile file(page);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString html = QString::fromUtf8(file.readAll());
    // yieldfixture.cpp's figures: the line's, then ST-01's (first-pass 1 of 4, final 3 of 5) and
    // ST-02's (1 of 3, 2 of 3).
    const QStringList expected = {
        "2 of 6 units passed their first attempt", "5 of 7 units passed their latest run",
        "<td>ST-01</td><td class=\"num\">6</td>", ">25.0 %<", ">60.0 %<",
        "<td>ST-02</td><td class=\"num\">7</td>", ">33.3 %<", ">66.7 %<",
        "Read from the line database, postgresql://",
    };
    for (const QString &text : expected)
        QVERIFY2(html.contains(text), qPrintable(text));
}

QTEST_GUILESS_MAIN(TestReportFromLine)
#include "tst_reportfromline.moc"
