#pragma once

// A scripted, recording stand-in for the operating system, for tests of the device layer and of
// the test engine. Fill in the scenario fields, run, then read what was called.

#include "device/platform.h"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// One platform call as the fake answered it.
struct FakeCall
{
    enum Kind {
        InterfaceSet, Enumerate, DetailSize, DetailRead, DestroyInterfaceSet, Open, Control, Close,
        ServiceManager, Service, QueryService, StopService, CloseService, Sleep
    };
    Kind kind;
    std::int64_t argument = 0; // Control: the command word; Close, CloseService: the handle;
                               // Sleep: milliseconds; Enumerate, Detail*: the index
    bool ok = true;            // the call succeeded; for the openers, a handle was given
    std::int64_t result = 0;   // Control: the reply word; openers: the handle; Query/StopService:
                               // the state; Detail*: the size required
};

class FakePlatform : public Platform
{
public:
    FakePlatform();

    // --- scenario: device interfaces ---
    std::vector<std::u16string> interfaces;     // present interfaces, in enumeration order
    bool interfaceSetFails = false;
    std::optional<std::uint32_t> enumerateFailsAt; // enumeration index that fails
    bool refuseOpen = false;

    // --- scenario: driver ---
    std::map<int, std::optional<std::int32_t>> replies; // nullopt: the driver call fails
    std::vector<std::int32_t> fingerReplies;            // successive 109 replies; the last repeats
    std::int64_t msPerTransaction = 0;                  // the fake clock moves this much per call
    std::function<void(int command)> beforeTransaction; // e.g. to move the clock or unplug

    // --- scenario: service manager ---
    bool managerRefused = false;
    std::uint32_t managerError = 5; // access denied
    bool serviceAbsent = false;
    ServiceState serviceState = ServiceState::Stopped;
    int pollsUntilStopped = 0;        // status queries after an accepted stop that still say stop-pending; -1: never
    bool stopRefused = false;
    std::uint32_t stopError = 5;      // a refused stop's error; not active: another client stopped it first
    std::optional<int> queryFailsAt;  // 0-based index of the status query that fails

    // The system's error that every other failing call leaves (an interface list, an open, a
    // driver call or a status query): by default the one for a device not working.
    std::uint32_t callError = 31;

    // --- the fake clock ---
    std::int64_t now = 0;

    // --- what happened ---
    std::vector<std::string> calls;      // one entry per platform call, e.g. "enumerate 1"
    std::vector<std::uint32_t> sleeps;
    std::vector<int> commands;           // command words that reached the driver
    std::set<PlatformHandle> openHandles;
    std::size_t mostHandlesHeld = 0;
    int serviceStopRequests = 0;
    int serviceQueries = 0;
    std::set<std::thread::id> callingThreads;
    std::uint32_t lastSizeField = 0;     // the detail record's size field as the caller set it

    std::vector<std::u16string> openedPaths;

    // Told of each call once the fake has answered it (its clock already moved), on the calling
    // thread: a test writes the calls into its own transcript beside the engine's reports, or
    // holds the call up, since the call returns only when this does.
    std::function<void(const FakeCall &call)> afterCall;

    // Drops the interfaces and breaks every open handle, like pulling the cable.
    void unplug();

    PlatformHandle openInterfaceSet(const InterfaceClassGuid &interfaceClass) override;
    bool enumerateInterface(PlatformHandle set, const InterfaceClassGuid &interfaceClass,
                            std::uint32_t index, InterfaceRecord &record) override;
    bool queryInterfaceDetailSize(PlatformHandle set, const InterfaceRecord &record,
                                  std::uint32_t &requiredSize) override;
    bool readInterfaceDetail(PlatformHandle set, const InterfaceRecord &record, void *detail,
                             std::uint32_t detailSize, std::uint32_t &requiredSize) override;
    void destroyInterfaceSet(PlatformHandle set) override;
    PlatformHandle openDevicePath(const std::u16string &path) override;
    bool deviceControl(PlatformHandle device, std::uint32_t controlCode, std::int32_t input,
                       std::int32_t &output) override;
    void closeHandle(PlatformHandle handle) override;
    std::uint32_t lastError() override { return m_lastError; }
    PlatformHandle openServiceManager() override;
    PlatformHandle openService(PlatformHandle manager, const std::u16string &name) override;
    bool queryServiceStatus(PlatformHandle service, ServiceStatus &status) override;
    bool controlServiceStop(PlatformHandle service, ServiceStatus &status) override;
    void closeServiceHandle(PlatformHandle handle) override;
    void sleepMs(std::uint32_t milliseconds) override;
    std::int64_t monotonicMs() override;

    // A passing sensor: service stopped, one matching interface, every reply accepted, a finger
    // that is absent for one query and then stays.
    static void makePassing(FakePlatform &platform);

private:
    void record(const std::string &call);
    bool answered(FakeCall::Kind kind, std::int64_t argument, bool ok, std::int64_t result = 0);
    PlatformHandle answeredHandle(FakeCall::Kind kind, PlatformHandle handle, PlatformHandle invalid);
    bool driverAnswer(PlatformHandle device, std::uint32_t controlCode, std::int32_t input, std::int32_t &output);

    std::uint32_t m_lastError = 0;
    PlatformHandle m_nextHandle = 100;
    std::set<PlatformHandle> m_brokenHandles;
    std::size_t m_fingerIndex = 0;
    int m_pollsAfterStop = -1;
};

