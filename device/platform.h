#pragma once

// The seam between the sensor logic and the operating system: one operation per platform call
// that SensorDevice makes. Backends stay thin; search order, record layout and wait loops live
// above this line, in SensorDevice.

#include "device/sensorcommands.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

using PlatformHandle = std::intptr_t;
constexpr PlatformHandle NO_HANDLE = 0;
constexpr PlatformHandle INVALID_PLATFORM_HANDLE = -1;

// The system's error codes the sensor logic tells apart; every backend reports them by these.
constexpr std::uint32_t PLATFORM_ERROR_ACCESS_DENIED = 5;
constexpr std::uint32_t PLATFORM_ERROR_INSUFFICIENT_BUFFER = 122;
constexpr std::uint32_t PLATFORM_ERROR_SERVICE_DOES_NOT_EXIST = 1060;
// The service manager's refusal of a stop request to a service that is not running.
constexpr std::uint32_t PLATFORM_ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr std::uint32_t PLATFORM_ERROR_TIMEOUT = 1460; // a bound on a wait ran out

// What the interface detail record's size field must hold: the size of its fixed part, which
// depends on the process width.
constexpr std::uint32_t DETAIL_RECORD_FIXED_SIZE = sizeof(void *) == 8 ? 8 : 6;
// The path starts right behind the 4-byte size field, whatever the process width.
constexpr std::size_t DETAIL_RECORD_PATH_OFFSET = 4;

// The detail record's size for a path: the size field, the path and its NUL.
inline std::uint32_t detailRecordSizeFor(const std::u16string &path)
{
    return std::uint32_t(DETAIL_RECORD_PATH_OFFSET + sizeof(char16_t) * (path.size() + 1));
}

// Service states as the service manager reports them.
enum class ServiceState : std::uint32_t {
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
    ContinuePending = 5,
    PausePending = 6,
    Paused = 7,
};

struct ServiceStatus
{
    ServiceState currentState = ServiceState::Stopped;
};

// Enumeration cursor filled by enumerateInterface and handed back for the detail calls; its
// contents belong to the backend.
struct InterfaceRecord
{
    alignas(8) unsigned char opaque[32] = {};
};

class Platform
{
public:
    virtual ~Platform() = default;

    // Device interfaces (SetupAPI).
    virtual PlatformHandle openInterfaceSet(const InterfaceClassGuid &interfaceClass) = 0; // INVALID_PLATFORM_HANDLE on failure
    virtual bool enumerateInterface(PlatformHandle set, const InterfaceClassGuid &interfaceClass,
                                    std::uint32_t index, InterfaceRecord &record) = 0;
    // Always fails; lastError() then tells whether it failed for want of a buffer.
    virtual bool queryInterfaceDetailSize(PlatformHandle set, const InterfaceRecord &record,
                                          std::uint32_t &requiredSize) = 0;
    // Fills detail: 4-byte size field (set by the caller), then the NUL-terminated UTF-16 path.
    virtual bool readInterfaceDetail(PlatformHandle set, const InterfaceRecord &record, void *detail,
                                     std::uint32_t detailSize, std::uint32_t &requiredSize) = 0;
    virtual void destroyInterfaceSet(PlatformHandle set) = 0;

    // Device I/O (kernel32).
    virtual PlatformHandle openDevicePath(const std::u16string &path) = 0; // INVALID_PLATFORM_HANDLE when refused
    // Fails with PLATFORM_ERROR_TIMEOUT when the driver did not complete it within the backend's bound.
    virtual bool deviceControl(PlatformHandle device, std::uint32_t controlCode, std::int32_t input,
                               std::int32_t &output) = 0;
    virtual void closeHandle(PlatformHandle handle) = 0;
    virtual std::uint32_t lastError() = 0;

    // Service control manager (advapi32).
    virtual PlatformHandle openServiceManager() = 0; // NO_HANDLE on failure
    virtual PlatformHandle openService(PlatformHandle manager, const std::u16string &name) = 0; // NO_HANDLE on failure
    virtual bool queryServiceStatus(PlatformHandle service, ServiceStatus &status) = 0;
    // Fails, lastError() PLATFORM_ERROR_SERVICE_NOT_ACTIVE, when the service is not running by then.
    virtual bool controlServiceStop(PlatformHandle service, ServiceStatus &status) = 0;
    virtual void closeServiceHandle(PlatformHandle handle) = 0;

    // Time: the only clock and the only pause the sensor logic and the test run use.
    virtual void sleepMs(std::uint32_t milliseconds) = 0;
    virtual std::int64_t monotonicMs() = 0;
};

// The build's backend: Win32 on Windows, the virtual sensor elsewhere.
std::unique_ptr<Platform> createDefaultPlatform();
