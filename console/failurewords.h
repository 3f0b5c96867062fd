#pragma once

#include "device/devicefailure.h"
#include "records/runrecord.h"

#include <QString>

// The device layer's failure reasons as the runner gives them: a stable key for scripts
// ("service-access-denied") and a sentence for the person at the station.
QString failureKey(FailureReason reason);
QString failureText(const DeviceFailure &failure);

// Whose fault a failure of the device layer is: the station's when the unit was never reached or
// never asked (the service, the runner's rights, the device list, the sensor's presence), the
// unit's when it was asked and did not answer as a good unit does.
records::Fault failureFault(FailureReason reason);

// The failure key of a step that failed on what the sensor answered, judged by the engine (a chip
// version out of range, the interrupt pin, no finger in time): always the unit's.
inline QString replyRejectedKey() { return QStringLiteral("reply-rejected"); }
