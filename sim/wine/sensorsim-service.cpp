// The stand-in for the Windows Biometric Service (WbioSrvc). It reports the state the scenario
// names (see sensorsim-setup); from running or paused, a stop request is taken and the service
// stays in stop-pending for as many of the caller's 100 ms status polls as the scenario says, so
// a caller that does not wait for the stopped state is caught out. Without settings it runs and
// stops three polls after the request.

#include "sim/wine/sensorsimconfig.h"

#include <windows.h>

namespace {

SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE stopRequested = nullptr;

void report(DWORD state)
{
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING || state == SERVICE_PAUSED ? SERVICE_ACCEPT_STOP : 0;
    status.dwWin32ExitCode = NO_ERROR;
    status.dwWaitHint = state == SERVICE_STOP_PENDING ? 30000 : 0;
    SetServiceStatus(statusHandle, &status);
}

DWORD setting(const wchar_t *name, DWORD fallback)
{
    DWORD value = 0;
    DWORD size = sizeof value;
    return RegGetValueW(HKEY_LOCAL_MACHINE, STANDIN_PARAMETERS_KEY, name, RRF_RT_REG_DWORD, nullptr, &value, &size)
                   == ERROR_SUCCESS
               ? value
               : fallback;
}

DWORD WINAPI control(DWORD code, DWORD, void *, void *)
{
    if (code != SERVICE_CONTROL_STOP)
        return code == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
    report(SERVICE_STOP_PENDING);
    SetEvent(stopRequested);
    return NO_ERROR;
}

void WINAPI serviceMain(DWORD, wchar_t **argv)
{
    statusHandle = RegisterServiceCtrlHandlerExW(argv[0], control, nullptr);
    if (!statusHandle)
        return;
    stopRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const DWORD state = setting(STANDIN_VALUE_STATE, SERVICE_RUNNING);
    const DWORD polls = setting(STANDIN_VALUE_STOP_POLLS, 3);
    // The service manager here waits at a start for the service to report running, so every
    // other state is reported right after it.
    report(SERVICE_RUNNING);
    if (state != SERVICE_RUNNING)
        report(state);
    if ((state == SERVICE_RUNNING || state == SERVICE_PAUSED) && polls != STANDIN_STOP_NEVER) {
        WaitForSingleObject(stopRequested, INFINITE);
        // The caller's n-th poll comes (n - 1) * 100 ms after its request: stop between it and the next.
        if (polls > 0)
            Sleep(polls * 100 - 50);
        report(SERVICE_STOPPED);
        return;
    }
    // A state that never resolves by itself; the end of the system ends it.
    WaitForSingleObject(GetCurrentProcess(), INFINITE);
}

} // namespace

int main()
{
    wchar_t name[] = L"WbioSrvc";
    const SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
