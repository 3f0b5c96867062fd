#include "console/stopsignals.h"

#include "console/exitcodes.h"

#include <csignal>
#include <cstdlib>
#include <initializer_list>

namespace {

// _Exit is safe in a signal handler.
extern "C" void onStopSignal(int signal)
{
    std::_Exit(signal == SIGTERM ? exitcode::TERMINATED : signal == SIGHUP ? exitcode::HANGUP : exitcode::INTERRUPTED);
}

} // namespace

void endOnStopSignals()
{
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    // A reader that has gone shows as a failed write, which the output ends on with its own code.
    std::signal(SIGPIPE, SIG_IGN);
}
