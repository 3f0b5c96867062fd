// Preloaded into ThreadSanitizer runs. Qt from Debian is not instrumented and its mutexes are bare
// futexes, so ThreadSanitizer cannot see that a queued signal's arguments, and everything the
// sender wrote before emitting, are handed over under a lock. This tells it: every emission
// releases, and every event delivery acquires. What it still sees is any access that no queued
// hand-over orders, such as two threads inside a run at once, or teardown racing a running worker.

#include <QtGlobal>
#include <qnamespace.h>

class QObject;

extern "C" void __tsan_acquire(void *address);
extern "C" void __tsan_release(void *address);

// Mirrors Qt 5.15's private QSignalSpyCallbackSet.
struct QSignalSpyCallbackSet
{
    using BeginCallback = void (*)(QObject *caller, int index, void **argv);
    using EndCallback = void (*)(QObject *caller, int index);
    BeginCallback signal_begin_callback, slot_begin_callback;
    EndCallback signal_end_callback, slot_end_callback;
};
Q_DECL_IMPORT void qt_register_signal_spy_callbacks(QSignalSpyCallbackSet *callbacks);

namespace {

char handOver;

// Before and after: a queued call's event is built in between.
void emitting(QObject *, int, void **)
{
    __tsan_release(&handOver);
}

void emitted(QObject *, int)
{
    __tsan_release(&handOver);
}

bool delivering(void **)
{
    __tsan_acquire(&handOver);
    return false; // deliver as usual
}

QSignalSpyCallbackSet callbacks = {emitting, nullptr, emitted, nullptr};

[[maybe_unused]] const bool installed = [] {
    qt_register_signal_spy_callbacks(&callbacks);
    return QInternal::registerCallback(QInternal::EventNotifyCallback, delivering);
}();

} // namespace
