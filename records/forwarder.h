#pragma once

#include "records/linedatabase.h"
#include "records/outbox.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace records {

// Sends what is pending in the outbox to the line's database, oldest first, a batch per
// transaction, until nothing is left (true) or a step fails (false, *error says which). A run is
// marked forwarded only once the server has committed it; a batch whose acknowledgement was lost
// goes again and the server keeps each run once. *forwarded counts the runs sent.
bool forwardPending(Outbox &outbox, LineDatabase &line, int batch, qint64 *forwarded,
                    QString *error);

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
        int firstRetryMs = 1000;
        int lastRetryMs = 60000;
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
    // go; a server that fails or is slow is not waited for. Says how many runs are left waiting.
    void finish(int graceMs);

    qint64 forwarded() const { return m_forwarded; }

private:
    void run();
    void sayOnce(const QString &message);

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

    std::atomic<qint64> m_forwarded{0};
    QString m_lastMessage;
};

} // namespace records
