#pragma once

#include "device/platform.h"

#include <cstdint>
#include <memory>

// No request to the virtual sensor waits for its answer longer than this beyond what it asks
// for (a sleep's own length); then the connection counts as broken and the call fails.
constexpr std::int64_t VIRTUAL_SENSOR_REPLY_BOUND_MS = 10000;

// The virtual-sensor backend, which the build's default is on machines without the driver.
std::unique_ptr<Platform> createVirtualSensorPlatform(std::int64_t replyBoundMs = VIRTUAL_SENSOR_REPLY_BOUND_MS);
