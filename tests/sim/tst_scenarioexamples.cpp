// The example scenarios that ship in sim/scenarios/, each played by the virtual sensor to the
// console runner: every file ends as its "# expect:" line says. The runs use the virtual clock,
// so the pauses and the finger step's budget cost nothing.

#include "tests/support/virtualsensorprocess.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

class ScenarioExamplesTest : public QObject
{
    Q_OBJECT

private slots:
    void example_data();
    void example();
};

void ScenarioExamplesTest::example_data()
{
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<int>("failedStep"); // 0: the run passes
    QTest::addColumn<QString>("reason"); // the failure event's reason, if the device layer gives one

    const QDir folder(QStringLiteral(SCENARIO_EXAMPLES_DIR));
    const QStringList files = folder.entryList({QStringLiteral("*.scenario")}, QDir::Files, QDir::Name);
    QVERIFY(files.size() >= 10);
    const QRegularExpression expect(QStringLiteral("^# expect: (pass|fail (\\d+)(?: ([a-z-]+))?)$"),
                                    QRegularExpression::MultilineOption);
    for (const QString &name : files) {
        QFile file(folder.filePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        const QRegularExpressionMatch match = expect.match(QString::fromUtf8(text));
        QVERIFY2(match.hasMatch(), qPrintable(name + " has no \"# expect:\" line"));
        QTest::newRow(qPrintable(name)) << text << match.captured(2).toInt() << match.captured(3);
    }
}

void ScenarioExamplesTest::example()
{
    QFETCH(QByteArray, scenario);
    QFETCH(int, failedStep);
    QFETCH(QString, reason);

    VirtualSensorProcess sensor;
    QVERIFY(sensor.start("clock virtual\n" + scenario));
    const RunnerResult run = runRunner(sensor, {QStringLiteral("--json")});
    QCOMPARE(run.exitCode, failedStep ? 1 : 0);

    int failedAt = 0;
    QString given;
    for (const QString &line : run.out) {
        const QJsonObject event = QJsonDocument::fromJson(line.toUtf8()).object();
        if (event["event"] == QLatin1String("report") && event["status"].toInt() == 3 && event["cmd"].toInt() != 99)
            failedAt = event["cmd"].toInt();
        if (event["event"] == QLatin1String("failure"))
            given = event["reason"].toString();
    }
    QCOMPARE(failedAt, failedStep);
    QCOMPARE(given, reason);
}

QTEST_GUILESS_MAIN(ScenarioExamplesTest)
#include "tst_scenarioexamples.moc"
