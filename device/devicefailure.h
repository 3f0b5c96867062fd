#pragma once

#include <cstdint>

// Why the device layer's last operation failed, as far as the system said. The engine's reports
// carry only the step that failed; this is for whoever can tell the operator why (the console
// runner), and changes nothing the engine reports.
enum class FailureReason : std::uint32_t {
    None,
    ServiceManagerUnavailable, // the service manager could not be opened
    ServiceAbsent,             // no biometric service is installed
    ServiceAccessDenied,       // the service manager or the service refused: not an administrator
    ServiceStopRefused,        // the service would not take the stop request
    ServiceStopTimedOut,       // it took the request but did not report stopped within
                               // SERVICE_STOP_TIMEOUT_MS
    ServiceStateUnreadable,    // its status query failed
    DeviceListUnavailable,     // the present interfaces could not be listed
    SensorNotFound,            // no present interface is the sensor's
    SensorOpenRefused,         // the sensor's interface was found but would not open
    SensorNotOpen,             // a command without an open sensor
    DriverTimedOut,            // the driver did not complete the request within the bound
    DriverCallFailed,          // the driver, or the system on its behalf, failed the request
    SensorUnplugged,           // a request failed, and the sensor's interface is listed no more
};

// How long the device layer waits for the biometric service to stop once it took the request; the
// failure's words name it.
constexpr std::int64_t SERVICE_STOP_TIMEOUT_MS = 30000;

struct DeviceFailure
{
    FailureReason reason = FailureReason::None;
    std::uint32_t systemError = 0; // the system's error code where it gave one, else 0
};
