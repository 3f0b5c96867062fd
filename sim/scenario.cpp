#include "sim/scenario.h"

#include "sim/printable.h"
#include "device/sensorcommands.h"
#include "wire/virtualsensorprotocol.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace {

// The interface list goes out as one reply frame: type, error, count, then each path as a text.
constexpr std::size_t listReplyFixedSize = 1 + 4 + 2;
constexpr std::size_t listReplyPathOverhead = 2;

constexpr std::pair<ServiceSetting, const char *> serviceNames[] = {
    {ServiceSetting::Running, "running"},
    {ServiceSetting::Stopped, "stopped"},
    {ServiceSetting::StopPending, "stop-pending"},
    {ServiceSetting::StartPending, "start-pending"},
    {ServiceSetting::Paused, "paused"},
    {ServiceSetting::Absent, "absent"},
    {ServiceSetting::ManagerRefused, "manager-refused"},
};

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// '#' opens a comment only at the start of a word: device paths are full of '#'.
std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && isSpace(line[at]))
            ++at;
        if (at == line.size() || line[at] == '#')
            break;
        const std::size_t start = at;
        while (at < line.size() && !isSpace(line[at]))
            ++at;
        out.push_back(line.substr(start, at - start));
    }
    return out;
}

template <typename T>
std::optional<T> number(std::string_view word, T least = std::numeric_limits<T>::min())
{
    T value{};
    const char *end = word.data() + word.size();
    if (!word.empty() && word.front() == '+')
        return std::nullopt;
    const auto [stop, error] = std::from_chars(word.data(), end, value);
    if (error != std::errc() || stop != end || value < least)
        return std::nullopt;
    return value;
}

class Parser
{
public:
    // Replies start from the defaults; interfaces and the finger only when the file names none.
    Parser() : m_scenario(defaultScenario())
    {
        m_scenario.interfaces.clear();
        m_scenario.fingerAt.clear();
    }

    ScenarioResult run(std::string_view text)
    {
        // Editors on Windows like to mark their files; UTF-16 would parse as words full of NULs.
        if (text.substr(0, 3) == "\xEF\xBB\xBF")
            text.remove_prefix(3);
        else if (text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF")
            return {std::nullopt, 1, "UTF-16 text: save the file as UTF-8"};
        int lineNumber = 0;
        std::size_t at = 0;
        while (at <= text.size()) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            ++lineNumber;
            const auto line = words(text.substr(at, end - at));
            if (!line.empty() && !directive(m_scenario, line))
                return {std::nullopt, lineNumber, m_error};
            at = end + 1;
        }
        if (m_scenario.interfaces.empty())
            m_scenario.interfaces.push_back(vsp::DEFAULT_SENSOR_PATH);
        if (m_scenario.finger.empty() && m_scenario.fingerAt.empty())
            m_scenario.fingerAt = defaultScenario().fingerAt;
        std::stable_sort(m_scenario.fingerAt.begin(), m_scenario.fingerAt.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        return {std::move(m_scenario), 0, {}};
    }

    // A directive that `every` schedules: it replaces the connection's finger script rather than
    // adding to it, and its unplug is the connection's own.
    bool scheduled(Scenario &s, const std::vector<std::string_view> &line)
    {
        if (line[0] == "finger") {
            s.finger.clear();
            s.fingerAt.clear();
        }
        if (!directive(s, line))
            return false;
        if (line[0] == "unplug-after")
            s.unplugThisConnectionOnly = true;
        return true;
    }

private:
    bool fail(std::string reason)
    {
        m_error = std::move(reason);
        return false;
    }

    bool arguments(const std::vector<std::string_view> &line, std::size_t least, std::size_t most,
                   const char *usage)
    {
        if (line.size() - 1 < least || line.size() - 1 > most)
            return fail(std::string("expected: ") + usage);
        return true;
    }

    std::optional<std::uint32_t> milliseconds(std::string_view word)
    {
        const auto value = number<std::int64_t>(word, 0);
        if (!value || *value > std::numeric_limits<std::int32_t>::max()) {
            fail("'" + printable(word) + "' is not a time in milliseconds");
            return std::nullopt;
        }
        return std::uint32_t(*value);
    }

    std::optional<std::int32_t> command(std::string_view word)
    {
        const auto value = number<std::int32_t>(word);
        if (!value)
            fail("'" + printable(word) + "' is not a command word");
        return value;
    }

    std::optional<std::int32_t> replyValue(std::string_view word)
    {
        const auto value = number<std::int32_t>(word);
        if (!value)
            fail("'" + printable(word) + "' is not a signed 32-bit reply");
        return value;
    }

    bool directive(Scenario &s, const std::vector<std::string_view> &line)
    {
        const std::string_view name = line[0];
        if (name == "service") {
            if (!arguments(line, 1, 1, "service <state>"))
                return false;
            const auto setting = serviceSettingFromName(line[1]);
            if (!setting)
                return fail("unknown service state '" + printable(line[1])
                            + "' (running, stopped, stop-pending, start-pending, paused, absent, manager-refused)");
            s.service = *setting;
        } else if (name == "service-stop-polls") {
            if (!arguments(line, 1, 1, "service-stop-polls <n|never>"))
                return false;
            if (line[1] == "never") {
                s.stopPolls.reset();
            } else {
                const auto polls = number<std::int64_t>(line[1], 0);
                if (!polls || *polls > std::numeric_limits<std::int32_t>::max())
                    return fail("'" + printable(line[1]) + "' is not a count or 'never'");
                s.stopPolls = std::uint32_t(*polls);
            }
        } else if (name == "interface") {
            if (!arguments(line, 1, 1, "interface <path>"))
                return false;
            if (line[1].size() > MAX_INTERFACE_PATH)
                return fail("interface path longer than " + std::to_string(MAX_INTERFACE_PATH) + " bytes");
            if (s.interfaces.size() == MAX_INTERFACES)
                return fail("more than " + std::to_string(MAX_INTERFACES) + " interfaces");
            if (m_listSize + listReplyPathOverhead + line[1].size() > vsp::MAX_PAYLOAD_SIZE)
                return fail("interface list larger than one frame (" + std::to_string(vsp::MAX_PAYLOAD_SIZE) + " bytes)");
            m_listSize += listReplyPathOverhead + line[1].size();
            s.interfaces.emplace_back(line[1]);
        } else if (name == "reply") {
            if (!arguments(line, 2, 2, "reply <cmd> <value|ack|fail|short>"))
                return false;
            const auto cmd = command(line[1]);
            if (!cmd)
                return false;
            s.shortReplies.erase(*cmd);
            if (line[2] == "ack") {
                s.replies[*cmd] = DRIVER_ACK_WORD;
            } else if (line[2] == "short") {
                // The driver completes the call but returns only part of the word.
                s.replies.emplace(*cmd, 0);
                s.shortReplies.insert(*cmd);
            } else if (line[2] == "fail") {
                s.replies[*cmd] = std::nullopt;
            } else {
                const auto value = replyValue(line[2]);
                if (!value)
                    return false;
                s.replies[*cmd] = *value;
            }
        } else if (name == "finger") {
            if (!arguments(line, 1, MAX_FINGER_STEPS, "finger <r1> <r2> ..."))
                return false;
            if (!s.fingerAt.empty())
                return fail("finger and finger-at cannot be combined");
            if (s.finger.size() + line.size() - 1 > MAX_FINGER_STEPS)
                return fail("more than " + std::to_string(MAX_FINGER_STEPS) + " finger replies");
            for (std::size_t i = 1; i < line.size(); ++i) {
                const auto value = replyValue(line[i]);
                if (!value)
                    return false;
                s.finger.push_back(*value);
            }
        } else if (name == "finger-at") {
            if (!arguments(line, 2, 2, "finger-at <ms> <reply>"))
                return false;
            if (!s.finger.empty())
                return fail("finger and finger-at cannot be combined");
            if (s.fingerAt.size() == MAX_FINGER_STEPS)
                return fail("more than " + std::to_string(MAX_FINGER_STEPS) + " finger-at lines");
            const auto ms = milliseconds(line[1]);
            const auto value = ms ? replyValue(line[2]) : std::nullopt;
            if (!value)
                return false;
            s.fingerAt.emplace_back(*ms, *value);
        } else if (name == "latency") {
            if (!arguments(line, 2, 2, "latency <cmd|all> <ms>"))
                return false;
            const auto cmd = line[1] == "all" ? std::optional<std::int32_t>(0) : command(line[1]);
            const auto ms = cmd ? milliseconds(line[2]) : std::nullopt;
            if (!ms)
                return false;
            if (line[1] == "all")
                s.latencyAll = *ms;
            else
                s.latency[*cmd] = *ms;
        } else if (name == "keep-cancelled") {
            if (!arguments(line, 1, 1, "keep-cancelled <cmd>"))
                return false;
            const auto cmd = command(line[1]);
            if (!cmd)
                return false;
            s.keptCancelled.insert(*cmd);
        } else if (name == "unplug-after") {
            if (!arguments(line, 1, 1, "unplug-after <n>"))
                return false;
            const auto n = number<std::int64_t>(line[1], 0);
            if (!n || *n > std::numeric_limits<std::int32_t>::max())
                return fail("'" + printable(line[1]) + "' is not a count");
            s.unplugAfter = std::uint32_t(*n);
        } else if (name == "clock") {
            if (!arguments(line, 1, 1, "clock <virtual|real>"))
                return false;
            if (line[1] != "virtual" && line[1] != "real")
                return fail("unknown clock '" + printable(line[1]) + "' (virtual, real)");
            s.virtualClock = line[1] == "virtual";
        } else if (name == "every") {
            if (line.size() < 3)
                return fail("expected: every <n> <directive ...>");
            const auto n = number<std::int64_t>(line[1], 1);
            if (!n || *n > std::numeric_limits<std::int32_t>::max())
                return fail("'" + printable(line[1]) + "' is not a count of at least 1");
            const std::vector<std::string_view> rest(line.begin() + 2, line.end());
            if (rest[0] != "reply" && rest[0] != "latency" && rest[0] != "unplug-after" && rest[0] != "finger")
                return fail("every cannot schedule '" + printable(rest[0]) + "' (reply, latency, unplug-after, finger)");
            // Checked on a scratch scenario, so a bad schedule is refused at its own line.
            Scenario trial;
            if (!scheduled(trial, rest))
                return false;
            s.schedule.push_back({std::uint32_t(*n), std::vector<std::string>(rest.begin(), rest.end())});
        } else {
            return fail("unknown directive '" + printable(name) + "'");
        }
        return true;
    }

    Scenario m_scenario;
    std::string m_error;
    std::size_t m_listSize = listReplyFixedSize;
};

} // namespace

std::uint32_t Scenario::latencyFor(std::int32_t command) const
{
    const auto it = latency.find(command);
    return it == latency.end() ? latencyAll : it->second;
}

bool Scenario::scheduledFor(std::uint64_t connection) const
{
    return connection > 0
        && std::any_of(schedule.begin(), schedule.end(), [connection](const Scheduled &entry) {
               return connection % entry.every == 0;
           });
}

Scenario Scenario::forConnection(std::uint64_t connection) const
{
    Scenario s = *this;
    Parser parser;
    for (const Scheduled &entry : schedule) {
        if (connection == 0 || connection % entry.every != 0)
            continue;
        const std::vector<std::string_view> words(entry.directive.begin(), entry.directive.end());
        parser.scheduled(s, words); // accepted when the file was read
    }
    return s;
}

Scenario defaultScenario()
{
    Scenario s;
    s.interfaces = {vsp::DEFAULT_SENSOR_PATH};
    s.replies = {{CMD_DRIVER_VERSION, DRIVER_ACK_WORD}, {CMD_SENSOR_VERSION, 88}, {CMD_CALIBRATE, 0},
                 {CMD_INTERRUPT_TEST, 0}, {CMD_DEADPIXEL_TEST, 0}, {CMD_DETECT_PREPARE, 0}};
    s.fingerAt = {{0, 0}, {1000, 1}};
    return s;
}

ScenarioResult parseScenario(std::string_view text)
{
    return Parser().run(text);
}

const char *serviceSettingName(ServiceSetting setting)
{
    for (const auto &[value, name] : serviceNames)
        if (value == setting)
            return name;
    return "running";
}

std::optional<ServiceSetting> serviceSettingFromName(std::string_view name)
{
    for (const auto &[value, text] : serviceNames)
        if (name == text)
            return value;
    return std::nullopt;
}
