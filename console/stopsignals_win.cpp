#include "console/stopsignals.h"

#include "console/exitcodes.h"

#include <windows.h>

namespace {

// Runs on a thread of its own that the system starts for the event. Ctrl-C and Ctrl-Break are the
// console's interrupt, as SIGINT is elsewhere; the console going away (its window closed, the
// user logging off, the system shutting down) is the hangup.
BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        TerminateProcess(GetCurrentProcess(), exitcode::INTERRUPTED);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        TerminateProcess(GetCurrentProcess(), exitcode::HANGUP);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void endOnStopSignals()
{
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}
