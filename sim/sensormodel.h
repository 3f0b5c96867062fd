#pragma once

#include "sim/scenario.h"
#include "device/platform.h"
#include "wire/virtualsensorprotocol.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// One driver transaction as the logs show it, e.g. "cmd 102 -> 88".
QString describeTransaction(int command, bool succeeded, int reply);

// What the virtual sensor stands in for: the service manager with its one service, the present
// biometric-reader interfaces, the driver behind each opened handle, the finger and the clock.
// Shared by every connection, each served on a thread of its own and keeping its own Session;
// the model locks itself. Signals of a transaction are emitted on the thread that serves it.
class SensorModel : public QObject
{
    Q_OBJECT
public:
    struct Session
    {
        struct Device
        {
            std::string path;
            std::uint64_t plugEpoch;
            std::uint32_t transactions = 0;
            bool broken = false;
        };
        std::map<std::uint32_t, Device> devices;
        std::size_t fingerIndex = 0;
        std::optional<std::int64_t> firstFingerQueryMs;
        std::uint64_t connection = 0;       // 1-based, in the order of first requests; 0 before
        std::optional<Scenario> scheduled;  // what this connection plays when a schedule names it
        std::vector<std::string> unplugged; // gone for this connection only
        // Under a virtual clock each connection keeps its own time: a client's sleeps are its
        // own, so runs served at once cannot move each other's deadlines.
        std::int64_t virtualMs = 0;
    };

    struct Answer
    {
        vsp::Reply reply;
        std::uint32_t delayMs = 0; // real time to wait before the reply goes out
    };

    explicit SensorModel(const Scenario &scenario, QObject *parent = nullptr);

    // What one connection may hold open at a time; the tool holds one. Beyond it opens are
    // refused, so a client cannot grow the virtual sensor without bound.
    static constexpr std::size_t MAX_HANDLES_PER_CONNECTION = 64;

    Answer handle(Session &session, const vsp::Request &request);
    // Unlocked: which clock the scenario plays on is fixed for the model's life.
    bool virtualClock() const { return m_scenario.virtualClock; }

    // Controls of the interactive window.
    void useFingerPad(bool enabled) { m_padMode = enabled; }
    void setFingerOnPad(bool present) { m_padPressed = present; }
    void setReply(std::int32_t command, std::optional<std::int32_t> reply);
    void setAnswerTime(std::uint32_t ms);
    void setService(ServiceSetting setting);
    void setPlugged(bool plugged);
    bool plugged() const;
    // Unlocked: only the controls change it, so their own thread may read it at any time.
    const Scenario &scenario() const { return m_scenario; }
    QString serviceStateName() const;

signals:
    void transaction(int command, bool succeeded, int reply);
    void serviceChanged(const QString &state);
    void pluggedChanged(bool plugged);
    void event(const QString &text);

private:
    vsp::Reply serviceReply(const vsp::Request &request);
    std::optional<std::int32_t> driverReply(Session &session, const Scenario &scenario, std::int32_t command);
    std::int32_t fingerReply(Session &session, const Scenario &scenario);
    bool present(const Session &session, const std::string &path) const;
    void removeInterface(Session &session, const Scenario &scenario, const std::string &path);
    std::int64_t clockMs(const Session &session) const;
    QString stateName() const;

    mutable std::mutex m_mutex;

    Scenario m_scenario;
    std::vector<std::string> m_present;
    std::uint64_t m_plugEpoch = 0;
    std::uint32_t m_nextHandle = 1;
    std::uint64_t m_connections = 0;

    ServiceState m_serviceState = ServiceState::Running;
    bool m_stopRequested = false;
    std::optional<std::uint32_t> m_pollsLeft;

    std::atomic<bool> m_padMode{false};
    std::atomic<bool> m_padPressed{false};

    QElapsedTimer m_realClock;
};
