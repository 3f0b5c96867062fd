// The finger step's poll cycle (clock read, 105, 109) on Windows, through SensorDevice and the
// Win32 backend to the test driver, against a bare loop of the same two DeviceIoControl calls to
// the same device, opened for plain synchronous I/O. Run under Wine by bench/wine, where the
// test driver plays the virtual sensor's default scenario. Rounds alternate the two.

#include "bench/support/countingplatform.h"
#include "bench/support/figure.h"
#include "device/sensorcommands.h"
#include "device/sensordevice.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

constexpr int ROUNDS = 15;
constexpr int CYCLES_PER_ROUND = 500;

double nowUs()
{
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch()).count()) / 1e3;
}

bool bareCall(HANDLE device, std::int32_t command)
{
    std::int32_t reply = 0;
    DWORD returned = 0;
    return DeviceIoControl(device, IOCTL_SENSOR_COMMAND, &command, sizeof command, &reply, sizeof reply, &returned,
                           nullptr)
        && returned == sizeof reply;
}

} // namespace

int main()
{
    CountingPlatform platform(false);
    SensorDevice sensor(platform);
    Figure figure{"poll_cycle_win32_wine", 0, 0, "us", 1.2, {}, {}};
    if (sensor.openDevice() != 0) {
        std::fprintf(stderr, "the test driver's device was not found\n");
        printFigure(figure);
        return 0;
    }
    const HANDLE bare = CreateFileW(reinterpret_cast<const wchar_t *>(platform.openedPath.c_str()),
                                    GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (bare == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "the device could not be opened for the bare loop (%lu)\n", GetLastError());
        printFigure(figure);
        return 0;
    }

    std::vector<double> cycleUs, bareUs;
    for (int round = 0; round < ROUNDS; ++round) {
        double start = nowUs();
        for (int cycle = 0; cycle < CYCLES_PER_ROUND; ++cycle) {
            platform.monotonicMs();
            if (sensor.sendCommand(CMD_DETECT_PREPARE) != 0 || sensor.sendCommand(CMD_FINGER_QUERY) < 0) {
                std::fprintf(stderr, "a driver call failed\n");
                printFigure(figure);
                return 0;
            }
        }
        cycleUs.push_back((nowUs() - start) / CYCLES_PER_ROUND);

        start = nowUs();
        for (int cycle = 0; cycle < CYCLES_PER_ROUND; ++cycle) {
            if (!bareCall(bare, CMD_DETECT_PREPARE) || !bareCall(bare, CMD_FINGER_QUERY)) {
                std::fprintf(stderr, "a bare driver call failed (%lu)\n", GetLastError());
                printFigure(figure);
                return 0;
            }
        }
        bareUs.push_back((nowUs() - start) / CYCLES_PER_ROUND);
        std::fprintf(stderr, "round %d: %.1f us per cycle, bare %.1f us\n", round + 1, cycleUs.back(), bareUs.back());
    }
    CloseHandle(bare);
    sensor.closeDevice();
    figure.measured = median(cycleUs);
    figure.floor = median(bareUs);
    printFigure(figure);
    return 0;
}
