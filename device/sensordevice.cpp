#include "device/sensordevice.h"

#include "device/devicelog.h"

#include <cstring>
#include <new>
#include <string>

namespace {

bool containsToken(const std::u16string &path, const char16_t *token)
{
    return path.find(token) != std::u16string::npos;
}

// Reads the NUL-terminated path behind the size field, never past the record's end.
std::u16string pathFromDetail(const unsigned char *detail, std::size_t recordSize)
{
    std::u16string path;
    for (std::size_t at = DETAIL_RECORD_PATH_OFFSET; at + 1 < recordSize; at += 2) {
        char16_t unit;
        std::memcpy(&unit, detail + at, sizeof unit);
        if (unit == 0)
            break;
        path.push_back(unit);
    }
    return path;
}

// What a refusal by the service manager or the service means; other errors mean `otherwise`.
FailureReason serviceFailure(std::uint32_t error, FailureReason otherwise)
{
    if (error == PLATFORM_ERROR_ACCESS_DENIED)
        return FailureReason::ServiceAccessDenied;
    if (error == PLATFORM_ERROR_SERVICE_DOES_NOT_EXIST)
        return FailureReason::ServiceAbsent;
    return otherwise;
}

} // namespace

SensorDevice::SensorDevice()
    : m_ownedPlatform(createDefaultPlatform()), m_platform(m_ownedPlatform.get())
{
}

SensorDevice::SensorDevice(Platform &platform) : m_platform(&platform) {}

int SensorDevice::failed(FailureReason reason, std::uint32_t systemError)
{
    m_failure.store(DeviceFailure{reason, systemError}, std::memory_order_relaxed);
    return -1;
}

bool SensorDevice::visitInterfaces(const std::function<bool(const std::u16string &)> &visit)
{
    Platform &os = *m_platform;
    const std::unique_ptr<unsigned char[]> detail(new (std::nothrow) unsigned char[DETAIL_RECORD_SIZE]);
    if (!detail)
        return false;
    const PlatformHandle set = os.openInterfaceSet(GUID_DEVINTERFACE_BIOMETRIC_READER);
    if (set == INVALID_PLATFORM_HANDLE)
        return false;

    for (std::uint32_t index = 0;; ++index) {
        InterfaceRecord record;
        if (!os.enumerateInterface(set, GUID_DEVINTERFACE_BIOMETRIC_READER, index, record))
            break;

        std::uint32_t requiredSize = 0;
        if (os.queryInterfaceDetailSize(set, record, requiredSize)
            || os.lastError() != PLATFORM_ERROR_INSUFFICIENT_BUFFER || requiredSize == 0)
            break;

        // The record is never grown: a path that does not fit fails the read and ends the search.
        std::memset(detail.get(), 0, DETAIL_RECORD_SIZE);
        std::memcpy(detail.get(), &DETAIL_RECORD_FIXED_SIZE, sizeof DETAIL_RECORD_FIXED_SIZE);
        if (!os.readInterfaceDetail(set, record, detail.get(), DETAIL_RECORD_SIZE, requiredSize))
            break;
        if (visit(pathFromDetail(detail.get(), DETAIL_RECORD_SIZE)))
            break;
    }
    os.destroyInterfaceSet(set);
    return true;
}

int SensorDevice::openDevice()
{
    Platform &os = *m_platform;
    found = 0;
    succeeded();

    std::u16string matchedPath;
    const bool listed = visitInterfaces([&](const std::u16string &path) {
        deviceLog("%s", logText(path).c_str());
        if (!containsToken(path, VENDOR_PATH_TOKEN) && !containsToken(path, MODEL_PATH_TOKEN))
            return false;
        found = 1;
        matchedPath = path;
        return true;
    });
    if (!listed)
        return failed(FailureReason::DeviceListUnavailable, os.lastError());

    if (!found)
        return failed(FailureReason::SensorNotFound);
    deviceLog("find %s", logText(matchedPath).c_str());

    if (opened) {
        os.closeHandle(handle);
        opened = 0;
    }

    // A refused open fails here, at the open, rather than at the first command.
    const PlatformHandle opening = os.openDevicePath(matchedPath);
    if (opening == INVALID_PLATFORM_HANDLE)
        return failed(FailureReason::SensorOpenRefused, os.lastError());
    handle = opening;
    opened = 1;
    m_path = matchedPath;
    return 0;
}

int SensorDevice::sendCommand(int command)
{
    succeeded();
    // Without a held handle (never found, or closed since) the driver is not called.
    if (!found || !opened)
        return failed(FailureReason::SensorNotOpen);
    std::int32_t reply = 0;
    if (!m_platform->deviceControl(handle, IOCTL_SENSOR_COMMAND, command, reply)) {
        // -1 is also a reply some commands give; the reason tells the two apart.
        const std::uint32_t error = m_platform->lastError();
        if (error == PLATFORM_ERROR_TIMEOUT)
            return failed(FailureReason::DriverTimedOut, error);
        if (!m_tellUnplugFromRefusal)
            return failed(FailureReason::DriverCallFailed, error);
        // An unplugged sensor and a driver that refuses the request give the same system error
        // (31 on Windows); only the list of present interfaces tells them apart. A list that
        // cannot be read proves no unplug.
        bool stillListed = false;
        const bool listed = visitInterfaces([&](const std::u16string &path) {
            stillListed = path == m_path;
            return stillListed;
        });
        return failed(listed && !stillListed ? FailureReason::SensorUnplugged : FailureReason::DriverCallFailed, error);
    }
    return reply;
}

int SensorDevice::closeDevice()
{
    if (opened) {
        m_platform->closeHandle(handle);
        opened = 0;
    }
    return 0;
}

int SensorDevice::stopBiometricService()
{
    Platform &os = *m_platform;
    succeeded();

    const PlatformHandle manager = os.openServiceManager();
    if (manager == NO_HANDLE) {
        const std::uint32_t error = os.lastError();
        deviceLog("OpenSCManager fail(%ld)", static_cast<long>(error));
        return failed(serviceFailure(error, FailureReason::ServiceManagerUnavailable), error);
    }
    const PlatformHandle service = os.openService(manager, BIOMETRIC_SERVICE_NAME);
    if (service == NO_HANDLE) {
        const std::uint32_t error = os.lastError();
        os.closeServiceHandle(manager);
        return failed(serviceFailure(error, FailureReason::ServiceStateUnreadable), error);
    }

    // The failure is taken before the handles close, which may change the system's last error.
    auto finish = [&](int result) {
        os.closeServiceHandle(service);
        os.closeServiceHandle(manager);
        return result;
    };
    auto refused = [&](FailureReason otherwise) {
        const std::uint32_t error = os.lastError();
        return finish(failed(serviceFailure(error, otherwise), error));
    };

    ServiceStatus status;
    if (!os.queryServiceStatus(service, status))
        return refused(FailureReason::ServiceStateUnreadable);
    if (status.currentState != ServiceState::Running)
        return finish(0);
    // Another client may stop the service between the query and this request, which the manager
    // then refuses as not active: the service is where the request would have brought it, and the
    // wait below sees it stopped.
    if (!os.controlServiceStop(service, status) && os.lastError() != PLATFORM_ERROR_SERVICE_NOT_ACTIVE)
        return refused(FailureReason::ServiceStopRefused);

    // A service that never reports stopped, or stops answering, fails the step instead of
    // holding the run for ever.
    const std::int64_t waitStart = os.monotonicMs();
    for (;;) {
        if (!os.queryServiceStatus(service, status))
            return refused(FailureReason::ServiceStateUnreadable);
        os.sleepMs(SERVICE_POLL_INTERVAL_MS);
        if (status.currentState == ServiceState::Stopped)
            return finish(0);
        if (os.monotonicMs() - waitStart >= SERVICE_STOP_TIMEOUT_MS) {
            deviceLog("service stop timeout");
            return finish(failed(FailureReason::ServiceStopTimedOut));
        }
    }
}
