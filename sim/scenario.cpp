/*
 * Turns scenario text into a Scenario and answers questions about one. Parser::run cuts the text
 * into lines and words, parse finds the directive's row in a table, and the row's handler checks
 * the line against the scenario so far and returns an Effect, which run applies before it reads
 * the next line. Keeping the check apart from the effect lets `every` check a directive once and
 * play it later, on chosen connections, through Scenario::forConnection. The first error ends the
 * parse, and its reason travels in m_error.
 */
#include "sim/scenario.h"

#include "sim/printable.h"
#include "device/sensorcommands.h"
#include "wire/virtualsensorprotocol.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>

namespace {

// The interface list goes out as one reply frame: type, error, count, then each path as a text.
constexpr std::size_t listReplyFixedSize = 1 + 4 + 2;
// Each path costs this on top of its own bytes: two paths of 30 and 40 bytes make a reply of 7 + 2
// + 30 + 2 + 40 = 81.
constexpr std::size_t listReplyPathOverhead = 2;

template <typename T>
using NameTable = std::pair<T, const char *>;

// Parsing, error messages and the reverse lookup share this table, so a new setting needs a row
// here, or serviceSettingName would call it running.
constexpr NameTable<ServiceSetting> serviceNames[] = {
    {ServiceSetting::Running, "running"},
    {ServiceSetting::Stopped, "stopped"},
    {ServiceSetting::StopPending, "stop-pending"},
    {ServiceSetting::StartPending, "start-pending"},
    {ServiceSetting::Paused, "paused"},
    {ServiceSetting::Absent, "absent"},
    {ServiceSetting::ManagerRefused, "manager-refused"},
};

constexpr NameTable<bool> clockNames[] = {{true, "virtual"}, {false, "real"}}; // virtual clock?

// Exact, case-sensitive match. An empty result means that no row has the name, which for the bool
// table is not the same as a found false.
template <typename T, std::size_t N>
std::optional<T> valueNamed(const NameTable<T> (&table)[N], std::string_view name)
{
    for (const auto &[value, text] : table)
        if (name == text)
            return value;
    return std::nullopt;
}

// "a, b, c": what an error offers instead.
template <typename T, std::size_t N>
std::string namesOf(const NameTable<T> (&table)[N])
{
    std::string out;
    for (const auto &entry : table)
        out += (out.empty() ? "" : ", ") + std::string(entry.second);
    return out;
}

// No '\n' here, as run splits on it first; '\r' counts, so a line ending in CRLF leaves nothing
// stray on its last word.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// '#' opens a comment only at the start of a word: device paths are full of '#'.
std::vector<std::string_view> words(std::string_view line)
{
    // The words are views into the caller's text, so whatever an effect keeps must be copied out
    // of them.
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

// Takes a whole decimal word or nothing: `12ms`, `0x10`, `+5`, an empty word and a value outside
// T's range all give nullopt. from_chars would stop at the `m` of `12ms` and report 12, hence the
// test of stop against end.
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

using Words = std::vector<std::string_view>;
using Effect = std::function<void(Scenario &)>;

class Parser
{
public:
    // Replies start from the defaults; interfaces and the finger only when the file names none.
    Parser() : m_scenario(defaultScenario())
    {
        // Left in place, the default path would stand first in each file's list, and the default
        // timeline would make the finger handler refuse its line.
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
            if (!line.empty()) {
                // The effect has to be applied before the next line is parsed: the handlers find a
                // full list, or finger mixed with finger-at, by looking at the scenario so far.
                const std::optional<Effect> effect = parse(m_scenario, line, false);
                if (!effect)
                    return {std::nullopt, lineNumber, m_error};
                (*effect)(m_scenario);
            }
            at = end + 1;
        }
        if (m_scenario.interfaces.empty())
            m_scenario.interfaces.push_back(vsp::DEFAULT_SENSOR_PATH);
        if (m_scenario.finger.empty() && m_scenario.fingerAt.empty())
            m_scenario.fingerAt = defaultScenario().fingerAt;
        // SensorModel::fingerReply stops at the first entry that lies ahead, so it needs them by
        // time. Being stable, the sort keeps file order among equal times, and there the later
        // line wins.
        std::stable_sort(m_scenario.fingerAt.begin(), m_scenario.fingerAt.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        return {std::move(m_scenario), 0, {}};
    }

private:
    // Each directive's handler checks its line against the scenario read so far and gives what
    // the line does to a scenario; the arguments' count is checked before it runs.
    struct Directive
    {
        const char *name;
        const char *usage;
        std::size_t least, most; // arguments
        bool schedulable;        // may follow `every`
        // Called only after parse has checked the count, so a handler may index line[1] up to
        // line[least] without a test of its own.
        std::optional<Effect> (Parser::*handler)(const Scenario &, const Words &);
    };
    static const Directive directives[];

    static const Directive *directiveNamed(std::string_view name);
    std::optional<Effect> parse(const Scenario &s, const Words &line, bool scheduled);

    std::nullopt_t fail(std::string reason)
    {
        m_error = std::move(reason);
        return std::nullopt;
    }

    std::optional<std::uint32_t> milliseconds(std::string_view word)
    {
        // The limit is that of a signed 32-bit number although the result is unsigned: 2147483647
        // passes, 2147483648 and -1 do not.
        const auto value = number<std::int64_t>(word, 0);
        if (!value || *value > std::numeric_limits<std::int32_t>::max())
            return fail("'" + printable(word) + "' is not a time in milliseconds");
        return std::uint32_t(*value);
    }

    std::optional<std::uint32_t> count(std::string_view word, std::int64_t least, const char *what)
    {
        const auto value = number<std::int64_t>(word, least);
        if (!value || *value > std::numeric_limits<std::int32_t>::max())
            return fail("'" + printable(word) + "' is not " + what);
        return std::uint32_t(*value);
    }

    std::optional<std::int32_t> command(std::string_view word)
    {
        const auto value = number<std::int32_t>(word);
        if (!value)
            return fail("'" + printable(word) + "' is not a command word");
        return value;
    }

    std::optional<std::int32_t> replyValue(std::string_view word)
    {
        const auto value = number<std::int32_t>(word);
        if (!value)
            return fail("'" + printable(word) + "' is not a signed 32-bit reply");
        return value;
    }

    std::optional<Effect> service(const Scenario &, const Words &line)
    {
        const auto setting = valueNamed(serviceNames, line[1]);
        if (!setting)
            return fail("unknown service state '" + printable(line[1]) + "' (" + namesOf(serviceNames) + ")");
        return Effect([setting = *setting](Scenario &s) { s.service = setting; });
    }

    // `never` becomes nullopt, which is not the same as 0: with 0 the first query after the stop
    // already finds the service stopped.
    std::optional<Effect> serviceStopPolls(const Scenario &, const Words &line)
    {
        if (line[1] == "never")
            return Effect([](Scenario &s) { s.stopPolls.reset(); });
        const auto polls = count(line[1], 0, "a count or 'never'");
        if (!polls)
            return std::nullopt;
        return Effect([polls = *polls](Scenario &s) { s.stopPolls = polls; });
    }

    std::optional<Effect> interface(const Scenario &s, const Words &line)
    {
        if (line[1].size() > MAX_INTERFACE_PATH)
            return fail("interface path longer than " + std::to_string(MAX_INTERFACE_PATH) + " bytes");
        if (s.interfaces.size() == MAX_INTERFACES)
            return fail("more than " + std::to_string(MAX_INTERFACES) + " interfaces");
        if (m_listSize + listReplyPathOverhead + line[1].size() > vsp::MAX_PAYLOAD_SIZE)
            return fail("interface list larger than one frame (" + std::to_string(vsp::MAX_PAYLOAD_SIZE) + " bytes)");
        m_listSize += listReplyPathOverhead + line[1].size();
        return Effect([path = std::string(line[1])](Scenario &s) { s.interfaces.push_back(path); });
    }

    std::optional<Effect> reply(const Scenario &, const Words &line)
    {
        const auto cmd = command(line[1]);
        if (!cmd)
            return std::nullopt;
        // The driver completes a short call but returns only part of the word.
        const bool isShort = line[2] == "short";
        std::optional<std::int32_t> value;
        if (line[2] == "ack") {
            value = DRIVER_ACK_WORD;
        } else if (line[2] != "fail" && !isShort) {
            value = replyValue(line[2]);
            if (!value)
                return std::nullopt;
        }
        return Effect([cmd = *cmd, value, isShort](Scenario &s) {
            // The last line for a command wins: after `reply 5 short`, a line `reply 5 7` must
            // drop the short mark, or the 7 would not be sent.
            s.shortReplies.erase(cmd);
            if (isShort) {
                // SensorModel::handle refuses a command without an entry in replies before it
                // looks at shortReplies, so a short one needs an entry too. emplace keeps a value
                // that is already there.
                s.replies.emplace(cmd, 0);
                s.shortReplies.insert(cmd);
            } else {
                s.replies[cmd] = value;
            }
        });
    }

    std::optional<Effect> finger(const Scenario &s, const Words &line)
    {
        if (!s.fingerAt.empty())
            return fail("finger and finger-at cannot be combined");
        // Word 0 is the directive, so line.size() - 1 is the number of replies. Repeated finger
        // lines append, and the limit holds for their sum.
        if (s.finger.size() + line.size() - 1 > MAX_FINGER_STEPS)
            return fail("more than " + std::to_string(MAX_FINGER_STEPS) + " finger replies");
        std::vector<std::int32_t> replies;
        for (std::size_t i = 1; i < line.size(); ++i) {
            const auto value = replyValue(line[i]);
            if (!value)
                return std::nullopt;
            replies.push_back(*value);
        }
        return Effect([replies](Scenario &s) { s.finger.insert(s.finger.end(), replies.begin(), replies.end()); });
    }

    std::optional<Effect> fingerAt(const Scenario &s, const Words &line)
    {
        if (!s.finger.empty())
            return fail("finger and finger-at cannot be combined");
        if (s.fingerAt.size() == MAX_FINGER_STEPS)
            return fail("more than " + std::to_string(MAX_FINGER_STEPS) + " finger-at lines");
        const auto ms = milliseconds(line[1]);
        // The reply is read only if the time was good, so m_error keeps the first complaint, and a
        // value here proves that ms is set as well.
        const auto value = ms ? replyValue(line[2]) : std::nullopt;
        if (!value)
            return std::nullopt;
        return Effect([ms = *ms, value = *value](Scenario &s) { s.fingerAt.emplace_back(ms, value); });
    }

    std::optional<Effect> latency(const Scenario &, const Words &line)
    {
        const bool all = line[1] == "all";
        // With `all`, command 0 is only a filler that carries the line through the checks; the
        // effect then ignores cmd.
        const auto cmd = all ? std::optional<std::int32_t>(0) : command(line[1]);
        const auto ms = cmd ? milliseconds(line[2]) : std::nullopt;
        if (!ms)
            return std::nullopt;
        return Effect([all, cmd = *cmd, ms = *ms](Scenario &s) {
            if (all)
                s.latencyAll = ms;
            else
                s.latency[cmd] = ms;
        });
    }

    std::optional<Effect> keepCancelled(const Scenario &, const Words &line)
    {
        const auto cmd = command(line[1]);
        if (!cmd)
            return std::nullopt;
        return Effect([cmd = *cmd](Scenario &s) { s.keptCancelled.insert(cmd); });
    }

    std::optional<Effect> unplugAfter(const Scenario &, const Words &line)
    {
        const auto n = count(line[1], 0, "a count");
        if (!n)
            return std::nullopt;
        return Effect([n = *n](Scenario &s) { s.unplugAfter = n; });
    }

    std::optional<Effect> clock(const Scenario &, const Words &line)
    {
        const auto isVirtual = valueNamed(clockNames, line[1]);
        // Asks whether the name was found, not which clock it is: `real` gives an optional that
        // holds false and is accepted.
        if (!isVirtual)
            return fail("unknown clock '" + printable(line[1]) + "' (" + namesOf(clockNames) + ")");
        return Effect([isVirtual = *isVirtual](Scenario &s) { s.virtualClock = isVirtual; });
    }

    // Parsed once, here; each connection it names plays what it parsed to. It replaces the
    // connection's finger script rather than adding to it, and its unplug is the connection's own.
    std::optional<Effect> every(const Scenario &, const Words &line)
    {
        // At least 1, because scheduledFor and forConnection take the connection number modulo n.
        const auto n = count(line[1], 1, "a count of at least 1");
        if (!n)
            return std::nullopt;
        const Words rest(line.begin() + 2, line.end());
        // Checked against a scenario of its own, so a bad schedule is refused at its own line.
        const std::optional<Effect> played = parse(Scenario(), rest, true);
        if (!played)
            return std::nullopt;
        // Settled now and kept as flags, since rest only views the text, which may be gone when
        // the entry is played.
        const bool finger = rest[0] == "finger", unplug = rest[0] == "unplug-after";
        Scenario::Scheduled entry{*n, [played = *played, finger, unplug](Scenario &s) {
                                      if (finger) {
                                          // The finger effect appends, so without this the file's
                                          // own replies would be played first.
                                          s.finger.clear();
                                          s.fingerAt.clear();
                                      }
                                      played(s);
                                      // Set on the copy made for one connection;
                                      // SensorModel::removeInterface then hides the path from that
                                      // session alone.
                                      if (unplug)
                                          s.unplugThisConnectionOnly = true;
                                  }};
        return Effect([entry = std::move(entry)](Scenario &s) { s.schedule.push_back(entry); });
    }

    Scenario m_scenario;
    std::string m_error;
    std::size_t m_listSize = listReplyFixedSize;
};

// parse takes the argument limits, the usage text and the right to follow `every` from these rows,
// so a new directive needs a row as well as a handler. `every` has no upper limit because the
// directive inside it is counted by its own row, and it is not schedulable, so it cannot be
// nested.
const Parser::Directive Parser::directives[] = {
    {"service", "service <state>", 1, 1, false, &Parser::service},
    {"service-stop-polls", "service-stop-polls <n|never>", 1, 1, false, &Parser::serviceStopPolls},
    {"interface", "interface <path>", 1, 1, false, &Parser::interface},
    {"reply", "reply <cmd> <value|ack|fail|short>", 2, 2, true, &Parser::reply},
    {"latency", "latency <cmd|all> <ms>", 2, 2, true, &Parser::latency},
    {"unplug-after", "unplug-after <n>", 1, 1, true, &Parser::unplugAfter},
    {"finger", "finger <r1> <r2> ...", 1, MAX_FINGER_STEPS, true, &Parser::finger},
    {"finger-at", "finger-at <ms> <reply>", 2, 2, false, &Parser::fingerAt},
    {"keep-cancelled", "keep-cancelled <cmd>", 1, 1, false, &Parser::keepCancelled},
    {"clock", "clock <virtual|real>", 1, 1, false, &Parser::clock},
    {"every", "every <n> <directive ...>", 2, std::numeric_limits<std::size_t>::max(), false, &Parser::every},
};

const Parser::Directive *Parser::directiveNamed(std::string_view name)
{
    for (const Directive &d : directives)
        if (name == d.name)
            return &d;
    return nullptr;
}

std::optional<Effect> Parser::parse(const Scenario &s, const Words &line, bool scheduled)
{
    const Directive *d = directiveNamed(line[0]);
    // Tested before the plain unknown name, so a misspelt directive after `every` is answered with
    // the list of those that may stand there.
    if (scheduled && (!d || !d->schedulable)) {
        std::string offered;
        for (const Directive &each : directives)
            if (each.schedulable)
                offered += (offered.empty() ? "" : ", ") + std::string(each.name);
        return fail("every cannot schedule '" + printable(line[0]) + "' (" + offered + ")");
    }
    if (!d)
        return fail("unknown directive '" + printable(line[0]) + "'");
    if (line.size() - 1 < d->least || line.size() - 1 > d->most)
        return fail(std::string("expected: ") + d->usage);
    return (this->*d->handler)(s, line);
}

} // namespace

// A command's own time wins even when it is 0: with latencyAll 50 and latency[5] = 0, command 5
// takes 0 ms and a command without an entry 50.
std::uint32_t Scenario::latencyFor(std::int32_t command) const
{
    const auto it = latency.find(command);
    return it == latency.end() ? latencyAll : it->second;
}

// Connection 0 has to be ruled out, since 0 % n is 0 and would match each entry.
bool Scenario::scheduledFor(std::uint64_t connection) const
{
    return connection > 0
        && std::any_of(schedule.begin(), schedule.end(), [connection](const Scheduled &entry) {
               return connection % entry.every == 0;
           });
}

// Works on a copy, so the next connection starts from the unchanged scenario. With an `every 2`
// and an `every 3`, connection 6 gets both, the later line having the last word, and connection 4
// gets the first alone.
Scenario Scenario::forConnection(std::uint64_t connection) const
{
    Scenario s = *this;
    for (const Scheduled &entry : schedule)
        if (connection != 0 && connection % entry.every == 0)
            entry.apply(s);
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
    // Reached only by a value without a row in the table.
    return "running";
}

std::optional<ServiceSetting> serviceSettingFromName(std::string_view name)
{
    return valueNamed(serviceNames, name);
}

std::vector<ServiceSetting> serviceSettings()
{
    std::vector<ServiceSetting> all;
    for (const auto &entry : serviceNames)
        all.push_back(entry.first);
    return all;
}
