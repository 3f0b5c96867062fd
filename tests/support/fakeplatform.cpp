#include "tests/support/fakeplatform.h"
#include "wire/virtualsensorprotocol.h"

#include <cstring>

namespace {
constexpr PlatformHandle interfaceSetHandle = 7;
constexpr PlatformHandle managerHandle = 11;
constexpr PlatformHandle serviceHandle = 12;
}

FakePlatform::FakePlatform() = default;

void FakePlatform::makePassing(FakePlatform &platform)
{
    platform.interfaces = {vsp::fromUtf8(vsp::DEFAULT_SENSOR_PATH)};
    platform.serviceState = ServiceState::Stopped;
    platform.replies = {{CMD_DRIVER_VERSION, DRIVER_ACK_WORD}, {CMD_SENSOR_VERSION, 88},
                        {CMD_CALIBRATE, 0}, {CMD_INTERRUPT_TEST, 0},
                        {CMD_DEADPIXEL_TEST, 0}, {CMD_DETECT_PREPARE, 0}};
    platform.fingerReplies = {0, 1};
}

void FakePlatform::record(const std::string &call)
{
    calls.push_back(call);
    callingThreads.insert(std::this_thread::get_id());
}

bool FakePlatform::answered(FakeCall::Kind kind, std::int64_t argument, bool ok, std::int64_t result)
{
    if (afterCall)
        afterCall(FakeCall{kind, argument, ok, result});
    return ok;
}

PlatformHandle FakePlatform::answeredHandle(FakeCall::Kind kind, PlatformHandle handle, PlatformHandle invalid)
{
    answered(kind, 0, handle != invalid, std::int64_t(handle));
    return handle;
}

void FakePlatform::unplug()
{
    interfaces.clear();
    m_brokenHandles.insert(openHandles.begin(), openHandles.end());
}

PlatformHandle FakePlatform::openInterfaceSet(const InterfaceClassGuid &interfaceClass)
{
    record("openInterfaceSet");
    const bool present = !interfaceSetFails
        && std::memcmp(&interfaceClass, &GUID_DEVINTERFACE_BIOMETRIC_READER, sizeof interfaceClass) == 0;
    if (!present)
        m_lastError = callError;
    return answeredHandle(FakeCall::InterfaceSet, present ? interfaceSetHandle : INVALID_PLATFORM_HANDLE,
                          INVALID_PLATFORM_HANDLE);
}

bool FakePlatform::enumerateInterface(PlatformHandle set, const InterfaceClassGuid &, std::uint32_t index,
                                      InterfaceRecord &record)
{
    this->record("enumerate " + std::to_string(index));
    if (set != interfaceSetHandle || index >= interfaces.size() || enumerateFailsAt == index) {
        m_lastError = 259; // no more items
        return answered(FakeCall::Enumerate, index, false);
    }
    std::memcpy(record.opaque, &index, sizeof index);
    return answered(FakeCall::Enumerate, index, true);
}

bool FakePlatform::queryInterfaceDetailSize(PlatformHandle, const InterfaceRecord &record,
                                            std::uint32_t &requiredSize)
{
    std::uint32_t index;
    std::memcpy(&index, record.opaque, sizeof index);
    this->record("detailSize " + std::to_string(index));
    requiredSize = std::uint32_t(4 + 2 * (interfaces.at(index).size() + 1));
    m_lastError = PLATFORM_ERROR_INSUFFICIENT_BUFFER;
    return answered(FakeCall::DetailSize, index, false, requiredSize);
}

bool FakePlatform::readInterfaceDetail(PlatformHandle, const InterfaceRecord &record, void *detail,
                                       std::uint32_t detailSize, std::uint32_t &requiredSize)
{
    std::uint32_t index;
    std::memcpy(&index, record.opaque, sizeof index);
    this->record("detailRead " + std::to_string(index));
    std::memcpy(&lastSizeField, detail, sizeof lastSizeField);
    const std::u16string &path = interfaces.at(index);
    requiredSize = detailRecordSizeFor(path);
    if (requiredSize > detailSize) {
        m_lastError = PLATFORM_ERROR_INSUFFICIENT_BUFFER;
        return answered(FakeCall::DetailRead, index, false, requiredSize);
    }
    std::memcpy(static_cast<unsigned char *>(detail) + DETAIL_RECORD_PATH_OFFSET, path.c_str(),
                sizeof(char16_t) * (path.size() + 1));
    return answered(FakeCall::DetailRead, index, true, requiredSize);
}

void FakePlatform::destroyInterfaceSet(PlatformHandle set)
{
    record("destroyInterfaceSet");
    answered(FakeCall::DestroyInterfaceSet, std::int64_t(set), true);
}

PlatformHandle FakePlatform::openDevicePath(const std::u16string &path)
{
    record("open " + vsp::toUtf8(path));
    openedPaths.push_back(path);
    if (refuseOpen) {
        m_lastError = callError;
        return answeredHandle(FakeCall::Open, INVALID_PLATFORM_HANDLE, INVALID_PLATFORM_HANDLE);
    }
    const PlatformHandle handle = m_nextHandle++;
    openHandles.insert(handle);
    mostHandlesHeld = std::max(mostHandlesHeld, openHandles.size());
    return answeredHandle(FakeCall::Open, handle, INVALID_PLATFORM_HANDLE);
}

bool FakePlatform::deviceControl(PlatformHandle device, std::uint32_t controlCode, std::int32_t input,
                                 std::int32_t &output)
{
    record("control " + std::to_string(input));
    if (beforeTransaction)
        beforeTransaction(input);
    now += msPerTransaction;
    const bool ok = driverAnswer(device, controlCode, input, output);
    if (!ok)
        m_lastError = callError;
    return answered(FakeCall::Control, input, ok, ok ? output : 0);
}

bool FakePlatform::driverAnswer(PlatformHandle device, std::uint32_t controlCode, std::int32_t input,
                                std::int32_t &output)
{
    if (!openHandles.count(device) || m_brokenHandles.count(device) || controlCode != IOCTL_SENSOR_COMMAND)
        return false;
    commands.push_back(input);
    if (input == CMD_FINGER_QUERY) {
        if (fingerReplies.empty())
            return false;
        output = fingerReplies[std::min(m_fingerIndex, fingerReplies.size() - 1)];
        ++m_fingerIndex;
        return true;
    }
    const auto reply = replies.find(input);
    if (reply == replies.end() || !reply->second)
        return false;
    output = *reply->second;
    return true;
}

void FakePlatform::closeHandle(PlatformHandle handle)
{
    record("close " + std::to_string(handle));
    openHandles.erase(handle);
    answered(FakeCall::Close, std::int64_t(handle), true);
}

PlatformHandle FakePlatform::openServiceManager()
{
    record("openServiceManager");
    if (managerRefused) {
        m_lastError = managerError;
        return answeredHandle(FakeCall::ServiceManager, NO_HANDLE, NO_HANDLE);
    }
    return answeredHandle(FakeCall::ServiceManager, managerHandle, NO_HANDLE);
}

PlatformHandle FakePlatform::openService(PlatformHandle manager, const std::u16string &name)
{
    record("openService " + vsp::toUtf8(name));
    if (manager != managerHandle || serviceAbsent || name != u"WbioSrvc") {
        m_lastError = 1060; // does not exist
        return answeredHandle(FakeCall::Service, NO_HANDLE, NO_HANDLE);
    }
    return answeredHandle(FakeCall::Service, serviceHandle, NO_HANDLE);
}

bool FakePlatform::queryServiceStatus(PlatformHandle service, ServiceStatus &status)
{
    record("queryServiceStatus");
    const int query = serviceQueries++;
    if (service != serviceHandle || queryFailsAt == query) {
        m_lastError = callError;
        return answered(FakeCall::QueryService, query, false);
    }
    if (m_pollsAfterStop >= 0) {
        if (pollsUntilStopped >= 0 && m_pollsAfterStop >= pollsUntilStopped)
            serviceState = ServiceState::Stopped;
        ++m_pollsAfterStop;
    }
    status.currentState = serviceState;
    return answered(FakeCall::QueryService, query, true, std::int64_t(status.currentState));
}

bool FakePlatform::controlServiceStop(PlatformHandle service, ServiceStatus &status)
{
    record("controlServiceStop");
    ++serviceStopRequests;
    if (service != serviceHandle || stopRefused) {
        m_lastError = stopError;
        if (stopError == PLATFORM_ERROR_SERVICE_NOT_ACTIVE)
            serviceState = ServiceState::Stopped;
        return answered(FakeCall::StopService, 0, false);
    }
    serviceState = ServiceState::StopPending;
    m_pollsAfterStop = 0;
    status.currentState = serviceState;
    return answered(FakeCall::StopService, 0, true, std::int64_t(status.currentState));
}

void FakePlatform::closeServiceHandle(PlatformHandle handle)
{
    record(handle == serviceHandle ? "closeService" : handle == managerHandle ? "closeManager" : "closeServiceHandle ?");
    answered(FakeCall::CloseService, std::int64_t(handle), true);
}

void FakePlatform::sleepMs(std::uint32_t milliseconds)
{
    record("sleep " + std::to_string(milliseconds));
    sleeps.push_back(milliseconds);
    now += milliseconds;
    answered(FakeCall::Sleep, milliseconds, true);
}

std::int64_t FakePlatform::monotonicMs()
{
    return now;
}
