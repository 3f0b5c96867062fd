#pragma once

// How fingerprint-test ends, for the script or line controller that started it. This is the one
// list: the commands' --help take the numbers and words from here (exitCodesInHelp,
// console/commandline.h), and tests/console/tst_exitcodes.cpp checks that README's table and the
// help texts name these codes and no other. Endings by a signal are 128 plus its number, as a
// shell reports them.
namespace exitcode {
constexpr int PASSED = 0;         // every run passed
constexpr int FAILED = 1;         // a run failed
constexpr int USAGE = 2;          // the command line was not understood
constexpr int OUTPUT_FAILED = 3;  // the standard output took no more (a full disk, /dev/full)
constexpr int RECORDS_FAILED = 4; // a run's record could not be kept, whatever the runs' verdicts
                                  // (history, export: the records could not be read)
constexpr int LINE_DATABASE_FAILED = 5; // upload: the line database did not take every pending run
constexpr int REFUSED = 6;        // a unit was refused before its test: its retest limit, or the
                                  // line's system through the before-run hook
constexpr int HANGUP = 129;       // SIGHUP: the terminal went away
constexpr int INTERRUPTED = 130;  // Ctrl-C, SIGINT
constexpr int PIPE_CLOSED = 141;  // the reader of the standard output closed its end
constexpr int TERMINATED = 143;   // SIGTERM

// Each code that ends the program here as --help says it, after the number: "2 for a usage error".
struct Meaning
{
    int code;
    const char *words;
};
constexpr Meaning meanings[] = {
    {PASSED, "when every run passed"},
    {FAILED, "when a run failed"},
    {USAGE, "for a usage error"},
    {OUTPUT_FAILED, "when the output could not be written"},
    {RECORDS_FAILED, "when a run's record could not be kept (whatever the verdict)"},
    {LINE_DATABASE_FAILED, "when the line database did not take them all (the rest wait, or are held)"},
    {REFUSED, "when a unit was refused before its test (its retest limit, or the before-run hook)"},
    // The stop requests as the system's users know them (console/stopsignals.h).
#ifdef _WIN32
    {INTERRUPTED, "on Ctrl-C or Ctrl-Break"},
    {HANGUP, "when its console is closed or the user logs off"},
#else
    {HANGUP, "on SIGHUP"},
    {INTERRUPTED, "on Ctrl-C"},
    {TERMINATED, "on SIGTERM"},
#endif
    {PIPE_CLOSED, "when the reader of the output closed it"},
};

// RECORDS_FAILED for the commands that read the records.
constexpr char RECORDS_UNREADABLE[] = "when the records cannot be read";
} // namespace exitcode
