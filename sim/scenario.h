#pragma once

// The scenario file of the virtual sensor: one directive per line. The parser is a pure
// function from text to a scenario, or to the first error and its line.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class ServiceSetting { Running, Stopped, StopPending, StartPending, Paused, Absent, ManagerRefused };

struct Scenario
{
    ServiceSetting service = ServiceSetting::Running;
    std::optional<std::uint32_t> stopPolls = 0;   // nullopt: the stop never completes
    std::vector<std::string> interfaces;          // in enumeration order
    std::map<std::int32_t, std::optional<std::int32_t>> replies; // nullopt: the driver call fails
    std::set<std::int32_t> shortReplies; // answered with fewer bytes than a word
    std::set<std::int32_t> keptCancelled; // held through the caller's cancellation (the Windows test driver)
    std::vector<std::int32_t> finger;             // successive 109 replies; the last repeats
    std::vector<std::pair<std::uint32_t, std::int32_t>> fingerAt; // (ms after the first 109, reply), by time
    std::map<std::int32_t, std::uint32_t> latency;
    std::uint32_t latencyAll = 0;
    std::optional<std::uint32_t> unplugAfter;
    bool unplugThisConnectionOnly = false; // set by a scheduled unplug: the next connection finds the interface again
    bool virtualClock = false;

    // `every <n> <directive>`: what the directive does, played on connections n, 2n, 3n, ...
    struct Scheduled
    {
        std::uint32_t every;
        std::function<void(Scenario &)> apply;
    };
    std::vector<Scheduled> schedule;

    std::uint32_t latencyFor(std::int32_t command) const;
    bool scheduledFor(std::uint64_t connection) const;
    // This scenario with the scheduled directives of the 1-based connection applied, in file order.
    Scenario forConnection(std::uint64_t connection) const;
};

// What a run sees with no scenario file: it passes.
Scenario defaultScenario();

struct ScenarioResult
{
    std::optional<Scenario> scenario; // set when the text was accepted
    int line = 0;                     // 1-based line of the error
    std::string error;
};

ScenarioResult parseScenario(std::string_view text);

constexpr std::size_t MAX_INTERFACES = 1024;
constexpr std::size_t MAX_INTERFACE_PATH = 2048;
constexpr std::size_t MAX_FINGER_STEPS = 4096;

const char *serviceSettingName(ServiceSetting setting);
std::optional<ServiceSetting> serviceSettingFromName(std::string_view name);
// Every setting, in the order the scenario file's documentation gives them.
std::vector<ServiceSetting> serviceSettings();
