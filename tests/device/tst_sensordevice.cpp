#include "tests/support/fakeplatform.h"
#include "tests/support/logcapture.h"
#include "device/sensordevice.h"
#include "wire/virtualsensorprotocol.h"

#include <QtTest>

#include <algorithm>

Q_DECLARE_METATYPE(ServiceState)
Q_DECLARE_METATYPE(FailureReason)
Q_DECLARE_METATYPE(std::u16string)
Q_DECLARE_METATYPE(std::optional<std::int32_t>)

namespace {

const std::u16string sensorPath = u"\\\\?\\usb#vid_5e1d&pid_0001#6&2c1a&0&1#{e2b5183a-99ea-4cc3-ad6b-80ca8d715b80}";
const std::u16string decoyPath = u"\\\\?\\usb#vid_138a&pid_0097#7&3d2b&0&4#{e2b5183a-99ea-4cc3-ad6b-80ca8d715b80}";

bool called(const FakePlatform &platform, const std::string &call)
{
    return std::find(platform.calls.begin(), platform.calls.end(), call) != platform.calls.end();
}

QStringList utf8(const QList<std::u16string> &paths)
{
    QStringList out;
    for (const auto &path : paths)
        out << QString::fromStdString(vsp::toUtf8(path));
    return out;
}

} // namespace

class SensorDeviceTest : public QObject
{
    Q_OBJECT

private slots:
    void search_data();
    void search();
    void searchStopsAtFirstMatch();
    void searchEndsOnPlatformFailure();
    void searchFailureLogsNothing();
    void detailRecordSizeField();
    void refusedOpenFails();
    void laterRunWithSensorUnplugged();
    void secondOpenReleasesFirstHandle();
    void closeWithoutHandleCallsNothing();
    void commandTransactions_data();
    void commandTransactions();
    void commandWithoutHandle();
    void diagnosticLinesGoToDebugLogger();

    void stopService_data();
    void stopService();
    void stopWaitIsBounded();
    void failureReasons_data();
    void failureReasons();
};

// Which interface, if any, a search opens, and which paths it logs on the way.
void SensorDeviceTest::search_data()
{
    QTest::addColumn<QList<std::u16string>>("paths");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("openedIndex");
    QTest::addColumn<int>("pathsLogged");

    const std::u16string modelPath = u"\\\\?\\hid#tovk5150&col01#8&1f&0&0000#{e2b5183a-99ea-4cc3-ad6b-80ca8d715b80}";
    const std::u16string upperVendor = u"\\\\?\\USB#VID_5E1D&PID_0001#6&2c1a&0&1#{e2b5183a-99ea-4cc3-ad6b-80ca8d715b80}";
    const std::u16string prefix = u"\\\\?\\usb#vid_5e1d#";
    const std::u16string longest = prefix + std::u16string(509 - prefix.size(), u'x');
    const std::u16string tooLong = prefix + std::u16string(510 - prefix.size(), u'x');

    QTest::newRow("no interfaces") << QList<std::u16string>{} << -1 << -1 << 0;
    QTest::newRow("vendor token") << QList<std::u16string>{sensorPath} << 0 << 0 << 1;
    QTest::newRow("model token") << QList<std::u16string>{modelPath} << 0 << 0 << 1;
    QTest::newRow("decoys only") << QList<std::u16string>{decoyPath, decoyPath} << -1 << -1 << 2;
    QTest::newRow("upper-case vendor token") << QList<std::u16string>{upperVendor} << -1 << -1 << 1;
    QTest::newRow("decoy then sensor") << QList<std::u16string>{decoyPath, sensorPath} << 0 << 1 << 2;
    QTest::newRow("path beyond ASCII")
        << QList<std::u16string>{u"\\\\?\\usb#vid_5e1d&pid_0001#ger\u00e4t-\u4f20\u611f\U0001F446#{e2b5183a-99ea-4cc3-ad6b-80ca8d715b80}"}
        << 0 << 0 << 1;
    QTest::newRow("509-character path fits") << QList<std::u16string>{longest} << 0 << 0 << 1;
    QTest::newRow("510-character path ends the search")
        << QList<std::u16string>{decoyPath, tooLong, sensorPath} << -1 << -1 << 1;
}

void SensorDeviceTest::search()
{
    QFETCH(QList<std::u16string>, paths);
    QFETCH(int, result);
    QFETCH(int, openedIndex);
    QFETCH(int, pathsLogged);

    FakePlatform platform;
    platform.interfaces.assign(paths.begin(), paths.end());
    SensorDevice device(platform);
    LogCapture log;

    QCOMPARE(device.openDevice(), result);

    QStringList expectedLines = utf8(paths.mid(0, pathsLogged));
    if (openedIndex >= 0) {
        expectedLines << "find " + QString::fromStdString(vsp::toUtf8(paths[openedIndex]));
        QCOMPARE(platform.openedPaths, std::vector<std::u16string>{paths[openedIndex]});
        QCOMPARE(platform.openHandles.size(), size_t(1));
    } else {
        QVERIFY(platform.openedPaths.empty());
    }
    QCOMPARE(log.texts(), expectedLines);
    QVERIFY(called(platform, "destroyInterfaceSet"));
}

void SensorDeviceTest::searchStopsAtFirstMatch()
{
    FakePlatform platform;
    platform.interfaces = {decoyPath, sensorPath, decoyPath, sensorPath + u"#2"};
    SensorDevice device(platform);
    LogCapture log;

    QCOMPARE(device.openDevice(), 0);
    QCOMPARE(platform.openedPaths, std::vector<std::u16string>{sensorPath});
    QVERIFY(!called(platform, "enumerate 2"));
    QVERIFY(!called(platform, "enumerate 3"));
    QCOMPARE(log.texts().size(), 3); // two paths and the find line
}

void SensorDeviceTest::searchEndsOnPlatformFailure()
{
    FakePlatform platform;
    platform.interfaces = {decoyPath, sensorPath};
    platform.enumerateFailsAt = 1;
    SensorDevice device(platform);

    QCOMPARE(device.openDevice(), -1);
    QVERIFY(platform.openedPaths.empty());
    QCOMPARE(device.sendCommand(CMD_DRIVER_VERSION), -1);
    QVERIFY(platform.commands.empty());
}

void SensorDeviceTest::searchFailureLogsNothing()
{
    FakePlatform platform;
    platform.interfaceSetFails = true;
    SensorDevice device(platform);
    LogCapture log;

    QCOMPARE(device.openDevice(), -1);
    QVERIFY(log.texts().isEmpty());
    QCOMPARE(platform.calls, std::vector<std::string>{"openInterfaceSet"});

    platform.calls.clear();
    QCOMPARE(device.sendCommand(CMD_DRIVER_VERSION), -1);
    QVERIFY(platform.calls.empty());
}

void SensorDeviceTest::detailRecordSizeField()
{
    FakePlatform platform;
    platform.interfaces = {sensorPath};
    SensorDevice device(platform);
    QCOMPARE(device.openDevice(), 0);
    QCOMPARE(platform.lastSizeField, std::uint32_t(sizeof(void *) == 8 ? 8 : 6));
}

void SensorDeviceTest::refusedOpenFails()
{
    FakePlatform platform;
    platform.interfaces = {sensorPath};
    platform.refuseOpen = true;
    SensorDevice device(platform);

    QCOMPARE(device.openDevice(), -1);
    platform.calls.clear();
    QCOMPARE(device.sendCommand(CMD_DRIVER_VERSION), -1);
    QCOMPARE(device.closeDevice(), 0);
    QVERIFY(platform.calls.empty());
}

void SensorDeviceTest::laterRunWithSensorUnplugged()
{
    FakePlatform platform;
    FakePlatform::makePassing(platform);
    SensorDevice device(platform);

    QCOMPARE(device.openDevice(), 0);
    QCOMPARE(device.sendCommand(CMD_DRIVER_VERSION), DRIVER_ACK_WORD);
    QCOMPARE(device.closeDevice(), 0);

    platform.unplug();
    QCOMPARE(device.openDevice(), -1);
    platform.calls.clear();
    QCOMPARE(device.sendCommand(CMD_DRIVER_VERSION), -1);
    QVERIFY(platform.calls.empty());
    QVERIFY(platform.openHandles.empty());
}

void SensorDeviceTest::secondOpenReleasesFirstHandle()
{
    FakePlatform platform;
    platform.interfaces = {sensorPath};
    SensorDevice device(platform);

    QCOMPARE(device.openDevice(), 0);
    const PlatformHandle first = *platform.openHandles.begin();
    QCOMPARE(device.openDevice(), 0);

    const auto closeAt = std::find(platform.calls.begin(), platform.calls.end(), "close " + std::to_string(first));
    const auto secondOpen = std::find(platform.calls.rbegin(), platform.calls.rend(), "open " + vsp::toUtf8(sensorPath));
    QVERIFY(closeAt != platform.calls.end());
    QVERIFY(closeAt < secondOpen.base() - 1);
    QCOMPARE(platform.openHandles.size(), size_t(1));
    QCOMPARE(platform.mostHandlesHeld, size_t(1));
}

void SensorDeviceTest::closeWithoutHandleCallsNothing()
{
    FakePlatform platform;
    platform.interfaces = {sensorPath};
    SensorDevice device(platform);

    QCOMPARE(device.closeDevice(), 0);
    QVERIFY(platform.calls.empty());

    QCOMPARE(device.openDevice(), 0);
    QCOMPARE(device.closeDevice(), 0);
    platform.calls.clear();
    QCOMPARE(device.closeDevice(), 0);
    QVERIFY(platform.calls.empty());
}

void SensorDeviceTest::commandTransactions_data()
{
    QTest::addColumn<std::optional<std::int32_t>>("driverReply");
    QTest::addColumn<int>("result");

    QTest::newRow("acknowledge") << std::optional<std::int32_t>(DRIVER_ACK_WORD) << int(DRIVER_ACK_WORD);
    QTest::newRow("negative reply passes unchanged") << std::optional<std::int32_t>(-2) << -2;
    QTest::newRow("most negative") << std::optional<std::int32_t>(INT32_MIN) << int(INT32_MIN);
    QTest::newRow("driver call fails") << std::optional<std::int32_t>() << -1;
}

void SensorDeviceTest::commandTransactions()
{
    QFETCH(std::optional<std::int32_t>, driverReply);
    QFETCH(int, result);

    FakePlatform platform;
    platform.interfaces = {sensorPath};
    platform.replies[CMD_INTERRUPT_TEST] = driverReply;
    SensorDevice device(platform);
    QCOMPARE(device.openDevice(), 0);

    QCOMPARE(device.sendCommand(CMD_INTERRUPT_TEST), result);
    // One transaction and nothing after it, also when it fails: unless the runner asks to tell an
    // unplug from a refusal, a failed call is not followed by a search.
    QCOMPARE(platform.calls.back(), std::string("control 103"));
    QCOMPARE(std::count_if(platform.calls.begin(), platform.calls.end(),
                           [](const std::string &call) { return call.rfind("control", 0) == 0; }),
             1);
}

void SensorDeviceTest::commandWithoutHandle()
{
    FakePlatform platform;
    FakePlatform::makePassing(platform);
    SensorDevice device(platform);

    QCOMPARE(device.openDevice(), 0);
    QCOMPARE(device.closeDevice(), 0);
    platform.calls.clear();
    // The sensor was found, but its handle is gone: the released handle must not be used.
    QCOMPARE(device.sendCommand(CMD_DRIVER_VERSION), -1);
    QVERIFY(platform.calls.empty());
}

void SensorDeviceTest::diagnosticLinesGoToDebugLogger()
{
    FakePlatform platform;
    platform.interfaces = {sensorPath};
    SensorDevice device(platform);
    LogCapture log;

    QCOMPARE(device.openDevice(), 0);
    const auto lines = log.lines();
    QCOMPARE(lines.size(), 2);
    for (const auto &line : lines) {
        QCOMPARE(line.type, QtDebugMsg);
        QCOMPARE(line.category, QStringLiteral("default"));
        QVERIFY(!line.hasContext);
    }
}

// Service stop: result, the requests made, and the polls with their pauses.
void SensorDeviceTest::stopService_data()
{
    QTest::addColumn<ServiceState>("state");
    QTest::addColumn<int>("pollsUntilStopped");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("stopRequests");
    QTest::addColumn<int>("queries");
    QTest::addColumn<QStringList>("lines");

    const QStringList none;
    QTest::newRow("already stopped") << ServiceState::Stopped << 0 << "" << 0 << 0 << 1 << none;
    QTest::newRow("stop pending") << ServiceState::StopPending << 0 << "" << 0 << 0 << 1 << none;
    QTest::newRow("start pending") << ServiceState::StartPending << 0 << "" << 0 << 0 << 1 << none;
    QTest::newRow("paused") << ServiceState::Paused << 0 << "" << 0 << 0 << 1 << none;
    QTest::newRow("running, stopped at first poll") << ServiceState::Running << 0 << "" << 0 << 1 << 2 << none;
    QTest::newRow("running, stopped after 4 polls") << ServiceState::Running << 3 << "" << 0 << 1 << 5 << none;
    QTest::newRow("not installed") << ServiceState::Running << 0 << "absent" << -1 << 0 << 0 << none;
    QTest::newRow("manager refused") << ServiceState::Running << 0 << "manager" << -1 << 0 << 0
                                     << QStringList{"OpenSCManager fail(5)"};
    QTest::newRow("first query fails") << ServiceState::Running << 0 << "query 0" << -1 << 0 << 1 << none;
    QTest::newRow("stop refused") << ServiceState::Running << 0 << "stop" << -1 << 1 << 1 << none;
    QTest::newRow("stopped by another client first") << ServiceState::Running << 0 << "not active" << 0 << 1 << 2 << none;
    QTest::newRow("query fails while waiting") << ServiceState::Running << 5 << "query 3" << -1 << 1 << 4 << none;
}

void SensorDeviceTest::stopService()
{
    QFETCH(ServiceState, state);
    QFETCH(int, pollsUntilStopped);
    QFETCH(QString, fault);
    QFETCH(int, result);
    QFETCH(int, stopRequests);
    QFETCH(int, queries);
    QFETCH(QStringList, lines);

    FakePlatform platform;
    platform.serviceState = state;
    platform.pollsUntilStopped = pollsUntilStopped;
    platform.serviceAbsent = fault == "absent";
    platform.managerRefused = fault == "manager";
    platform.stopRefused = fault == "stop" || fault == "not active";
    if (fault == "not active")
        platform.stopError = PLATFORM_ERROR_SERVICE_NOT_ACTIVE;
    if (fault.startsWith("query "))
        platform.queryFailsAt = fault.mid(6).toInt();
    SensorDevice device(platform);
    LogCapture log;

    QCOMPARE(device.stopBiometricService(), result);
    QCOMPARE(platform.serviceStopRequests, stopRequests);
    QCOMPARE(platform.serviceQueries, queries);
    // Each successful poll after the stop request costs one pause.
    const int successfulPolls = stopRequests && fault != "stop" ? queries - 1 - (fault.startsWith("query ") ? 1 : 0) : 0;
    QCOMPARE(platform.sleeps, std::vector<std::uint32_t>(size_t(successfulPolls), 100));
    QCOMPARE(log.texts(), lines);

    // Every handle opened is closed, the service's before the manager's.
    if (fault != "manager") {
        const auto manager = std::find(platform.calls.begin(), platform.calls.end(), "closeManager");
        QVERIFY(manager != platform.calls.end());
        if (fault != "absent")
            QVERIFY(std::find(platform.calls.begin(), manager, "closeService") != manager);
    }
}

void SensorDeviceTest::stopWaitIsBounded()
{
    FakePlatform platform;
    platform.serviceState = ServiceState::Running;
    platform.pollsUntilStopped = -1;
    SensorDevice device(platform);
    LogCapture log;

    QCOMPARE(device.stopBiometricService(), -1);
    QCOMPARE(platform.now, SERVICE_STOP_TIMEOUT_MS);
    QCOMPARE(platform.sleeps.size(), size_t(SERVICE_STOP_TIMEOUT_MS / 100));
    QCOMPARE(log.texts(), QStringList{"service stop timeout"});
    QCOMPARE(platform.calls.back(), std::string("closeManager"));
}

// Each way an operation fails leaves its reason, as the system's error decides it; a success, and a
// reply of -1 that the driver really gave, leave none.
void SensorDeviceTest::failureReasons_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<std::uint32_t>("error");
    QTest::addColumn<QString>("operation"); // stop, open, or a command word sent after an open
    QTest::addColumn<FailureReason>("reason");

    using R = FailureReason;
    QTest::newRow("service stopped") << "" << 0u << "stop" << R::None;
    QTest::newRow("manager access denied") << "manager" << 5u << "stop" << R::ServiceAccessDenied;
    QTest::newRow("manager unreachable") << "manager" << 1722u << "stop" << R::ServiceManagerUnavailable;
    QTest::newRow("service absent") << "absent" << 1060u << "stop" << R::ServiceAbsent;
    QTest::newRow("stop access denied") << "stop" << 5u << "stop" << R::ServiceAccessDenied;
    QTest::newRow("stop refused") << "stop" << 1061u << "stop" << R::ServiceStopRefused;
    QTest::newRow("status unreadable") << "query" << 6u << "stop" << R::ServiceStateUnreadable;
    QTest::newRow("never stops") << "never" << 0u << "stop" << R::ServiceStopTimedOut;
    QTest::newRow("interface list fails") << "list" << 13u << "open" << R::DeviceListUnavailable;
    QTest::newRow("no sensor") << "decoy" << 0u << "open" << R::SensorNotFound;
    QTest::newRow("open refused") << "refuse" << 32u << "open" << R::SensorOpenRefused;
    QTest::newRow("driver call fails") << "fail" << 31u << "104" << R::DriverCallFailed;
    QTest::newRow("unplugged at the call") << "unplug" << 31u << "104" << R::SensorUnplugged;
    QTest::newRow("call fails, list unreadable after") << "fail, list gone" << 31u << "104" << R::DriverCallFailed;
    QTest::newRow("driver out of time") << "fail" << PLATFORM_ERROR_TIMEOUT << "104" << R::DriverTimedOut;
    QTest::newRow("reply -1") << "minus" << 0u << "104" << R::None;
    QTest::newRow("command after a refused open") << "refuse" << 0u << "104" << R::SensorNotOpen;
}

void SensorDeviceTest::failureReasons()
{
    QFETCH(QString, fault);
    QFETCH(std::uint32_t, error);
    QFETCH(QString, operation);
    QFETCH(FailureReason, reason);

    FakePlatform platform;
    FakePlatform::makePassing(platform);
    platform.callError = error;
    platform.managerError = error;
    platform.stopError = error;
    platform.managerRefused = fault == "manager";
    platform.serviceAbsent = fault == "absent";
    platform.stopRefused = fault == "stop";
    if (fault == "query")
        platform.queryFailsAt = 0;
    if (fault == "stop" || fault == "never") {
        platform.serviceState = ServiceState::Running;
        platform.pollsUntilStopped = -1;
    }
    platform.interfaceSetFails = fault == "list";
    if (fault == "decoy")
        platform.interfaces = {decoyPath};
    platform.refuseOpen = fault == "refuse";
    if (fault.startsWith("fail"))
        platform.replies[CMD_CALIBRATE] = std::nullopt;
    if (fault == "unplug")
        platform.beforeTransaction = [&platform](int) { platform.unplug(); };
    if (fault == "fail, list gone")
        platform.beforeTransaction = [&platform](int) { platform.interfaceSetFails = true; };
    if (fault == "minus")
        platform.replies[CMD_CALIBRATE] = -1;
    SensorDevice device(platform);
    device.setTellUnplugFromRefusal(true); // as the runner's
    LogCapture log;

    // A failure left by an earlier call does not stand for this one.
    QCOMPARE(device.sendCommand(CMD_CALIBRATE), -1); // nothing is open yet
    if (operation == "stop") {
        QCOMPARE(device.stopBiometricService() == 0, reason == FailureReason::None);
    } else if (operation == "open") {
        QCOMPARE(device.openDevice(), -1);
    } else {
        device.openDevice();
        QCOMPARE(device.sendCommand(operation.toInt()), -1);
    }
    QCOMPARE(device.lastFailure().reason, reason);
    QCOMPARE(device.lastFailure().systemError, reason == FailureReason::None ? 0u : error);

    // Closing keeps the reason, for whoever reads it after the run's end.
    device.closeDevice();
    QCOMPARE(device.lastFailure().reason, reason);
}

QTEST_GUILESS_MAIN(SensorDeviceTest)
#include "tst_sensordevice.moc"
