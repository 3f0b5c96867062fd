// fingerprint-test report as a line's engineer runs it: the built runner reading a small fixed
// records file whose yields are worked out by hand (tests/records/yieldfixture.cpp), its filters,
// and a report that cannot be made leaving an earlier one as it was.

#include "engine/steps.h"
#include "engine/teststatus.h"
#include "records/station/sqlitestore.h"
#include "tests/records/readpage.h"
#include "tests/records/yieldfixture.h"
#include "tests/support/programs.h"
#include "tests/support/storeruns.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

ProgramResult report(const QStringList &arguments)
{
    return runFingerprintTest(QStringList{QStringLiteral("report")} + arguments);
}

QString contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

class ReportCommandTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void figures_data();
    void figures();
    void durations_data();
    void durations();
    void failures_data();
    void failures();

private:
    QTemporaryDir m_dir;
    QString m_db;
};

// The fixture's thirteen runs on 1 December, after two failed attempts of SN-F at ST-01 the day
// before, as the runner would have written them.
void ReportCommandTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_db = m_dir.filePath(QStringLiteral("records.db"));
    QVector<records::RunRecord> earlier;
    for (int hour : {14, 15}) {
        records::RunRecord run = yieldFixture().first();
        run.id = QUuid::createUuid();
        run.serial = QStringLiteral("SN-F");
        run.station = QStringLiteral("ST-01");
        run.startUtc = QDateTime(QDate(2026, 11, 30), QTime(hour, 0), Qt::UTC);
        run.firstFailingStep = run.steps.last().code;
        earlier << run;
    }
    QVector<records::RunRecord> runs = yieldFixture();
    std::reverse(runs.begin(), runs.end());
    records::SqliteStore store;
    QString error;
    QVERIFY2(store.open(m_db, records::SqliteStore::Access::Write, &error), qPrintable(error));
    QVERIFY2(storeRuns(&store, earlier + runs, &error), qPrintable(error));
}

void ReportCommandTest::figures_data()
{
    QTest::addColumn<QStringList>("filters");
    QTest::addColumn<QStringList>("expected");   // whole lines of ReadPage::lines()
    const QString day = QStringLiteral("2026-12-01T00:00Z");
    // The day as the fixture's figures work it out: SN-F's first attempts were the day before.
    QTest::newRow("since the first") << QStringList{"--since", day}
        << QStringList{"meta: Selection: started at or after 2026-12-01 00:00 UTC",
                       "tile: First-pass yield | 33.3 % | 2 of 6 units passed their first attempt",
                       "tile: Final yield | 71.4 % | 5 of 7 units passed their latest run",
                       "row: Yield per station | ST-01 | 6 | 3 | 2 | 0 | 0 | 1 | 5 | 25.0 % |  | 60.0 % | ",
                       "row: Yield per station | ST-02 | 7 | 3 | 3 | 0 | 1 | 0 | 3 | 33.3 % |  | 66.7 % | "};
    // SN-F's two failures count: its first attempt is now in the selection.
    QTest::newRow("every run") << QStringList{}
        << QStringList{"meta: Selection: every run",
                       "tile: First-pass yield | 28.6 % | 2 of 7 units passed their first attempt",
                       "tile: Final yield | 71.4 % | 5 of 7 units passed their latest run",
                       "row: Yield per station | ST-01 | 8 | 3 | 4 | 0 | 0 | 1 | 5 | 20.0 % |  | 60.0 % | "};
    QTest::newRow("one station") << QStringList{"--station", "ST-02", "--since", day}
        << QStringList{"meta: Selection: station ST-02, started at or after 2026-12-01 00:00 UTC",
                       "tile: First-pass yield | 33.3 % | 1 of 3 units passed their first attempt",
                       "tile: Final yield | 66.7 % | 2 of 3 units passed their latest run"};
    // A date and time, not its date alone.
    QTest::newRow("before the lunch hour") << QStringList{"--until", "2026-12-01T11:00Z", "--since", day}
        << QStringList{"meta: Selection: started at or after 2026-12-01 00:00 UTC, started before 2026-12-01 11:00 UTC",
                       "tile: Runs | 12 | 6 of them passed (50.0 %)"};
    QTest::newRow("one serial") << QStringList{"--serial", "SN-C"}
        << QStringList{"tile: First-pass yield | 0.0 % | 0 of 1 unit passed their first attempt",
                       "tile: Final yield | 100.0 % | 1 of 1 unit passed their latest run"};
    QTest::newRow("no run") << QStringList{"--serial", "NONE"} << QStringList{"note: No runs | No run matches the selection."};
}

// Each figure in its own tile or row, not merely somewhere on the page.
void ReportCommandTest::figures()
{
    QFETCH(QStringList, filters);
    QFETCH(QStringList, expected);
    const QString page = m_dir.filePath(QStringLiteral("report.html"));
    const ProgramResult result = report(filters + QStringList{"--db", m_db, "-o", page});
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    const QString html = contents(page);
    const ReadPage read(html);
    QVERIFY2(read.error.isEmpty(), qPrintable(read.error));
    const QStringList lines = read.lines();
    for (const QString &line : expected)
        QVERIFY2(lines.contains(line), qPrintable(line + QStringLiteral("\n  is not among\n") + lines.join(QLatin1Char('\n'))));
    QVERIFY(html.contains(QDir::toNativeSeparators(m_db).toHtmlEscaped()));
}

void ReportCommandTest::durations_data()
{
    QTest::addColumn<QStringList>("filters");
    QTest::addColumn<QString>("station");  // of the runs selected, empty for every station
    QTest::addColumn<QString>("serial");
    const QString day = QStringLiteral("2026-12-01T00:00Z");
    QTest::newRow("every run") << QStringList{} << QString() << QString();
    QTest::newRow("one station") << QStringList{"--station", "ST-02", "--since", day} << "ST-02" << QString();
    QTest::newRow("one serial") << QStringList{"--serial", "SN-B"} << QString() << "SN-B";
}

// A step's durations are those of the selected runs alone, as the yields are: the runs that
// finished calibration, counted here from the runs written.
void ReportCommandTest::durations()
{
    QFETCH(QStringList, filters);
    QFETCH(QString, station);
    QFETCH(QString, serial);
    const bool sinceTheDay = filters.contains(QStringLiteral("--since"));
    // The fixture's runs, and the two of SN-F the day before, which are the first run's steps.
    int calibrated = sinceTheDay || (!serial.isEmpty() && serial != QLatin1String("SN-F")) ? 0 : 2;
    for (const records::RunRecord &run : yieldFixture()) {
        if ((!station.isEmpty() && run.station != station) || (!serial.isEmpty() && run.serial != serial))
            continue;
        for (const records::StepRecord &step : run.steps)
            calibrated += step.code == CMD_CALIBRATE && (step.status == STATUS_PASSED || step.status == STATUS_FAILED);
    }
    const QString page = m_dir.filePath(QStringLiteral("durations.html"));
    const ProgramResult result = report(filters + QStringList{"--db", m_db, "-o", page});
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    const QStringList rows = ReadPage(contents(page)).rows(QStringLiteral("Step durations"),
                                                           QStringLiteral("Sensor Calibrate"));
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().section(QLatin1Char('|'), 1, 1).trimmed(), QString::number(calibrated));
}

void ReportCommandTest::failures_data()
{
    QTest::addColumn<QString>("db");
    QTest::addColumn<QString>("output");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");
    QTest::newRow("no such records file") << "missing.db" << "report.html" << 4 << "missing.db";
    QTest::newRow("a folder that is not there") << "" << "nowhere/report.html" << 3 << "cannot write";
    QTest::newRow("the page is a folder") << "" << "." << 3 << "cannot write";
    QTest::newRow("no -o") << "" << "" << 2 << "-o";
}

// Whatever went wrong, an earlier report at the path is left as it was and the reason is on stderr.
void ReportCommandTest::failures()
{
    QFETCH(QString, db);
    QFETCH(QString, output);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    const QString earlier = m_dir.filePath(QStringLiteral("report.html"));
    QFile file(earlier);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("earlier report");
    file.close();

    QStringList arguments{"--db", db.isEmpty() ? m_db : m_dir.filePath(db)};
    if (!output.isEmpty())
        arguments << "-o" << m_dir.filePath(output);
    const ProgramResult result = report(arguments);
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.err.contains(said), qPrintable(result.err));
    QCOMPARE(contents(earlier), QStringLiteral("earlier report"));
}

QTEST_GUILESS_MAIN(ReportCommandTest)
#include "tst_reportcommand.moc"
