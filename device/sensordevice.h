#pragma once

#include "device/devicefailure.h"
#include "device/platform.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The program's one door to the fingerprint sensor: finds it among the present biometric-reader
// interfaces, opens it, exchanges single command words with its driver, and stops the biometric
// service before a run. Used from the worker thread only.
class SensorDevice
{
public:
    SensorDevice();                              // the build's default backend
    explicit SensorDevice(Platform &platform);   // a backend the caller keeps alive
    SensorDevice(const SensorDevice &) = delete;
    SensorDevice &operator=(const SensorDevice &) = delete;

    int stopBiometricService();
    int openDevice();
    int sendCommand(int command);
    int closeDevice();

    Platform &platform() { return *m_platform; }

    // After a failed driver call, lists the sensors again to tell an unplugged sensor from a
    // refused request (both fail with one system error). Off unless asked for: the window
    // program makes exactly a run's device calls and words no failure; the runner, which says why
    // every run failed, asks for it.
    void setTellUnplugFromRefusal(bool on) { m_tellUnplugFromRefusal = on; }

    // Why the last of the four calls above failed; None when it succeeded. Closing leaves it as it
    // was, so the reason of a failed step outlives the close that ends the run. Safe to read from
    // another thread once the engine has reported the failed step.
    DeviceFailure lastFailure() const { return m_failure.load(std::memory_order_relaxed); }

    // stopBiometricService waits SERVICE_STOP_TIMEOUT_MS (device/devicefailure.h) for a stop it
    // asked for.
    static constexpr std::uint32_t SERVICE_POLL_INTERVAL_MS = 100;
    static constexpr std::uint32_t DETAIL_RECORD_SIZE = 1024;

private:
    // Hands `visit` each present biometric-reader interface's path, in the system's order, until
    // it returns true; false when the list could not be read.
    bool visitInterfaces(const std::function<bool(const std::u16string &)> &visit);
    int failed(FailureReason reason, std::uint32_t systemError = 0);
    void succeeded() { m_failure.store(DeviceFailure{}, std::memory_order_relaxed); }

    std::atomic<DeviceFailure> m_failure{DeviceFailure{}};
    std::int32_t found = 0;
    std::int32_t opened = 0;
    PlatformHandle handle = NO_HANDLE;
    std::u16string m_path; // the sensor's interface, as last opened
    bool m_tellUnplugFromRefusal = false;

    std::unique_ptr<Platform> m_ownedPlatform;
    Platform *m_platform;
};
