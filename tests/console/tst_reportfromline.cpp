// fingerprint-test report --from: the line's database as the report's source, every station's
// runs in one page, with the same hand-worked figures per station as from a station's own file.

#include "engine/steps.h"
#include "engine/teststatus.h"
#include "records/line/linedatabase.h"
#include "tests/records/readpage.h"
#include "tests/records/yieldfixture.h"
#include "tests/support/linecluster.h"
#include "tests/support/programs.h"

#include <QFile>
#include <QRegularExpression>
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
    const ReadPage read(QString::fromUtf8(file.readAll()));
    QVERIFY2(read.error.isEmpty(), qPrintable(read.error));
    // yieldfixture.cpp's figures: the line's, then ST-01's (first-pass 1 of 4, final 3 of 5) and
    // ST-02's (1 of 3, 2 of 3), each in its own tile or row.
    const QStringList lines = read.lines();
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
    for (const records::RunRecord &run : yieldFixture()) {
        for (const records::StepRecord &step : run.steps)
            calibrated += run.station == QLatin1String("ST-02") && step.code == CMD_CALIBRATE
                && (step.status == STATUS_PASSED || step.status == STATUS_FAILED);
    }
    const ProgramResult station = runFingerprintTest({"report", "--from", url, "--station", "ST-02", "-o", page});
    QVERIFY2(station.exitCode == 0, qPrintable(station.err));
    QFile stationPage(page);
    QVERIFY(stationPage.open(QIODevice::ReadOnly));
    const QStringList durations = ReadPage(QString::fromUtf8(stationPage.readAll()))
                                      .rows(QStringLiteral("Step durations"), QStringLiteral("Sensor Calibrate"));
    QCOMPARE(durations.size(), 1);
    QCOMPARE(durations.first().section(QLatin1Char('|'), 1, 1).trimmed(), QString::number(calibrated));
}

QTEST_GUILESS_MAIN(TestReportFromLine)
#include "tst_reportfromline.moc"
