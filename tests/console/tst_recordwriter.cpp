// The runner's writer thread: writes in the order posted; a failed write drops the rest of its
// run's writes and is said once; the next run's writes are done again.

#include "console/recordwriter.h"

#include <QtTest>

#include <mutex>

class RecordWriterTest : public QObject
{
    Q_OBJECT

private slots:
    void failureLosesOnlyItsRun();
};

// A write fails (a start past its bound, a full disk): what was posted after it for that run is
// dropped, and the next run's writes go to the disk as before.
void RecordWriterTest::failureLosesOnlyItsRun()
{
    std::mutex mutex;
    QStringList done, said;
    RecordWriter writer([&](const QString &reason) {
        std::lock_guard<std::mutex> lock(mutex);
        said << reason;
    });
    const auto write = [&](const QString &name, bool ok) {
        return [&, name, ok](QString *reason) {
            std::lock_guard<std::mutex> lock(mutex);
            done << name;
            *reason = name + QStringLiteral(" failed");
            return ok;
        };
    };
    writer.post(write(QStringLiteral("start 1"), true), 10000);
    writer.post(write(QStringLiteral("step 1"), false), 10000);
    writer.post(write(QStringLiteral("end 1"), true), 10000);
    QVERIFY(!writer.drain());
    QVERIFY(writer.failed());
    writer.resume();
    QVERIFY(!writer.failed());
    writer.post(write(QStringLiteral("start 2"), true), 10000);
    writer.post(write(QStringLiteral("end 2"), true), 10000);
    QVERIFY(writer.drain());
    std::lock_guard<std::mutex> lock(mutex);
    QCOMPARE(done, (QStringList{"start 1", "step 1", "start 2", "end 2"}));
    QCOMPARE(said, QStringList{"step 1 failed"});
}

QTEST_GUILESS_MAIN(RecordWriterTest)
#include "tst_recordwriter.moc"
