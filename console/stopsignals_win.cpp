#include "console/stopsignals.h"

#include "console/exitcodes.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>

#include <windows.h>

namespace {

std::atomic<bool> handing{false};
std::function<void(int)> stopHandler;

// Runs on a thread of its own that the system starts for the event. Ctrl-C and Ctrl-Break are the
// console's interrupt, as SIGINT is elsewhere; the console going away (its window closed, the
// user logging off, the system shutting down) is the hangup. While a record is open the
// application's thread gets the request and ends the process itself; this thread ends it should
// that take too long.
BOOL WINAPI onConsoleEvent(DWORD event)
{
    int code;
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        code = exitcode::INTERRUPTED;
        break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        code = exitcode::HANGUP;
        break;
    default:
        return FALSE;
    }
    if (handing.exchange(false)) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [code] { stopHandler(code); },
                                  Qt::QueuedConnection);
        Sleep(STOP_HANDOFF_BOUND_MS);
    }
    TerminateProcess(GetCurrentProcess(), UINT(code));
    return TRUE;
}

} // namespace

void endOnStopSignals()
{
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void handStopsTo(std::function<void(int)> onStop)
{
    stopHandler = std::move(onStop);
    handing = true;
}

void endStopsAtOnce()
{
    handing = false;
}
