// The device layer with its Win32 backend against a real SetupAPI, I/O manager and service
// manager (Wine's, in the cross build's check).
//
//   windowscheck device             no sensor interface, then one registered by the check itself
//   windowscheck service-absent     no "WbioSrvc" service
//   windowscheck service-installed  "WbioSrvc" registered (stopped), the stand-in its program
//   windowscheck driver             the test driver playing held-request.scenario

#include "device/devicelog.h"
#include "tests/support/logcapture.h"
#include "device/platform_win.h"
#include "device/sensordevice.h"
#include "sim/wine/sensorsimconfig.h"

#include <QString>

#include <windows.h>
#include <setupapi.h>
#include <winioctl.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace {

int failures = 0;

void expect(bool holds, const char *what)
{
    std::printf("%s - %s\n", holds ? "ok" : "FAIL", what);
    std::fflush(stdout);
    if (!holds)
        ++failures;
}

std::wstring temporaryFile()
{
    wchar_t directory[MAX_PATH];
    wchar_t path[MAX_PATH];
    if (!GetTempPathW(MAX_PATH, directory) || !GetTempFileNameW(directory, L"chk", 0, path))
        return {};
    return path;
}

// What the device layer gave the framework's debug logger while `run` ran, a line each.
std::string deviceLogDuring(const std::function<void()> &run)
{
    const LogCapture capture;
    run();
    std::string text;
    for (const QString &line : capture.texts())
        text += line.toStdString() + '\n';
    return text;
}

std::string utf8(const std::wstring &text)
{
    return QString::fromStdWString(text).toStdString();
}

class ServiceProbe
{
public:
    ServiceProbe()
        : manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)),
          service(manager ? OpenServiceW(manager, reinterpret_cast<const wchar_t *>(BIOMETRIC_SERVICE_NAME),
                                         SERVICE_START | SERVICE_QUERY_STATUS)
                          : nullptr)
    {
    }
    ~ServiceProbe()
    {
        if (service)
            CloseServiceHandle(service);
        if (manager)
            CloseServiceHandle(manager);
    }
    ServiceProbe(const ServiceProbe &) = delete;
    ServiceProbe &operator=(const ServiceProbe &) = delete;

    bool present() const { return service != nullptr; }

    DWORD state() const
    {
        SERVICE_STATUS status{};
        return QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
    }

    // Starting a service is not part of the device layer; the check needs one running.
    bool startAndAwaitRunning() const
    {
        if (!StartServiceW(service, 0, nullptr))
            return false;
        const ULONGLONG deadline = GetTickCount64() + 20000;
        while (GetTickCount64() < deadline) {
            const DWORD now = state();
            if (now == SERVICE_RUNNING)
                return true;
            if (now != SERVICE_START_PENDING && now != SERVICE_STOPPED)
                return false;
            Sleep(20);
        }
        return false;
    }

private:
    SC_HANDLE manager;
    SC_HANDLE service;
};

// Outside the ANSI code page: the path line must still show it as it is.
const wchar_t SENSOR_REFERENCE[] = L"tovk5150-caf\u00e9-\u6307\u7eb9";

// Registers a present biometric-reader interface on a USB device node of the sensor's vendor, as
// the system shows a plugged-in sensor, and returns its path; there is no driver behind it.
std::wstring registerSensorInterface()
{
    static_assert(sizeof(GUID) == sizeof(InterfaceClassGuid), "same record");
    GUID interfaceClass;
    std::memcpy(&interfaceClass, &GUID_DEVINTERFACE_BIOMETRIC_READER, sizeof interfaceClass);

    const HDEVINFO set = SetupDiCreateDeviceInfoList(&interfaceClass, nullptr);
    if (set == INVALID_HANDLE_VALUE)
        return {};
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    SP_DEVICE_INTERFACE_DATA deviceInterface{};
    deviceInterface.cbSize = sizeof deviceInterface;
    alignas(SP_DEVICE_INTERFACE_DETAIL_DATA_W) unsigned char detailRecord[1024] = {};
    auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(detailRecord);
    detail->cbSize = sizeof *detail;

    std::wstring path;
    if (SetupDiCreateDeviceInfoW(set, L"USB\\VID_5E1D&PID_0001\\0000", &interfaceClass, nullptr, nullptr, 0,
                                 &device)
        && SetupDiRegisterDeviceInfo(set, &device, 0, nullptr, nullptr, nullptr)
        && SetupDiCreateDeviceInterfaceW(set, &device, &interfaceClass, SENSOR_REFERENCE, 0, &deviceInterface)
        && SetupDiGetDeviceInterfaceDetailW(set, &deviceInterface, detail, sizeof detailRecord, nullptr, nullptr))
        path = detail->DevicePath;
    SetupDiDestroyDeviceInfoList(set);
    if (path.compare(0, 4, L"\\\\?\\") != 0)
        return {};

    // "Linked" under the interface's Control key is what makes it count as present.
    wchar_t classKey[40];
    StringFromGUID2(interfaceClass, classKey, 40);
    std::wstring interfaceKey = path.substr(4);
    const std::size_t reference = interfaceKey.find(L'\\');
    interfaceKey = L"##?#" + interfaceKey.substr(0, reference) + L"\\#" + interfaceKey.substr(reference + 1);
    const std::wstring control = L"System\\CurrentControlSet\\Control\\DeviceClasses\\" + std::wstring(classKey)
                                 + L"\\" + interfaceKey + L"\\Control";
    HKEY key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, control.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr)
        != ERROR_SUCCESS)
        return {};
    const DWORD linked = 1;
    const bool marked = RegSetValueExW(key, L"Linked", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&linked),
                                       sizeof linked)
                        == ERROR_SUCCESS;
    RegCloseKey(key);
    return marked ? path : std::wstring();
}

// The named-pipe file system's disconnect request (its kernel header is not one for programs).
constexpr DWORD PIPE_DISCONNECT_REQUEST = CTL_CODE(FILE_DEVICE_NAMED_PIPE, 1, METHOD_BUFFERED, FILE_ANY_ACCESS);

// A pipe's server end stands in for a driver that completes a request without a reply word:
// disconnecting it is a control request that succeeds and returns no bytes.
struct PipePair
{
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;

    PipePair()
    {
        wchar_t name[64];
        static int serial = 0;
        wsprintfW(name, L"\\\\.\\pipe\\windowscheck-%lu-%d", GetCurrentProcessId(), ++serial);
        server = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 64, 64, 0,
                                  nullptr);
        client = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    ~PipePair()
    {
        if (client != INVALID_HANDLE_VALUE)
            CloseHandle(client);
        if (server != INVALID_HANDLE_VALUE)
            CloseHandle(server);
    }
    PipePair(const PipePair &) = delete;
    PipePair &operator=(const PipePair &) = delete;

    bool connected() const { return server != INVALID_HANDLE_VALUE && client != INVALID_HANDLE_VALUE; }
};

void checkShortReply(Platform &platform)
{
    {
        const PipePair pipe;
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::int32_t input = CMD_CALIBRATE;
        std::int32_t reply = 0;
        DWORD returned = 99;
        BOOL ok = DeviceIoControl(pipe.server, PIPE_DISCONNECT_REQUEST, &input, sizeof input, &reply, sizeof reply,
                                  &returned, &overlapped);
        if (!ok && GetLastError() == ERROR_IO_PENDING)
            ok = GetOverlappedResult(pipe.server, &overlapped, &returned, TRUE);
        CloseHandle(overlapped.hEvent);
        expect(pipe.connected() && ok && returned == 0, "a disconnected pipe completes its request with no reply");
    }

    const PipePair pipe;
    std::int32_t reply = 12345;
    const bool ok = platform.deviceControl(reinterpret_cast<PlatformHandle>(pipe.server), PIPE_DISCONNECT_REQUEST,
                                           CMD_CALIBRATE, reply);
    expect(!ok && reply == 12345, "a transaction that returns no reply word fails and leaves the reply alone");
}

void checkDevice()
{
    // Without this, every "logs nothing" below would hold whatever the device layer wrote.
    expect(deviceLogDuring([] { deviceLog("find %s", "x"); }) == "find x\n", "device lines are captured");

    SensorDevice device;
    int opened = 0;
    std::string log = deviceLogDuring([&] { opened = device.openDevice(); });
    expect(opened == -1, "openDevice finds no sensor interface and returns -1");
    expect(log.empty(), "a search that finds nothing logs nothing");
    expect(device.sendCommand(CMD_DRIVER_VERSION) == -1, "sendCommand without a sensor returns -1");
    expect(device.closeDevice() == 0, "closeDevice with nothing open returns 0");

    const std::wstring path = registerSensorInterface();
    expect(!path.empty(), "a sensor interface is registered");
    if (path.empty())
        return;
    // Reaching the path takes the size query, the detail read with the record sizes of this
    // process width, and the enumeration; the open then fails, as no driver stands behind it.
    log = deviceLogDuring([&] { opened = device.openDevice(); });
    expect(log == utf8(path) + "\nfind " + utf8(path) + "\n",
           "the sensor's path is read, logged with its own characters and matched");
    expect(opened == -1, "a path that cannot be opened fails openDevice");
    expect(device.sendCommand(CMD_DRIVER_VERSION) == -1, "sendCommand after a refused open returns -1");

    // A handle that is not the sensor: the overlapped transaction must fail and come back.
    const std::wstring file = temporaryFile();
    auto platform = createDefaultPlatform();
    const PlatformHandle handle = platform->openDevicePath(reinterpret_cast<const char16_t *>(file.c_str()));
    expect(handle != INVALID_PLATFORM_HANDLE, "openDevicePath opens an existing path");
    std::int32_t reply = 0;
    expect(!platform->deviceControl(handle, IOCTL_SENSOR_COMMAND, CMD_DRIVER_VERSION, reply),
           "a device that does not know the control code fails the transaction");
    platform->closeHandle(handle);
    DeleteFileW(file.c_str());

    checkShortReply(*platform);
}

void checkServiceAbsent()
{
    SensorDevice device;
    expect(!ServiceProbe().present(), "no WbioSrvc service is registered");
    int stopped = 0;
    const std::string log = deviceLogDuring([&] { stopped = device.stopBiometricService(); });
    expect(stopped == -1, "stopBiometricService of a missing service returns -1");
    expect(log.empty(), "a missing service is not logged");
}

void checkServiceInstalled()
{
    SensorDevice device;
    const ServiceProbe probe;
    expect(probe.present(), "WbioSrvc is registered");
    if (!probe.present())
        return;

    // A stop request to a stopped service would be refused and fail the step, so 0 here also
    // shows that none was sent.
    expect(probe.state() == SERVICE_STOPPED, "the registered service starts out stopped");
    int result = 0;
    std::string log = deviceLogDuring([&] { result = device.stopBiometricService(); });
    expect(result == 0, "stopBiometricService of a stopped service returns 0");
    expect(log.empty(), "a stopped service is not logged");

    expect(probe.startAndAwaitRunning(), "the service runs");
    log = deviceLogDuring([&] { result = device.stopBiometricService(); });
    expect(result == 0, "stopBiometricService of a running service returns 0");
    // The service lingers in stop-pending, so this holds only if the wait saw the stop through.
    expect(probe.state() == SERVICE_STOPPED, "the service has stopped when the call returns");
    expect(log.empty(), "a stop that completes is not logged");

    // The race the device layer cannot see: the service stopped between its status query and
    // the stop request, which the service manager then refuses as not active.
    auto platform = createDefaultPlatform();
    const PlatformHandle manager = platform->openServiceManager();
    const PlatformHandle service = manager ? platform->openService(manager, BIOMETRIC_SERVICE_NAME) : NO_HANDLE;
    expect(service != NO_HANDLE, "the stopped service opens");
    if (service == NO_HANDLE)
        return;
    SC_HANDLE raw = OpenServiceW(reinterpret_cast<SC_HANDLE>(manager), L"WbioSrvc", SERVICE_STOP);
    SERVICE_STATUS status{};
    expect(raw && !ControlService(raw, SERVICE_CONTROL_STOP, &status)
               && GetLastError() == ERROR_SERVICE_NOT_ACTIVE,
           "a stop request to a stopped service is refused as not active");
    if (raw)
        CloseServiceHandle(raw);
    ServiceStatus answered;
    expect(!platform->controlServiceStop(service, answered)
               && platform->lastError() == PLATFORM_ERROR_SERVICE_NOT_ACTIVE,
           "the backend passes a stop refused as not active on with the manager's error");
    platform->closeServiceHandle(service);
    platform->closeServiceHandle(manager);
}

DWORD cancelledByCallers()
{
    DWORD count = 0;
    DWORD size = sizeof count;
    RegGetValueW(HKEY_LOCAL_MACHINE, SENSORSIM_PARAMETERS_KEY, SENSORSIM_VALUE_CANCELLED, RRF_RT_REG_DWORD, nullptr,
                 &count, &size);
    return count;
}

// The backend's bounded wait against the real driver, with a bound short enough for a check and
// long enough that waiting the bound again for a cancellation would show: answers that come at
// once and after a while pass within their time, a request the driver keeps is cancelled, and one
// it keeps through the cancellation fails once the wait for it has passed.
void checkDriver()
{
    constexpr std::uint32_t boundMs = 1500;
    constexpr ULONGLONG endedBy = boundMs + DRIVER_CANCEL_WAIT_MS;
    constexpr char cancelled[] = "DeviceIoControl not completed within 1500 ms, cancelled\n";
    const auto platform = createWin32Platform(boundMs);
    SensorDevice device(*platform);
    expect(device.openDevice() == 0, "the sensor behind the test driver is found and opened");

    struct Case
    {
        int command;
        int reply;
        ULONGLONG atLeastMs, underMs; // how long the call takes; the tick counts the driver's and
                                      // this check's clocks move by leave 10 ms of play
        std::string log;
        const char *what;
        const char *when;
    };
    const Case cases[] = {
        {CMD_CALIBRATE, 0, 0, boundMs, "", "a reply given at once (104)", "it comes before the bound"},
        {CMD_SENSOR_VERSION, 88, 90, boundMs, "", "a reply given after 100 ms, while the call is pending (102)",
         "it comes after its 100 ms, before the bound"},
        {CMD_DRIVER_VERSION, -1, boundMs, endedBy, cancelled, "a request the driver keeps fails once cancelled (101)",
         "it fails after the bound and its cancellation settles within 1 s more"},
        {CMD_INTERRUPT_TEST, -1, endedBy, endedBy + 250, std::string(cancelled) + "the driver holds the cancelled request\n",
         "a request the driver keeps through its cancellation fails (103)",
         "it fails once the bound and 1 s more have passed, before the driver answers at 3 s"},
        {777, -1, 0, boundMs, "", "a command the driver does not know fails (777)", "it fails before the bound"},
    };
    for (const Case &c : cases) {
        int reply = 0;
        const ULONGLONG start = GetTickCount64();
        const std::string log = deviceLogDuring([&] { reply = device.sendCommand(c.command); });
        const ULONGLONG tookMs = GetTickCount64() - start;
        expect(reply == c.reply, c.what);
        expect(log == c.log, "only a cancelled request is logged, as cancelled");
        expect(tookMs >= c.atLeastMs && tookMs < c.underMs, c.when);
    }
    device.closeDevice();

    // The driver records cancellations from its own thread; give it a moment.
    for (int i = 0; i < 200 && cancelledByCallers() == 0; ++i)
        Sleep(10);
    expect(cancelledByCallers() == 1, "the driver saw the kept request cancelled, and no other");
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc == 2 ? argv[1] : "";
    if (mode == "device") {
        checkDevice();
    } else if (mode == "service-absent") {
        checkServiceAbsent();
    } else if (mode == "service-installed") {
        checkServiceInstalled();
    } else if (mode == "driver") {
        checkDriver();
    } else {
        std::fprintf(stderr, "usage: windowscheck device|service-absent|service-installed|driver\n");
        return 2;
    }
    // The wrapper looks for this line: a program Wine did not run at all also exits 0.
    std::printf("windowscheck %s: %s\n", mode.c_str(), failures == 0 ? "passed" : "failed");
    return failures == 0 ? 0 : 1;
}
