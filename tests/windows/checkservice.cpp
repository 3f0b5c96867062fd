// A minimal service for the Windows check: runs until asked to stop, then stays in stop-pending
// for a moment, so a caller that does not wait for the stopped state is caught out.

#include <windows.h>

namespace {

SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE stopRequested = nullptr;

void report(DWORD state, DWORD waitHintMs)
{
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    status.dwWin32ExitCode = NO_ERROR;
    status.dwWaitHint = waitHintMs;
    SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI control(DWORD code, DWORD, void *, void *)
{
    if (code != SERVICE_CONTROL_STOP)
        return code == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
    report(SERVICE_STOP_PENDING, 2000);
    SetEvent(stopRequested);
    return NO_ERROR;
}

void WINAPI serviceMain(DWORD, wchar_t **argv)
{
    statusHandle = RegisterServiceCtrlHandlerExW(argv[0], control, nullptr);
    if (!statusHandle)
        return;
    stopRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    report(SERVICE_RUNNING, 0);
    WaitForSingleObject(stopRequested, INFINITE);
    Sleep(300);
    report(SERVICE_STOPPED, 0);
}

} // namespace

int main()
{
    wchar_t name[] = L"WbioSrvc";
    const SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
