#include "stopsignals.h"

#include "exitcodes.h"

#include <csignal>
#include <cstdlib>

namespace {

extern "C" void onInterrupt(int)
{
    std::_Exit(exitcode::INTERRUPTED);
}

} // namespace

void endOnStopSignals()
{
    std::signal(SIGINT, onInterrupt);
}
