#pragma once

#include "records/line/linedatabase.h"
#include "records/line/retrydelay.h"
#include "records/station/outbox.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace records {

// What one forwardPending() came to.
struct Forwarded
{
    bool done = false;            // nothing left that may go now (held runs aside)
    bool stationRefused = false;  // the server refused every run alike: it is the station's fault
    qint64 forwarded = 0;         // runs the server committed
    int held = 0;                 // runs this call set aside
    QString error;                // why not done
};

// Sends what is pending in the outbox to the line's database, oldest first, a batch per
// transaction, until nothing is left or a step fails. A run is marked forwarded only once the
// server has committed it; a batch whose acknowledgement was lost goes again and the server keeps
// each run once. A batch the server refuses for good (refusedForGood) is halved, and each half
// sent, down to single runs: every run it takes goes, in order, and each run it refuses on its own
// is held with the server's words. When it refuses every run of a batch alike, and not for their
// values (a permission, a missing table), it is the station that is refused: nothing is held and
// the runs wait, as for a server that is away.
Forwarded forwardPending(Outbox &outbox, LineDatabase &line, int batch);

// The station's forwarding: a thread of its own, with its own outbox and connection, that sends
// each run after it is kept. Nothing the runner does waits on it, so the server being slow, away
// or silent changes neither a run's timing nor its verdict; runs wait in the outbox meanwhile and
// go in order when the server is back, tried again after a delay that doubles up to a bound.
class Forwarder
{
public:
    struct Settings
    {
        int batch = 500;
        int firstRetryMs = RetryDelay::FIRST_MS;
        int lastRetryMs = RetryDelay::LAST_MS;
        // A server that has not answered the connection this long after it was made gets no
        // grace at the end: a listener that takes it and says nothing would spend all of it.
        int silentMs = 250;
        LineDatabaseLimits limits;
    };
    // Made on the forwarding thread: a connection of its own to the station's database.
    using OpenOutbox = std::function<std::shared_ptr<Outbox>(QString *error)>;
    // What the station should hear (a failure, forwarding again, what is left at the end); called
    // on the forwarding thread.
    using Say = std::function<void(const QString &message)>;

    Forwarder(const QString &url, OpenOutbox openOutbox, Settings settings, Say say);
    ~Forwarder();
    Forwarder(const Forwarder &) = delete;
    Forwarder &operator=(const Forwarder &) = delete;

    void start();
    // A run's end was committed: send it now, unless the server is failing and its retry is due
    // later.
    void runKept();
    // Ends the thread. While the server takes runs, first gives what is pending up to graceMs to
    // go; a server that fails, or has not answered the connection within Settings::silentMs, is
    // not waited for. Says how many runs are left waiting.
    void finish(int graceMs);

    qint64 forwarded() const { return m_forwarded; }
    // The runs held in the outbox as the thread last read them: after the outbox is opened, and
    // after each forwarding. Any thread.
    QVector<HeldRun> held();

private:
    void run();
    void sayOnce(const QString &message);
    void readHeld(Outbox *outbox);

    const Settings m_settings;
    OpenOutbox m_openOutbox;
    Say m_say;
    LineDatabase m_line;
    std::thread m_thread;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_woken = false;     // a run came since the thread last looked
    bool m_idle = false;      // the outbox was empty when it last looked
    bool m_failing = false;   // the last try failed
    bool m_stopping = false;
    QVector<HeldRun> m_held;

    std::atomic<qint64> m_forwarded{0};
    QString m_lastMessage;
};

} // namespace records
