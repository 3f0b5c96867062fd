/*
 * Plays the virtual sensor, answering each request from a scenario. handle takes m_mutex, numbers
 * the connection, picks its scenario and calls serviceReply, driverReply and fingerReply, which
 * rely on that lock and take none. Handles, virtual time and the place in the finger script belong
 * to the Session; the service state and the plugged interfaces are shared by the connections. The
 * controls change the shared part under the same lock. handle emits its signals while holding it,
 * so a receiver called directly must not call back into a method that locks.
 */
#include "sim/sensormodel.h"

#include "sim/printable.h"
#include "device/sensorcommands.h"

#include <algorithm>

namespace {

// The settings that are a state of the service, and that state; under the others (absent, the
// manager refused) the service is taken to run.
constexpr std::pair<ServiceSetting, ServiceState> settingStates[] = {
    {ServiceSetting::Running, ServiceState::Running},
    {ServiceSetting::Stopped, ServiceState::Stopped},
    {ServiceSetting::StopPending, ServiceState::StopPending},
    {ServiceSetting::StartPending, ServiceState::StartPending},
    {ServiceSetting::Paused, ServiceState::Paused},
};

// Absent and ManagerRefused have no row and come out as Running, which is why stateName tests
// these two before it looks at the state.
ServiceState stateOf(ServiceSetting setting)
{
    for (const auto &[named, state] : settingStates)
        if (named == setting)
            return state;
    return ServiceState::Running;
}

} // namespace

QString describeTransaction(int command, bool succeeded, int reply)
{
    // The cast keeps a negative version word from printing a sign: -1 is shown as 0xffffffff.
    // After a failed call the reply is not shown.
    const QString answer = !succeeded ? QStringLiteral("driver call fails")
        : command == CMD_DRIVER_VERSION ? QStringLiteral("0x%1").arg(quint32(reply), 8, 16, QLatin1Char('0'))
                                        : QString::number(reply);
    return QStringLiteral("cmd %1 -> %2").arg(command).arg(answer);
}

SensorModel::SensorModel(const Scenario &scenario, QObject *parent)
    : QObject(parent), m_scenario(scenario), m_present(scenario.interfaces),
      m_serviceState(stateOf(scenario.service))
{
    m_realClock.start();
}

// Virtual time belongs to one connection, so its sleeps do not age the others; the real clock runs
// from the model's construction and is common to them.
std::int64_t SensorModel::clockMs(const Session &session) const
{
    return m_scenario.virtualClock ? session.virtualMs : m_realClock.elapsed();
}

SensorModel::Answer SensorModel::handle(Session &session, const vsp::Request &request)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // 0 marks a connection not yet counted, so numbers follow the order of first requests. The
    // scheduled copy is made here, once, and kept in the session.
    if (session.connection == 0) {
        session.connection = ++m_connections;
        if (m_scenario.scheduledFor(session.connection))
            session.scheduled = m_scenario.forConnection(session.connection);
    }
    const Scenario &scenario = session.scheduled ? *session.scheduled : m_scenario;

    Answer answer;
    answer.reply = vsp::Reply::to(request.type);
    vsp::Reply &reply = answer.reply;

    switch (request.type) {
    case vsp::MessageType::OpenManager:
    case vsp::MessageType::OpenService:
    case vsp::MessageType::QueryService:
    case vsp::MessageType::StopService:
        reply = serviceReply(request);
        break;
    case vsp::MessageType::ListInterfaces:
        for (const std::string &path : m_present)
            if (present(session, path))
                reply.paths.push_back(path);
        break;
    case vsp::MessageType::OpenDevice:
        if (std::find(m_present.begin(), m_present.end(), request.text) == m_present.end()
            || !present(session, request.text)) {
            reply.error = vsp::ERR_FILE_NOT_FOUND;
            // The client's own text: shown short, and nothing in it reaches a terminal as a control.
            emit event(QStringLiteral("open %1: not present").arg(QString::fromStdString(printable(request.text, 200))));
            break;
        }
        if (session.devices.size() >= MAX_HANDLES_PER_CONNECTION) {
            reply.error = vsp::ERR_TOO_MANY_OPEN_FILES;
            emit event(QStringLiteral("open refused: the connection holds %1 handles").arg(session.devices.size()));
            break;
        }
        // The counter is shared, but handles are looked up in the session's own map, so a number
        // given to another connection is invalid here. The epoch stored with it tells later
        // whether the cable was pulled.
        reply.handle = m_nextHandle++;
        session.devices[reply.handle] = {request.text, m_plugEpoch};
        emit event(QStringLiteral("open %1").arg(QString::fromStdString(request.text)));
        break;
    case vsp::MessageType::CloseDevice:
        if (!session.devices.erase(request.handle))
            reply.error = vsp::ERR_INVALID_HANDLE;
        break;
    case vsp::MessageType::Control: {
        const auto device = session.devices.find(request.handle);
        if (device == session.devices.end()) {
            reply.error = vsp::ERR_INVALID_HANDLE;
            break;
        }
        // Charged before the outcome is known, so a call that fails on an open handle takes its
        // time too.
        const std::uint32_t latency = scenario.latencyFor(request.word);
        // Virtual time moves only by sleeps and driver answers; a driver that took no time at all
        // would freeze it, and a finger step waiting on it would never time out.
        if (m_scenario.virtualClock)
            session.virtualMs += std::max<std::uint32_t>(latency, 1);
        else
            answer.delayMs = latency;

        Session::Device &handle = device->second;
        std::optional<std::int32_t> word;
        // With unplug-after 2, calls 1 and 2 find the count at 0 and 1 and go through; call 3
        // finds 2, breaks the handle and removes its path. The broken flag keeps the removal from
        // running again for this handle.
        if (scenario.unplugAfter && handle.transactions >= *scenario.unplugAfter && !handle.broken) {
            handle.broken = true;
            removeInterface(session, scenario, handle.path);
        }
        ++handle.transactions;
        // The order matters: a pulled device fails whatever the command, and replies.count must
        // come before driverReply, whose at() throws for a command without an entry. The finger
        // query needs none, as fingerReply makes its answer. A scripted `fail` yields no word and
        // ends in the last branch.
        if (handle.broken || handle.plugEpoch != m_plugEpoch)
            reply.error = vsp::ERR_GEN_FAILURE;
        else if (request.code != IOCTL_SENSOR_COMMAND
                 || (request.word != CMD_FINGER_QUERY && !scenario.replies.count(request.word)))
            reply.error = vsp::ERR_INVALID_FUNCTION;
        else if (scenario.shortReplies.count(request.word))
            reply.error = vsp::ERR_INVALID_DATA; // as the Win32 backend fails a reply short of a word
        else if ((word = driverReply(session, scenario, request.word)))
            reply.word = *word;
        else
            reply.error = vsp::ERR_GEN_FAILURE;
        emit transaction(request.word, reply.error == vsp::ERR_NONE, reply.word);
        break;
    }
    case vsp::MessageType::Sleep:
        // A real delay is handed back in the answer; sleeping here would hold m_mutex and stall
        // the other connections.
        if (m_scenario.virtualClock)
            session.virtualMs += request.ms;
        else
            answer.delayMs = request.ms;
        break;
    case vsp::MessageType::Clock:
        reply.ms = clockMs(session);
        break;
    default:
        reply.error = vsp::ERR_BAD_REQUEST;
        break;
    }
    return answer;
}

// Reads m_scenario rather than the connection's copy, since `service` and `service-stop-polls`
// cannot follow `every`.
vsp::Reply SensorModel::serviceReply(const vsp::Request &request)
{
    vsp::Reply reply = vsp::Reply::to(request.type);
    switch (request.type) {
    case vsp::MessageType::OpenManager:
        if (m_scenario.service == ServiceSetting::ManagerRefused)
            return vsp::Reply::refused(request.type, vsp::ERR_ACCESS_DENIED);
        break;
    case vsp::MessageType::OpenService:
        if (m_scenario.service == ServiceSetting::Absent
            || vsp::fromUtf8(request.text) != BIOMETRIC_SERVICE_NAME)
            return vsp::Reply::refused(request.type, vsp::ERR_SERVICE_DOES_NOT_EXIST);
        break;
    case vsp::MessageType::QueryService:
        // After an accepted stop, the service answers stop-pending for the set number of polls.
        if (m_stopRequested) {
            // With stopPolls 2, two queries answer stop-pending (2 to 1, 1 to 0) and the third
            // stopped. An empty m_pollsLeft takes neither branch, so the stop stays pending.
            if (m_pollsLeft && *m_pollsLeft == 0) {
                m_stopRequested = false;
                m_serviceState = ServiceState::Stopped;
                emit serviceChanged(stateName());
            } else if (m_pollsLeft) {
                --*m_pollsLeft;
            }
        }
        reply.state = std::uint32_t(m_serviceState);
        break;
    case vsp::MessageType::StopService:
        if (m_serviceState == ServiceState::Stopped)
            return vsp::Reply::refused(request.type, vsp::ERR_SERVICE_NOT_ACTIVE);
        // This also refuses a second stop while the first is pending, which would otherwise
        // restart the countdown.
        if (m_serviceState != ServiceState::Running && m_serviceState != ServiceState::Paused)
            return vsp::Reply::refused(request.type, vsp::ERR_SERVICE_CANNOT_ACCEPT_CTRL);
        m_serviceState = ServiceState::StopPending;
        m_stopRequested = true;
        m_pollsLeft = m_scenario.stopPolls;
        reply.state = std::uint32_t(m_serviceState);
        emit serviceChanged(stateName());
        emit event(QStringLiteral("service stop requested"));
        break;
    default:
        break;
    }
    return reply;
}

std::optional<std::int32_t> SensorModel::driverReply(Session &session, const Scenario &scenario,
                                                     std::int32_t command)
{
    if (command == CMD_FINGER_QUERY)
        return fingerReply(session, scenario);
    return scenario.replies.at(command);
}

std::int32_t SensorModel::fingerReply(Session &session, const Scenario &scenario)
{
    if (m_padMode)
        return m_padPressed ? 1 : 0;
    if (!scenario.finger.empty()) {
        // `finger 0 0 1` answers 0, 0, 1 and then 1 again: the index goes on rising, and min holds
        // it at the last reply.
        const std::size_t at = std::min(session.fingerIndex++, scenario.finger.size() - 1);
        return scenario.finger[at];
    }
    const std::int64_t now = clockMs(session);
    // The timeline starts at the first query that gets here, not when the connection opens. With
    // entries (0, 0) and (1000, 1), a query 999 ms later gets 0 and one 1000 ms later gets 1.
    if (!session.firstFingerQueryMs)
        session.firstFingerQueryMs = now;
    const std::int64_t elapsed = now - *session.firstFingerQueryMs;
    std::int32_t reply = 0; // before the timeline's first entry: no finger
    for (const auto &[at, value] : scenario.fingerAt) {
        if (at > elapsed)
            break;
        reply = value;
    }
    return reply;
}

bool SensorModel::present(const Session &session, const std::string &path) const
{
    return std::find(session.unplugged.begin(), session.unplugged.end(), path) == session.unplugged.end();
}

void SensorModel::removeInterface(Session &session, const Scenario &scenario, const std::string &path)
{
    if (scenario.unplugThisConnectionOnly) {
        session.unplugged.push_back(path);
        emit event(QStringLiteral("unplugged %1 on connection %2").arg(QString::fromStdString(path)).arg(session.connection));
        return;
    }
    // pluggedChanged marks the step from some interface to none, so losing one of two paths does
    // not send it.
    const bool wasPlugged = !m_present.empty();
    m_present.erase(std::remove(m_present.begin(), m_present.end(), path), m_present.end());
    emit event(QStringLiteral("unplugged %1").arg(QString::fromStdString(path)));
    if (wasPlugged && m_present.empty())
        emit pluggedChanged(false);
}

// The controls emit once the lock is released: their receivers on this thread are called
// directly and may ask the model again.
void SensorModel::setReply(std::int32_t command, std::optional<std::int32_t> reply)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_scenario.replies[command] = reply;
}

void SensorModel::setAnswerTime(std::uint32_t ms)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // A command's own time wins in latencyFor, so entries left here would hide the new one.
    m_scenario.latency.clear();
    m_scenario.latencyAll = ms;
}

void SensorModel::setService(ServiceSetting setting)
{
    QString state;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_scenario.service = setting;
        m_serviceState = stateOf(setting);
        // A countdown left running would turn the new state into stopped at a later query.
        m_stopRequested = false;
        state = stateName();
    }
    emit serviceChanged(state);
}

void SensorModel::setPlugged(bool plugged)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // The right side is the present state; asking for what already holds returns without a
        // signal.
        if (plugged == !m_present.empty())
            return;
        if (plugged) {
            m_present = m_scenario.interfaces;
        } else {
            // Pulling the cable breaks every handle opened before it.
            m_present.clear();
            // Handles keep the epoch they were opened in: one from epoch 3 fails once this is 4,
            // even after the cable is back.
            ++m_plugEpoch;
        }
    }
    emit event(plugged ? QStringLiteral("plugged in") : QStringLiteral("unplugged"));
    emit pluggedChanged(plugged);
}

bool SensorModel::plugged() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return !m_present.empty();
}

QString SensorModel::serviceStateName() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return stateName();
}

// Takes no lock, because serviceReply and setService call it while holding m_mutex, which cannot
// be locked twice by one thread; serviceStateName is the locking way in.
QString SensorModel::stateName() const
{
    if (m_scenario.service == ServiceSetting::Absent || m_scenario.service == ServiceSetting::ManagerRefused)
        return QString::fromLatin1(serviceSettingName(m_scenario.service));
    for (const auto &[setting, state] : settingStates)
        if (state == m_serviceState)
            return QString::fromLatin1(serviceSettingName(setting));
    return QStringLiteral("other");
}
