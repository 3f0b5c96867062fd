#pragma once

#include "console/jsonoutput.h"
#include "console/runoutput.h"
#include "records/line/forwarder.h"

#include <QString>

// The line database as the runner reaches it.
namespace lineupload {

// How long a finished runner gives a server that is taking runs to receive what is pending.
constexpr int FINISH_GRACE_MS = 3000;

// Forwards every run the runner keeps in the records file at `path`, from a thread of its own
// with its own connections, woken by runKept once the run's end is committed (by then the run is
// in the outbox; a wake at the run's end would find it not yet there). Says what the station
// should know on stderr, and at each run's end while runs are held, also as a "held" event
// through json when it is given: a run output for that alone, so that the event comes in its
// place among the run's own lines.
class StationUpload : public RunOutput
{
public:
    StationUpload(const QString &url, const QString &path, JsonOutput *json);
    // Gives what is pending FINISH_GRACE_MS to go, and says what is left, and the held runs when
    // they are not the ones said at the last run.
    void finish();

    void runStarted(int, int) override {}
    void report(int, int, int, qint64) override {}
    void log(int, const QString &, int, qint64) override {}
    void runEnded(int run, int, bool, qint64) override;
    // A run's end is committed: there is something to forward. Any thread.
    void runKept() { m_forwarder.runKept(); }
    void summary(const RunSummary &) override {}

private:
    records::Forwarder m_forwarder;
    JsonOutput *m_json;
    int m_lastRun = 0;
    QVector<QUuid> m_saidHeld;  // the held runs as last said
};

} // namespace lineupload
