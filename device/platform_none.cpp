/*
 * Answers the platform interface with fixed failures, for a build with no sensor backend. The
 * opening calls return the failure value the interface names for them, and lastError() gives one
 * constant code whichever call failed. Only the sleep and the clock do real work, and no state is
 * kept between calls.
 */
#include "platform.h"

#include <chrono>
#include <thread>

namespace {

// A platform with no service manager and no sensor interfaces: every run fails at its first step.
class NoPlatform final : public Platform
{
public:
    // Fails with -1, as openDevicePath does, while the two service opens fail with NO_HANDLE, 0;
    // the interface fixes which value goes with which call.
    PlatformHandle openInterfaceSet(const InterfaceClassGuid &) override { return INVALID_PLATFORM_HANDLE; }
    bool enumerateInterface(PlatformHandle, const InterfaceClassGuid &, std::uint32_t, InterfaceRecord &) override { return false; }
    bool queryInterfaceDetailSize(PlatformHandle, const InterfaceRecord &, std::uint32_t &) override { return false; }
    bool readInterfaceDetail(PlatformHandle, const InterfaceRecord &, void *, std::uint32_t, std::uint32_t &) override { return false; }
    void destroyInterfaceSet(PlatformHandle) override {}
    PlatformHandle openDevicePath(const std::u16string &) override { return INVALID_PLATFORM_HANDLE; }
    bool deviceControl(PlatformHandle, std::uint32_t, std::int32_t, std::int32_t &) override { return false; }
    void closeHandle(PlatformHandle) override {}
    // Same number as PLATFORM_ERROR_SERVICE_DOES_NOT_EXIST, so a failed openServiceManager reads
    // as an absent service, not a refused one.
    std::uint32_t lastError() override { return 1060; } // the service manager's "does not exist"
    PlatformHandle openServiceManager() override { return NO_HANDLE; }
    PlatformHandle openService(PlatformHandle, const std::u16string &) override { return NO_HANDLE; }
    bool queryServiceStatus(PlatformHandle, ServiceStatus &) override { return false; }
    bool controlServiceStop(PlatformHandle, ServiceStatus &) override { return false; }
    void closeServiceHandle(PlatformHandle) override {}
    void sleepMs(std::uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    std::int64_t monotonicMs() override
    {
        // The steady clock never runs backwards, so differences between two readings hold even
        // when the system time is changed; a single reading is no date.
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    std::string toLocal8Bit(const std::u16string &text) override { return std::string(text.begin(), text.end()); }
};

} // namespace

std::unique_ptr<Platform> createDefaultPlatform()
{
    return std::make_unique<NoPlatform>();
}
