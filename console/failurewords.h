#pragma once

#include "device/devicefailure.h"

#include <QString>

// The device layer's failure reasons as the runner gives them: a stable key for scripts
// ("service-access-denied") and a sentence for the person at the station.
QString failureKey(FailureReason reason);
QString failureText(const DeviceFailure &failure);
