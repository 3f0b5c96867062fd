#include "engine/testthread.h"

#include "engine/steps.h"

#include <QMessageLogger>

TestThread::TestThread(QObject *parent) : QObject(parent) {}

void TestThread::doTest()
{
    const int failedStep = runSteps();
    if (failedStep != 0)
        emit onTestReturn(failedStep, STATUS_FAILED);
    device->closeDevice();
    emit onTestReturn(STEP_END, failedStep == 0 ? STATUS_PASSED : STATUS_FAILED);
}

void TestThread::pause()
{
    device->platform().sleepMs(PAUSE_MS);
}

int TestThread::ask(int command)
{
    const int word = device->sendCommand(command);
    if (device->lastFailure().reason == FailureReason::None)
        emit onAnswer(command, word);
    return word;
}

// Walks the steps up to the first failure; returns the failing step's code, or 0 when all passed.
int TestThread::runSteps()
{
    SensorDevice &sensor = *device;
    const QString doNotTouch = QStringLiteral("Do not touch sensor...");

    emit onTestReturn(STEP_STOP_SERVICE, STATUS_RUNNING);
    if (sensor.stopBiometricService() != 0)
        return STEP_STOP_SERVICE;
    emit onTestReturn(STEP_STOP_SERVICE, STATUS_PASSED);

    emit onTestReturn(CMD_DRIVER_VERSION, STATUS_RUNNING);
    pause();
    if (sensor.openDevice() != 0 || ask(CMD_DRIVER_VERSION) != DRIVER_ACK_WORD)
        return CMD_DRIVER_VERSION;
    emit onTestReturn(CMD_DRIVER_VERSION, STATUS_PASSED);

    emit onTestReturn(CMD_SENSOR_VERSION, STATUS_RUNNING);
    pause();
    const qint64 version = ask(CMD_SENSOR_VERSION);
    emit onDebugLog(QStringLiteral("Sensor version %1\n").arg(version), LOG_NORMAL);
    if (version != 88 && version != 36 && version != 64) {
        emit onDebugLog(QStringLiteral("Unkonw sensor version %1\n").arg(version), LOG_NORMAL);
        return CMD_SENSOR_VERSION;
    }
    emit onTestReturn(CMD_SENSOR_VERSION, STATUS_PASSED);

    emit onTestReturn(CMD_CALIBRATE, STATUS_RUNNING);
    emit onDebugLog(doNotTouch, LOG_PROMPT);
    if (sensor.sendCommand(CMD_CALIBRATE) != 0)
        return CMD_CALIBRATE;
    emit onTestReturn(CMD_CALIBRATE, STATUS_PASSED);

    emit onTestReturn(CMD_INTERRUPT_TEST, STATUS_RUNNING);
    emit onDebugLog(doNotTouch, LOG_PROMPT);
    const int interrupt = sensor.sendCommand(CMD_INTERRUPT_TEST);
    if (interrupt == -1)
        emit onDebugLog(QStringLiteral("Can't pull down fp interrupt pin\n"), LOG_NORMAL);
    else if (interrupt == -2)
        emit onDebugLog(QStringLiteral("Can't pull up fp interrupt pin\n"), LOG_NORMAL);
    if (interrupt != 0)
        return CMD_INTERRUPT_TEST;
    emit onTestReturn(CMD_INTERRUPT_TEST, STATUS_PASSED);

    emit onTestReturn(CMD_DEADPIXEL_TEST, STATUS_RUNNING);
    emit onDebugLog(doNotTouch, LOG_PROMPT);
    pause();
    if (sensor.sendCommand(CMD_DEADPIXEL_TEST) != 0)
        return CMD_DEADPIXEL_TEST;
    emit onTestReturn(CMD_DEADPIXEL_TEST, STATUS_PASSED);

    emit onTestReturn(STEP_DETECT, STATUS_RUNNING);
    if (!detectFinger())
        return STEP_DETECT;
    return 0;
}

// One poll: the finger reply, or -1 when the prepare command is refused.
int TestThread::pollFinger()
{
    if (device->sendCommand(CMD_DETECT_PREPARE) != 0)
        return -1;
    return device->sendCommand(CMD_FINGER_QUERY);
}

// Waits for the sensor to be free, then for a steady finger, on one budget. The budget is kept on
// the platform's monotonic clock: a wall clock set back would stretch the step without end, and
// set forward would cut it short. Each poll cycle is one clock reading and two transactions, with
// nothing allocated or logged.
bool TestThread::detectFinger()
{
    Platform &clock = device->platform();
    const std::int64_t start = clock.monotonicMs();
    auto budgetUsed = [&] {
        if (clock.monotonicMs() - start < FINGER_BUDGET_MS)
            return false;
        QMessageLogger(nullptr, 0, nullptr).debug("timeout");
        return true;
    };

    for (;;) {
        if (budgetUsed()) {
            emit onDebugLog(QStringLiteral("Wait finger leave timeout\n"), LOG_NORMAL);
            return false;
        }
        const int finger = pollFinger();
        if (finger < 0)
            return false;
        if (finger == 0)
            break;
    }

    emit onDebugLog(QStringLiteral("Place your finger on the sensor..."), LOG_PROMPT);

    // The flag starts set: a finger already down when phase 2 begins counts from its first reply.
    int presentCount = 0;
    bool lastPresent = true;
    for (;;) {
        if (budgetUsed()) {
            emit onDebugLog(QStringLiteral("Wait finger touch timeout\n"), LOG_NORMAL);
            return false;
        }
        const int finger = pollFinger();
        if (finger < 0)
            return false;
        if (finger == 0) {
            lastPresent = false;
            presentCount = 0;
            continue;
        }
        if (lastPresent)
            ++presentCount;
        lastPresent = true;
        if (presentCount > 5) {
            emit onTestReturn(STEP_DETECT, STATUS_PASSED);
            return true;
        }
    }
}
