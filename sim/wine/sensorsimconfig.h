#pragma once

/* How a scenario reaches the test driver: the setup program writes these values under the
 * driver's service key, the driver reads them when it starts. Shared by the driver (C, kernel
 * mode) and the setup program (C++), so plain C with fixed-width fields only. */

#include <stdint.h>

#define SENSORSIM_SERVICE_NAME L"SensorSim"
#define SENSORSIM_PARAMETERS_KEY L"System\\CurrentControlSet\\Services\\SensorSim\\Parameters"

/* REG_BINARY: a SensorSimHeader, then commandCount SensorSimCommand records, fingerCount int32_t
 * replies to 109 and fingerAtCount SensorSimFingerAt steps, in that order. */
#define SENSORSIM_VALUE_SCENARIO L"Scenario"
/* REG_MULTI_SZ: the interface paths the driver links to devices of its own, in scenario order. */
#define SENSORSIM_VALUE_PATHS L"Paths"
/* REG_MULTI_SZ: for each path, the native name of its interface's Control key, whose "Linked"
 * value the driver clears when the sensor is unplugged. */
#define SENSORSIM_VALUE_CONTROL_KEYS L"ControlKeys"
/* REG_DWORD written by the driver: how many of its requests were cancelled by their callers. */
#define SENSORSIM_VALUE_CANCELLED L"Cancelled"

#define SENSORSIM_FORMAT_VERSION 1u
#define SENSORSIM_NO_UNPLUG 0xFFFFFFFFu

/* SensorSimCommand.flags */
#define SENSORSIM_ANSWERS 1u /* a reply is set: without it the command is unknown to the driver */
#define SENSORSIM_FAILS 2u   /* the driver call fails */
#define SENSORSIM_KEEPS_CANCELLED 4u /* a held request is completed when due even if cancelled */

typedef struct SensorSimHeader
{
    uint32_t version;
    uint32_t latencyAllMs;
    uint32_t unplugAfter; /* SENSORSIM_NO_UNPLUG: never */
    uint32_t commandCount;
    uint32_t fingerCount;
    uint32_t fingerAtCount;
} SensorSimHeader;

typedef struct SensorSimCommand
{
    int32_t command;
    uint32_t flags;
    int32_t reply;
    uint32_t replyBytes; /* how much of the reply word the driver returns, 0 to 4 */
    uint32_t latencyMs;
} SensorSimCommand;

typedef struct SensorSimFingerAt
{
    uint32_t ms; /* after the handle's first 109 */
    int32_t reply;
} SensorSimFingerAt;

/* The stand-in WbioSrvc reads its part of the scenario here when it starts. */
#define STANDIN_PARAMETERS_KEY L"System\\CurrentControlSet\\Services\\WbioSrvc\\Parameters"
/* REG_DWORD: the state it reports once started, as the service manager numbers states. */
#define STANDIN_VALUE_STATE L"State"
/* REG_DWORD: for how many of a caller's 100 ms status polls a stop stays pending. */
#define STANDIN_VALUE_STOP_POLLS L"StopPolls"
#define STANDIN_STOP_NEVER 0xFFFFFFFFu
