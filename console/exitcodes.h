#pragma once

// How fingerprint-test ends, for the script or line controller that started it (README lists
// the same). Endings by a signal are 128 plus its number, as a shell reports them.
namespace exitcode {
constexpr int PASSED = 0;         // every run passed
constexpr int FAILED = 1;         // a run failed
constexpr int USAGE = 2;          // the command line was not understood
constexpr int OUTPUT_FAILED = 3;  // the standard output took no more (a full disk, /dev/full)
constexpr int RECORDS_FAILED = 4; // a run's record could not be kept, whatever the runs' verdicts
                                  // (history, export: the records could not be read)
constexpr int LINE_DATABASE_FAILED = 5; // upload: the line database did not take every pending run
constexpr int HANGUP = 129;       // SIGHUP: the terminal went away
constexpr int INTERRUPTED = 130;  // Ctrl-C, SIGINT
constexpr int PIPE_CLOSED = 141;  // the reader of the standard output closed its end
constexpr int TERMINATED = 143;   // SIGTERM
} // namespace exitcode
