#include "engine/steps.h"

QString stepName(int code)
{
    switch (code) {
    case STEP_STOP_SERVICE:
        return QStringLiteral("Stop biometric service");
    case CMD_DRIVER_VERSION:
        return QStringLiteral("Driver Version Test");
    case CMD_SENSOR_VERSION:
        return QStringLiteral("Sensor Version Test");
    case CMD_CALIBRATE:
        return QStringLiteral("Sensor Calibrate");
    case CMD_INTERRUPT_TEST:
        return QStringLiteral("Sensor Interrupt Test");
    case CMD_DEADPIXEL_TEST:
        return QStringLiteral("Sensor Deadpixel Test");
    case STEP_DETECT:
        return QStringLiteral("Detect Test");
    case STEP_DELINK:
        return QStringLiteral("Delink Test");
    default:
        return QStringLiteral("Step %1").arg(code);
    }
}
