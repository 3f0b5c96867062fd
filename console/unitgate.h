#pragma once

#include "console/hook.h"
#include "records/runrecord.h"

#include <QString>

#include <functional>

namespace records {
class SqliteStore;
}

// What stands between a unit on the fixture and its test: its retest limit, counted on the line
// when the line database answers in time and else in the station's own records, and the line's
// own system, asked through the before-run hook. A unit either goes on to its test or is refused
// with the sentence the operator is shown.
class UnitGate
{
public:
    // How long the line database is given to say how often a unit failed: an operator waits for
    // it with the unit on the fixture.
    static constexpr int LINE_ANSWER_MS = 2000;
    static constexpr int HOOK_TIMEOUT_MS = 10000;

    // What to do when the line's count cannot be had: test on the station's own count, or refuse.
    enum class WhenLineAway { Allow, Refuse };

    struct Settings
    {
        int retestLimit = 0; // failed runs after which a unit is refused; 0: no limit
        WhenLineAway whenLineAway = WhenLineAway::Allow;
        QString lineUrl;     // empty: the station's own count
        int lineAnswerMs = LINE_ANSWER_MS;
        bool hasBeforeRun = false;
        Hook beforeRun;
        int hookTimeoutMs = HOOK_TIMEOUT_MS;
    };

    struct Identity
    {
        QString station;
        QString operatorId;
    };

    // store: the station's records, open for writing; none when the records could not be opened
    // (the unit then has no attempt, and only the line can count it). say: each sentence the
    // station should read, for stderr.
    UnitGate(Settings settings, records::SqliteStore *store, Identity identity,
             std::function<void(const QString &)> say);

    bool active() const { return m_settings.retestLimit > 0 || m_settings.hasBeforeRun; }

    // True when the unit may be tested; else *refusal says why (its id, serial, station,
    // operator, time, cause and reason are set; the caller keeps it). The store must not be in
    // use on another thread meanwhile.
    bool admit(const QString &serial, records::Refusal *refusal);

private:
    bool withinLimit(const QString &serial, QString *reason);
    bool hookAllows(const QString &serial, QString *reason);

    const Settings m_settings;
    records::SqliteStore *m_store;
    const Identity m_identity;
    std::function<void(const QString &)> m_say;
};
