#include "console/runrecorder.h"

#include "console/exitcodes.h"
#include "console/failurewords.h"
#include "engine/steps.h"
#include "engine/teststatus.h"
#include "records/station/sqlitestore.h"

#include <utility>

using records::LineRecord;
using records::StepRecord;
using records::Verdict;

RunRecorder::RunRecorder(records::SqliteStore &store, Identity identity,
                         std::function<void(const QString &)> onFailure)
    : m_store(store), m_identity(std::move(identity)), m_writer(std::move(onFailure))
{
}

void RunRecorder::runStarted(int, int)
{
    m_running = false;
    m_stepStarted.clear();
    m_lines.clear();
    // A record lost before (a start that waited past its bound, a full disk) loses that run's
    // record alone: each run tries again.
    m_writer.resume();
    if (m_writer.failed())
        return;

    m_run = records::RunRecord();
    m_run.id = QUuid::createUuid();
    m_run.serial = m_serial;
    m_run.station = m_identity.station;
    m_run.operatorId = m_identity.operatorId;
    m_run.toolVersion = m_identity.toolVersion;
    const QDateTime now = QDateTime::currentDateTime();
    m_run.startUtc = now.toUTC();
    m_run.utcOffsetSeconds = now.offsetFromUtc();
    m_clock.start();
    // The start is on the disk before the engine begins, so even a run killed in its first step
    // leaves its record.
    m_writer.post([this, run = m_run](QString *error) mutable {
        if (!m_store.beginRun(&run, error))
            return false;
        m_startedSequence = run.stationSequence;
        m_startedAttempt = run.attempt;
        return true;
    }, startBoundMs());
    m_running = m_writer.drain();
}

void RunRecorder::report(int, int cmd, int status, qint64 tMs)
{
    if (!m_running || cmd == STEP_END)
        return;
    if (status == STATUS_RUNNING) {
        m_stepStarted.insert(cmd, tMs);
        return;
    }
    const qint64 started = m_stepStarted.take(cmd);
    const StepRecord step{cmd, stepName(cmd), status, started, tMs - started};
    if (status == STATUS_FAILED && !m_run.firstFailingStep) {
        m_run.firstFailingStep = cmd;
        // The engine judged the sensor's answer; its last log line of the step says why. A reason
        // of the device layer's, if one comes right after, replaces this.
        QString why;
        for (const LineRecord &line : qAsConst(m_lines)) {
            if (line.type == LOG_NORMAL)
                why = line.text.trimmed();
        }
        if (why.isEmpty())
            why = QStringLiteral("the sensor's answer failed the step");
        m_run.failure = {records::Fault::Unit, replyRejectedKey(), 0, why};
    }
    m_writer.post([this, id = m_run.id, step, lines = takeLines()](QString *error) {
        return m_store.addStep(id, step, lines, error);
    }, commitBoundMs());
}

// The lines go to the writer thread whole, sharing nothing with the next ones: a vector still
// shared with the writer's copy would be appended to in place as soon as that copy is gone, and
// Qt reads the share count without ordering it against the writer's last read.
QVector<LineRecord> RunRecorder::takeLines()
{
    return std::exchange(m_lines, {});
}

void RunRecorder::log(int, const QString &text, int type, qint64 tMs)
{
    if (!m_running)
        return;
    m_lines.append(LineRecord{tMs, type, text});
}

// What the driver answered, kept as it answered: a word the step refused is what a station
// engineer looks for in the record of a failed run.
void RunRecorder::answer(int, int cmd, qint64 word, qint64)
{
    if (!m_running)
        return;
    if (cmd == CMD_DRIVER_VERSION)
        m_run.driverVersion = QStringLiteral("0x") + QString::number(quint32(word), 16).toUpper();
    else if (cmd == CMD_SENSOR_VERSION)
        m_run.chipVersion = QString::number(word);
}

void RunRecorder::failure(int, int, const DeviceFailure &failure, qint64)
{
    if (m_running)
        m_run.failure = {failureFault(failure.reason), failureKey(failure.reason), qint64(failure.systemError),
                         failureText(failure)};
}

void RunRecorder::runEnded(int, int, bool passed, qint64 durationMs)
{
    if (!m_running)
        return;
    m_running = false;
    m_run.durationMs = durationMs;
    m_run.verdict = passed ? Verdict::Pass : Verdict::Fail;
    m_run.exitCode = passed ? exitcode::PASSED : exitcode::FAILED;
    m_run.stationSequence = m_startedSequence;
    m_run.attempt = m_startedAttempt;
    m_writer.post([this, run = m_run, lines = takeLines()](QString *error) {
        if (!m_store.endRun(run, {}, lines, error))
            return false;
        {
            std::lock_guard<std::mutex> lock(m_keptMutex);
            m_kept = run;
            m_hasKept = true;
        }
        if (m_afterRunKept)
            m_afterRunKept();
        return true;
    }, commitBoundMs());
}

void RunRecorder::interrupt(int exitCode)
{
    if (m_running) {
        m_running = false;
        const qint64 now = m_clock.elapsed();
        QVector<StepRecord> underWay;
        for (auto it = m_stepStarted.cbegin(); it != m_stepStarted.cend(); ++it)
            underWay.append(StepRecord{it.key(), stepName(it.key()), STATUS_RUNNING, it.value(), now - it.value()});
        m_run.durationMs = now;
        m_run.verdict = Verdict::Interrupted;
        m_run.exitCode = exitCode;
        m_writer.post([this, run = m_run, underWay, lines = takeLines()](QString *error) {
            return m_store.endRun(run, underWay, lines, error);
        }, commitBoundMs());
    }
    // Between two runs the last one's end may still be on its way to the disk. The program is
    // asked to stop: it waits for its writes no longer than for a start.
    m_writer.drain(startBoundMs());
}

int RunRecorder::startBoundMs() const
{
    return m_store.busyBoundMs() + RecordWriter::DISK_MARGIN_MS;
}

int RunRecorder::commitBoundMs() const
{
    return m_store.commitBusyBoundMs() + RecordWriter::DISK_MARGIN_MS;
}

bool RunRecorder::finish()
{
    return m_writer.drain();
}

bool RunRecorder::takeKept(records::RunRecord *run)
{
    std::lock_guard<std::mutex> lock(m_keptMutex);
    if (!m_hasKept)
        return false;
    *run = std::move(m_kept);
    m_hasKept = false;
    return true;
}
