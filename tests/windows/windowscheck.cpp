// The device layer with its Win32 backend against a real service manager and SetupAPI (Wine's,
// in the cross build's check). It carries the tool's own resources, so the loader has to accept
// its manifest before any of this runs.
//
//   windowscheck absent     no sensor interface, no "WbioSrvc" service
//   windowscheck installed  "WbioSrvc" registered (stopped) with checkservice.exe as its program

#include "devicelog.h"
#include "sensordevice.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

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

// What the device layer wrote to its diagnostic stream while `run` ran.
std::string deviceLogDuring(const std::function<void()> &run)
{
    char directory[MAX_PATH];
    char path[MAX_PATH];
    if (!GetTempPathA(MAX_PATH, directory) || !GetTempFileNameA(directory, "log", 0, path))
        return "(no capture file)";

    std::fflush(stderr);
    const int saved = _dup(2);
    const int capture = _open(path, _O_RDWR | _O_BINARY | _O_TRUNC);
    _dup2(capture, 2);
    run();
    std::fflush(stderr);
    _dup2(saved, 2);
    _close(saved);

    std::string text;
    _lseek(capture, 0, SEEK_SET);
    char chunk[256];
    for (int got; (got = _read(capture, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(got));
    _close(capture);
    DeleteFileA(path);
    return text;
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

void checkAbsent()
{
    // Without this, every "logs nothing" below would hold whatever the device layer wrote.
    expect(deviceLogDuring([] { deviceLog("find %s", "x"); }) == "find x\n", "device lines are captured");

    SensorDevice device;

    int opened = 0;
    const std::string openLog = deviceLogDuring([&] { opened = device.openDevice(); });
    expect(opened == -1, "openDevice finds no sensor interface and returns -1");
    expect(openLog.empty(), "a search that finds nothing logs nothing");
    expect(device.sendCommand(CMD_DRIVER_VERSION) == -1, "sendCommand without a sensor returns -1");
    expect(device.closeDevice() == 0, "closeDevice with nothing open returns 0");

    expect(!ServiceProbe().present(), "no WbioSrvc service is registered");
    int stopped = 0;
    const std::string stopLog = deviceLogDuring([&] { stopped = device.stopBiometricService(); });
    expect(stopped == -1, "stopBiometricService of a missing service returns -1");
    expect(stopLog.empty(), "a missing service is not logged");
}

void checkDeviceControlFailure()
{
    // A handle that is not the sensor: the overlapped transaction must fail and come back.
    char directory[MAX_PATH];
    wchar_t path[MAX_PATH];
    GetTempPathA(MAX_PATH, directory);
    std::wstring wideDirectory(directory, directory + std::strlen(directory));
    GetTempFileNameW(wideDirectory.c_str(), L"dev", 0, path);

    auto platform = createDefaultPlatform();
    const std::u16string devicePath(reinterpret_cast<const char16_t *>(path));
    const PlatformHandle handle = platform->openDevicePath(devicePath);
    expect(handle != INVALID_PLATFORM_HANDLE, "openDevicePath opens an existing path");
    std::int32_t reply = 0;
    expect(!platform->deviceControl(handle, IOCTL_SENSOR_COMMAND, CMD_DRIVER_VERSION, reply),
           "a device that does not know the control code fails the transaction");
    platform->closeHandle(handle);
    DeleteFileW(path);

    expect(platform->toLocal8Bit(u"\\\\?\\usb#vid_5e1d&pid_0001") == "\\\\?\\usb#vid_5e1d&pid_0001",
           "an ASCII path reaches the log unchanged");
}

void checkInstalled()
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
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc == 2 ? argv[1] : "";
    if (mode == "absent") {
        checkAbsent();
        checkDeviceControlFailure();
    } else if (mode == "installed") {
        checkInstalled();
    } else {
        std::fprintf(stderr, "usage: windowscheck absent|installed\n");
        return 2;
    }
    // The wrapper looks for this line: a program Wine did not run at all also exits 0.
    std::printf("windowscheck %s: %s\n", mode.c_str(), failures == 0 ? "passed" : "failed");
    return failures == 0 ? 0 : 1;
}
