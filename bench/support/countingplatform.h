/*
 * Stands between the code being measured and the default platform: calls are forwarded with their
 * arguments and results untouched, while the public fields record what was asked for. Counts go up
 * before the backend is called, so failed calls are included. Nothing here resets the fields, so a
 * separate run needs a new object or the difference between two readings.
 */
#pragma once

// The build's backend, passed through, counting the calls that the virtual sensor answers (one
// request and its reply each, as its protocol lists them) and the pauses asked for. A run's
// floor is made of what it counts.

#include "device/platform.h"

#include <cstdint>
#include <memory>
#include <vector>

class CountingPlatform final : public Platform
{
public:
    // Under the virtual clock the pauses and clock readings are requests too.
    explicit CountingPlatform(bool virtualClock) : m_virtualClock(virtualClock) {}

    int roundTrips = 0;
    std::vector<std::uint32_t> sleeps;
    // Grows together with sleeps, one entry each per pause, so the same index in both describes
    // the same pause.
    std::vector<int> roundTripsBeforeSleep; // how many had been made when each pause began
    std::u16string openedPath; // of the last device opened

    PlatformHandle openInterfaceSet(const InterfaceClassGuid &interfaceClass) override
    {
        ++roundTrips;
        return m_backend->openInterfaceSet(interfaceClass);
    }
    // Forwarded uncounted, like the two detail calls and destroyInterfaceSet below; of the calls
    // on an interface set, only opening it adds a round trip.
    bool enumerateInterface(PlatformHandle set, const InterfaceClassGuid &interfaceClass, std::uint32_t index,
                            InterfaceRecord &record) override
    {
        return m_backend->enumerateInterface(set, interfaceClass, index, record);
    }
    bool queryInterfaceDetailSize(PlatformHandle set, const InterfaceRecord &record, std::uint32_t &requiredSize) override
    {
        return m_backend->queryInterfaceDetailSize(set, record, requiredSize);
    }
    bool readInterfaceDetail(PlatformHandle set, const InterfaceRecord &record, void *detail, std::uint32_t detailSize,
                             std::uint32_t &requiredSize) override
    {
        return m_backend->readInterfaceDetail(set, record, detail, detailSize, requiredSize);
    }
    void destroyInterfaceSet(PlatformHandle set) override { m_backend->destroyInterfaceSet(set); }
    PlatformHandle openDevicePath(const std::u16string &path) override
    {
        ++roundTrips;
        // Stored before the backend answers, so an attempt that fails replaces the earlier path
        // too.
        openedPath = path;
        return m_backend->openDevicePath(path);
    }
    bool deviceControl(PlatformHandle device, std::uint32_t controlCode, std::int32_t input, std::int32_t &output) override
    {
        ++roundTrips;
        return m_backend->deviceControl(device, controlCode, input, output);
    }
    void closeHandle(PlatformHandle handle) override
    {
        ++roundTrips;
        m_backend->closeHandle(handle);
    }
    std::uint32_t lastError() override { return m_backend->lastError(); }
    PlatformHandle openServiceManager() override
    {
        ++roundTrips;
        return m_backend->openServiceManager();
    }
    PlatformHandle openService(PlatformHandle manager, const std::u16string &name) override
    {
        ++roundTrips;
        return m_backend->openService(manager, name);
    }
    bool queryServiceStatus(PlatformHandle service, ServiceStatus &status) override
    {
        ++roundTrips;
        return m_backend->queryServiceStatus(service, status);
    }
    bool controlServiceStop(PlatformHandle service, ServiceStatus &status) override
    {
        ++roundTrips;
        return m_backend->controlServiceStop(service, status);
    }
    // Not counted, unlike closeHandle.
    void closeServiceHandle(PlatformHandle handle) override { m_backend->closeServiceHandle(handle); }
    void sleepMs(std::uint32_t milliseconds) override
    {
        // Must come before the increment, so that a pause is not counted among the trips preceding
        // it. With roundTrips at 3 under the virtual clock, sleepMs(50) records 3 and 50 and
        // leaves roundTrips at 4; without that clock it stays at 3.
        roundTripsBeforeSleep.push_back(roundTrips);
        roundTrips += m_virtualClock;
        sleeps.push_back(milliseconds);
        m_backend->sleepMs(milliseconds);
    }
    std::int64_t monotonicMs() override
    {
        // The bool adds 1 or 0, so under the virtual clock a loop that waits by reading the time
        // adds a trip with every reading.
        roundTrips += m_virtualClock;
        return m_backend->monotonicMs();
    }

private:
    const bool m_virtualClock;
    // Created and destroyed with this object; the handles returned above come from this backend,
    // so they should be passed back through the same wrapper.
    std::unique_ptr<Platform> m_backend = createDefaultPlatform();
};
