#include "console/failurewords.h"

QString failureKey(FailureReason reason)
{
    switch (reason) {
    case FailureReason::None:
        break;
    case FailureReason::ServiceManagerUnavailable:
        return QStringLiteral("service-manager-unavailable");
    case FailureReason::ServiceAbsent:
        return QStringLiteral("service-absent");
    case FailureReason::ServiceAccessDenied:
        return QStringLiteral("service-access-denied");
    case FailureReason::ServiceStopRefused:
        return QStringLiteral("service-stop-refused");
    case FailureReason::ServiceStopTimedOut:
        return QStringLiteral("service-stop-timed-out");
    case FailureReason::ServiceStateUnreadable:
        return QStringLiteral("service-state-unreadable");
    case FailureReason::DeviceListUnavailable:
        return QStringLiteral("device-list-unavailable");
    case FailureReason::SensorNotFound:
        return QStringLiteral("sensor-not-found");
    case FailureReason::SensorOpenRefused:
        return QStringLiteral("sensor-open-refused");
    case FailureReason::SensorNotOpen:
        return QStringLiteral("sensor-not-open");
    case FailureReason::DriverTimedOut:
        return QStringLiteral("driver-timed-out");
    // The records keep one key for both, as they always have: the failure's text tells them apart.
    case FailureReason::DriverCallFailed:
    case FailureReason::SensorUnplugged:
        return QStringLiteral("driver-call-failed");
    }
    return QStringLiteral("none");
}

records::Fault failureFault(FailureReason reason)
{
    switch (reason) {
    case FailureReason::None:
        return records::Fault::None;
    case FailureReason::ServiceManagerUnavailable:
    case FailureReason::ServiceAbsent:
    case FailureReason::ServiceAccessDenied:
    case FailureReason::ServiceStopRefused:
    case FailureReason::ServiceStopTimedOut:
    case FailureReason::ServiceStateUnreadable:
    case FailureReason::DeviceListUnavailable:
    // No present interface is the sensor's: no driver installed for it, or no unit plugged in;
    // either way no unit was tested, and a unit that never shows keeps failing without a pass.
    case FailureReason::SensorNotFound:
    // Another program holds the sensor, or its interface went between the list and the open.
    case FailureReason::SensorOpenRefused:
    // The tool's own sequence sent a command without an open sensor.
    case FailureReason::SensorNotOpen:
        return records::Fault::Station;
    // The open sensor did not answer in time or its driver failed it (unplugged included): the
    // unit was asked and did not answer as a good one does, so it counts against the unit, the
    // side a passed unit must never be on by mistake.
    case FailureReason::DriverTimedOut:
    case FailureReason::DriverCallFailed:
    case FailureReason::SensorUnplugged:
        return records::Fault::Unit;
    }
    return records::Fault::Unit;
}

namespace {

QString sentence(FailureReason reason)
{
    switch (reason) {
    case FailureReason::None:
        break;
    case FailureReason::ServiceManagerUnavailable:
#ifdef Q_OS_WIN
        return QStringLiteral("the service manager could not be opened");
#else
        // Here the virtual sensor plays the service manager.
        return QStringLiteral("the service manager could not be opened; is the virtual sensor running?");
#endif
    case FailureReason::ServiceAbsent:
        return QStringLiteral("the biometric service (WbioSrvc) is not installed");
    case FailureReason::ServiceAccessDenied:
        return QStringLiteral("access denied: stopping the biometric service needs administrator rights; "
                              "run fingerprint-test as administrator");
    case FailureReason::ServiceStopRefused:
        return QStringLiteral("the biometric service refused to stop");
    case FailureReason::ServiceStopTimedOut:
        return QStringLiteral("the biometric service did not stop within %1 s")
            .arg(SERVICE_STOP_TIMEOUT_MS / 1000);
    case FailureReason::ServiceStateUnreadable:
        return QStringLiteral("the biometric service's state could not be read");
    case FailureReason::DeviceListUnavailable:
        return QStringLiteral("the list of biometric devices could not be read");
    case FailureReason::SensorNotFound:
        return QStringLiteral("no fingerprint sensor found: no biometric reader of the sensor's maker or model is present");
    case FailureReason::SensorOpenRefused:
        return QStringLiteral("the fingerprint sensor was found but could not be opened");
    case FailureReason::SensorNotOpen:
        return QStringLiteral("the fingerprint sensor is not open");
    case FailureReason::DriverTimedOut:
        return QStringLiteral("the sensor's driver did not answer within its time limit; the request was cancelled");
    case FailureReason::DriverCallFailed:
        return QStringLiteral("the sensor's driver failed the request");
    case FailureReason::SensorUnplugged:
        return QStringLiteral("the fingerprint sensor was unplugged during the run: its driver failed the request, "
                              "and the sensor is no longer present");
    }
    return QString();
}

// The system's errors a station meets at the sensor, in words of what each means where it
// happened; the code itself is always given.
QString systemErrorWords(FailureReason reason, std::uint32_t error)
{
    const bool atOpen = reason == FailureReason::SensorOpenRefused;
    switch (error) {
    case 1:
        return QStringLiteral("the driver does not know the command");
    case 2:
    case 3:
        // The interface is listed, but nothing answers at its name.
        return atOpen ? QStringLiteral("its driver is not loaded (Device Manager shows why)")
                      : QStringLiteral("the device is gone");
    case 5:
        return QStringLiteral("access denied");
    case 6:
        return QStringLiteral("the sensor's handle is no longer valid; was it unplugged?");
    case 13:
        return QStringLiteral("the reply was shorter than a word");
    case 31:
        // Unplugged is told apart by the list of present interfaces (SensorUnplugged).
        if (reason == FailureReason::SensorUnplugged)
            return QString();
        return atOpen ? QStringLiteral("its driver failed the open")
                      : QStringLiteral("the driver refused it while the sensor is still plugged in");
    case 32:
        return QStringLiteral("another program is using it");
    case 1167:
        return QStringLiteral("the device is not connected");
    default:
        return QString();
    }
}

} // namespace

QString failureText(const DeviceFailure &failure)
{
    const QString text = sentence(failure.reason);
    if (failure.systemError == 0)
        return text;
    // The codes' words are the sensor's; the service's reasons say all there is already.
    const bool atSensor = failure.reason == FailureReason::DeviceListUnavailable
        || failure.reason == FailureReason::SensorOpenRefused || failure.reason == FailureReason::DriverCallFailed
        || failure.reason == FailureReason::SensorUnplugged;
    const QString words = atSensor ? systemErrorWords(failure.reason, failure.systemError) : QString();
    if (words.isEmpty())
        return QStringLiteral("%1 (system error %2)").arg(text).arg(failure.systemError);
    return QStringLiteral("%1: %2 (system error %3)").arg(text, words).arg(failure.systemError);
}
