// The sentences the station reads for the device layer's failures at the sensor: faults that
// ask for different things of the person at the station read differently, and each says what it
// means, while the records' key stays one for scripts that count them.

#include "console/failurewords.h"

#include <QtTest>

Q_DECLARE_METATYPE(FailureReason)

class FailureWordsTest : public QObject
{
    Q_OBJECT

private slots:
    void atTheSensor_data();
    void atTheSensor();
};

void FailureWordsTest::atTheSensor_data()
{
    QTest::addColumn<FailureReason>("reason");
    QTest::addColumn<std::uint32_t>("error");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("says");
    QTest::addColumn<QString>("saysNot"); // what another of these faults would mean

    using R = FailureReason;
    QTest::newRow("driver not loaded") << R::SensorOpenRefused << 2u << "sensor-open-refused"
                                       << "could not be opened: its driver is not loaded" << "another program";
    QTest::newRow("held by another program") << R::SensorOpenRefused << 32u << "sensor-open-refused"
                                             << "could not be opened: another program is using it" << "driver";
    QTest::newRow("request refused") << R::DriverCallFailed << 31u << "driver-call-failed"
                                     << "failed the request: the driver refused it while the sensor is still plugged in"
                                     << "unplugged";
    QTest::newRow("unplugged") << R::SensorUnplugged << 31u << "driver-call-failed"
                               << "the fingerprint sensor was unplugged during the run" << "refused";
}

void FailureWordsTest::atTheSensor()
{
    QFETCH(FailureReason, reason);
    QFETCH(std::uint32_t, error);
    QFETCH(QString, key);
    QFETCH(QString, says);
    QFETCH(QString, saysNot);

    const QString text = failureText({reason, error});
    QVERIFY2(text.contains(says), qPrintable(text));
    QVERIFY2(!text.contains(saysNot), qPrintable(text));
    QVERIFY2(text.endsWith(QStringLiteral("(system error %1)").arg(error)), qPrintable(text));
    QCOMPARE(failureKey(reason), key);
    QCOMPARE(failureFault(reason), reason == FailureReason::SensorOpenRefused ? records::Fault::Station : records::Fault::Unit);
}

QTEST_GUILESS_MAIN(FailureWordsTest)
#include "tst_failurewords.moc"
