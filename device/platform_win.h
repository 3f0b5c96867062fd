#pragma once

#include "device/platform.h"

#include <cstdint>
#include <memory>

// No driver transaction waits longer than this for its completion, far above any command's
// normal time; then it is cancelled and fails.
constexpr std::uint32_t DRIVER_CALL_BOUND_MS = 10000;
// How long a cancelled transaction waits more for the driver to give the request back, so a
// transaction ends within its bound and this, even with a driver that ignores the cancellation.
constexpr std::uint32_t DRIVER_CANCEL_WAIT_MS = 1000;

// The Win32 backend, the build's default on Windows.
std::unique_ptr<Platform> createWin32Platform(std::uint32_t driverCallBoundMs = DRIVER_CALL_BOUND_MS);
