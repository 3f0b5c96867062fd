/*
 * Decides, before a unit's run, whether it may be tested at all. admit() asks withinLimit() first
 * and hookAllows() only if that agrees, then fills in a refusal from whichever said no. The limit
 * is judged on a set of run ids joined from the station's store and, when a line address is set,
 * the line database, which lineFailures() asks under a time bound. What the operator should know
 * but is no refusal goes out through m_say.
 */
#include "console/unitgate.h"

#include "records/line/linedatabase.h"
#include "records/station/sqlitestore.h"

#include <QSet>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

QString times(int count)
{
    return count == 1 ? QStringLiteral("1 time") : QStringLiteral("%1 times").arg(count);
}

QString failedRuns(int count)
{
    return count == 1 ? QStringLiteral("1 failed run") : QStringLiteral("%1 failed runs").arg(count);
}

QString seconds(int ms)
{
    return QStringLiteral("%1 s").arg(double(ms) / 1000.0);
}

// The line's failed runs of the serial, all within answerMs whatever the server does: the
// connection and each statement have that bound, and the whole is stopped when it runs out.
bool lineFailures(const QString &url, const QString &serial, int answerMs, QVector<QUuid> *out, QString *error)
{
    records::LineDatabase line(url, {answerMs, answerMs});
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    bool late = false;
    std::thread watch([&] {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked under the lock before any waiting, so an answer that comes
        // before this thread gets here is not missed. A false result means the time ran out with
        // done still unset, and only then is the query, still running on the calling thread,
        // aborted.
        if (!answered.wait_for(lock, std::chrono::milliseconds(answerMs), [&] { return done; })) {
            late = true;
            line.abort();
        }
    });
    const bool ok = line.unitFailures(serial, out, error);
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    answered.notify_one();
    // Joining comes before late is read without the lock, and before line and the other locals the
    // thread refers to are destroyed.
    watch.join();
    if (!ok && (late || error->isEmpty()))
        *error = QStringLiteral("the line database %1 did not answer within %2")
                     .arg(records::shownLineUrl(url), seconds(answerMs));
    return ok && !late;
}

} // namespace

UnitGate::UnitGate(Settings settings, records::SqliteStore *store, Identity identity,
                   std::function<void(const QString &)> say)
    : m_settings(std::move(settings)), m_store(store), m_identity(std::move(identity)), m_say(std::move(say))
{
}

bool UnitGate::admit(const QString &serial, records::Refusal *refusal)
{
    QString reason;
    // Moves on to BeforeRun only once the limit has passed, so the refusal names the check that
    // said no.
    records::RefusalCause cause = records::RefusalCause::RetestLimit;
    bool admitted = withinLimit(serial, &reason);
    if (admitted) {
        cause = records::RefusalCause::BeforeRun;
        admitted = hookAllows(serial, &reason);
    }
    if (admitted)
        return true;
    *refusal = records::Refusal();
    refusal->id = QUuid::createUuid();
    refusal->serial = serial;
    refusal->station = m_identity.station;
    refusal->operatorId = m_identity.operatorId;
    // The clock is read once, so the UTC time and the offset belong to the same moment: 14:00 at
    // +02:00 is kept as 12:00 with 7200 seconds.
    const QDateTime now = QDateTime::currentDateTime();
    refusal->refusedUtc = now.toUTC();
    refusal->utcOffsetSeconds = now.offsetFromUtc();
    refusal->cause = cause;
    refusal->reason = reason;
    return false;
}

// The count is of the unit's failed runs: a station fault says nothing of the unit. Line-wide, it
// is every station's runs on the line database together with this station's own, each run once
// by its id: this station's runs still in its outbox are not on the line yet, and those the line
// took while the station never heard so (a lost acknowledgement) are in both.
bool UnitGate::withinLimit(const QString &serial, QString *reason)
{
    if (m_settings.retestLimit <= 0)
        return true;
    QVector<QUuid> local;
    QString localError;
    const bool haveLocal = m_store && m_store->unitFailures(serial, m_identity.station, &local, &localError);
    if (!m_store)
        localError = QStringLiteral("the station's records could not be opened");

    // With A and B in the station's records and B and C on the line, the set ends at three runs,
    // not four.
    QSet<QUuid> failed(local.cbegin(), local.cend());
    QString where;
    bool counted = haveLocal;
    if (!m_settings.lineUrl.isEmpty()) {
        QVector<QUuid> line;
        QString lineError;
        if (lineFailures(m_settings.lineUrl, serial, m_settings.lineAnswerMs, &line, &lineError)) {
            for (const QUuid &id : qAsConst(line))
                failed.insert(id);
            counted = true;
            where = QStringLiteral("on the line");
            m_say(QStringLiteral("%1 has %2 of the %3 allowed, counted on the line database%4")
                      .arg(serial, failedRuns(failed.size()))
                      .arg(m_settings.retestLimit)
                      .arg(haveLocal ? QString() : QStringLiteral(" alone (%1)").arg(localError)));
        } else if (m_settings.whenLineAway == WhenLineAway::Refuse) {
            *reason = QStringLiteral("%1 cannot be counted on the line: %2; it is not tested while the line "
                                     "cannot be asked (--retest-offline refuse)")
                          .arg(serial, lineError);
            return false;
        } else {
            m_say(QStringLiteral("%1; %2 is counted in this station's records alone (--retest-offline allow)")
                      .arg(lineError, serial));
        }
    }
    // Without either count the unit is let through with a message; only an unanswered line under
    // the refuse setting stops it, and that has returned above.
    if (!counted) {
        m_say(QStringLiteral("%1's failed runs cannot be counted: %2; it is tested without its retest limit")
                  .arg(serial, localError));
        return true;
    }
    if (where.isEmpty()) {
        where = QStringLiteral("at %1").arg(m_identity.station);
        m_say(QStringLiteral("%1 has %2 of the %3 allowed, counted in this station's records")
                  .arg(serial, failedRuns(failed.size()))
                  .arg(m_settings.retestLimit));
    }
    // With a limit of 3, a unit with two failed runs gets another and one with three is refused.
    if (failed.size() < m_settings.retestLimit)
        return true;
    *reason = QStringLiteral("%1 has failed %2 %3: send it to repair").arg(serial, times(failed.size()), where);
    return false;
}

bool UnitGate::hookAllows(const QString &serial, QString *reason)
{
    if (!m_settings.hasBeforeRun)
        return true;
    int attempt = 1;
    QString error;
    const bool attemptKnown = m_store && m_store->nextAttempt(serial, m_identity.station, &attempt, &error);
    QProcessEnvironment variables;
    variables.insert(QStringLiteral("FINGERPRINT_TEST_HOOK"), QStringLiteral("before-run"));
    variables.insert(QStringLiteral("FINGERPRINT_TEST_SERIAL"), serial);
    variables.insert(QStringLiteral("FINGERPRINT_TEST_STATION"), m_identity.station);
    variables.insert(QStringLiteral("FINGERPRINT_TEST_OPERATOR"), m_identity.operatorId);
    // An attempt number the store could not give is passed on as an empty text, so the hook does
    // not take the initial 1 for a first attempt.
    variables.insert(QStringLiteral("FINGERPRINT_TEST_ATTEMPT"), attemptKnown ? QString::number(attempt) : QString());
    const Hook::Outcome outcome = m_settings.beforeRun.run(variables, {}, m_settings.hookTimeoutMs);
    // Only success admits the unit; every other outcome, a hook that never ended included, refuses
    // it.
    if (outcome.kind == Hook::Outcome::Succeeded)
        return true;
    const QString how = QStringLiteral("the before-run hook %1 %2")
                            .arg(m_settings.beforeRun.program(), outcome.said(m_settings.hookTimeoutMs));
    // The line's system says why in its first line; a hook that said nothing, or never ended,
    // is named with how it ended.
    if (outcome.kind == Hook::Outcome::Failed && !outcome.firstLine.isEmpty())
        *reason = outcome.firstLine;
    else
        *reason = how;
    // When the hook's own line became the reason, how it ended would otherwise be lost, so it is
    // said here; in the other case the reason already tells it.
    if (*reason != how)
        m_say(QStringLiteral("%1 is refused by the line's system (%2)").arg(serial, how));
    return false;
}
