#pragma once

#include <functional>

// Makes the requests to stop (Ctrl-C, and where the system has them SIGTERM and SIGHUP) end the
// process right where it is, with the exit code of each. The worker thread may be blocked in a
// driver call or a pause, so nothing that waits for it could be prompt; the process end itself
// closes the device (the system releases its handle). Every line is flushed as it is written,
// so none written before is lost.
void endOnStopSignals();

// While a run's record is open, a request to stop is handed to `onStop` on the application's
// thread instead, which closes the record and ends the process with the code given; the worker
// thread is not waited for. A second request, or one that the application's thread has not dealt
// with within STOP_HANDOFF_BOUND_MS, ends the process at once. Call from the application's thread,
// after the QCoreApplication exists.
void handStopsTo(std::function<void(int exitCode)> onStop);
// From here on a request ends the process at once again.
void endStopsAtOnce();

#ifndef _WIN32
// While a hook runs (its own process group, which the terminal's Ctrl-C does not reach) a request
// to stop ends that group and then the process at once: the application's thread is waiting for
// the hook and could close nothing, and no run's record is open while a hook runs. 0: no hook.
// On Windows the hook's job object ends with the process.
void endWithProcessGroup(long group);
#endif

constexpr int STOP_HANDOFF_BOUND_MS = 5000;
