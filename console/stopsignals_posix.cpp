#include "console/stopsignals.h"

#include "console/exitcodes.h"

#include <QSocketNotifier>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

namespace {

// A signal handler may do next to nothing: it writes the signal's number into a pipe whose other
// end the application's thread watches, and an alarm ends the process should that thread not
// get to it in time.
int handoff[2] = {-1, -1};
std::atomic<bool> handing{false};
std::atomic<long> hookGroup{0};
static_assert(std::atomic<long>::is_always_lock_free, "read in a signal handler");
volatile std::sig_atomic_t handedSignal = SIGINT; // what the alarm ends with
std::function<void(int)> stopHandler;
QSocketNotifier *notifier = nullptr;

int exitCodeOf(int signal)
{
    return signal == SIGTERM ? exitcode::TERMINATED : signal == SIGHUP ? exitcode::HANGUP : exitcode::INTERRUPTED;
}

// _Exit, kill, write and alarm are safe in a signal handler.
extern "C" void onStopSignal(int signal)
{
    if (const long group = hookGroup.load(); group > 0) {
        ::kill(-pid_t(group), SIGKILL);
    } else if (signal != SIGALRM && handing.exchange(false)) {
        const unsigned char number = static_cast<unsigned char>(signal);
        handedSignal = signal;
        if (::write(handoff[1], &number, 1) == 1) {
            ::alarm((STOP_HANDOFF_BOUND_MS + 999) / 1000);
            return;
        }
    }
    std::_Exit(exitCodeOf(signal == SIGALRM ? int(handedSignal) : signal));
}

void onHandedOver()
{
    unsigned char number = 0;
    if (::read(handoff[0], &number, 1) != 1)
        return;
    notifier->setEnabled(false);
    stopHandler(exitCodeOf(number));
}

} // namespace

void endOnStopSignals()
{
    if (::pipe(handoff) == 0) {
        for (int end : handoff)
            ::fcntl(end, F_SETFD, FD_CLOEXEC);
        ::fcntl(handoff[1], F_SETFL, O_NONBLOCK);
    }
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGALRM})
        ::sigaction(signal, &action, nullptr);
    // A reader that has gone shows as a failed write, which the output ends on with its own code.
    std::signal(SIGPIPE, SIG_IGN);
    // A records file grown past the size limit is a failed write, said and survived like a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
}

void handStopsTo(std::function<void(int)> onStop)
{
    if (handoff[0] < 0)
        return; // no pipe: requests keep ending the process at once
    stopHandler = std::move(onStop);
    if (!notifier) {
        notifier = new QSocketNotifier(handoff[0], QSocketNotifier::Read);
        QObject::connect(notifier, &QSocketNotifier::activated, onHandedOver);
    }
    handing = true;
}

void endStopsAtOnce()
{
    handing = false;
}

void endWithProcessGroup(long group)
{
    hookGroup = group;
}
