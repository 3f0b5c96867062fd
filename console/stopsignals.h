#pragma once

// Makes the requests to stop (Ctrl-C, and where the system has them SIGTERM and SIGHUP) end the
// process right where it is, with the exit code of each. The worker thread may be blocked in a
// driver call or a pause, so nothing that waits for it could be prompt; the process end itself
// closes the device (the system releases its handle). Every line is flushed as it is written,
// so none written before is lost.
void endOnStopSignals();
