#pragma once

#include "device/sensorcommands.h"

#include <QString>

// Step codes of a test run, the first argument of TestThread::onTestReturn. A step that talks to
// the driver is reported under the command word it sends (CMD_DRIVER_VERSION, CMD_SENSOR_VERSION,
// CMD_CALIBRATE, CMD_INTERRUPT_TEST, CMD_DEADPIXEL_TEST); these are the steps of their own.
constexpr int STEP_DETECT = 98;
constexpr int STEP_END = 99;
constexpr int STEP_STOP_SERVICE = 100;
// A row of the window that no run reports.
constexpr int STEP_DELINK = 113;

// The step's name as its row in the window reads; "Step <code>" for a code that names no step.
QString stepName(int code);
