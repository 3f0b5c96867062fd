#pragma once

#include "console/recordwriter.h"
#include "console/runoutput.h"
#include "records/runrecord.h"

#include <QElapsedTimer>
#include <QHash>

#include <atomic>
#include <functional>
#include <mutex>

namespace records {
class SqliteStore;
}

// Keeps each run in the station's records as it goes: the start, committed before the engine
// begins; each step as it ends, with the lines logged meanwhile; the end with the verdict. The
// commits after the start are done by a writer thread, so the run and its output never wait for
// the disk. The first write that fails is reported at once and ends that run's recording; the
// runs go on as they would without it, and the next one is recorded again.
class RunRecorder : public RunOutput
{
public:
    struct Identity
    {
        QString station;
        QString operatorId;
        QString toolVersion;
    };

    // onFailure may be called on the writer's thread.
    RunRecorder(records::SqliteStore &store, Identity identity,
                std::function<void(const QString &reason)> onFailure);

    // Called on the writer's thread once a run's end is committed.
    void setAfterRunKept(std::function<void()> afterRunKept) { m_afterRunKept = std::move(afterRunKept); }
    // The unit of the runs started from now on.
    void setSerial(const QString &serial) { m_serial = serial; }
    // A request to stop came: the run under way, if any, ends as interrupted, with the step it
    // was in as far as it got; every write posted is waited for (within the writer's bound).
    void interrupt(int exitCode);
    // Waits for every write posted (within the writer's bound); false when a record could not be
    // kept.
    bool finish();
    // The last run whose end has been committed since this was last asked, as it was kept (its
    // running number and attempt too); false when none.
    bool takeKept(records::RunRecord *run);

    void runStarted(int run, int runs) override;
    void report(int run, int cmd, int status, qint64 tMs) override;
    void log(int run, const QString &text, int type, qint64 tMs) override;
    void answer(int run, int cmd, qint64 word, qint64 tMs) override;
    void failure(int run, int cmd, const DeviceFailure &failure, qint64 tMs) override;
    void runEnded(int run, int runs, bool passed, qint64 durationMs) override;
    void summary(const RunSummary &) override {}

private:
    QVector<records::LineRecord> takeLines();
    // The start, which the run waits for, keeps the store's short bound on a lock; the commits
    // after it wait on the writer's thread and may wait far longer, as another runner on the same
    // file holds it, without losing the rest of the runs' records.
    int startBoundMs() const;
    int commitBoundMs() const;

    records::SqliteStore &m_store;
    const Identity m_identity;
    QString m_serial;
    std::function<void()> m_afterRunKept;

    bool m_running = false; // a run's start is recorded and its end not yet
    records::RunRecord m_run;
    QElapsedTimer m_clock;
    QHash<int, qint64> m_stepStarted; // steps under way: code -> start offset
    QVector<records::LineRecord> m_lines; // logged since the last commit
    // Set on the writer's thread: the numbers its start was given, and the run once its end is in.
    std::atomic<qint64> m_startedSequence{0};
    std::atomic<int> m_startedAttempt{1};
    std::mutex m_keptMutex;
    bool m_hasKept = false;
    records::RunRecord m_kept;

    RecordWriter m_writer; // last: its thread ends before the rest goes
};
