// The virtual sensor's scenario parser, fed any text a scenario file might hold.

#include "sim/scenario.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const ScenarioResult result = parseScenario(std::string_view(reinterpret_cast<const char *>(data), size));
    if (!result.scenario) {
        if (result.line < 1 || result.error.empty())
            std::abort();
        return 0;
    }
    // An accepted scenario keeps within the limits the virtual sensor sizes its state by.
    const Scenario &s = *result.scenario;
    if (s.interfaces.empty() || s.interfaces.size() > MAX_INTERFACES || s.finger.size() > MAX_FINGER_STEPS
        || s.fingerAt.size() > MAX_FINGER_STEPS)
        std::abort();
    for (const std::string &path : s.interfaces)
        if (path.empty() || path.size() > MAX_INTERFACE_PATH)
            std::abort();
    for (std::size_t i = 1; i < s.fingerAt.size(); ++i)
        if (s.fingerAt[i - 1].first > s.fingerAt[i].first)
            std::abort();
    return 0;
}
