#include "device/platform_win.h"

#include "device/devicelog.h"

#include <windows.h>
#include <setupapi.h>
#include <winioctl.h>

#include <cstring>
#include <memory>

// The records SensorDevice relies on have the sizes the system documents for the process width;
// the detail record's size field is written above the seam with these same numbers.
static_assert(sizeof(void *) == 8 || sizeof(void *) == 4, "32- or 64-bit process");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == DETAIL_RECORD_FIXED_SIZE,
              "detail record fixed part");
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == DETAIL_RECORD_PATH_OFFSET,
              "path behind the size field");
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == (sizeof(void *) == 8 ? 32 : 28), "interface record");
static_assert(sizeof(SP_DEVINFO_DATA) == (sizeof(void *) == 8 ? 32 : 28), "device-information record");
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) <= sizeof(InterfaceRecord::opaque)
                  && alignof(SP_DEVICE_INTERFACE_DATA) <= alignof(InterfaceRecord),
              "the enumeration cursor fits the seam's record");

static_assert(IOCTL_SENSOR_COMMAND == CTL_CODE(FILE_DEVICE_BIOMETRIC, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS),
              "sensor control code");
static_assert(PLATFORM_ERROR_INSUFFICIENT_BUFFER == ERROR_INSUFFICIENT_BUFFER, "size-query error");
static_assert(PLATFORM_ERROR_ACCESS_DENIED == ERROR_ACCESS_DENIED, "refusal");
static_assert(PLATFORM_ERROR_SERVICE_DOES_NOT_EXIST == ERROR_SERVICE_DOES_NOT_EXIST, "absent service");
static_assert(PLATFORM_ERROR_TIMEOUT == ERROR_TIMEOUT, "bound ran out");
static_assert(PLATFORM_ERROR_SERVICE_NOT_ACTIVE == ERROR_SERVICE_NOT_ACTIVE, "stop-refusal error");
static_assert(static_cast<DWORD>(ServiceState::Stopped) == SERVICE_STOPPED
                  && static_cast<DWORD>(ServiceState::Running) == SERVICE_RUNNING
                  && static_cast<DWORD>(ServiceState::StopPending) == SERVICE_STOP_PENDING
                  && static_cast<DWORD>(ServiceState::Paused) == SERVICE_PAUSED,
              "service states are the service manager's own numbers");
static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 strings pass unchanged");
static_assert(sizeof(HANDLE) == sizeof(PlatformHandle), "handles pass unchanged");

namespace {

HANDLE toHandle(PlatformHandle handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

PlatformHandle fromHandle(void *handle)
{
    return reinterpret_cast<PlatformHandle>(handle);
}

SC_HANDLE toServiceHandle(PlatformHandle handle)
{
    return reinterpret_cast<SC_HANDLE>(handle);
}

const wchar_t *wide(const std::u16string &text)
{
    return reinterpret_cast<const wchar_t *>(text.c_str());
}

GUID toGuid(const InterfaceClassGuid &in)
{
    GUID out;
    out.Data1 = in.data1;
    out.Data2 = in.data2;
    out.Data3 = in.data3;
    std::memcpy(out.Data4, in.data4, sizeof out.Data4);
    return out;
}

SP_DEVICE_INTERFACE_DATA interfaceData(const InterfaceRecord &record)
{
    SP_DEVICE_INTERFACE_DATA data;
    std::memcpy(&data, record.opaque, sizeof data);
    return data;
}

// One driver transaction: its completion record and the buffers the driver reads and writes.
struct Transaction
{
    Transaction() = default;
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    ~Transaction()
    {
        if (overlapped.hEvent)
            CloseHandle(overlapped.hEvent);
    }

    OVERLAPPED overlapped{};
    std::int32_t input = 0;
    std::int32_t reply = 0;
    DWORD returned = 0;
};

// Each call maps onto one system call with the arguments the sensor's driver and the service
// manager expect; decisions belong to SensorDevice.
class Win32Platform final : public Platform
{
public:
    explicit Win32Platform(std::uint32_t driverCallBoundMs) : m_driverCallBoundMs(driverCallBoundMs) {}

    PlatformHandle openInterfaceSet(const InterfaceClassGuid &interfaceClass) override
    {
        const GUID guid = toGuid(interfaceClass);
        return fromHandle(SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    }

    bool enumerateInterface(PlatformHandle set, const InterfaceClassGuid &interfaceClass, std::uint32_t index,
                            InterfaceRecord &record) override
    {
        const GUID guid = toGuid(interfaceClass);
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        const bool ok = SetupDiEnumDeviceInterfaces(toHandle(set), nullptr, &guid, index, &data);
        std::memcpy(record.opaque, &data, sizeof data);
        return ok;
    }

    bool queryInterfaceDetailSize(PlatformHandle set, const InterfaceRecord &record,
                                  std::uint32_t &requiredSize) override
    {
        SP_DEVICE_INTERFACE_DATA data = interfaceData(record);
        DWORD size = 0;
        const bool ok = SetupDiGetDeviceInterfaceDetailW(toHandle(set), &data, nullptr, 0, &size, nullptr);
        requiredSize = size;
        return ok;
    }

    bool readInterfaceDetail(PlatformHandle set, const InterfaceRecord &record, void *detail,
                             std::uint32_t detailSize, std::uint32_t &requiredSize) override
    {
        SP_DEVICE_INTERFACE_DATA data = interfaceData(record);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        DWORD size = 0;
        const bool ok = SetupDiGetDeviceInterfaceDetailW(
            toHandle(set), &data, static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(detail), detailSize, &size,
            &device);
        requiredSize = size;
        return ok;
    }

    void destroyInterfaceSet(PlatformHandle set) override { SetupDiDestroyDeviceInfoList(toHandle(set)); }

    PlatformHandle openDevicePath(const std::u16string &path) override
    {
        return fromHandle(CreateFileW(wide(path), FILE_GENERIC_READ | FILE_GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr));
    }

    // The handle is opened for overlapped I/O, so every transaction carries its own completion
    // event and its wait has a bound: a request the driver keeps is cancelled, and fails unless
    // the driver completed it after all. The wait makes the reply word valid on return, as the
    // caller expects. A completion with anything but a whole reply word leaves the word unwritten,
    // so it fails the call rather than pass on a reply the driver never gave.
    bool deviceControl(PlatformHandle device, std::uint32_t controlCode, std::int32_t input,
                       std::int32_t &output) override
    {
        // A finished transaction's block and event serve the next one: an event made and closed
        // per call would cost two more system calls than the call itself (under Wine, each one a
        // round trip to its server). Starting the request resets the event.
        std::unique_ptr<Transaction> request = std::move(m_finished);
        if (request) {
            const HANDLE event = request->overlapped.hEvent;
            request->overlapped = OVERLAPPED{};
            request->overlapped.hEvent = event;
            request->reply = 0;
            request->returned = 0;
        } else {
            request = std::make_unique<Transaction>();
            request->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (!request->overlapped.hEvent)
                return false;
        }
        request->input = input;

        bool ok = DeviceIoControl(toHandle(device), controlCode, &request->input, sizeof request->input,
                                  &request->reply, sizeof request->reply, &request->returned, &request->overlapped);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            bool cancelled = false;
            if (!awaitCompletion(device, *request, cancelled)) {
                // The driver may still write into the block, so it is never freed.
                request.release();
                SetLastError(ERROR_TIMEOUT);
                return false;
            }
            ok = GetOverlappedResult(toHandle(device), &request->overlapped, &request->returned, FALSE);
            // Cancelled for the bound: the caller learns that the bound ran out, not that it was aborted.
            if (!ok && cancelled)
                SetLastError(ERROR_TIMEOUT);
        }
        if (ok && request->returned != sizeof request->reply) {
            ok = false;
            SetLastError(ERROR_INVALID_DATA);
        }
        if (ok)
            output = request->reply;
        m_finished = std::move(request);
        return ok;
    }

    void closeHandle(PlatformHandle handle) override { CloseHandle(toHandle(handle)); }

    std::uint32_t lastError() override { return GetLastError(); }

    PlatformHandle openServiceManager() override
    {
        return fromHandle(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    }

    PlatformHandle openService(PlatformHandle manager, const std::u16string &name) override
    {
        return fromHandle(OpenServiceW(toServiceHandle(manager), wide(name),
                                       SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS));
    }

    bool queryServiceStatus(PlatformHandle service, ServiceStatus &status) override
    {
        SERVICE_STATUS record{};
        const bool ok = QueryServiceStatus(toServiceHandle(service), &record);
        if (ok)
            status.currentState = static_cast<ServiceState>(record.dwCurrentState);
        return ok;
    }

    bool controlServiceStop(PlatformHandle service, ServiceStatus &status) override
    {
        SERVICE_STATUS record{};
        const bool ok = ControlService(toServiceHandle(service), SERVICE_CONTROL_STOP, &record);
        if (ok)
            status.currentState = static_cast<ServiceState>(record.dwCurrentState);
        return ok;
    }

    void closeServiceHandle(PlatformHandle handle) override { CloseServiceHandle(toServiceHandle(handle)); }

    void sleepMs(std::uint32_t milliseconds) override { Sleep(milliseconds); }

    std::int64_t monotonicMs() override { return static_cast<std::int64_t>(GetTickCount64()); }

private:
    // False only when the driver still holds the request after it was cancelled; `cancelled` tells
    // whether the bound ran out.
    bool awaitCompletion(PlatformHandle device, Transaction &request, bool &cancelled)
    {
        if (WaitForSingleObject(request.overlapped.hEvent, m_driverCallBoundMs) == WAIT_OBJECT_0)
            return true;
        cancelled = true;
        deviceLog("DeviceIoControl not completed within %lu ms, cancelled",
                  static_cast<unsigned long>(m_driverCallBoundMs));
        CancelIoEx(toHandle(device), &request.overlapped);
        if (WaitForSingleObject(request.overlapped.hEvent, DRIVER_CANCEL_WAIT_MS) == WAIT_OBJECT_0)
            return true;
        deviceLog("the driver holds the cancelled request");
        return false;
    }

    const std::uint32_t m_driverCallBoundMs;
    std::unique_ptr<Transaction> m_finished; // no request of the driver's any more
};

} // namespace

std::unique_ptr<Platform> createWin32Platform(std::uint32_t driverCallBoundMs)
{
    return std::make_unique<Win32Platform>(driverCallBoundMs);
}

std::unique_ptr<Platform> createDefaultPlatform()
{
    return createWin32Platform();
}
