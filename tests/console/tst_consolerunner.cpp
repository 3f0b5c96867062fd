// Runs back to back on a scripted platform, where each run can be made to pass or fail: the
// summary and the exit code over a mix of outcomes.

#include "console/consolerunner.h"
#include "tests/support/fakeplatform.h"
#include "console/jsonoutput.h"
#include "device/sensordevice.h"
#include "engine/testworker.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QtTest>

// Drives a ConsoleRunner through a real SensorDevice and TestWorker over a FakePlatform, and reads
// back the JSON lines it prints. The platform's replies are set per run from a list of outcomes,
// and the exit code and summary are checked against that list. A second test compares single
// JsonOutput lines with Qt's own writer.
class ConsoleRunnerTest : public QObject
{
    Q_OBJECT

private slots:
    void repeatedRuns_data();
    void repeatedRuns();
    void jsonValues_data();
    void jsonValues();
};

// One failed run is enough for exit code 1, even when the last run passes. The failed steps map a
// command to the number of runs it failed in, so two failures at 102 give {"102": 2}.
void ConsoleRunnerTest::repeatedRuns_data()
{
    QTest::addColumn<QVector<bool>>("outcomes"); // per run: passes
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QJsonObject>("failedSteps");

    QTest::newRow("every run passes") << QVector<bool>{true, true, true} << 0 << QJsonObject{};
    QTest::newRow("one run of four fails") << QVector<bool>{true, false, true, true} << 1
                                           << QJsonObject{{"102", 1}};
    QTest::newRow("only the last run passes") << QVector<bool>{false, false, true} << 1
                                              << QJsonObject{{"102", 2}};
}

void ConsoleRunnerTest::repeatedRuns()
{
    QFETCH(QVector<bool>, outcomes);
    QFETCH(int, exitCode);
    QFETCH(QJsonObject, failedSteps);

    FakePlatform platform;
    FakePlatform::makePassing(platform);
    // A passing run's finger step takes one free reply and six present ones; the replies go on
    // from run to run.
    platform.fingerReplies.clear();
    // A failing run adds no replies, so the list stays in step only if such a run asks for none.
    // For pass, fail, pass, pass it holds 21 replies.
    for (bool passes : outcomes)
        if (passes)
            platform.fingerReplies.insert(platform.fingerReplies.end(), {0, 1, 1, 1, 1, 1, 1});
    // Captured by reference and used on the worker thread; being declared before the worker, it
    // outlives it.
    int run = 0;
    platform.beforeTransaction = [&](int command) {
        // Each driver version request moves on to the next outcome, so a second request within a
        // run would shift the later outcomes and run past the end of the list. The reply 0 makes
        // step 102 fail, 88 lets it pass.
        if (command == CMD_DRIVER_VERSION) // once per run, on the worker thread, before 102
            platform.replies[CMD_SENSOR_VERSION] = outcomes[run++] ? 88 : 0;
    };

    SensorDevice device(platform);
    TestWorker worker(&device);
    QString text;
    QTextStream out(&text);
    JsonOutput output(out);
    ConsoleRunner runner(worker, output, outcomes.size(), true);
    // The spy has to be connected before start() so that it cannot miss the signal.
    QSignalSpy finished(&runner, &ConsoleRunner::finished);
    runner.start();
    // wait() runs the event loop and counts only a signal arriving meanwhile; one emitted inside
    // start() itself would end in a timeout.
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.takeFirst().at(0).toInt(), exitCode);

    const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
    // The summary must be the last line printed, after the lines of all runs.
    const QJsonObject summary = QJsonDocument::fromJson(lines.last().toUtf8()).object();
    // Outcomes of fail, fail, pass must give 3 runs, 1 passed and 2 failed.
    const int passed = int(std::count(outcomes.cbegin(), outcomes.cend(), true));
    QCOMPARE(summary["event"].toString(), QStringLiteral("summary"));
    QCOMPARE(summary["runs"].toInt(), outcomes.size());
    QCOMPARE(summary["passed"].toInt(), passed);
    QCOMPARE(summary["failed"].toInt(), outcomes.size() - passed);
    QCOMPARE(summary["failed_steps"].toObject(), failedSteps);
    // Matches raw text, so it relies on "cmd" being directly followed by "status" with no spaces.
    // One such line is expected per passing run.
    QCOMPARE(lines.filter(QStringLiteral("\"cmd\":99,\"status\":2")).size(), passed);
}

// Each line's keys and values are written as Qt's JSON writer writes them, whatever they hold.
void ConsoleRunnerTest::jsonValues_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    QTest::newRow("plain text") << "text" << QJsonValue(QStringLiteral("Sensor Calibrate"));
    QTest::newRow("empty text") << "text" << QJsonValue(QString());
    QTest::newRow("a quote") << "text" << QJsonValue(QStringLiteral("say \"hi\""));
    QTest::newRow("a backslash") << "text" << QJsonValue(QStringLiteral("C:\\records"));
    QTest::newRow("a tab and a line break") << "text" << QJsonValue(QStringLiteral("a\tb\nc"));
    QTest::newRow("DEL") << "text" << QJsonValue(QStringLiteral("a\x7f"));
    QTest::newRow("beyond ASCII") << "text" << QJsonValue(QStringLiteral("Gr\u00f6\u00dfe \u2713"));
    QTest::newRow("a quote in the key") << "k\"ey" << QJsonValue(1);
    QTest::newRow("zero") << "n" << QJsonValue(0);
    QTest::newRow("negative") << "n" << QJsonValue(-3600);
    QTest::newRow("a million") << "n" << QJsonValue(qint64(1000000));
    QTest::newRow("2^53") << "n" << QJsonValue(9007199254740992.0);
    // This is 2^54 + 4. Doubles of this size are 4 apart, so the literal is held exactly.
    QTest::newRow("past 2^53") << "n" << QJsonValue(18014398509481988.0);
    QTest::newRow("a fraction") << "n" << QJsonValue(0.5);
    // Compares equal to 0 and differs only in its sign, which a check by value would not notice.
    QTest::newRow("negative zero") << "n" << QJsonValue(-0.0);
    QTest::newRow("null") << "n" << QJsonValue();
    QTest::newRow("true") << "b" << QJsonValue(true);
    QTest::newRow("an object") << "o" << QJsonValue(QJsonObject{{"a", 1}});
}

void ConsoleRunnerTest::jsonValues()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QString written;
    QTextStream out(&written);
    JsonOutput(out).write({{key, value}});
    // One key per object keeps key order out of the comparison, since QJsonObject sorts its keys.
    // The line break that ends each line is part of what is compared.
    QCOMPARE(written.toUtf8(), QJsonDocument(QJsonObject{{key, value}}).toJson(QJsonDocument::Compact) + '\n');
}

QTEST_GUILESS_MAIN(ConsoleRunnerTest)
#include "tst_consolerunner.moc"
